// Shared by the sources, the capture and the region selection: geometry on an open display.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/display/display.h"
#include "platform/wayland/mutter.h"
#include "platform/wayland/portal.h"
#include "screen/desktopcapture/capture.h"
#include "screen/desktopcapture/sources.h"

namespace cadrem::desktopcapture::internal {

// The monitors as the virtual screen sees them.
struct Screen {
  platform::Rect primary;  // root coordinates
  platform::Rect virt;     // bounding box of every monitor, root coordinates
  // Root coordinates of the virtual origin (the primary monitor's top-left corner).
  int64_t origin_x = 0;
  int64_t origin_y = 0;

  Bounds to_virtual(const platform::Rect& r) const {
    return Bounds{r.x - origin_x, r.y - origin_y, r.width, r.height};
  }
  platform::Rect to_root(const Bounds& b) const {
    return platform::Rect{b.x + origin_x, b.y + origin_y, b.width, b.height};
  }
  Bounds desktop() const { return to_virtual(virt); }
};

Result<Screen> screen(platform::Display& d);
// A display connection; its failure is kCaptureUnavailable.
Result<std::unique_ptr<platform::Display>> open_display();

// The rectangle of a source, on an open display.
Result<Bounds> source_bounds(platform::Display& d, std::string_view source);
// Whether a window still belongs to `pid` and is shown; its facts when it does.
Result<platform::WindowFacts> owned_window(platform::Display& d, uint64_t window, uint32_t pid);
// The executable's file name of a process, or "PID %d".
std::string window_process(uint32_t pid);

// A Wayland session (decided from the session, never from $DISPLAY): the mutter back-end serves
// every source there, and an X11 connection (XWayland's) is never used for capture.
bool on_wayland();
// The monitors of mutter's layout as the virtual screen; kCaptureUnavailable saying why when the
// session has no mutter.
Result<Screen> wayland_screen();
Screen screen_of(const std::vector<platform::MutterMonitor>& monitors);
// The rectangle of a source on the Wayland desktop.
Result<Bounds> wayland_source_bounds(const Screen& s, std::string_view source);
// One capture from the session's monitor streams, cropped and scaled like the X11 path's.
Result<Frame> wayland_capture(platform::MutterSession& session, std::string_view source,
                              int64_t w_max, int64_t h_max, bool reader);

// The window chosen in the portal's dialog: a handle above every X window id (those are 32-bit),
// with this process's id.
inline constexpr uint64_t kPortalWindowHandle = 0x100000000;
bool is_portal_window(std::string_view source);
// Ok when this GNOME session's ScreenCast portal offers windows; why not otherwise.
Status portal_windows_offered();
// The picker's entry for that window, with the size of the latest session once there was one.
Source portal_window_entry();
// The portal session of that window: the one open in this process, or a new one that starts
// from the stored restore token (the dialog when there is none or the portal refuses it). The
// portal's new token replaces the stored one.
Result<std::shared_ptr<platform::PortalWindowCast>> portal_window();
// Its size, asking the portal only while none is known.
Result<Bounds> portal_window_bounds();
// One capture of the whole window, scaled like the other sources.
Result<Frame> portal_capture(platform::PortalWindowCast& cast, int64_t w_max, int64_t h_max,
                             bool reader);
// What the dialog offers and how long it waits: a bare mutter lists no windows to it, so tests
// take the same path on a monitor.
void set_portal_source(platform::PortalSource kind, std::chrono::milliseconds answer_wait);

}  // namespace cadrem::desktopcapture::internal
