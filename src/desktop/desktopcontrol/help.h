// The fixed pages of the service's web site that the Help menu opens, always on the built-in
// origin (never the one of settings.json).
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "desktop/desktopcontrol/settings.h"

namespace cadrem::desktopcontrol {

inline constexpr std::string_view kHelpPageInvalid = "DESKTOP_HELP_PAGE_INVALID";
inline constexpr std::string_view kStatusPageUrl = "https://status.cadrem.app/";

// "status", "privacy", "download", "docs/ssh" or "data-practices", with "lang" and "theme" of the
// preferences in the query.
Result<std::string> desktop_help_url(std::string_view page, const Preferences& preferences);

}  // namespace cadrem::desktopcontrol
