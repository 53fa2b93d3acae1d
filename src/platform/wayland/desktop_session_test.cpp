/*
 * Checks how the session type and WAYLAND_DISPLAY together choose the desktop kind, and that an
 * unreachable session bus yields an error that names the bus.
 */
#include "platform/wayland/desktop_session.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/testing.h"

namespace cadrem::platform {
namespace {

// A non-empty session type settles the kind: "tty" with "wayland-0" is still kX11. The display
// counts only when the type is unset or empty, and an empty display counts as none.
TEST(DesktopKind, SessionTypeDecidesAndDisplayNever) {
  struct Case {
    const char* session_type;
    const char* wayland_display;
    DesktopKind want;
  } cases[] = {
      {nullptr, nullptr, DesktopKind::kX11},
      {"x11", nullptr, DesktopKind::kX11},
      {"wayland", nullptr, DesktopKind::kWayland},
      {"wayland", "wayland-0", DesktopKind::kWayland},
      // An X11 session keeps its path even when a nested compositor set WAYLAND_DISPLAY.
      {"x11", "wayland-0", DesktopKind::kX11},
      {"tty", "wayland-0", DesktopKind::kX11},
      {nullptr, "wayland-0", DesktopKind::kWayland},
      {"", "wayland-1", DesktopKind::kWayland},
      {nullptr, "", DesktopKind::kX11},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(desktop_kind(c.session_type, c.wayland_display), c.want)
        << (c.session_type ? c.session_type : "(unset)") << " / "
        << (c.wayland_display ? c.wayland_display : "(unset)");
  }
}

TEST(MutterAvailable, NoSessionBusSaysWhy) {
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // Copied because setenv may invalidate the string getenv returned; old is only tested for null
  // afterwards.
  std::string saved = old ? old : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/cadrem-bus", 1);
  auto s = mutter_available();
  // Restored before the assertions, since a failing ASSERT leaves the test at once.
  if (old) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().code(), kWaylandUnsupported);
  EXPECT_NE(s.error().text().find("session bus"), std::string::npos) << s.error().text();
}

}  // namespace
}  // namespace cadrem::platform
