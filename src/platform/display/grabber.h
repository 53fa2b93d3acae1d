// Pixel grabs from the screen or from one window, scaled on the server (RENDER), read through
// MIT-SHM when the server shares memory with us. Windows are read from their Composite pixmap,
// so a covered window is captured whole.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/bytes.h"
#include "core/error.h"
#include "platform/display/display.h"

namespace cadrem::platform {

enum class PixelFormat {
  kRgba,  // bytes R, G, B, A
  kBgra,  // bytes B, G, R, A (cairo's ARGB32 on little-endian machines)
};

// Rows top down, no padding, alpha 255.
struct Image {
  int64_t width = 0;
  int64_t height = 0;
  Bytes pixels;
};

class Grabber {
 public:
  explicit Grabber(Display& display);
  ~Grabber();  // wipes the shared segment and lets go of a redirected window
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  // `src` (root coordinates, inside the root) scaled to out_w × out_h.
  Result<Image> grab_screen(const Rect& src, int64_t out_w, int64_t out_h, PixelFormat format);

  // The whole window (inside its border) scaled to out_w × out_h. The window stays redirected
  // while this grabber keeps grabbing it; parts that were hidden when it was first redirected
  // are repainted by its client, which gets `paint_wait` to do so.
  Result<Image> grab_window(WindowId w, int64_t out_w, int64_t out_h,
                            std::chrono::milliseconds paint_wait, PixelFormat format);

  // Hands back the pixels of an earlier grab, already wiped, so that the next grab of the same
  // size fills them in place of a new buffer. The grabber wipes what it still holds when it ends.
  void recycle(Bytes&& pixels);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cadrem::platform
