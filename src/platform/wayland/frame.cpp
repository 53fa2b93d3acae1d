#include "platform/wayland/frame.h"

#include <algorithm>
#include <cstring>

#include "core/secret_bytes.h"

namespace cadrem::platform {

bool copy_frame(const uint8_t* src, size_t size, int64_t width, int64_t height, int64_t stride,
                PixelOrder order, RawFrame& out) {
  if (!src || width <= 0 || height <= 0 || stride < width * 4) return false;
  const uint64_t need = uint64_t(stride) * uint64_t(height - 1) + uint64_t(width) * 4;
  if (need > size) return false;
  const size_t row = size_t(width) * 4;
  if (out.data.size() != row * size_t(height)) {
    secure_wipe(out.data);
    out.data.assign(row * size_t(height), 0);
  }
  for (int64_t y = 0; y < height; ++y) {
    std::memcpy(out.data.data() + size_t(y) * row, src + size_t(y * stride), row);
  }
  out.width = width;
  out.height = height;
  out.stride = int64_t(row);
  out.order = order;
  return true;
}

void scale_into(const RawFrame& f, const Rect& src, uint8_t* out, int64_t out_w, const Rect& dst) {
  if (src.width <= 0 || src.height <= 0 || dst.width <= 0 || dst.height <= 0) return;
  // Where R, G and B sit in a pixel of this order.
  int ri = 2, gi = 1, bi = 0;
  if (f.order == PixelOrder::kRgbx || f.order == PixelOrder::kRgba) ri = 0, bi = 2;
  for (int64_t dy = 0; dy < dst.height; ++dy) {
    const int64_t y0 = src.y + dy * src.height / dst.height;
    const int64_t y1 = std::max(y0 + 1, src.y + (dy + 1) * src.height / dst.height);
    uint8_t* o = out + size_t(((dst.y + dy) * out_w + dst.x) * 4);
    for (int64_t dx = 0; dx < dst.width; ++dx, o += 4) {
      const int64_t x0 = src.x + dx * src.width / dst.width;
      const int64_t x1 = std::max(x0 + 1, src.x + (dx + 1) * src.width / dst.width);
      uint32_t r = 0, g = 0, b = 0, n = 0;
      for (int64_t y = y0; y < y1 && y < f.height; ++y) {
        const uint8_t* p = f.data.data() + size_t(y * f.stride + x0 * 4);
        for (int64_t x = x0; x < x1 && x < f.width; ++x, p += 4) {
          r += p[ri];
          g += p[gi];
          b += p[bi];
          ++n;
        }
      }
      if (n == 0) n = 1;
      o[0] = uint8_t((r + n / 2) / n);
      o[1] = uint8_t((g + n / 2) / n);
      o[2] = uint8_t((b + n / 2) / n);
      o[3] = 255;
    }
  }
}

}  // namespace cadrem::platform
