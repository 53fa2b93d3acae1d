/*
 * Decides whether a grant's fields are well formed and whether it may be used at a given time; the
 * time is always an argument and nothing is stored. The longest path is the stored-endpoint rule:
 * the text is checked as UTF-8, split as a URL reference, and its parts are searched for words
 * that name a credential. Text that does not parse as a URL is not refused for that; it skips the
 * URL rules and meets only the search of the whole text.
 */
#include "pairing/savedconnection/grant.h"

#include <array>
#include <limits>
#include <optional>

#include "core/ascii.h"
#include "core/utf8.h"
#include "pairing/savedconnection/errors.h"

namespace cadrem::savedconnection {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool is_alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Unicode white space (the Z categories plus the ASCII and Latin-1 spacing controls).
bool is_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

// The first and last code points of valid, non-empty UTF-8.
uint32_t first_code_point(std::string_view s) {
  uint32_t cp = 0;
  utf8_decode(s, cp);
  return cp;
}
// Steps back over continuation bytes to the lead byte: for "a" followed by e3 80 80, i goes 3, 2,
// 1 and U+3000 is decoded from there. Empty text would wrap size() - 1, so callers must rule it
// out.
uint32_t last_code_point(std::string_view s) {
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<uint8_t>(s[i]) & 0xc0) == 0x80) --i;
  return first_code_point(s.substr(i));
}
bool surrounded_by_space(std::string_view s) {
  return !s.empty() && (is_space(first_code_point(s)) || is_space(last_code_point(s)));
}

bool has_any(std::string_view s, std::string_view bytes) {
  return s.find_first_of(bytes) != std::string_view::npos;
}

// Lower-cases for the credential-word search. Besides ASCII, only the Kelvin sign and the
// dotted capital I lower-case to ASCII letters; every other character stays non-ASCII.
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    uint32_t cp = 0;
    size_t n = utf8_decode(s, cp);
    // A fragment may hold invalid UTF-8 once it is unescaped ("%ff" for instance). Stepping one
    // byte keeps the loop moving.
    if (n == 0) n = 1;
    if (auto l = lower_to_ascii_letter(cp))
      out.push_back(*l);
    else
      out.append(s.substr(0, n));
    s.remove_prefix(n);
  }
  return out;
}

// "token" alone is missing on purpose: names_credential looks for it only when asked, since it is
// an ordinary word in a path.
constexpr std::array<std::string_view, 13> kCredentialWords = {
    "password",     "passwd",        "credential", "authorization", "bearer",
    "secret",       "private_key",   "privatekey", "api_key",       "apikey",
    "access_token", "refresh_token", "cookie"};

// A plain substring search, so longer words match too: "tokenizer" passes as a whole endpoint but
// is refused inside a query.
bool names_credential(std::string_view text, bool with_token) {
  std::string l = lower(text);
  for (auto w : kCredentialWords)
    if (l.find(w) != std::string::npos) return true;
  return with_token && l.find("token") != std::string::npos;
}

// ---- a URL reference (RFC 3986), split into the parts the endpoint rules look at ----

struct UrlParts {
  bool user = false;
  std::string raw_query;
  std::string fragment;  // unescaped
};

// Only kHost changes how unescape behaves; the other modes decode alike.
enum class Mode { kPath, kFragment, kHost, kUserPassword };

bool host_char_allowed(char c) {
  if (is_alnum(c)) return true;
  switch (c) {
    case '-':
    case '_':
    case '.':
    case '~':
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
    case ':':
    case '[':
    case ']':
    case '<':
    case '>':
    case '"':
      return true;
    default:
      return false;
  }
}

std::optional<std::string> unescape(std::string_view s, Mode mode) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both digits must lie inside the text, so "%4" at the end fails here before s[i + 2] is
      // read.
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return std::nullopt;
      // Setting bit 0x20 folds upper case to lower, so "F" and "f" both give 15. "%5f" becomes 5 *
      // 16 + 15 = 95, the underscore. Valid only after the is_hex checks.
      auto hv = [](char h) { return h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10; };
      // A first digit below 8 means an ASCII byte, which a host may not escape, apart from "%25"
      // for the percent sign itself. "%c3" passes.
      if (mode == Mode::kHost && hv(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      out.push_back(static_cast<char>(hv(s[i + 1]) * 16 + hv(s[i + 2])));
      i += 2;
      continue;
    }
    if (mode == Mode::kHost && static_cast<uint8_t>(c) < 0x80 && !host_char_allowed(c))
      return std::nullopt;
    out.push_back(c);
  }
  return out;
}

