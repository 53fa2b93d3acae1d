// Whether a Wayland session's compositor is one this program can capture and drive (GNOME's
// mutter); the session kind itself is platform/display/session_kind.h.
#pragma once

#include <string_view>

#include "core/error.h"
#include "platform/display/session_kind.h"

namespace cadrem::platform {

// A Wayland session whose compositor offers no interface this program can capture or drive.
inline constexpr std::string_view kWaylandUnsupported = "DISPLAY_WAYLAND_UNSUPPORTED";

// Ok when mutter's ScreenCast and RemoteDesktop interfaces have an owner on this process's
// session bus; kWaylandUnsupported with the reason otherwise.
Status mutter_available();

}  // namespace cadrem::platform
