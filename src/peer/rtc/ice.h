// What the engine needs around libnice's agent: the agent itself with its servers, candidates in
// both directions, the ICE server URLs of a configuration, and the stream's local credentials.
#pragma once

#include <nice/agent.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "peer/rtc/rtc.h"

namespace cadrem::rtc::detail {

Candidate from_nice(const NiceCandidate* c);
// A remote candidate for libnice, or null for one it cannot use (TCP, other components, and
// host names such as multicast-DNS ".local" names, which libnice cannot resolve).
NiceCandidate* to_nice(const Candidate& c, guint stream_id);

// The local candidates the agent has gathered for the stream's component, as it would report
// them (none of the peer-reflexive ones that checks discover, which it never reports).
std::vector<Candidate> gathered_candidates(NiceAgent* agent, guint stream_id);

// The stream's ICE username fragment and password as the agent has them now.
std::pair<std::string, std::string> local_credentials(NiceAgent* agent, guint stream_id);

struct ServerAddress {
  std::string scheme;  // stun, turn, turns
  std::string host;
  uint16_t port = 0;
  std::string transport;  // udp, tcp
};
// stun:host[:port], turn:host[:port][?transport=udp|tcp], turns:host[:port][?transport=tcp];
// anything else is "RTC_ICE_SERVER_INVALID".
Result<ServerAddress> parse_server_url(std::string_view url);
// libnice takes IP literals only: the first IPv4 address of a name, else its first IPv6 one.
std::optional<std::string> resolve(const std::string& host);

// A configuration's servers as libnice takes them: the first STUN server and every TURN one, by
// address (a name that does not resolve gives no candidates, as in browsers), with the first
// entry's credentials, which serve every URL.
struct AgentServers {
  struct Turn {
    std::string ip;
    uint16_t port = 0;
    NiceRelayType type = NICE_RELAY_TYPE_TURN_UDP;
  };
  std::optional<std::pair<std::string, uint16_t>> stun;
  std::vector<Turn> turns;
  std::string username, credential;
};
// "RTC_ICE_SERVER_INVALID" for a URL that parse_server_url refuses.
Result<AgentServers> agent_servers(const std::vector<IceServer>& servers);

// GLib thread (`ctx`'s): an agent with trickle, consent freshness (RFC 7675) and regular
// nomination, UDP only, and one stream of one component; relayed candidates alone when
// `relay_only`, 127.0.0.1 alone when `loopback_only` or when the machine has no other address.
// Its stream id beside it.
Result<std::pair<NiceAgent*, guint>> make_agent(GMainContext* ctx, const AgentServers& servers,
                                                bool relay_only, bool loopback_only);

// Send and receive buffers of `bytes` on every socket of the stream.
void set_socket_buffers(NiceAgent* agent, guint stream_id, int bytes);

}  // namespace cadrem::rtc::detail
