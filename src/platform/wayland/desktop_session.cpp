/*
 * Looks up mutter's screen-cast and remote-desktop names on the session bus in turn and stops at
 * the first that fails.
 */
#include "platform/wayland/desktop_session.h"

#include <string>

#include "platform/wayland/gdbus.h"

namespace cadrem::platform {

Status mutter_available() {
  auto bus = gdbus::connect_session();
  if (!bus) return fail_wrap(kWaylandUnsupported, bus.error());
  for (const char* name : {gdbus::kScreenCastName, gdbus::kRemoteDesktopName}) {
    auto owned = gdbus::name_has_owner(bus->get(), name);
    // A lookup that failed passes on its own error, unlike a name that merely has no owner.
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
