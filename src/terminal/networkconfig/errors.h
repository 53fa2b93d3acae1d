// Error codes of the configuration authority.
#pragma once

#include <string_view>

namespace cadrem::networkconfig {

// Only about the id: empty or longer than kMaxIdBytes.
inline constexpr std::string_view kRequestInvalid = "NETWORK_CONFIG_REQUEST_INVALID";
inline constexpr std::string_view kDuplicate = "NETWORK_CONFIG_DUPLICATE";
inline constexpr std::string_view kRequestMissing = "NETWORK_CONFIG_REQUEST_MISSING";
// Sent when either counter differs; a new request needs a fresh snapshot and a new id.
inline constexpr std::string_view kVersionConflict = "NETWORK_CONFIG_VERSION_CONFLICT";
// Who is asking or what the grant allows, unlike kBounds, which holds for both sides.
inline constexpr std::string_view kForbidden = "NETWORK_CONFIG_FORBIDDEN";
// Also covers an edit whose target differs from the service at its index.
inline constexpr std::string_view kBounds = "NETWORK_CONFIG_BOUNDS";
inline constexpr std::string_view kRole = "NETWORK_CONFIG_ROLE";
inline constexpr std::string_view kAlreadyPending = "NETWORK_CONFIG_ALREADY_PENDING";
inline constexpr std::string_view kQueueFull = "NETWORK_CONFIG_QUEUE_FULL";
inline constexpr std::string_view kOperationInvalid = "NETWORK_CONFIG_OPERATION_INVALID";
inline constexpr std::string_view kTargetInvalid = "NETWORK_CONFIG_TARGET_INVALID";

}  // namespace cadrem::networkconfig
