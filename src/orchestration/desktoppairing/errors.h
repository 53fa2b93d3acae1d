// The pairing manager's error codes.
#pragma once

#include <string_view>

namespace cadrem::desktoppairing {

// Holds each code as a compile-time view of a string literal, so it can be compared with an
// error's code or assigned to a view's text without a conversion. As inline constants they have
// one definition, shared by all the sources that include them.
inline constexpr std::string_view kErrFeatureInvalid = "PAIRING_FEATURE_INVALID";
inline constexpr std::string_view kErrServiceConfiguration = "PAIRING_SERVICE_CONFIGURATION";
inline constexpr std::string_view kErrFeatureMismatch = "PAIRING_FEATURE_MISMATCH";
inline constexpr std::string_view kErrLinkInvalid = "PAIRING_LINK_INVALID";
// publish_worker_failure also compares a worker's whole text with this code: only an exact match
// rules out a retry there.
inline constexpr std::string_view kErrInvitationExpired = "PAIRING_INVITATION_EXPIRED";
inline constexpr std::string_view kErrNotFound = "PAIRING_NOT_FOUND";
inline constexpr std::string_view kErrNotReady = "PAIRING_NOT_READY";
inline constexpr std::string_view kErrPathClaimed = "PAIRING_PATH_CLAIMED";
inline constexpr std::string_view kErrPathInvalid = "PAIRING_PATH_INVALID";
inline constexpr std::string_view kErrApprovalState = "PAIRING_APPROVAL_STATE";
inline constexpr std::string_view kErrStillRunning = "PAIRING_STILL_RUNNING";
inline constexpr std::string_view kErrRemoteStopTimeout = "REMOTE_STOP_TIMEOUT";
inline constexpr std::string_view kErrConnectionUnavailable = "DESKTOP_CONNECTION_UNAVAILABLE";
inline constexpr std::string_view kErrProbeNotReady = "CONNECTION_PROBE_NOT_READY";

}  // namespace cadrem::desktoppairing
