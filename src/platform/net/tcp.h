// TCP connections on numeric addresses: "host:port" with an IPv4 host or an IPv6 one in
// brackets.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/context.h"
#include "core/error.h"
#include "platform/net/fd.h"

namespace cadrem::platform {

inline constexpr std::string_view kErrAddressInvalid = "NET_ADDRESS_INVALID";
// The detail is the system's reason ("Connection refused").
inline constexpr std::string_view kErrDialFailed = "NET_DIAL_FAILED";

// The host (brackets removed) and the port of "host:port"; the port must be 1 to 65,535.
Result<std::pair<std::string, uint16_t>> split_host_port(std::string_view address);
// "host:port", the host in brackets when it is IPv6.
std::string join_host_port(std::string_view host, uint16_t port);

// Turns off Nagle's delay, for interactive traffic where each small write matters.
void set_no_delay(int fd);

// A connected, blocking socket within `timeout`; ended early by `ctx` (its error).
Result<UniqueFd> dial_tcp(const Context& ctx, std::string_view address,
                          std::chrono::milliseconds timeout);

}  // namespace cadrem::platform
