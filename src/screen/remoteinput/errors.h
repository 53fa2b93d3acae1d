// Error codes of remote input: the custody, the owner and the events they refuse.
#pragma once

#include <string_view>

namespace cadrem::remoteinput {

// Also returned when the slot has left the registry or already has another owner.
inline constexpr std::string_view kErrCustodyState = "REMOTE_INPUT_CUSTODY_INVALID";
// Serves both as a refusal and as the error shown in a pending view.
inline constexpr std::string_view kErrCustodyPending = "REMOTE_INPUT_RELEASE_PENDING";
// Sixteen slots are live, or the epochs have run out.
inline constexpr std::string_view kErrCustodyLimit = "REMOTE_INPUT_CUSTODY_LIMIT";
inline constexpr std::string_view kErrReleaseFailed = "REMOTE_INPUT_RELEASE_FAILED";
// From attach, this means the owner is closed, sealed or already has a slot.
inline constexpr std::string_view kErrLeaseEnded = "REMOTE_LEASE_ENDED";
inline constexpr std::string_view kErrLeaseInvalid = "REMOTE_LEASE_INVALID";
inline constexpr std::string_view kErrRateLimit = "REMOTE_RATE_LIMIT";
inline constexpr std::string_view kErrButtonInvalid = "REMOTE_BUTTON_INVALID";
inline constexpr std::string_view kErrKeyInvalid = "REMOTE_KEY_INVALID";
inline constexpr std::string_view kErrWheelInvalid = "REMOTE_WHEEL_INVALID";
inline constexpr std::string_view kErrEventInvalid = "REMOTE_EVENT_INVALID";

}  // namespace cadrem::remoteinput
