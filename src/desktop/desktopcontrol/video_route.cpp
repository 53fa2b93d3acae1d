// The "/video/" route. Error bodies are plain text; every answer says "no-store".
#include "desktop/desktopcontrol/video_route.h"

#include <charconv>

#include "desktop/desktopcontrol/service.h"
#include "orchestration/desktopconnection/manager.h"
#include "orchestration/desktopconnection/screen.h"

namespace cadrem::desktopcontrol {

namespace {

bool hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// An id is exactly 32 lowercase hex digits. Uppercase is refused here, although hex_value accepts
// it in escapes, so one id has a single spelling.
bool connection_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id) {
    if (!hex_digit(c)) return false;
  }
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component; nothing for a broken escape.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%') {
      // Both digits must exist: "%4" has size 2, so 0 + 2 >= 2 ends the decoding, while "%41"
      // passes and gives 4 * 16 + 1 = 65, "A".
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

VideoReply text(int status, std::string body) {
  VideoReply r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

VideoReply unavailable() { return text(403, "unavailable"); }
VideoReply not_found() { return text(404, "404 page not found"); }

// The checks run from the cheapest to the one that needs the manager. Headers go out through a
// parameter so that they survive each early return: the start-up refusal carries only "no-store",
// later answers the resource policy too.
VideoReply route(DesktopService& s, const VideoRequest& r,
                 std::vector<std::pair<std::string, std::string>>& headers) {
  if (!s.require_startup_access()) return unavailable();
  headers.emplace_back("Cross-Origin-Resource-Policy", "same-origin");
  if (r.method != "GET" || r.video_header != "2") return unavailable();
  // An absent Sec-Fetch-Site passes; a present one must say "same-origin".
  if (!r.fetch_site.empty() && r.fetch_site != "same-origin") return unavailable();
  std::string_view id = r.path;
  if (!id.starts_with(kVideoRoutePrefix)) return not_found();
  id.remove_prefix(kVideoRoutePrefix.size());
  if (!connection_id(id)) return not_found();
  if (!s.check_saved_connection(id)) return unavailable();
  std::optional<uint32_t> after = video_sequence(r.query);
  if (!after) return text(400, "invalid sequence");
  return video_record(s.connection_manager_if_any().get(), id, *after);
}

}  // namespace

VideoReply video_record(desktopconnection::Manager* manager, std::string_view id, uint32_t after) {
  if (manager == nullptr) return not_found();
  auto frame = manager->video_frame(id, after);
  if (!frame) {
    if (frame.error().is(desktopconnection::kErrVideoNotActive)) return VideoReply{410, "", "", {}};
    return not_found();
  }
  // Two levels: the outer result tells whether the lookup worked, the inner value whether a record
  // is due.
  if (!*frame) return VideoReply{204, "", "", {}};
  VideoReply ok{200, "application/octet-stream", "", {}};
  // Copied with an explicit length, since a record may contain zero bytes.
  ok.body.assign(reinterpret_cast<const char*>((*frame)->data()), (*frame)->size());
  return ok;
}

std::optional<uint32_t> video_sequence(std::string_view query) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // The query moves on before the pair is judged, so each "continue" below makes progress and
    // the loop ends.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq));
    auto value = unescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // A broken escape only skips its pair: "after=%zz&after=7" gives 7, but "after=x&after=7"
    // gives nothing, because the first readable "after" is final.
    if (!key || !value || *key != "after") continue;
    // The first "after" decides, well formed or not.
    const std::string& v = *value;
    if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    uint32_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // Digits alone do not ensure a fit: 4294967295 is accepted, 4294967296 is out of range and
    // gives nothing. Leading zeros are fine, "007" is 7.
    if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
}

VideoReply serve_video(DesktopService& s, const VideoRequest& r) {
  std::vector<std::pair<std::string, std::string>> headers{{"Cache-Control", "no-store"}};
  VideoReply reply = route(s, r, headers);
  // The shared headers go in front of those the reply already has.
  reply.headers.insert(reply.headers.begin(), headers.begin(), headers.end());
  return reply;
}

}  // namespace cadrem::desktopcontrol
