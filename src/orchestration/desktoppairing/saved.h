// What remembered connections share inside the package: their codes, and the check of the
// endpoint a saved grant may be reconnected with. Private to the package.
#pragma once

#include <chrono>
#include <string_view>

#include "core/error.h"
#include "orchestration/desktoppairing/manager.h"
#include "orchestration/desktoppairing/view.h"

namespace cadrem::desktoppairing {

inline constexpr std::string_view kErrSavedStoreUnavailable = "SAVED_STORE_UNAVAILABLE";
inline constexpr std::string_view kErrSavedFeatureInvalid = "SAVED_FEATURE_INVALID";
inline constexpr std::string_view kErrSavedLinkRequired = "SAVED_INVITATION_LINK_REQUIRED";
inline constexpr std::string_view kErrSavedInputInvalid = "SAVED_INVITATION_INPUT_INVALID";
inline constexpr std::string_view kErrSavedWindowReselect = "SAVED_WINDOW_RESELECT_REQUIRED";
inline constexpr std::string_view kErrSavedTerminalInvalid = "SAVED_TERMINAL_INVALID";
inline constexpr std::string_view kErrSavedAccountReverify = "SAVED_ACCOUNT_REVERIFY_REQUIRED";

// A reconnected entry shows this long as its remaining time; the link's own set-up bounds it.
inline constexpr std::chrono::seconds kSavedEntryLifetime{300};
// How often a bound entry's grant is read again.
inline constexpr std::chrono::seconds kSavedWatchInterval{1};
// Enrolment has no deadline of its own.
inline constexpr std::chrono::seconds kEnrollBound{20};

// A saved screen grant names a screen, the desktop or a region, never a window; a saved terminal
// never runs under another account, whose verification does not outlive the pairing. Only a
// provider's endpoint is checked.
Status validate_saved_endpoint(Mode mode, Action action, std::string_view endpoint);

// A session of a grant that still runs: neither its connection nor its pairing has ended.
bool saved_live(const Snapshot& s);

}  // namespace cadrem::desktoppairing
