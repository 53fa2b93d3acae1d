// Error codes of network sharing.
#pragma once

#include <string_view>

namespace cadrem::networksession {

inline constexpr std::string_view kTargetInvalid = "NETWORK_TARGET_INVALID";
inline constexpr std::string_view kTargetCount = "NETWORK_TARGET_COUNT";
inline constexpr std::string_view kDurationInvalid = "NETWORK_DURATION_INVALID";
inline constexpr std::string_view kProtocolInvalid = "NETWORK_PROTOCOL_INVALID";
inline constexpr std::string_view kStreamLimit = "NETWORK_STREAM_LIMIT";
// The multiplexer shut down while the session was still wanted.
inline constexpr std::string_view kEndOfStream = "NETWORK_END_OF_STREAM";
inline constexpr std::string_view kConfigInvalid = "NETWORK_CONFIG_INVALID";
inline constexpr std::string_view kConfigForbidden = "NETWORK_CONFIG_FORBIDDEN";
inline constexpr std::string_view kConfigUnsupported = "NETWORK_CONFIG_UNSUPPORTED";
// A control-stream line that is too long, empty or not the expected record.
inline constexpr std::string_view kLineInvalid = "NETWORK_CONTROL_LINE_INVALID";

}  // namespace cadrem::networksession
