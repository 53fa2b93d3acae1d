// What the engine needs around libnice's agent: candidates in both directions, the ICE server
// URLs of a configuration, and the stream's local credentials.
#pragma once

#include <nice/agent.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "peer/rtc/rtc.h"

namespace cadrem::rtc::detail {

Candidate from_nice(const NiceCandidate* c);
// A remote candidate for libnice, or null for one it cannot use (TCP, other components, and
// host names such as multicast-DNS ".local" names, which libnice cannot resolve).
NiceCandidate* to_nice(const Candidate& c, guint stream_id);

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

}  // namespace cadrem::rtc::detail
