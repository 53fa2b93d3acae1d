/*
 * Maps two environment strings to a desktop kind: a non-empty session type settles it alone, and
 * the Wayland display name counts only when that type is null or empty.
 */
#include "platform/display/session_kind.h"

#include <cstdlib>
#include <string_view>

namespace cadrem::platform {

DesktopKind desktop_kind(const char* session_type, const char* wayland_display) {
  const std::string_view type = session_type ? session_type : "";
  if (type == "wayland") return DesktopKind::kWayland;
  if (!type.empty()) return DesktopKind::kX11;
  if (wayland_display && *wayland_display) return DesktopKind::kWayland;
  return DesktopKind::kX11;
}

DesktopKind desktop_kind() {
  return desktop_kind(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"));
}

}  // namespace cadrem::platform
