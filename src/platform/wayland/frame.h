// Frames as they come from a screen-cast stream, and their conversion into packed RGBA pixels,
// cropped and scaled on the CPU.
#pragma once

#include <cstdint>

#include "core/bytes.h"
#include "core/error.h"
#include "platform/display/display.h"

namespace cadrem::platform {

// The byte order of a pixel in memory; the x byte is undefined and read as opaque.
enum class PixelOrder { kBgrx, kBgra, kRgbx, kRgba };

struct RawFrame {
  int64_t width = 0;
  int64_t height = 0;
  int64_t stride = 0;  // bytes from one row to the next, at least width × 4
  PixelOrder order = PixelOrder::kBgrx;
  Bytes data;        // height rows of `stride` bytes
  uint64_t seq = 0;  // counts the frames of its stream, from 1
};

// Copies `rows` rows of `width` pixels starting at `src` (rows `stride` apart) into a RawFrame
// with packed rows; false when the layout does not fit into `size` bytes.
bool copy_frame(const uint8_t* src, size_t size, int64_t width, int64_t height, int64_t stride,
                PixelOrder order, RawFrame& out);

// The part `src` of the frame (frame pixels, inside it) averaged down (or repeated up) into the
// rectangle `dst` of an RGBA image `out_w` pixels wide; alpha is 255.
void scale_into(const RawFrame& frame, const Rect& src, uint8_t* out, int64_t out_w,
                const Rect& dst);

}  // namespace cadrem::platform
