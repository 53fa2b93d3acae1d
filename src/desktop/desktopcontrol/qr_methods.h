// Invitations as QR images, saved as files.
#pragma once

#include <string_view>

#include "core/error.h"

namespace cadrem::desktopcontrol {

class DesktopService;

inline constexpr std::string_view kWindowUnavailable = "DESKTOP_WINDOW_UNAVAILABLE";

// One code as "cadrem-invitation.png", more as the zip bundle "cadrem-qr.zip", in a file the
// user names in the save dialog; created new only, owner read and write. A cancelled dialog
// writes nothing and is no error.
Status save_invitation_qr(DesktopService& s, std::string_view text);

}  // namespace cadrem::desktopcontrol
