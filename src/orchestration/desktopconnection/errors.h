// The connection manager's error codes.
#pragma once

#include <string_view>

namespace cadrem::desktopconnection {

// The views point at string literals, so a code stays valid for the whole program.
inline constexpr std::string_view kErrUnknown = "DESKTOP_CONNECTION_UNKNOWN";
inline constexpr std::string_view kErrFeatureInvalid = "DESKTOP_FEATURE_INVALID";
inline constexpr std::string_view kErrActionInvalid = "DESKTOP_ACTION_INVALID";
inline constexpr std::string_view kErrManagerClosed = "DESKTOP_MANAGER_CLOSED";
inline constexpr std::string_view kErrAlreadyRunning = "DESKTOP_CONNECTION_ALREADY_RUNNING";
inline constexpr std::string_view kErrLimit = "DESKTOP_CONNECTION_LIMIT";
// This code and TERMINAL_CLOSED_BEFORE_READY have no DESKTOP_ prefix, and neither has the
// end-of-stream text below, so a test for that prefix does not find every code here.
inline constexpr std::string_view kErrRemoteStopTimeout = "REMOTE_STOP_TIMEOUT";
inline constexpr std::string_view kErrStopTimeout = "DESKTOP_CONNECTION_STOP_TIMEOUT";
inline constexpr std::string_view kErrClosedBeforeReady = "TERMINAL_CLOSED_BEFORE_READY";
// How a payload channel reports its orderly end.
inline constexpr std::string_view kErrEndOfStream = "EOF";

}  // namespace cadrem::desktopconnection
