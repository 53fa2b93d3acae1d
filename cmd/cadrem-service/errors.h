// The service's own codes (the admission's are in issuer.h).
#pragma once

#include <string_view>

namespace cadrem::service {

// Gives each failure code of the service one spelling for all the code that reports it. The
// strings reach the outside, as SERVICE_LENGTH_REQUIRED does in an HTTP answer's body, so changing
// one changes what clients have to match.
inline constexpr std::string_view kListenFailed = "SERVICE_LISTEN_FAILED";
inline constexpr std::string_view kTlsRequired = "SERVICE_TLS_REQUIRED";
inline constexpr std::string_view kTlsFailed = "SERVICE_TLS_FAILED";
inline constexpr std::string_view kRoomFull = "SERVICE_ROOM_FULL";
inline constexpr std::string_view kRoleTaken = "SERVICE_ROLE_TAKEN";
inline constexpr std::string_view kRoomLimit = "SERVICE_ROOM_LIMIT";
inline constexpr std::string_view kUpgradeRequired = "SERVICE_UPGRADE_REQUIRED";
inline constexpr std::string_view kLengthRequired = "SERVICE_LENGTH_REQUIRED";
inline constexpr std::string_view kNotFound = "SERVICE_NOT_FOUND";

}  // namespace cadrem::service
