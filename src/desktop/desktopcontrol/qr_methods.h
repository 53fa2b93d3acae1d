// Invitations as QR images, saved as files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "orchestration/desktopconnection/snapshot.h"
#include "orchestration/desktoppairing/view.h"

namespace cadrem::desktopcontrol {

struct QrContext;
class AppWindow;
struct ServiceConfig;

inline constexpr std::string_view kWindowUnavailable = "DESKTOP_WINDOW_UNAVAILABLE";

// The text a connection's codes carry, from its snapshot and, when the pairing manager knows the
// connection, its pairing snapshot: the connection's invitation, else the pairing's link (even
// when that is empty), else the connection's answer.
Result<std::string> invitation_from(const desktopconnection::Snapshot& connection,
                                    const std::optional<desktoppairing::Snapshot>& pairing);

// One code as "cadrem-invitation.png", more as the zip bundle "cadrem-qr.zip", in a file the
// user names in the save dialog; created new only, owner read and write. A cancelled dialog
// writes nothing and is no error.
Status save_invitation_qr(AppWindow& window, const ServiceConfig& config, std::string_view text);

}  // namespace cadrem::desktopcontrol
