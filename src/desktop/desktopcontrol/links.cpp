/*
 * Turns the program's arguments into a checked CommandLine or an error. parse_command_line picks a
 * parser by the link's host and, for host "ssh", by its first "client" value; whatever matches
 * neither bridge host goes to the remote parser. Every parser passes the link's origin through
 * validate_link_origin before it returns a result, so a caller never receives an action for an
 * origin that was not accepted. The calls share no state beyond constant sets of key names: the
 * outcome depends on the arguments and the given origins alone.
 */
#include "desktop/desktopcontrol/links.h"

#include <map>
#include <set>

#include "desktop/desktopcontrol/errors.h"
#include "peer/rendezvous/url.h"

namespace cadrem::desktopcontrol {

using rendezvous::QueryPair;
using rendezvous::Url;

void write_json(json::Writer& w, const DesktopLaunch& l) {
  w.begin_object()
      .member("mode", l.mode)
      .member("feature", l.feature)
      .member("action", l.action)
      .member("input", l.input)
      .end_object();
}

// Lowercase only: "AB" in an otherwise good id is refused, so one id has one spelling.
bool is_request_id(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

namespace {

// Keys in first-seen order with all their values.
using Keys = std::map<std::string, std::vector<std::string>>;
// Repeated keys are kept, not overwritten, so a caller can refuse them by values.size() != 1. A
// key enters the map together with its first value, so no list in it is empty.
Keys group(const std::vector<QueryPair>& pairs) {
  Keys keys;
  for (const auto& p : pairs) keys[p.key].push_back(p.value);
  return keys;
}

bool bare_link(const Url& u, std::string_view host) {
  return u.scheme == "cadrem" && u.host == host && !u.userinfo && u.path.empty() && !u.fragment;
}

// The query read leniently: pieces that do not decode are skipped.
std::vector<QueryPair> lenient_query(std::string_view q) {
  // Used only to choose a parser: one undecodable piece must not hide a later "client=desktop".
  // The chosen parser reads the whole query again strictly.
  std::vector<QueryPair> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view piece = q.substr(0, amp);
    if (auto p = rendezvous::parse_query(piece)) out.insert(out.end(), p->begin(), p->end());
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return out;
}

// An absent key reads as the empty string, not as an error. Callers must have refused repeated
// keys already, since only the first value is returned.
Result<std::string> only_value(const Keys& keys, std::string_view key) {
  auto it = keys.find(std::string(key));
  if (it == keys.end()) return std::string();
  return it->second.front();
}

}  // namespace

Status validate_page_origin(std::string_view origin, std::string_view builtin) {
  auto u = rendezvous::parse_url(origin);
  if (!u || u->userinfo || u->query || u->fragment || !u->path.empty()) {
    return fail(kOriginInvalid);
  }
  // The installation's own origin as configured (the built-in default is https without a port);
  // no other https origin, not even on its host.
  auto b = rendezvous::parse_url(builtin);
  if (b && u->scheme == b->scheme && u->host == b->host && u->port == b->port) return ok();
  if (u->scheme == "http" && (u->host == "localhost" || u->host == "127.0.0.1")) return ok();
  return fail(kOriginInvalid);
}

Status validate_link_origin(std::string_view origin, const LinkOrigins& origins) {
  CADREM_TRY(validate_page_origin(origin, origins.builtin));
  // Dereferenced below without a test because validate_page_origin has just parsed the same text.
  auto u = rendezvous::parse_url(origin);
  // A configured origin that does not parse matches nothing. Ports are compared by
  // effective_port() here, not as written.
  auto same = [&](std::string_view other) {
    auto o = rendezvous::parse_url(other);
    return o && o->scheme == u->scheme && o->host == u->host &&
           o->effective_port() == u->effective_port();
  };
  if (same(origins.builtin) || (origins.saved && same(*origins.saved))) return ok();
  return fail(kOriginInvalid, "not the configured service origin");
}

Result<std::string> parse_desktop_link(std::string_view link, const LinkOrigins& origins) {
  if (link.size() > kMaxLink) return fail(kLinkInvalid);
  auto u = rendezvous::parse_url(link);
  if (!u || !bare_link(*u, "remote")) return fail(kLinkInvalid);
  auto pairs = rendezvous::parse_query(u->query.value_or(""));
  // The origin must be the only pair, which is why parse_remote_launch removes "request" before it
  // calls this.
  if (!pairs || pairs->size() != 1 || (*pairs)[0].key != "origin") return fail(kLinkInvalid);
  const std::string& origin = (*pairs)[0].value;
  CADREM_TRY(validate_link_origin(origin, origins));
  // The accepted origin has no path, query or fragment, so appending the path gives a complete
  // URL.
  return origin + "/connect";
}

Result<RemoteAction> parse_remote_launch(std::string_view link, const LinkOrigins& origins) {
  CADREM_ASSIGN(Url u, rendezvous::parse_url(link));
  CADREM_ASSIGN(auto pairs, rendezvous::parse_query(u.query.value_or("")));
  RemoteAction out;
  auto requests = rendezvous::query_values(pairs, "request");
  if (!requests.empty()) {
    // A request is optional, but once the key appears it must hold one good id: "request=" is
    // refused, not taken as absent.
    if (requests.size() != 1 || !is_request_id(requests[0])) return fail(kRequestInvalid);
    out.request = requests[0];
    // Only "request" is dropped. Any other extra key stays in the rebuilt link, and
    // parse_desktop_link refuses it there.
    std::erase_if(pairs, [](const QueryPair& p) { return p.key == "request"; });
    u.query = rendezvous::encode_query(std::move(pairs));
  }
  CADREM_ASSIGN(out.connect_url, parse_desktop_link(u.text(), origins));
  return out;
}

Result<DesktopLaunch> parse_ssh_launch(std::string_view link, const LinkOrigins& origins) {
  if (link.size() > kMaxLink) return fail(kLinkInvalid);
  auto u = rendezvous::parse_url(link);
  if (!u || !bare_link(*u, "ssh")) return fail(kLinkInvalid);
  auto pairs = rendezvous::parse_query(u->query.value_or(""));
  if (!pairs) return fail(kLinkInvalid);
  Keys keys = group(*pairs);
  // "client", "origin" and "action" plus "input", "mode" or both. The count alone does not prove
  // which keys are there; the checks below do that.
  if (keys.size() < 4 || keys.size() > 5) return fail(kLinkInvalid);
  if (keys.count("client") == 0 || keys["client"].front() != "desktop") return fail(kLinkInvalid);
  static const std::set<std::string> kNames = {"client", "origin", "action", "input", "mode"};
  for (const auto& [key, values] : keys) {
    if (values.size() != 1 || kNames.count(key) == 0) return fail(kLinkInvalid);
  }
  CADREM_ASSIGN(std::string origin, only_value(keys, "origin"));
  CADREM_TRY(validate_link_origin(origin, origins));
  // The feature is never read from the link and keeps its default, "ssh".
  DesktopLaunch out;
  CADREM_ASSIGN(out.action, only_value(keys, "action"));
  if (out.action != "provide" && out.action != "join") return fail(kActionInvalid);
  CADREM_ASSIGN(out.input, only_value(keys, "input"));
  // An input of 512 bytes passes and 513 fails; "provide" takes no input at all.
  if (out.input.size() > kMaxLaunchInput || (out.action == "provide" && !out.input.empty())) {
    return fail(kActionInvalid);
  }
  CADREM_ASSIGN(out.mode, only_value(keys, "mode"));
  // An absent mode and "mode=" both mean the terminal.
  if (out.mode.empty()) out.mode = "terminal";
  if (out.mode != "terminal" && out.mode != "service") return fail(kSshModeInvalid);
  return out;
}

Result<TunnelAction> parse_tunnel_link(std::string_view link, const LinkOrigins& origins) {
  if (link.size() > kMaxLink) return fail(kLinkInvalid);
  auto u = rendezvous::parse_url(link);
  // The host is passed as its own expected value, so bare_link tests only the remaining parts
  // here.
  if (!u || (u->host != "ssh" && u->host != "tunnel") || !bare_link(*u, u->host)) {
    return fail(kLinkInvalid);
  }
  auto pairs = rendezvous::parse_query(u->query.value_or(""));
  if (!pairs) return fail(kLinkInvalid);
  Keys keys = group(*pairs);
  // Exactly these four: a link without "endpoint" would pass the gate and fail only at the bridge.
  static const std::set<std::string> kNames = {"origin", "action", "endpoint", "request"};
  // Four distinct keys, each one of the four names, can only be the full set, so only_value finds
  // each of them below.
  if (keys.size() != kNames.size()) return fail(kLinkInvalid);
  for (const auto& [key, values] : keys) {
    if (values.size() != 1 || kNames.count(key) == 0) return fail(kLinkInvalid);
  }
  TunnelAction out;
  out.feature = u->host;
  CADREM_ASSIGN(out.origin, only_value(keys, "origin"));
  CADREM_TRY(validate_link_origin(out.origin, origins));
  CADREM_ASSIGN(out.action, only_value(keys, "action"));
  if (out.action != "provide" && out.action != "join") return fail(kActionInvalid);
  CADREM_ASSIGN(out.request, only_value(keys, "request"));
  if (!is_request_id(out.request)) return fail(kRequestInvalid);
  // Taken as decoded, without a check; it may be empty.
  CADREM_ASSIGN(out.endpoint, only_value(keys, "endpoint"));
  return out;
}

Result<CommandLine> parse_command_line(std::span<const std::string> args,
                                       const LinkOrigins& origins) {
  CommandLine out;
  if (args.empty()) return out;
  // The length is tested before any parsing, so an overlong link counts as bad arguments and not
  // as a bad link.
  if (args.size() != 2 || args[0] != "--open" || args[1].size() > kMaxLink) {
    return fail(kArgumentsInvalid);
  }
  const std::string& link = args[1];
  auto u = rendezvous::parse_url(link);
  if (u && u->host == "ssh") {
    auto client = rendezvous::query_values(lenient_query(u->query.value_or("")), "client");
    if (!client.empty() && client.front() == "desktop") {
      CADREM_ASSIGN(out.launch, parse_ssh_launch(link, origins));
      return out;
    }
  }
  // An "ssh" link arrives here when its first client is absent or is not "desktop".
  if (u && (u->host == "ssh" || u->host == "tunnel")) {
    CADREM_ASSIGN(TunnelAction t, parse_tunnel_link(link, origins));
    out.action = std::move(t);
    return out;
  }
  // Text that is not a URL also ends here, and the caller gets the URL parser's own error.
  CADREM_ASSIGN(RemoteAction r, parse_remote_launch(link, origins));
  out.action = std::move(r);
  return out;
}

}  // namespace cadrem::desktopcontrol
