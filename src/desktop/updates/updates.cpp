/*
 * Fetches one release document from the configured feed and decides whether it is newer than the
 * running version. check() drives the work: fetch() makes one size- and time-limited GET through
 * libcurl, decode_release() reduces the JSON to a tag, two flags and whether the wanted asset is
 * there, and parse_semver() with compare() ranks the tag against the running version. Version
 * numbers stay decimal strings, so no integer type limits their length. A well-formed answer that
 * offers nothing usable ends as "unavailable" without an error, while transport, status and format
 * failures also carry a code.
 */
#include "desktop/updates/updates.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace cadrem::updates {

namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Accepts "0" and "10" but neither "" nor "01"; compare_numbers() relies on the missing leading
// zeros.
bool is_numeric(std::string_view s) { return is_digits(s) && (s.size() == 1 || s[0] != '0'); }

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Yields at least one part and keeps empty ones: "" gives one empty part and "1..0" gives "1", "",
// "0", which lets callers reject stray dots. The parts are views into the caller's text and must
// not outlive it.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t at = s.find('.');
    out.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return out;
    s.remove_prefix(at + 1);
  }
}

// Dot-separated identifiers, none empty; numeric ones of a pre-release without leading zeros.
bool valid_identifiers(std::string_view s, bool prerelease) {
  for (auto id : split_dots(s)) {
    if (id.empty() || !std::all_of(id.begin(), id.end(), is_ident_char)) return false;
    // Only all-digit identifiers are held to this: "rc.01" fails, "rc.01a" passes, and a build
    // part such as "001" passes because it comes with prerelease false.
    if (prerelease && is_digits(id) && !is_numeric(id)) return false;
  }
  return true;
}

// Without leading zeros the longer number is the larger, so "10" beats "9" by length alone; at
// equal length, text order is numeric order.
int compare_numbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int compare_prerelease(std::string_view a, std::string_view b) {
  if (a == b) return 0;
  if (a.empty()) return 1;  // a release outranks its pre-releases
  if (b.empty()) return -1;
  auto x = split_dots(a);
  auto y = split_dots(b);
  // The first differing pair decides: for "alpha.1" and "alpha.beta" the first identifiers tie,
  // then numeric "1" ranks below "beta" and the result is -1.
  for (size_t i = 0; i < x.size() && i < y.size(); ++i) {
    bool nx = is_digits(x[i]);
    bool ny = is_digits(y[i]);
    int c = 0;
    if (nx && ny) {
      c = compare_numbers(x[i], y[i]);
    } else if (nx != ny) {
      c = nx ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else {
      int r = x[i].compare(y[i]);
      c = r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  // With all shared identifiers equal, the longer list ranks higher, so "alpha" is below
  // "alpha.1".
  if (x.size() == y.size()) return 0;
  return x.size() < y.size() ? -1 : 1;
}

// ---- the HTTP exchange ----

void global_init() {
  // The flag makes concurrent first checks wait for a single libcurl initialisation, which must be
  // finished before a handle is created.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Body {
  std::string data;
  bool over = false;
};

// Collects the body for libcurl, which takes a return value other than the offered length as a
// write error and stops the transfer.
size_t on_body(char* ptr, size_t size, size_t n, void* user) {
  auto* b = static_cast<Body*>(user);
  size_t len = size * n;
  // One byte past the limit is enough to tell an oversized body.
  if (b->data.size() + len > kMaxBody) {
    // The stored size is at most kMaxBody here, so there is room for at least one byte. With
    // 1048570 bytes held and 16 arriving, 7 are kept and the total is 1048577.
    b->data.append(ptr, std::min(len, kMaxBody + 1 - b->data.size()));
    b->over = true;
    return 0;
  }
  b->data.append(ptr, len);
  return len;
}

// A nonzero return makes libcurl abort the transfer, so a context that ends midway surfaces from
// fetch() as a network error.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(user)->done() ? 1 : 0;
}

bool loopback_http(std::string_view url) {
  constexpr std::string_view kPrefix = "http://127.0.0.1";
  if (!url.starts_with(kPrefix)) return false;
  url.remove_prefix(kPrefix.size());
  return url.empty() || url[0] == ':' || url[0] == '/';
}

struct Fetched {
  long status = 0;
  Body body;
};

// Success means that an HTTP status arrived, whatever its value, and the body may be marked as
// over the limit; check() judges both. Every failure here is kErrNetwork.
cadrem::Result<Fetched> fetch(const Context& ctx, const Client& client, std::string_view url) {
  global_init();
  bool http = client.allow_loopback_http && loopback_http(url);
  if (!http && !url.starts_with("https://")) return fail(kErrNetwork, "the feed must use https");
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return fail(kErrNetwork, "no HTTP client");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr,
                                                                      &curl_slist_free_all);
  for (const char* h : {"Accept: application/vnd.github+json", "User-Agent: Cadrem-Desktop"}) {
    // The list's head stays the same once it exists.
    curl_slist* head = curl_slist_append(headers.get(), h);
    // A failed append leaves the existing list untouched, and `headers` still frees it.
    if (head == nullptr) return fail(kErrNetwork, "no memory for headers");
    if (!headers) headers.reset(head);
  }
  auto timeout = client.timeout;
  if (auto left = ctx.time_left()) {
    // The cast drops fractions, so less than one millisecond left becomes zero and is refused
    // below.
    timeout = std::min(timeout, std::chrono::duration_cast<std::chrono::milliseconds>(*left));
  }
  // Zero must not reach CURLOPT_TIMEOUT_MS, where it means no time limit.
  if (timeout <= std::chrono::milliseconds::zero()) return fail(kErrNetwork, "no time left");
  Fetched f;
  std::string u(url);
  CURL* c = curl.get();
  // The chain stops at the first refused option, so no transfer starts half configured. Redirects
  // stay off and a 302 comes back as a plain status. NOSIGNAL keeps libcurl's timeouts from using
  // signals in a threaded program, and on_progress() is called only because NOPROGRESS is 0.
  // `f.body` and `ctx` are passed by address and must stay in place until the transfer ends.
  bool set =
      curl_easy_setopt(c, CURLOPT_URL, u.c_str()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, http ? "http" : "https") == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count())) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &f.body) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_XFERINFODATA, &ctx) == CURLE_OK &&
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L) == CURLE_OK;
  if (!set) return fail(kErrNetwork, "HTTP client options refused");
  CURLcode rc = curl_easy_perform(c);
  // The write error that on_body() provokes for an oversized body is let through, so check() sees
  // the status first: an oversized 404 is still "unavailable" without an error.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && f.body.over)) {
    return fail(kErrNetwork, curl_easy_strerror(rc));
  }
  if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &f.status) != CURLE_OK) {
    return fail(kErrNetwork, "no status");
  }
  return f;
}

