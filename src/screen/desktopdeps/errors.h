// Error codes of the start-up prerequisites.
#pragma once

#include <string_view>

namespace cadrem::desktopdeps {

inline constexpr std::string_view kDetectorUnavailable = "WEBVIEW_DETECTOR_UNAVAILABLE";
inline constexpr std::string_view kVersionUnsupported = "WINDOWS_VERSION_UNSUPPORTED";
inline constexpr std::string_view kArchitectureUnverified = "WINDOWS_ARCHITECTURE_UNVERIFIED";
inline constexpr std::string_view kArchitectureUnsupported = "WINDOWS_ARCHITECTURE_UNSUPPORTED";
inline constexpr std::string_view kInstallFailed = "WEBVIEW_INSTALL_FAILED";
inline constexpr std::string_view kRecheckFailed = "WEBVIEW_RECHECK_FAILED";
inline constexpr std::string_view kProfileUnavailable = "COMPONENT_PROFILE_UNAVAILABLE";
inline constexpr std::string_view kPathInvalid = "COMPONENT_PATH_INVALID";
inline constexpr std::string_view kVerifyFailed = "COMPONENT_VERIFY_FAILED";
inline constexpr std::string_view kRepairFailed = "DESKTOP_COMPONENT_REPAIR_FAILED";
// The module could not be opened, did not match, or did not load.
inline constexpr std::string_view kLoadFailed = "COMPONENT_LOAD_FAILED";

}  // namespace cadrem::desktopdeps
