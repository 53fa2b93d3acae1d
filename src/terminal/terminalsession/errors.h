// The error codes of the terminal session protocol.
#pragma once

#include <string_view>

namespace cadrem::terminalsession {

// parse_hello, parse_lease and parse_relay all refuse with this code, so it does not tell which
// rule failed.
inline constexpr std::string_view kErrProtocol = "TERMINAL_SESSION_PROTOCOL_INVALID";
inline constexpr std::string_view kErrExpired = "TERMINAL_ACCESS_EXPIRED";
inline constexpr std::string_view kErrPeerCanceled = "TERMINAL_PEER_CANCELED";
inline constexpr std::string_view kErrApprovalTimeout = "TERMINAL_APPROVAL_TIMEOUT";
inline constexpr std::string_view kErrPeerTimeout = "TERMINAL_PEER_TIMEOUT";
// parse_options gives this for oversized text, undecodable JSON and out-of-range values alike.
inline constexpr std::string_view kErrOptions = "TERMINAL_OPTIONS_INVALID";

}  // namespace cadrem::terminalsession