// The defaults stand for absent or null keys: no tag, not a draft, not a pre-release, no asset.
struct Release {
  std::string tag;
  bool draft = false;
  bool prerelease = false;
  bool has_asset = false;
};

// Keys other than these are ignored; a listed key of the wrong type fails the document.
cadrem::Result<Release> decode_release(std::string_view body) {
  auto v = json::parse(body);
  if (!v) return fail_wrap(kErrResponseInvalid, v.error());
  if (v->type != json::Type::kObject) return fail(kErrResponseInvalid, "not an object");
  Release r;
  auto flag = [&](std::string_view name, bool& out) -> cadrem::Status {
    const json::Value* f = v->find(name);
    if (f == nullptr || f->type == json::Type::kNull) return ok();
    if (f->type != json::Type::kBool) return fail(kErrResponseInvalid, std::string(name));
    out = f->boolean;
    return ok();
  };
  // A missing tag is no error here; it stays empty, becomes "v" in normalize_tag() and fails in
  // parse_semver(), so check() reports "unavailable".
  if (const json::Value* t = v->find("tag_name"); t != nullptr && t->type != json::Type::kNull) {
    if (t->type != json::Type::kString) return fail(kErrResponseInvalid, "tag_name");
    r.tag = t->text;
  }
  CADREM_TRY(flag("draft", r.draft));
  CADREM_TRY(flag("prerelease", r.prerelease));
  if (const json::Value* a = v->find("assets"); a != nullptr && a->type != json::Type::kNull) {
    if (a->type != json::Type::kArray) return fail(kErrResponseInvalid, "assets");
    for (const auto& asset : a->items) {
      if (asset.type != json::Type::kObject) return fail(kErrResponseInvalid, "assets");
      std::string name;
      int64_t size = 0;
      if (const json::Value* n = asset.find("name"); n != nullptr && n->type != json::Type::kNull) {
        if (n->type != json::Type::kString) return fail(kErrResponseInvalid, "name");
        name = n->text;
      }
      if (const json::Value* s = asset.find("size"); s != nullptr && s->type != json::Type::kNull) {
        auto value = s->type == json::Type::kNumber ? s->as_int64() : std::nullopt;
        if (!value) return fail(kErrResponseInvalid, "size");
        size = *value;
      }
      // The name must match exactly and the size be positive. The loop goes on after a match, so a
      // malformed later entry still fails the document.
      if (name == kAssetName && size > 0) r.has_asset = true;
    }
  }
  return r;
}

}  // namespace