// Takes the colon along with the digits. A colon alone passes, and the number's range is not
// checked.
bool valid_optional_port(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  for (char c : port.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

// In a bracketed address the port is looked for after the last "]", so the colons of "[::1]:80"
// are not mistaken for it. Otherwise it starts at the last colon, and "host:bad" fails on ":bad".
bool valid_host(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) return false;
    if (!valid_optional_port(host.substr(close + 1))) return false;
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!valid_optional_port(host.substr(colon))) return false;
  }
  return unescape(host, Mode::kHost).has_value();
}

// A percent sign is let through here because the caller runs unescape afterwards, which checks the
// digits behind it.
bool valid_userinfo(std::string_view s) {
  for (char c : s) {
    if (is_alnum(c)) continue;
    switch (c) {
      case '-':
      case '.':
      case '_':
      case ':':
      case '~':
      case '!':
      case '$':
      case '&':
      case '\'':
      case '(':
      case ')':
      case '*':
      case '+':
      case ',':
      case ';':
      case '=':
      case '%':
      case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

// Returns the parts that matter here, or nullopt when the text does not parse.
std::optional<UrlParts> parse_url(std::string_view raw) {
  UrlParts parts;
  std::string_view u = raw;
  std::string_view frag;
  // The fragment is cut off first, so a question mark inside it does not start a query.
  if (size_t h = raw.find('#'); h != std::string_view::npos) {
    u = raw.substr(0, h);
    frag = raw.substr(h + 1);
  }
  for (char c : u)
    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7f) return std::nullopt;

  if (u != "*") {
    // The scheme: letters first, then letters, digits, "+", "-" or "."; up to the first colon.
    std::string_view scheme;
    std::string_view rest = u;
    for (size_t i = 0; i < u.size(); ++i) {
      char c = u[i];
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
      if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
        if (i == 0) break;
        continue;
      }
      if (c == ':') {
        if (i == 0) return std::nullopt;  // missing scheme
        scheme = u.substr(0, i);
        rest = u.substr(i + 1);
      }
      break;
    }
    // A single question mark at the very end is an empty query and is dropped. Otherwise the first
    // one splits off the query, also in opaque text.
    if (rest.size() >= 1 && rest.back() == '?' && rest.find('?') == rest.size() - 1) {
      rest.remove_suffix(1);
    } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
      parts.raw_query = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
    bool opaque = false;
    if (!rest.starts_with('/')) {
      if (!scheme.empty()) {
        opaque = true;
      } else if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
        return std::nullopt;  // a colon in the first segment of a relative reference
      }
    }
    if (!opaque) {
      if ((!scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
          rest = authority.substr(slash);
          authority = authority.substr(0, slash);
        }
        // The last "@" is the divider, since user information may itself contain one.
        size_t at = authority.rfind('@');
        if (!valid_host(at == std::string_view::npos ? authority : authority.substr(at + 1)))
          return std::nullopt;
        if (at != std::string_view::npos) {
          std::string_view info = authority.substr(0, at);
          if (!valid_userinfo(info) || !unescape(info, Mode::kUserPassword)) return std::nullopt;
          parts.user = true;
        }
      }
      if (!unescape(rest, Mode::kPath)) return std::nullopt;
    }
  }
  if (!frag.empty()) {
    // Decoded so that "access%5ftoken" is searched as "access_token".
    auto f = unescape(frag, Mode::kFragment);
    if (!f) return std::nullopt;
    parts.fragment = std::move(*f);
  }
  return parts;
}

}  // namespace

// A field added to Grant has to be added here as well, or copies silently carry its default.
Grant Grant::clone() const {
  Grant g;
  g.id = id;
  g.feature = feature;
  g.action = action;
  g.endpoint = endpoint;
  g.name = name;
  g.peer_public_key = peer_public_key.clone();
  g.secret = secret.clone();
  g.created_at = created_at;
  g.expires_at = expires_at;
  g.paused = paused;
  g.revoked = revoked;
  g.pending = pending;
  return g;
}

