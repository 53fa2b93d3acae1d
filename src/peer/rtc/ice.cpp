/*
 * Translates between the engine's own types and libnice's, and builds the agent that a connection
 * runs on. Server URLs are parsed, resolved to IP literals and sorted into STUN and TURN by
 * agent_servers, whose result make_agent applies to a new agent with one stream. Candidates are
 * converted both ways, and the remaining helpers read or adjust a stream that already exists.
 * Everything works on component 1 alone, the only one the stream has. Lists and strings that
 * libnice hands out are copied into C++ values and freed before returning.
 */
#include "peer/rtc/ice.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <nice/interfaces.h>

#include <cctype>

namespace cadrem::rtc::detail {

namespace {

std::string nice_addr_text(const NiceAddress& a) {
  char buf[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&a, buf);
  return buf;
}

}  // namespace

// Copies everything out, so the result stays valid after libnice frees its candidate.
Candidate from_nice(const NiceCandidate* c) {
  Candidate out;
  out.foundation = c->foundation;
  out.priority = c->priority;
  out.address = nice_addr_text(c->addr);
  out.port = static_cast<uint16_t>(nice_address_get_port(&c->addr));
  out.component = static_cast<uint16_t>(c->component_id);
  switch (c->transport) {
    case NICE_CANDIDATE_TRANSPORT_UDP:
      out.protocol = "udp";
      break;
    case NICE_CANDIDATE_TRANSPORT_TCP_ACTIVE:
      out.protocol = "tcp";
      out.tcp_type = "active";
      break;
    case NICE_CANDIDATE_TRANSPORT_TCP_PASSIVE:
      out.protocol = "tcp";
      out.tcp_type = "passive";
      break;
    case NICE_CANDIDATE_TRANSPORT_TCP_SO:
      out.protocol = "tcp";
      out.tcp_type = "so";
      break;
  }
  switch (c->type) {
    case NICE_CANDIDATE_TYPE_HOST:
      out.type = "host";
      break;
    case NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE:
      out.type = "srflx";
      break;
    case NICE_CANDIDATE_TYPE_PEER_REFLEXIVE:
      out.type = "prflx";
      break;
    case NICE_CANDIDATE_TYPE_RELAYED:
      out.type = "relay";
      break;
  }
  // A host candidate is its own base, so a related address is given only for the other types, and
  // only when libnice has filled the base in.
  if (c->type != NICE_CANDIDATE_TYPE_HOST && nice_address_is_valid(&c->base_addr)) {
    out.related_address = nice_addr_text(c->base_addr);
    out.related_port = static_cast<uint16_t>(nice_address_get_port(&c->base_addr));
  }
  return out;
}

// The caller owns the result and frees it with nice_candidate_free. The cheap checks come before
// the allocation, so only a bad address has anything to free.
NiceCandidate* to_nice(const Candidate& c, guint stream_id) {
  if (c.protocol != "udp" || c.component != 1) return nullptr;
  NiceCandidateType type;
  if (c.type == "host") {
    type = NICE_CANDIDATE_TYPE_HOST;
  } else if (c.type == "srflx") {
    type = NICE_CANDIDATE_TYPE_SERVER_REFLEXIVE;
  } else if (c.type == "prflx") {
    type = NICE_CANDIDATE_TYPE_PEER_REFLEXIVE;
  } else if (c.type == "relay") {
    type = NICE_CANDIDATE_TYPE_RELAYED;
  } else {
    return nullptr;
  }
  NiceCandidate* n = nice_candidate_new(type);
  n->transport = NICE_CANDIDATE_TRANSPORT_UDP;
  n->stream_id = stream_id;
  n->component_id = 1;
  n->priority = c.priority;
  // The target is a fixed array: a longer foundation is cut to fit and still ends in a NUL.
  g_strlcpy(n->foundation, c.foundation.c_str(), NICE_CANDIDATE_MAX_FOUNDATION);
  // Accepts IP literals only, so a host name ends here and the half-built candidate is freed.
  if (!nice_address_set_from_string(&n->addr, c.address.c_str())) {
    nice_candidate_free(n);
    return nullptr;
  }
  nice_address_set_port(&n->addr, c.port);
  // The related address is optional: one that does not parse is left out and the candidate is
  // still used.
  if (!c.related_address.empty() &&
      nice_address_set_from_string(&n->base_addr, c.related_address.c_str())) {
    nice_address_set_port(&n->base_addr, c.related_port);
  }
  return n;
}

// The list and its candidates are copies that belong to the caller, hence the full free at the
// end. An empty list is null, which both the loop and the free accept.
std::vector<Candidate> gathered_candidates(NiceAgent* agent, guint stream_id) {
  std::vector<Candidate> out;
  GSList* list = nice_agent_get_local_candidates(agent, stream_id, 1);
  for (GSList* i = list; i; i = i->next) {
    const auto* c = static_cast<const NiceCandidate*>(i->data);
    if (c->type != NICE_CANDIDATE_TYPE_PEER_REFLEXIVE) out.push_back(from_nice(c));
  }
  g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(nice_candidate_free));
  return out;
}

