// The fixed pages of the service's web site that the Help menu opens, always on this
// installation's web origin (never the one of settings.json), and its status page, which is
// there only when the installation names one.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "desktop/desktopcontrol/settings.h"

namespace cadrem::desktopcontrol {

inline constexpr std::string_view kHelpPageInvalid = "DESKTOP_HELP_PAGE_INVALID";
inline constexpr std::string_view kStatusPageNotConfigured = "DESKTOP_STATUS_PAGE_NOT_CONFIGURED";

struct HelpSites {
  std::string web_origin;   // the installation's web origin
  std::string status_page;  // a URL, or empty when none is configured
};

// "status", "privacy", "download", "docs/ssh" or "data-practices", with "lang" and "theme" of the
// preferences in the query. "status" without a status page: "DESKTOP_STATUS_PAGE_NOT_CONFIGURED".
Result<std::string> desktop_help_url(std::string_view page, const Preferences& preferences,
                                     const HelpSites& sites);

}  // namespace cadrem::desktopcontrol
