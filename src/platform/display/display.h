// The X11 display: monitors, managed windows and their owners, the pointer and its image.
// Everything is in root-window pixels; X has no scaled coordinates, so these are physical pixels.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace cadrem::platform {

// No server, or a required extension is missing.
inline constexpr std::string_view kDisplayUnavailable = "DISPLAY_UNAVAILABLE";
// The window does not exist (any more).
inline constexpr std::string_view kDisplayWindowGone = "DISPLAY_WINDOW_GONE";
// The server refused a request or the connection broke.
inline constexpr std::string_view kDisplayRequestFailed = "DISPLAY_REQUEST_FAILED";
// A window asked to repaint its hidden parts did not do so in time.
inline constexpr std::string_view kDisplayWindowNotPainted = "DISPLAY_WINDOW_NOT_PAINTED";

using WindowId = uint32_t;

struct Rect {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Monitor {
  Rect rect;
  bool primary = false;
};

// What the window manager and the client say about one window.
struct WindowFacts {
  bool viewable = false;            // mapped and all its ancestors mapped
  bool iconic = false;              // WM_STATE Iconic or _NET_WM_STATE_HIDDEN
  bool override_redirect = false;   // not managed by a window manager
  Rect rect;                        // inside the border, root coordinates; kept while iconic
  bool transient_for = false;       // owned by another window (WM_TRANSIENT_FOR)
  bool normal_type = false;         // _NET_WM_WINDOW_TYPE says NORMAL explicitly
  bool tool_like = false;           // a panel, menu, tooltip… or skips the taskbar
  std::optional<uint32_t> desktop;  // _NET_WM_DESKTOP (0xFFFFFFFF: every desktop)
  std::string title;                // valid UTF-8, at most kTitleUnits UTF-16 units
  std::string wm_class;             // the class part of WM_CLASS
};

inline constexpr size_t kTitleUnits = 511;
inline constexpr size_t kClassUnits = 127;

// The current cursor image (premultiplied ARGB, rows top down) and its hotspot.
struct CursorImage {
  int64_t x = 0;  // pointer position, root coordinates
  int64_t y = 0;
  int64_t hot_x = 0;
  int64_t hot_y = 0;
  int64_t width = 0;
  int64_t height = 0;
  std::vector<uint32_t> argb;
};

struct Pointer {
  int64_t x = 0;
  int64_t y = 0;
  WindowId top_level = 0;  // child of the root under the pointer, 0 when none
};

// One connection to the X server named by $DISPLAY. Safe to use from one thread at a time.
class Display {
 public:
  static Result<std::unique_ptr<Display>> open();
  ~Display();
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  WindowId root() const;
  int64_t root_width() const;
  int64_t root_height() const;

  // Active RandR monitors; the root as one monitor when RandR reports none. Exactly one is
  // primary (the first, when the server names none).
  Result<std::vector<Monitor>> monitors();

  // _NET_CLIENT_LIST in the window manager's order; empty without an EWMH window manager.
  Result<std::vector<WindowId>> client_list();
  // The process id of the client that created the window, from the X-Resource extension (the
  // server's own knowledge of its local clients, unlike the client-set _NET_WM_PID).
  Result<uint32_t> window_pid(WindowId w);
  Result<WindowFacts> window_facts(WindowId w);
  std::optional<uint32_t> current_desktop();
  std::optional<WindowId> active_window();
  bool has_window_manager();
  // The ancestor of `w` that is a child of the root.
  Result<WindowId> top_level(WindowId w);

  // Asks the window manager to iconify or to restore and raise the window (ICCCM/EWMH).
  Status iconify(WindowId w);
  Status activate(WindowId w);
  Status map(WindowId w);
  Status unmap(WindowId w);

  Result<Pointer> pointer();
  Result<CursorImage> cursor_image();
  // Xft.dpi from the root's resources, 96 when absent.
  int dpi();

  // Waits for the server to process everything sent so far.
  Status sync();

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  explicit Display(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The Xft.dpi value of an X resource string, 0 when absent or malformed.
int parse_xft_dpi(std::string_view resources);

// Replaces invalid UTF-8 with U+FFFD and cuts the text to `units` UTF-16 code units.
std::string clean_text(std::string_view raw, size_t units);

}  // namespace cadrem::platform
