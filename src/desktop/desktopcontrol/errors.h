// The codes the desktop program's service object, links and files report.
#pragma once

#include <string_view>

namespace cadrem::desktopcontrol {

// Command line and links.
inline constexpr std::string_view kArgumentsInvalid = "DESKTOP_ARGUMENTS_INVALID";
// No code here that starts with CONNECTION_, DESKTOP_, STARTUP_ or PERMISSION_ is in
// kAllowedCodes, so connection_error_code reduces a plain error with one of them to
// OPERATION_FAILED.
inline constexpr std::string_view kProbeUnavailable = "CONNECTION_PROBE_UNAVAILABLE";
inline constexpr std::string_view kLinkInvalid = "DESKTOP_LINK_INVALID";
// Reported for a link whose origin is refused, before any start-up step runs. report_desktop_error
// puts a sentence for the user above the code.
inline constexpr std::string_view kOriginInvalid = "DESKTOP_ORIGIN_INVALID";
inline constexpr std::string_view kActionInvalid = "DESKTOP_ACTION_INVALID";
inline constexpr std::string_view kRequestInvalid = "DESKTOP_REQUEST_INVALID";
inline constexpr std::string_view kSshModeInvalid = "DESKTOP_SSH_MODE_INVALID";

// Files and folders.
inline constexpr std::string_view kSettingsPathUnavailable = "DESKTOP_SETTINGS_PATH_UNAVAILABLE";
inline constexpr std::string_view kInstallPathUnavailable = "DESKTOP_INSTALL_PATH_UNAVAILABLE";
inline constexpr std::string_view kInstallPathUnsupported = "DESKTOP_INSTALL_PATH_UNSUPPORTED";
inline constexpr std::string_view kBrowserOpenFailed = "DESKTOP_BROWSER_OPEN_FAILED";

// Preferences and settings.
inline constexpr std::string_view kRequestTooLarge = "DESKTOP_REQUEST_TOO_LARGE";
inline constexpr std::string_view kThemeInvalid = "DESKTOP_THEME_INVALID";
inline constexpr std::string_view kMotionInvalid = "DESKTOP_MOTION_INVALID";
inline constexpr std::string_view kLocaleInvalid = "DESKTOP_LOCALE_INVALID";
inline constexpr std::string_view kPreferencesTooLarge = "DESKTOP_PREFERENCES_TOO_LARGE";
inline constexpr std::string_view kSettingsTooLarge = "DESKTOP_SETTINGS_TOO_LARGE";
inline constexpr std::string_view kTerminalShellInvalid = "DESKTOP_TERMINAL_SHELL_INVALID";
inline constexpr std::string_view kEndpointInvalid = "DESKTOP_ENDPOINT_INVALID";
inline constexpr std::string_view kPortInvalid = "DESKTOP_PORT_INVALID";
inline constexpr std::string_view kFeatureInvalid = "DESKTOP_FEATURE_INVALID";

// The service object and the gate.
inline constexpr std::string_view kMethodUnknown = "DESKTOP_METHOD_UNKNOWN";
// Differs from kArgumentsInvalid by the word METHOD in its value: that one is for the command
// line, this one for a service method's arguments.
inline constexpr std::string_view kArgumentsDecode = "DESKTOP_METHOD_ARGUMENTS_INVALID";
inline constexpr std::string_view kMethodDuplicate = "DESKTOP_METHOD_DUPLICATE";
inline constexpr std::string_view kClosed = "DESKTOP_CLOSED";
// FileTransfers::manager also returns this when access changed while it was fetching keys, so a
// call that began with access can still end with it.
inline constexpr std::string_view kAccessRequired = "STARTUP_ACCESS_REQUIRED";
inline constexpr std::string_view kAccessIncomplete = "STARTUP_ACCESS_INCOMPLETE";
inline constexpr std::string_view kConsentRequired = "STARTUP_CONSENT_REQUIRED";
inline constexpr std::string_view kPermissionKindInvalid = "PERMISSION_KIND_INVALID";
// launch_action_task shows this code with the action's name as detail, for example
// "DESKTOP_BRIDGE_UNAVAILABLE: tunnel".
inline constexpr std::string_view kBridgeUnavailable = "DESKTOP_BRIDGE_UNAVAILABLE";

// Terminal preflight.
inline constexpr std::string_view kTerminalPortUnavailable = "TERMINAL_PORT_UNAVAILABLE";

}  // namespace cadrem::desktopcontrol