std::pair<std::string, std::string> local_credentials(NiceAgent* agent, guint stream_id) {
  // These stay null if the agent has no such stream, and the pair then holds two empty strings.
  gchar* ufrag = nullptr;
  gchar* pwd = nullptr;
  nice_agent_get_local_credentials(agent, stream_id, &ufrag, &pwd);
  std::pair<std::string, std::string> out{ufrag ? ufrag : "", pwd ? pwd : ""};
  g_free(ufrag);
  g_free(pwd);
  return out;
}

// Cuts the URL from both ends: scheme up to the first colon, then the query, then the port. For
// "turn:relay:5000?transport=tcp" the scheme is turn, the query sets tcp, and "relay:5000" splits
// at its last colon into host relay and port 5000. Schemes are compared as written, so capitals
// are refused.
Result<ServerAddress> parse_server_url(std::string_view url) {
  ServerAddress a;
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return fail(kErrIceServerInvalid, "scheme");
  a.scheme = std::string(url.substr(0, colon));
  if (a.scheme != "stun" && a.scheme != "turn" && a.scheme != "turns")
    return fail(kErrIceServerInvalid, "scheme");
  std::string_view rest = url.substr(colon + 1);
  // The default when there is no query; turns runs over TLS and so starts from tcp.
  a.transport = a.scheme == "turns" ? "tcp" : "udp";
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    std::string_view query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    // Even a bare "?" is refused: here for stun, and below for the others, as an empty query
    // matches neither transport. "transport=udp" is refused for turns.
    if (a.scheme == "stun") return fail(kErrIceServerInvalid, "query");
    if (query == "transport=udp" && a.scheme == "turn") {
      a.transport = "udp";
    } else if (query == "transport=tcp") {
      a.transport = "tcp";
    } else {
      return fail(kErrIceServerInvalid, "transport");
    }
  }
  if (rest.starts_with("//")) return fail(kErrIceServerInvalid, "authority");
  std::string_view host = rest, port;
  // Brackets keep the colons of an IPv6 literal apart from the one before the port. Only a colon
  // may follow the closing bracket.
  if (rest.starts_with("[")) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return fail(kErrIceServerInvalid, "host");
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') return fail(kErrIceServerInvalid, "port");
      port = rest.substr(close + 2);
    }
  } else if (size_t c = rest.rfind(':'); c != std::string_view::npos) {
    host = rest.substr(0, c);
    port = rest.substr(c + 1);
  }
  // 253 characters is the longest a DNS name can be in text.
  if (host.empty() || host.size() > 253) return fail(kErrIceServerInvalid, "host");
  // The colon is allowed for IPv6 literals, whose brackets are gone by now.
  for (char ch : host)
    if (!(std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '-' || ch == ':'))
      return fail(kErrIceServerInvalid, "host");
  a.host = std::string(host);
  a.port = a.scheme == "turns" ? 5349 : 3478;
  // An empty port, as in "turn:relay:", keeps the default.
  if (!port.empty()) {
    unsigned v = 0;
    // Five digits at most keep v at 99999 or less, so it cannot overflow; 70000 passes this check
    // and fails the range check below.
    if (port.size() > 5) return fail(kErrIceServerInvalid, "port");
    for (char ch : port) {
      if (ch < '0' || ch > '9') return fail(kErrIceServerInvalid, "port");
      v = v * 10 + unsigned(ch - '0');
    }
    if (v == 0 || v > 65535) return fail(kErrIceServerInvalid, "port");
    a.port = static_cast<uint16_t>(v);
  }
  return a;
}

// Blocks for as long as the name lookup takes, so IceAgent::open calls agent_servers before it
// enters the GLib thread.
std::optional<std::string> resolve(const std::string& host) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps each address from being listed once per type.
  hints.ai_socktype = SOCK_DGRAM;
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  std::optional<std::string> out;
  for (auto* p = res; p && !out; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN];
    if (p->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ai_addr)->sin_addr, buf, sizeof buf);
      out = buf;
    }
  }
  // A second pass, so that an IPv6 address listed first does not win over a later IPv4 one.
  for (auto* p = res; p && !out; p = p->ai_next) {
    char buf[INET6_ADDRSTRLEN];
    if (p->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ai_addr)->sin6_addr, buf, sizeof buf);
      out = buf;
    }
  }
  freeaddrinfo(res);
  return out;
}

