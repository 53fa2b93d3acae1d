// Shared by the sources, the capture and the region selection: geometry on an open display.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/display/display.h"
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

}  // namespace cadrem::desktopcapture::internal
