#include "platform/wayland/desktop_session.h"

#include <cstdlib>
#include <string>

#include "platform/wayland/gdbus.h"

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

Status mutter_available() {
  auto bus = gdbus::connect_session();
  if (!bus) return fail_wrap(kWaylandUnsupported, bus.error());
  for (const char* name : {gdbus::kScreenCastName, gdbus::kRemoteDesktopName}) {
    auto owned = gdbus::name_has_owner(bus->get(), name);
    if (!owned) return fail_wrap(kWaylandUnsupported, owned.error());
    if (!*owned) {
      return fail(kWaylandUnsupported,
                  std::string(name) +
                      " does not answer on the session bus (only GNOME's mutter "
                      "is supported on Wayland)");
    }
  }
  return ok();
}

}  // namespace cadrem::platform
