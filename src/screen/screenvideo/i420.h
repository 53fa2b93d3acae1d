// RGBA pictures as planar YUV 4:2:0 (I420), the layout the VP8 encoder takes: BT.601 limited
// range, each chroma sample the mean of a 2x2 block (an odd last column or row counts twice).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/bytes.h"

namespace cadrem::screenvideo {

// The Y plane (width x height), then U and V (each ceil(width/2) x ceil(height/2)), rows
// packed: what FFmpeg's rawvideo "yuv420p" expects for one frame.
size_t i420_size(int width, int height);

// `rgba` holds width x height pixels; `out` has room for i420_size(width, height) bytes.
void rgba_to_i420(ByteView rgba, int width, int height, uint8_t* out);

}  // namespace cadrem::screenvideo