// Both limits are inclusive and the earlier one wins. A pending grant created at 1000 expires at
// 1000 + 2'592'000 = 2'593'000 even if expires_at is 0. A clock set before the creation time does
// not trigger the pending limit.
bool grant_expired(const Grant& g, int64_t now) {
  if (g.expires_at != 0 && now >= g.expires_at) return true;
  // Unsigned difference: no overflow for any pair with now >= created_at.
  return g.pending && now >= g.created_at &&
         static_cast<uint64_t>(now) - static_cast<uint64_t>(g.created_at) >=
             static_cast<uint64_t>(kPendingLifetime);
}

bool grant_allowed(const Grant& g, int64_t now) {
  return !g.paused && !g.revoked && !grant_expired(g, now);
}

Result<int64_t> expiry(std::string_view value, int64_t now) {
  struct Choice {
    std::string_view name;
    int64_t seconds;
  };
  static constexpr Choice kChoices[] = {{"1h", 3'600},   {"1d", 86'400},     {"72h", 259'200},
                                        {"7d", 604'800}, {"30d", 2'592'000}, {"permanent", 0}};
  for (const auto& c : kChoices) {
    if (c.name != value) continue;
    // Zero is the stored mark for "permanent", so now must not be added to it.
    if (c.seconds == 0) return 0;
    // Compared by subtraction, because now + c.seconds could overflow before it was tested.
    if (now > std::numeric_limits<int64_t>::max() - c.seconds) return fail(kErrStore);
    return now + c.seconds;
  }
  return fail(kErrStore);
}

bool valid_grant_id(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!is_hex(c)) return false;
  return true;
}

// The length of 3 keeps the NUL in the set; as a plain literal it would be read as empty text.
bool valid_feature(std::string_view feature) {
  return !feature.empty() && feature.size() <= 128 && utf8_valid(feature) &&
         !has_any(feature, std::string_view("\0\r\n", 3));
}

bool valid_endpoint(std::string_view endpoint) {
  return endpoint.size() <= 4096 && utf8_valid(endpoint) &&
         endpoint.find('\0') == std::string_view::npos;
}

bool valid_grant_name(std::string_view name) {
  if (name.empty()) return true;
  return name.size() <= 80 && utf8_valid(name) && !has_any(name, std::string_view("\0\r\n", 3)) &&
         !surrounded_by_space(name);
}

bool valid_stored_endpoint(std::string_view endpoint) {
  if (endpoint.empty() || endpoint.size() > 4096 || !utf8_valid(endpoint) ||
      surrounded_by_space(endpoint))
    return false;
  // Goes by code point so that U+0080 to U+009F are caught too. The UTF-8 check above guarantees
  // that n is not zero, which the loop needs in order to end.
  for (std::string_view s = endpoint; !s.empty();) {
    uint32_t cp = 0;
    size_t n = utf8_decode(s, cp);
    if (cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)) return false;
    s.remove_prefix(n);
  }
  if (auto url = parse_url(endpoint)) {
    if (url->user) return false;
    if (!url->raw_query.empty() && names_credential(url->raw_query, true)) return false;
    if (!url->fragment.empty() && names_credential(url->fragment, true)) return false;
  }
  return !names_credential(endpoint, false);
}

// Unlike the loop above, this accepts unchecked text: a sequence that does not decode counts as
// not blank.
bool is_blank(std::string_view text) {
  while (!text.empty()) {
    uint32_t cp = 0;
    size_t n = utf8_decode(text, cp);
    if (n == 0 || !is_space(cp)) return false;
    text.remove_prefix(n);
  }
  return true;
}

// Looks at form only. Whether the grant is paused, revoked or past its expiry is a separate
// question, and the name is not checked. A non-zero expiry must be later than the creation time.
Status validate_grant(const Grant& g) {
  if (!valid_grant_id(g.id) || !valid_feature(g.feature) ||
      (g.action != "provide" && g.action != "join") || !valid_endpoint(g.endpoint) ||
      g.secret.size() != 32 || g.peer_public_key.size() != 32 || g.created_at <= 0 ||
      g.expires_at < 0 || (g.expires_at != 0 && g.expires_at <= g.created_at))
    return fail(kErrInvalidGrant);
  return {};
}

}  // namespace cadrem::savedconnection
