#include "peer/rendezvous/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

namespace cadrem::rendezvous {
namespace {

bool host_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

}  // namespace

std::string Url::authority() const {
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
      out.host = u.host_address();
      for (char c : out.host) {
        if (!host_name_char(c)) return fail(kUrlInvalid, "host");
      }
      break;
    default:
      return fail(kUrlInvalid, "host");
  }

  if (u.has_port() && !u.port().empty()) {
    std::string_view p(u.port().data(), u.port().size());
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

}  // namespace cadrem::rendezvous
