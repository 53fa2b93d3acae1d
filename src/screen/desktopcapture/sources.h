// Capture sources: the text identifiers of what a user shares, their rectangles in physical
// pixels of the virtual screen, the shareable windows, and bringing back a minimised window.
//
//   "primary"              the primary monitor
//   "desktop"              the whole virtual screen
//   "window:%x:%d"         a top-level window (X window id, lower-case hex) of one process; on
//                          GNOME Wayland the window chosen in the system's dialog, whose
//                          handle (100000000) no X window has, with this process's id
//   "region:%d:%d:%d:%d"   x, y, width, height of a rectangle of the virtual screen
//
// Virtual-screen coordinates put the primary monitor's top-left corner at 0,0; monitors left of
// or above it have negative coordinates.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "platform/display/display.h"

namespace cadrem::desktopcapture {

inline constexpr std::string_view kSourceInvalid = "SCREEN_SOURCE_INVALID";
inline constexpr std::string_view kWindowGone = "SCREEN_WINDOW_GONE";
inline constexpr std::string_view kRegionOutsideDesktop = "SCREEN_REGION_OUTSIDE_DESKTOP";
// ErrUnavailable: a size limit or a failed call into the display.
inline constexpr std::string_view kCaptureUnavailable = "SCREEN_CAPTURE_UNAVAILABLE";

inline constexpr int64_t kMinWindowSide = 16;
inline constexpr int64_t kMaxWindowArea = 32'000'000;
inline constexpr int64_t kRegionLimit = 32768;
inline constexpr int64_t kMinRegionSide = 16;
inline constexpr size_t kMaxSources = 128;

struct Bounds {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  friend bool operator==(const Bounds&, const Bounds&) = default;
};

// One shareable window as the page shows it.
struct Source {
  std::string app;  // executable file name, or "PID %d"
  bool minimized = false;
  std::string id;  // "window:%x:%d"
  std::string title;
  Bounds bounds;  // for a minimised window, where it will be once restored
};

// Syntax only; looks at no window or screen.
bool valid_source(std::string_view source);
// The window id and process id of a "window:" identifier; 0 and 0 for every other form.
std::pair<uint64_t, uint32_t> window_handle(std::string_view source);
std::string window_source_id(uint64_t window, uint32_t pid);
// The window source of a GNOME Wayland desktop: the one a person chooses in the system's dialog.
std::string portal_window_source();

Result<Bounds> resolve_bounds(std::string_view source);
// The same on a display connection the caller keeps, for callers that resolve again and again.
Result<Bounds> resolve_bounds(platform::Display& d, std::string_view source);
Result<std::vector<Source>> sources();
// Restores a minimised window source; ok when it can now be captured.
Status restore_window(std::string_view source);

// JSON: {"x","y","width","height"} and {"app","minimized","id","title","bounds"}.
void write_json(json::Writer& w, const Bounds& b);
void write_json(json::Writer& w, const Source& s);

}  // namespace cadrem::desktopcapture
