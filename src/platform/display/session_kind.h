// Which kind of desktop session this process runs in, decided from the session itself and never
// from $DISPLAY: on a Wayland session XWayland sets DISPLAY too, and an X11 grab there sees only
// XWayland's own windows.
#pragma once

namespace cadrem::platform {

enum class DesktopKind { kX11, kWayland };

// XDG_SESSION_TYPE "wayland", or a WAYLAND_DISPLAY where the session type says nothing else;
// everything else (no variables, "x11", "tty") keeps the X11 path.
DesktopKind desktop_kind();
DesktopKind desktop_kind(const char* session_type, const char* wayland_display);

}  // namespace cadrem::platform
