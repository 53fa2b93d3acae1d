/*
 * Turns a data-channel session description into text and back, and does the same for single ICE
 * candidates. parse_sdp walks the text line by line, gathers ICE, fingerprint, setup and trickle
 * values in two-slot arrays (session level in 0, media section in 1), and settles which slot wins
 * only after the last line. Candidate lines go on to parse_candidate, which is also an entry point
 * of its own and so checks its input size itself. The helpers in the unnamed namespace hold the
 * character and number rules both parsers rely on. Nothing is kept between calls, and the first
 * violation ends a parse with an error.
 */
#include "peer/rtc/sdp.h"

#include <charconv>
#include <cstdio>

namespace cadrem::rtc {
namespace {

// Counts non-blank lines only, since parse_sdp skips blank ones before it counts.
constexpr size_t kMaxSdpLines = 1024;
// Eight fixed fields leave 32 more, which is 16 extension name and value pairs.
constexpr size_t kMaxCandidateFields = 40;
constexpr size_t kMaxAddressBytes = 255;

// ASCII only, whatever the locale; unlike std::isdigit, it takes a negative char without undefined
// behaviour.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) { return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Every character is checked first because from_chars alone would stop quietly at the "x" of
// "12x". max_digits bounds the length and from_chars catches overflow: "65536" has the 5 digits a
// port may have but does not fit uint16_t, so the result is nullopt. Leading zeros pass while they
// fit in max_digits.
template <typename T>
std::optional<T> parse_uint(std::string_view s, size_t max_digits) {
  if (s.empty() || s.size() > max_digits) return std::nullopt;
  for (char c : s)
    if (!is_digit(c)) return std::nullopt;
  T v{};
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Returns at most max_fields + 1 fields; the one extra tells the caller there were too many
// without splitting the rest. Each space separates, so a double or trailing space yields an empty
// field, and empty input yields one empty field. The views point into `s` and must not outlive its
// storage.
std::vector<std::string_view> split_spaces(std::string_view s, size_t max_fields) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= s.size() && out.size() <= max_fields) {
    size_t sp = s.find(' ', start);
    if (sp == std::string_view::npos) sp = s.size();
    out.push_back(s.substr(start, sp - start));
    start = sp + 1;
  }
  return out;
}

bool valid_token(std::string_view s, size_t max) {
  if (s.empty() || s.size() > max) return false;
  for (char c : s) {
    // RFC 4566 token-char without the separators that break our parsing.
    if (!(is_alnum(c) || std::string_view("!#$%&'*+-.^_`{|}~").find(c) != std::string_view::npos))
      return false;
  }
  return true;
}

// Checks the alphabet only, not the form: IPv4, IPv6 with a zone ("%") and host names such as
// "abcd-ef.local" all pass, while a "/8" suffix does not.
bool valid_address(std::string_view s) {
  if (s.empty() || s.size() > kMaxAddressBytes) return false;
  for (char c : s)
    if (!(is_alnum(c) || c == '.' || c == ':' || c == '-' || c == '_' || c == '%')) return false;
  return true;
}

std::unexpected<Error> bad(std::string detail) { return fail(kErrSdpInvalid, std::move(detail)); }
std::unexpected<Error> bad_candidate(std::string detail) {
  return fail(kErrCandidateInvalid, std::move(detail));
}

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

// Takes upper- and lower-case digits. Pair i sits at offset i * 3, so "0E" at offset 6 becomes
// out[2] = 0 * 16 + 14 = 14.
std::optional<std::array<uint8_t, 32>> parse_fingerprint_hex(std::string_view s) {
  // 32 pairs of hex digits joined by 31 colons.
  if (s.size() != 32 * 3 - 1) return std::nullopt;
  std::array<uint8_t, 32> out{};
  auto nibble = [](char c) -> int {
    if (is_digit(c)) return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i < 32; ++i) {
    int hi = nibble(s[i * 3]), lo = nibble(s[i * 3 + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The last pair has no colon after it: for i = 31 the index would be 95, one past the end of
    // the 95 characters.
    if (i < 31 && s[i * 3 + 2] != ':') return std::nullopt;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return out;
}

std::string fingerprint_hex(const std::array<uint8_t, 32>& fp) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < fp.size(); ++i) {
    if (i) out.push_back(':');
    out.push_back(kHex[fp[i] >> 4]);
    out.push_back(kHex[fp[i] & 15]);
  }
  return out;
}

std::string_view setup_text(DtlsSetup s) {
  switch (s) {
    case DtlsSetup::kActive:
      return "active";
    case DtlsSetup::kPassive:
      return "passive";
    // Leaves the switch for the shared return, which gives a value outside the enum a defined
    // result too.
    case DtlsSetup::kActpass:
      break;
  }
  return "actpass";
}

}  // namespace

// An empty string passes, so callers check the length themselves. Candidate foundations use the
// same alphabet as the ICE credentials.
bool valid_ice_chars(std::string_view s) {
  for (char c : s)
    if (!(is_alnum(c) || c == '+' || c == '/')) return false;
  return true;
}

// Splits the line into eight fixed fields and then name and value pairs, checking each field
// before it is stored. The error detail names the field that failed. Port 0 is accepted here,
// unlike in the m= line.
Result<Candidate> parse_candidate(std::string_view text) {
  if (text.size() > kMaxSdpLineBytes) return bad_candidate("too long");
  if (text.starts_with("a=")) text.remove_prefix(2);
  if (text.starts_with("candidate:")) text.remove_prefix(10);
  auto f = split_spaces(text, kMaxCandidateFields);
  if (f.size() > kMaxCandidateFields) return bad_candidate("too many fields");
  // The size test must come first, as f[6] and the later fixed fields are read without further
  // checks.
  if (f.size() < 8 || f[6] != "typ") return bad_candidate("malformed");
  if (f[0].size() > 32 || f[0].empty() || !valid_ice_chars(f[0]))
    return bad_candidate("foundation");
  Candidate c;
  c.foundation = std::string(f[0]);
  // Three digits still admit 257 to 999, hence the explicit upper bound.
  auto component = parse_uint<uint16_t>(f[1], 3);
  if (!component || *component < 1 || *component > 256) return bad_candidate("component");
  c.component = *component;
  if (!valid_token(f[2], 32)) return bad_candidate("transport");
  // Stored in lower case so that "UDP" and "udp" compare equal; the type gets the same treatment.
  // Neither is held to a list of known values.
  c.protocol = lower(f[2]);
  auto priority = parse_uint<uint32_t>(f[3], 10);
  if (!priority) return bad_candidate("priority");
  c.priority = *priority;
  if (!valid_address(f[4])) return bad_candidate("address");
  c.address = std::string(f[4]);
  auto port = parse_uint<uint16_t>(f[5], 5);
  if (!port) return bad_candidate("port");
  c.port = *port;
  if (!valid_token(f[7], 32)) return bad_candidate("type");
  c.type = lower(f[7]);
  // Extension pairs follow: raddr, rport, tcptype, and others we skip.
  if ((f.size() - 8) % 2 != 0) return bad_candidate("extension without value");
  // A known extension may appear once. The flags are needed because the stored value can't show a
  // repeat: "rport 0" leaves related_port looking untouched.
  bool have_raddr = false, have_rport = false, have_tcptype = false;
  // Unknown names are skipped, but only after their name and value have passed the general checks.
  for (size_t i = 8; i + 1 < f.size(); i += 2) {
    std::string_view name = f[i], value = f[i + 1];
    if (!valid_token(name, 64) || value.empty() || value.size() > kMaxAddressBytes)
      return bad_candidate("extension");
    for (char ch : value)
      if (static_cast<unsigned char>(ch) < 0x21 || static_cast<unsigned char>(ch) > 0x7e)
        return bad_candidate("extension value");
    if (name == "raddr") {
      if (have_raddr || !valid_address(value)) return bad_candidate("raddr");
      have_raddr = true;
      c.related_address = std::string(value);
    } else if (name == "rport") {
      auto rp = parse_uint<uint16_t>(value, 5);
      if (have_rport || !rp) return bad_candidate("rport");
      have_rport = true;
      c.related_port = *rp;
    } else if (name == "tcptype") {
      std::string t = lower(value);
      if (have_tcptype || (t != "active" && t != "passive" && t != "so"))
        return bad_candidate("tcptype");
      have_tcptype = true;
      c.tcp_type = t;
    }
  }
  // A related port means nothing without its address.
  if (!have_raddr) c.related_port = 0;
  return c;
}

// Writes rport only along with raddr, and leaves out extensions parse_candidate skipped, so text
// with "generation 0" comes back shorter but parses to the same Candidate.
std::string write_candidate(const Candidate& c) {
  std::string out = "candidate:" + c.foundation + " " + std::to_string(c.component) + " " +
                    c.protocol + " " + std::to_string(c.priority) + " " + c.address + " " +
                    std::to_string(c.port) + " typ " + c.type;
  if (!c.related_address.empty()) {
    out += " raddr " + c.related_address + " rport " + std::to_string(c.related_port);
  }
  if (!c.tcp_type.empty()) out += " tcptype " + c.tcp_type;
  return out;
}

// Writes the values as they stand, without the checks parse_sdp makes. The ICE, fingerprint and
// setup lines come after m=, so they read back as media-level values.
std::string write_sdp(const SdpDescription& d) {
  std::string s;
  auto line = [&s](std::string_view l) {
    s.append(l);
    s.append("\r\n");
  };
  line("v=0");
  line("o=- " + d.session_id + " " + std::to_string(d.session_version) + " IN IP4 127.0.0.1");
  line("s=-");
  line("t=0 0");
  line("a=group:BUNDLE " + d.mid);
  line("a=msid-semantic: WMS");
  line("m=application 9 UDP/DTLS/SCTP webrtc-datachannel");
  line("c=IN IP4 0.0.0.0");
  line("a=ice-ufrag:" + d.ice_ufrag);
  line("a=ice-pwd:" + d.ice_pwd);
  if (d.ice_trickle) line("a=ice-options:trickle");
  line("a=fingerprint:sha-256 " + fingerprint_hex(d.fingerprint));
  line("a=setup:" + std::string(setup_text(d.setup)));
  line("a=mid:" + d.mid);
  line("a=sctp-port:" + std::to_string(d.sctp_port));
  // A value of 0 is still written, since it differs from an absent attribute.
  if (d.max_message_size) line("a=max-message-size:" + std::to_string(*d.max_message_size));
  for (const auto& c : d.candidates) line("a=" + write_candidate(c));
  if (d.end_of_candidates) line("a=end-of-candidates");
  return s;
}

Result<SdpDescription> parse_sdp(std::string_view text, bool is_offer) {
  if (text.empty()) return bad("empty");
  if (text.size() > kMaxSdpBytes) return bad("too long");
  SdpDescription d;
  d.ice_trickle = false;
  d.setup = is_offer ? DtlsSetup::kActpass : DtlsSetup::kActive;
  // The struct's default mid is "0", which the duplicate check on a=mid would take for one already
  // read. Empty means unseen here, and the default is put back at the end.
  d.mid.clear();

  // Session-level values apply to the media section unless it has its own.
  std::optional<std::string> ufrag[2], pwd[2];
  std::optional<std::array<uint8_t, 32>> fp[2];
  // Only used to tell "no sha-256 fingerprint" from "fingerprint missing" in the final error.
  bool other_fingerprint[2] = {false, false};
  std::optional<DtlsSetup> setup[2];
  bool trickle[2] = {false, false};
  std::optional<uint16_t> sctp_port;
  bool seen_media = false, seen_version = false, seen_origin = false;
  size_t lines = 0;

  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view l =
        text.substr(pos, nl == std::string_view::npos ? text.size() - pos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Accepts both CRLF and bare LF line ends; the length limit below applies without them.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    if (l.empty()) continue;
    if (++lines > kMaxSdpLines) return bad("too many lines");
    if (l.size() > kMaxSdpLineBytes) return bad("line too long");
    // The cast keeps bytes from 0x80 up, as in UTF-8 text, from turning negative and failing the
    // test where char is signed.
    for (char c : l)
      if (static_cast<unsigned char>(c) < 0x20 && c != '\t') return bad("control character");
    if (l.size() < 2 || l[1] != '=') return bad("malformed line");
    const char kind = l[0];
    std::string_view v = l.substr(2);
    if (!seen_version) {
      if (kind != 'v' || v != "0") return bad("first line must be v=0");
      seen_version = true;
      continue;
    }
    // The level follows the m= line: everything before it is slot 0, everything after it slot 1.
    // Duplicates are refused within one level only.
    const int level = seen_media ? 1 : 0;
    switch (kind) {
      case 'o': {
        if (seen_origin || seen_media) return bad("o= line");
        seen_origin = true;
        auto f = split_spaces(v, 8);
        // The limit of 8 lets a seventh field show up and be refused. The whole line is optional;
        // without it the id stays "0" and the version 0.
        if (f.size() != 6) return bad("o= line");
        if (!parse_uint<uint64_t>(f[1], 20) || !parse_uint<uint64_t>(f[2], 20))
          return bad("o= line");
        // The id must fit a uint64_t but is kept as text, so it is written back digit for digit.
        d.session_id = std::string(f[1]);
        d.session_version = *parse_uint<uint64_t>(f[2], 20);
        break;
      }
      case 'm': {
        if (seen_media) return bad("more than one media section");
        seen_media = true;
        auto f = split_spaces(v, 8);
        if (f.size() != 4 || f[0] != "application" || f[2] != "UDP/DTLS/SCTP" ||
            f[3] != "webrtc-datachannel")
          return bad("media section is not a UDP/DTLS/SCTP data channel");
        auto port = parse_uint<uint16_t>(f[1], 5);
        // Port 0 is how SDP marks a refused section. Other ports are checked and then dropped.
        if (!port || *port == 0) return bad("media section rejected");
        break;
      }
      case 'a': {
        size_t colon = v.find(':');
        std::string_view name = v.substr(0, colon);
        // An attribute without a colon gets an empty value, so a bare "a=ice-ufrag" fails the
        // length check below.
        std::string_view value = colon == std::string_view::npos ? "" : v.substr(colon + 1);
        if (name == "ice-ufrag") {
          if (ufrag[level] || value.size() < 4 || value.size() > 256 || !valid_ice_chars(value))
            return bad("ice-ufrag");
          ufrag[level] = std::string(value);
        } else if (name == "ice-pwd") {
          if (pwd[level] || value.size() < 22 || value.size() > 256 || !valid_ice_chars(value))
            return bad("ice-pwd");
          pwd[level] = std::string(value);
        } else if (name == "ice-options") {
          for (auto o : split_spaces(value, 16))
            if (o == "trickle") trickle[level] = true;
        } else if (name == "fingerprint") {
          size_t sp = value.find(' ');
          if (sp == std::string_view::npos) return bad("fingerprint");
          // The hash name is matched without regard to case. Other hashes may repeat and their
          // digits are not checked.
          std::string hash = lower(value.substr(0, sp));
          if (hash == "sha-256") {
            auto parsed = parse_fingerprint_hex(value.substr(sp + 1));
            if (!parsed || fp[level]) return bad("fingerprint");
            fp[level] = *parsed;
          } else {
            other_fingerprint[level] = true;
          }
        } else if (name == "setup") {
          if (setup[level]) return bad("setup");
          if (value == "actpass") {
            setup[level] = DtlsSetup::kActpass;
          } else if (value == "active") {
            setup[level] = DtlsSetup::kActive;
          } else if (value == "passive") {
            setup[level] = DtlsSetup::kPassive;
          } else {
            return bad("setup");
          }
        } else if (name == "mid" && seen_media) {
          // Attributes tested with seen_media are ignored like unknown ones when they stand before
          // the m= line.
          if (!d.mid.empty() || !valid_token(value, 32)) return bad("mid");
          d.mid = std::string(value);
        } else if (name == "sctp-port" && seen_media) {
          auto p = parse_uint<uint16_t>(value, 5);
          if (sctp_port || !p || *p == 0) return bad("sctp-port");
          sctp_port = *p;
        } else if (name == "max-message-size" && seen_media) {
          // Nineteen digits cannot overflow a uint64_t. Zero is accepted, unlike for the SCTP
          // port.
          auto m = parse_uint<uint64_t>(value, 19);
          if (d.max_message_size || !m) return bad("max-message-size");
          d.max_message_size = *m;
        } else if (name == "candidate" && seen_media) {
          if (d.candidates.size() >= kMaxSdpCandidates) return bad("too many candidates");
          // `v` still starts with "candidate:", which parse_candidate strips.
          auto c = parse_candidate(v);
          // Wrapped so that callers of parse_sdp see kErrSdpInvalid rather than the candidate
          // error code.
          if (!c) return fail_wrap(kErrSdpInvalid, c.error());
          d.candidates.push_back(std::move(*c));
        } else if (name == "end-of-candidates") {
          d.end_of_candidates = true;
        }
        break;
      }
      default:
        // Other line kinds (s, t, c, b, ...) carry nothing a data channel needs; their form is
        // only checked for the one-letter prefix above.
        if (!((kind >= 'a' && kind <= 'z'))) return bad("malformed line");
        break;
    }
  }
  if (!seen_version) return bad("first line must be v=0");
  if (!seen_media) return bad("no media section");
  // The media slot wins over the session slot; an empty result means neither level had the
  // attribute.
  auto pick = [](auto& pair) { return pair[1] ? pair[1] : pair[0]; };
  auto u = pick(ufrag);
  auto p = pick(pwd);
  if (!u || !p) return bad("ICE credentials missing");
  d.ice_ufrag = *u;
  d.ice_pwd = *p;
  auto f = pick(fp);
  if (!f) {
    return bad(other_fingerprint[0] || other_fingerprint[1] ? "no sha-256 fingerprint"
                                                            : "fingerprint missing");
  }
  d.fingerprint = *f;
  if (auto s = pick(setup)) d.setup = *s;
  // Tested after the default is applied: an answer without a=setup is already kActive and passes,
  // so only an explicit actpass is refused.
  if (!is_offer && d.setup == DtlsSetup::kActpass) return bad("answer with setup:actpass");
  d.ice_trickle = trickle[0] || trickle[1];
  if (d.mid.empty()) d.mid = "0";
  if (sctp_port) d.sctp_port = *sctp_port;
  return d;
}

}  // namespace cadrem::rtc
