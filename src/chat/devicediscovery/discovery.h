// Finding other devices on the local IPv4 networks without a server. A responder on UDP port
// 39177 answers a probe with the TCP port of its chat listener; a search broadcasts one probe to
// the directed broadcast address of each local network and collects the answers as hints.
//
//   probe  (49 bytes): "cadrem-find-v1:" | 32 random bytes | 00 00
//   answer (49 bytes): bytes 0..46 of the probe  | TCP port (u16, big-endian, not zero)
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"

namespace cadrem::devicediscovery {

inline constexpr std::string_view kErrAddressInvalid = "DEVICE_DISCOVERY_ADDRESS_INVALID";
inline constexpr std::string_view kErrSocket = "DEVICE_DISCOVERY_SOCKET_FAILED";
inline constexpr uint16_t kPort = 39177;
inline constexpr std::string_view kProbePrefix = "cadrem-find-v1:";
inline constexpr size_t kDatagramSize = 49;
inline constexpr size_t kMaxResults = 16;
inline constexpr size_t kMaxTargets = 16;
inline constexpr auto kSearchTime = std::chrono::seconds(1);

// "a.b.c.d:port" (the address in host byte order); false when it does not parse.
bool parse_ipv4_endpoint(std::string_view text, uint32_t& addr, uint16_t& port);
std::string ipv4_text(uint32_t addr);
sockaddr_in ipv4_sockaddr(uint32_t addr, uint16_t port);

// Private (10/8, 172.16/12, 192.168/16), loopback (127/8) or link-local (169.254/16); the
// address in host byte order.
bool local(uint32_t ipv4);

struct InterfaceAddress {
  std::string name;
  bool up = false;
  bool loopback = false;
  bool ipv4 = false;
  uint32_t address = 0;  // host byte order
  int prefix = 0;        // -1 when the interface gave no netmask
};

Result<std::vector<InterfaceAddress>> list_interfaces();
// The directed broadcast address and port 39177 of every up, non-loopback interface address that
// is local IPv4 with a prefix of 8 to 30 bits, in order, at most 16, duplicates kept.
std::vector<std::string> broadcast_targets(const std::vector<InterfaceAddress>& interfaces);

// Runs the responder on `bind` ("a.b.c.d:port") until the context ends (no error) or a read
// fails. `ready` is called once the socket is bound.
Status serve_with_ready(const Context& ctx, std::string_view bind, uint16_t control_port,
                        const std::function<void()>& ready);

// One search over the local networks: "address:port" hints, in the order they came.
Result<std::vector<std::string>> find(const Context& ctx);
// The search over given targets ("a.b.c.d:port"); `wait` bounds sending and receiving.
Result<std::vector<std::string>> find_targets(const Context& ctx,
                                              const std::vector<std::string>& targets,
                                              std::chrono::nanoseconds wait = kSearchTime);

}  // namespace cadrem::devicediscovery
