/*
 * Splits an absolute URL into the fields of Url, joins them again, and reads and writes
 * form-encoded queries. parse_url leaves the grammar to Boost.URL and adds its own checks on host
 * and port. Path, query and fragment stay percent-encoded, so text() and target() can join them
 * without escaping. The query functions work on decoded pairs and are separate from parse_url: a
 * caller hands Url::query to parse_query itself.
 */
#include "peer/rendezvous/url.h"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace cadrem::rendezvous {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // i is below s.size(), so the subtraction cannot wrap. A trailing "%4" leaves 2 characters
      // and fails here, before s[i + 2] would be read past the end.
      if (s.size() - i < 3) return fail(kUrlInvalid, "query escape");
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return fail(kUrlInvalid, "query escape");
      out.push_back(static_cast<char>(hi * 16 + lo));
      // Steps over both digits, so decoded output is not scanned again: "%2531" becomes "%31", not
      // "1".
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

void form_escape(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned, because a negative char would make c >> 4 a negative index into kHex; byte 0xff
  // gives "%FF".
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

bool host_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

}  // namespace

std::string Url::authority() const {
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  std::string out = ipv6 ? "[" + host + "]" : host;
  if (port) out += ":" + std::to_string(*port);
  return out;
}

std::string Url::text() const {
  std::string out = scheme + "://";
  if (userinfo) out += *userinfo + "@";
  out += authority();
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

uint16_t Url::effective_port() const {
  if (port) return *port;
  return tls() ? 443 : 80;
}

std::string Url::target() const {
  std::string out = path.empty() ? "/" : path;
  if (query) out += "?" + *query;
  return out;
}

Result<Url> parse_url(std::string_view text) {
  auto parsed = boost::urls::parse_uri(boost::core::string_view(text.data(), text.size()));
  if (!parsed) return fail(kUrlInvalid, "not an absolute URL");
  const boost::urls::url_view& u = *parsed;
  if (!u.has_authority()) return fail(kUrlInvalid, "no authority");

  Url out;
  // tls() compares with lower-case names, so "WSS" has to become "wss" here.
  for (char c : u.scheme()) {
    out.scheme.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (u.has_userinfo()) out.userinfo = std::string(u.encoded_userinfo());

  switch (u.host_type()) {
    case boost::urls::host_type::ipv6:
      out.ipv6 = true;
      out.host = u.host_address();
      break;
    case boost::urls::host_type::ipv4:
    case boost::urls::host_type::name:
      // host_address() has percent escapes decoded, so the check sees the real characters: "a%20b"
      // becomes "a b" and is refused.
      out.host = u.host_address();
      for (char c : out.host) {
        if (!host_name_char(c)) return fail(kUrlInvalid, "host");
      }
      break;
    default:
      return fail(kUrlInvalid, "host");
  }

  // "host:" with nothing after the colon counts as no port, and effective_port() then goes by the
  // scheme.
  if (u.has_port() && !u.port().empty()) {
    std::string_view p(u.port().data(), u.port().size());
    // Five digits give at most 99999, so v cannot overflow before the range check. A longer port
    // fails even if its extra digits are leading zeros.
    if (p.size() > 5) return fail(kUrlInvalid, "port");
    uint32_t v = 0;
    for (char c : p) v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return fail(kUrlInvalid, "port");
    out.port = static_cast<uint16_t>(v);
  }
  out.path = std::string(u.encoded_path());
  if (u.has_query()) out.query = std::string(u.encoded_query());
  if (u.has_fragment()) out.fragment = std::string(u.encoded_fragment());
  return out;
}

Result<std::vector<QueryPair>> parse_query(std::string_view query) {
  std::vector<QueryPair> out;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // After the last piece the rest must become empty: npos + 1 wraps to 0, and substr(0) would
    // keep the loop on the same text for ever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Looks at the raw text, so an escaped "%3B" passes and decodes to a semicolon.
    if (piece.find(';') != std::string_view::npos) return fail(kUrlInvalid, "query separator");
    if (piece.empty()) continue;
    const size_t eq = piece.find('=');
    // Without "=", eq is npos and the whole piece is the key; "flag" gives an empty value.
    CADREM_ASSIGN(std::string key, form_decode(piece.substr(0, eq)));
    std::string value;
    if (eq != std::string_view::npos) {
      CADREM_ASSIGN(value, form_decode(piece.substr(eq + 1)));
    }
    out.push_back({std::move(key), std::move(value)});
  }
  return out;
}

std::vector<std::string> query_values(const std::vector<QueryPair>& pairs, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& p : pairs)
    if (p.key == key) out.push_back(p.value);
  return out;
}

std::string encode_query(std::vector<QueryPair> pairs) {
  // The sort must be stable, or the values of a repeated key could change places.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const QueryPair& a, const QueryPair& b) { return a.key < b.key; });
  std::string out;
  for (const auto& p : pairs) {
    // Each pair writes at least "=", so out is empty only before the first one, even if that
    // pair's key and value are empty.
    if (!out.empty()) out.push_back('&');
    form_escape(out, p.key);
    out.push_back('=');
    form_escape(out, p.value);
  }
  return out;
}

}  // namespace cadrem::rendezvous