std::string_view status_text(UpdateStatus s) {
  switch (s) {
    case UpdateStatus::kAvailable:
      return "available";
    case UpdateStatus::kCurrent:
      return "current";
    case UpdateStatus::kUnavailable:
      break;
  }
  return "unavailable";
}

void write_json(json::Writer& w, const CheckResult& r) {
  w.begin_object()
      .member("status", status_text(r.status))
      .member("current", r.current)
      .member("latest", r.latest)
      .end_object();
}

std::string normalize_tag(std::string_view tag) {
  if (tag.starts_with("v")) tag.remove_prefix(1);
  return "v" + std::string(tag);
}

std::optional<SemVer> parse_semver(std::string_view v) {
  if (!v.starts_with("v")) return std::nullopt;
  v.remove_prefix(1);
  SemVer s;
  // The build part is cut off first because it may contain "-": in "v1.0.0+a-b" the hyphen belongs
  // to the build and starts no pre-release.
  size_t plus = v.find('+');
  if (plus != std::string_view::npos) {
    s.build = std::string(v.substr(plus + 1));
    if (!valid_identifiers(s.build, false)) return std::nullopt;
    v = v.substr(0, plus);
  }
  size_t dash = v.find('-');
  if (dash != std::string_view::npos) {
    s.prerelease = std::string(v.substr(dash + 1));
    if (!valid_identifiers(s.prerelease, true)) return std::nullopt;
    v = v.substr(0, dash);
  }
  auto parts = split_dots(v);
  if (parts.size() > 3) return std::nullopt;
  // A bare "v" leaves one empty part, which is_numeric() refuses, so parts[0] below holds a real
  // number.
  for (auto p : parts) {
    if (!is_numeric(p)) return std::nullopt;
  }
  // The shortened forms stand alone.
  if (parts.size() < 3 && (plus != std::string_view::npos || dash != std::string_view::npos)) {
    return std::nullopt;
  }
  s.major = std::string(parts[0]);
  s.minor = parts.size() > 1 ? std::string(parts[1]) : "0";
  s.patch = parts.size() > 2 ? std::string(parts[2]) : "0";
  return s;
}

// Both versions should come from parse_semver(), since compare_numbers() gives wrong answers for
// numbers with leading zeros.
int compare(const SemVer& a, const SemVer& b) {
  if (int c = compare_numbers(a.major, b.major)) return c;
  if (int c = compare_numbers(a.minor, b.minor)) return c;
  if (int c = compare_numbers(a.patch, b.patch)) return c;
  return compare_prerelease(a.prerelease, b.prerelease);
}

std::pair<CheckResult, std::optional<Error>> check(const Context* ctx, const Client* client,
                                                   std::string_view feed_url,
                                                   std::string_view current) {
  CheckResult result;
  result.current = std::string(current);
  auto failed = [&](Error e) { return std::pair{result, std::optional<Error>(std::move(e))}; };
  if (ctx == nullptr || client == nullptr) return failed(Error(kErrContextInvalid));
  if (feed_url.empty()) return failed(Error(kErrFeedNotConfigured));
  auto fetched = fetch(*ctx, *client, feed_url);
  if (!fetched) return failed(fetched.error());
  // A 404 counts as nothing published, not as a failure.
  if (fetched->status == 404) return {result, std::nullopt};
  if (fetched->status != 200) {
    return failed(Error(kErrCheckFailed, "status " + std::to_string(fetched->status)));
  }
  if (fetched->body.over) return failed(Error(kErrResponseInvalid, "body over 1 MiB"));
  auto release = decode_release(fetched->body.data);
  if (!release) return failed(release.error());
  auto tag = parse_semver(normalize_tag(release->tag));
  if (release->draft || release->prerelease || !tag || !tag->prerelease.empty()) {
    return {result, std::nullopt};
  }
  if (!release->has_asset) return {result, std::nullopt};
  // Set before the running version is parsed, so a build calling itself "dev" stays "unavailable"
  // but still reports the published tag.
  result.latest = release->tag;
  auto running = parse_semver(normalize_tag(current));
  if (!running) return {result, std::nullopt};
  // A running version ahead of the feed also counts as current: 1.0.0 against "v0.9" compares as
  // 1.
  result.status = compare(*running, *tag) >= 0 ? UpdateStatus::kCurrent : UpdateStatus::kAvailable;
  return {result, std::nullopt};
}

}  // namespace cadrem::updates
