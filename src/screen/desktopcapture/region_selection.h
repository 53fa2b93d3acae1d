// The region selection overlay: freezes the virtual screen, dims it over every monitor and lets
// the user drag a rectangle (a square with Shift). Escape, Cancel, a right click, losing the
// focus, a display change or two minutes without a result cancel it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "screen/desktopcapture/sources.h"

namespace cadrem::desktopcapture {

inline constexpr std::string_view kSelectionAlreadyOpen = "SCREEN_SELECTION_ALREADY_OPEN";
// The overlay is an X11 window; a Wayland desktop does not let it cover the screen.
inline constexpr std::string_view kSelectionUnsupported = "SCREEN_SELECTION_UNSUPPORTED";
inline constexpr char kOverlayClassName[] = "CadremRegionSelection";

// "region:%d:%d:%d:%d" in virtual-screen pixels when confirmed, empty when cancelled;
// kSelectionUnsupported on a Wayland session. Locale
// "zh" selects the Chinese texts; anything else the English ones. One overlay per process.
Result<std::string> select_region(std::string_view locale);

namespace overlay {

inline constexpr auto kTimeout = std::chrono::minutes(2);
inline constexpr int64_t kMaxArea = 64'000'000;
inline constexpr int64_t kMinSelection = 16;

// Left and top inside, right and bottom outside.
struct Box {
  int64_t left = 0;
  int64_t top = 0;
  int64_t right = 0;
  int64_t bottom = 0;
  bool contains(int64_t x, int64_t y) const {
    return left <= x && x < right && top <= y && y < bottom;
  }
  friend bool operator==(const Box&, const Box&) = default;
};

struct Layout {
  Box toolbar;
  Box buttons[3];  // Reset, Cancel, Confirm
  Box hint;
  int64_t font_px = 14;
  int64_t toolbar_radius = 16;
  int64_t button_radius = 9;
};

// The interface scale for a screen of `dpi` dots per inch: (dpi + 48) / 96, at least 1.
int64_t scale_for_dpi(int dpi);
// The toolbar over the primary monitor, whose area is given in overlay coordinates.
Layout layout(const Bounds& primary, int64_t scale);
// The selection from anchor a to pointer b inside a W × H overlay; `square` keeps the smaller
// extent on both sides.
Bounds selection(int64_t ax, int64_t ay, int64_t bx, int64_t by, bool square, int64_t w, int64_t h);

// select_region with another time limit.
Result<std::string> select_region(std::string_view locale, std::chrono::milliseconds timeout);

}  // namespace overlay
}  // namespace cadrem::desktopcapture
