// Feeds one command line to the desktop program's link dispatch: the first byte picks the shape of
// the command line and the origins the installation knows, the rest is the link. Whatever is
// accepted is checked against the link rules, read from the link's text independently of the URL
// parser the dispatch uses; whatever is refused must carry one of the link codes (or, for a
// remote link that is no URL, the URL parser's own).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/desktopcontrol/errors.h"
#include "desktop/desktopcontrol/links.h"

namespace {

using namespace cadrem;
using namespace cadrem::desktopcontrol;

void check(bool ok) {
  if (!ok) std::abort();
}

const LinkOrigins kOrigins[] = {
    {"https://cadrem.example", std::nullopt},
    {"https://cadrem.example", std::string("http://localhost:8080")},
    {"https://service.example:8443", std::string("http://127.0.0.1")},
    {"http://localhost:9000", std::string("https://cadrem.example")},
};

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Origin {
  std::string scheme;  // lower-case
  std::string host;    // percent escapes decoded
  int port = -1;       // none written
  int effective() const { return port >= 0 ? port : scheme == "https" ? 443 : 80; }
};

// scheme "://" host [":" digits] and nothing else: no user, path, query or fragment.
std::optional<Origin> read_origin(std::string_view s) {
  size_t sep = s.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  Origin o;
  for (char c : s.substr(0, sep)) o.scheme.push_back(c >= 'A' && c <= 'Z' ? char(c + 32) : c);
  std::string_view rest = s.substr(sep + 3);
  if (rest.find_first_of("/?#@[]") != std::string_view::npos) return std::nullopt;
  size_t colon = rest.find(':');
  std::string_view host = rest.substr(0, colon);
  for (size_t i = 0; i < host.size(); ++i) {
    if (host[i] == '%') {
      if (host.size() - i < 3 || hex(host[i + 1]) < 0 || hex(host[i + 2]) < 0) return std::nullopt;
      o.host.push_back(char(hex(host[i + 1]) * 16 + hex(host[i + 2])));
      i += 2;
    } else {
      o.host.push_back(host[i]);
    }
  }
  if (o.host.empty()) return std::nullopt;
  if (colon != std::string_view::npos) {
    std::string_view port = rest.substr(colon + 1);
    if (port.size() > 5) return std::nullopt;
    int v = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    if (v > 65535) return std::nullopt;
    if (!port.empty()) o.port = v;
  }
  return o;
}

// An accepted page origin that is the built-in or the saved one.
bool origin_allowed(std::string_view text, const LinkOrigins& origins) {
  auto o = read_origin(text);
  if (!o) return false;
  auto b = read_origin(origins.builtin);
  const bool own = b && o->scheme == b->scheme && o->host == b->host && o->port == b->port;
  const bool local = o->scheme == "http" && (o->host == "localhost" || o->host == "127.0.0.1");
  if (!own && !local) return false;
  auto same = [&](std::string_view other) {
    auto x = read_origin(other);
    return x && x->scheme == o->scheme && x->host == o->host && x->effective() == o->effective();
  };
  return same(origins.builtin) || (origins.saved && same(*origins.saved));
}

bool request_id(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The link is "cadrem://<host>[:port]", then nothing or a query without a fragment.
bool bare_prefix(std::string_view link, std::string_view host) {
  const size_t q = link.find('?');
  if (q != std::string_view::npos && link.find('#', q) != std::string_view::npos) return false;
  auto o = read_origin(link.substr(0, q));
  return o && o->scheme == "cadrem" && o->host == host;
}

void check_launch(const DesktopLaunch& l, std::string_view link) {
  check(link.size() <= kMaxLink && bare_prefix(link, "ssh"));
  check(l.mode == "terminal" || l.mode == "service");
  check(l.feature == "ssh");
  check(l.action == "provide" || l.action == "join");
  check(l.input.size() <= kMaxLaunchInput);
  check(l.action == "join" || l.input.empty());
}

void check_tunnel(const TunnelAction& t, std::string_view link, const LinkOrigins& origins) {
  check(link.size() <= kMaxLink);
  check(t.feature == "ssh" || t.feature == "tunnel");
  check(bare_prefix(link, t.feature));
  check(origin_allowed(t.origin, origins));
  check(t.action == "provide" || t.action == "join");
  check(request_id(t.request));
}

void check_remote(const RemoteAction& r, std::string_view link, const LinkOrigins& origins) {
  check(r.request.empty() || request_id(r.request));
  std::string_view url = r.connect_url;
  check(url.ends_with("/connect"));
  url.remove_suffix(8);
  check(origin_allowed(url, origins));
  check(bare_prefix(link, "remote"));
}

bool link_code(const Error& e) {
  return e.is(kLinkInvalid) || e.is(kOriginInvalid) || e.is(kActionInvalid) ||
         e.is(kRequestInvalid) || e.is(kSshModeInvalid);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const LinkOrigins& origins = kOrigins[data[0] & 3];
  const unsigned shape = (data[0] >> 2) & 3;
  const std::string link(reinterpret_cast<const char*>(data + 1), size - 1);

  std::vector<std::string> args;
  switch (shape) {
    case 0: args = {"--open", link}; break;
    case 1: args = {link}; break;
    case 2: args = {"--open", link, "--open"}; break;
    default: args = {"--OPEN", link}; break;
  }
  auto cl = parse_command_line(args, origins);
  if (shape != 0 || link.size() > kMaxLink) {
    check(!cl && cl.error().is(kArgumentsInvalid));
  } else if (cl) {
    check(cl->launch.has_value() != cl->action.has_value());
    if (cl->launch) check_launch(*cl->launch, link);
    if (cl->action) {
      if (auto* t = std::get_if<TunnelAction>(&*cl->action)) check_tunnel(*t, link, origins);
      if (auto* r = std::get_if<RemoteAction>(&*cl->action)) check_remote(*r, link, origins);
    }
  } else {
    check(link_code(cl.error()) || cl.error().is("URL_INVALID"));
  }

  // Each form on its own, whatever the dispatch would have chosen.
  if (auto l = parse_ssh_launch(link, origins)) {
    check_launch(*l, link);
  } else {
    check(link_code(l.error()));
  }
  if (auto t = parse_tunnel_link(link, origins)) {
    check_tunnel(*t, link, origins);
  } else {
    check(link_code(t.error()));
  }
  if (auto r = parse_remote_launch(link, origins)) check_remote(*r, link, origins);
  if (auto c = parse_desktop_link(link, origins)) {
    check(link.size() <= kMaxLink && bare_prefix(link, "remote"));
    check(c->ends_with("/connect"));
  } else {
    check(link_code(c.error()));
  }
  return 0;
}