// A malformed URL fails the whole configuration, while a name that does not resolve only loses its
// own server.
Result<AgentServers> agent_servers(const std::vector<IceServer>& servers) {
  AgentServers out;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      CADREM_ASSIGN(auto a, parse_server_url(url));
      auto ip = resolve(a.host);
      if (!ip) continue;
      if (a.scheme == "stun") {
        // The first that resolved: if the first STUN name fails, the next one takes its place.
        if (!out.stun) out.stun = std::make_pair(*ip, a.port);
      } else {
        // The scheme is tested before the transport, because turns has tcp as its transport too
        // and would otherwise be taken for plain TCP.
        out.turns.push_back({*ip, a.port,
                             a.scheme == "turns"    ? NICE_RELAY_TYPE_TURN_TLS
                             : a.transport == "tcp" ? NICE_RELAY_TYPE_TURN_TCP
                                                    : NICE_RELAY_TYPE_TURN_UDP});
      }
    }
  }
  if (!servers.empty()) {
    out.username = servers.front().username;
    out.credential = servers.front().credential;
  }
  return out;
}

// On success the caller holds the agent's only reference and must release it.
Result<std::pair<NiceAgent*, guint>> make_agent(GMainContext* ctx, const AgentServers& servers,
                                                bool relay_only, bool loopback_only) {
  auto flags = static_cast<NiceAgentOption>(NICE_AGENT_OPTION_ICE_TRICKLE |
                                            NICE_AGENT_OPTION_CONSENT_FRESHNESS |
                                            NICE_AGENT_OPTION_REGULAR_NOMINATION);
  NiceAgent* agent = nice_agent_new_full(ctx, NICE_COMPATIBILITY_RFC5245, flags);
  if (!agent) return fail(kErrEngineFailed, "ICE agent");
  // The NULL ends the variable argument list. Without TCP the agent gathers only candidates that
  // to_nice would also accept from a peer.
  g_object_set(agent, "ice-tcp", FALSE, "upnp", FALSE, NULL);
  if (relay_only) g_object_set(agent, "force-relay", TRUE, NULL);
  if (servers.stun) {
    g_object_set(agent, "stun-server", servers.stun->first.c_str(), "stun-server-port",
                 guint(servers.stun->second), NULL);
  }
  // A machine whose only interface is loopback still has one direct path, to another program on
  // it: libnice leaves loopback out of its own choice, which would gather nothing at all there.
  if (!loopback_only) {
    // FALSE leaves loopback out, so a null list means that the machine has no other address.
    GList* ips = nice_interfaces_get_local_ips(FALSE);
    loopback_only = ips == nullptr;
    g_list_free_full(ips, g_free);
  }
  if (loopback_only) {
    NiceAddress lo;
    nice_address_init(&lo);
    nice_address_set_from_string(&lo, "127.0.0.1");
    // Once an address is added by hand, libnice gathers on the added ones only and no longer looks
    // for interfaces itself.
    nice_agent_add_local_address(agent, &lo);
  }
  // Stream ids start at 1; 0 means failure, and the agent must then be released here as no caller
  // will see it.
  const guint sid = nice_agent_add_stream(agent, 1);
  if (sid == 0) {
    g_object_unref(agent);
    return fail(kErrEngineFailed, "ICE stream");
  }
  // Relay servers belong to a stream, so they can be set only once it exists, and must be in place
  // before gathering starts. Each call adds a server to those already set.
  for (const auto& t : servers.turns) {
    nice_agent_set_relay_info(agent, sid, 1, t.ip.c_str(), t.port, servers.username.c_str(),
                              servers.credential.c_str(), t.type);
  }
  return std::make_pair(agent, sid);
}

// Needs sockets that exist, so IceAgent calls it when gathering is done. Errors are ignored: a
// system that refuses or caps the size leaves the connection working with smaller buffers.
void set_socket_buffers(NiceAgent* agent, guint stream_id, int bytes) {
  GPtrArray* socks = nice_agent_get_sockets(agent, stream_id, 1);
  if (!socks) return;
  for (guint i = 0; i < socks->len; ++i) {
    auto* sock = static_cast<GSocket*>(g_ptr_array_index(socks, i));
    g_socket_set_option(sock, SOL_SOCKET, SO_RCVBUF, bytes, nullptr);
    g_socket_set_option(sock, SOL_SOCKET, SO_SNDBUF, bytes, nullptr);
  }
  g_ptr_array_unref(socks);
}

}  // namespace cadrem::rtc::detail
