#include "platform/wayland/frame.h"

#include <algorithm>
#include <bit>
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

namespace {

// One row of `n` pixels at 1:1, a pixel as one 32-bit word: RGB kept in place or R and B
// swapped, the fourth byte made opaque. Through memcpy, so the rows need no alignment; the
// compiler turns each loop into vector operations.
void copy_row(const uint8_t* src, uint8_t* dst, int64_t n, bool swap) {
  static_assert(std::endian::native == std::endian::little, "byte 0 of a pixel is its low byte");
  if (swap) {
    for (int64_t i = 0; i < n; ++i) {
      uint32_t p;
      std::memcpy(&p, src + i * 4, 4);
      p = (p & 0x0000FF00u) | (p >> 16 & 0xFFu) | (p & 0xFFu) << 16 | 0xFF000000u;
      std::memcpy(dst + i * 4, &p, 4);
    }
  } else {
    for (int64_t i = 0; i < n; ++i) {
      uint32_t p;
      std::memcpy(&p, src + i * 4, 4);
      p |= 0xFF000000u;
      std::memcpy(dst + i * 4, &p, 4);
    }
  }
}

}  // namespace

void scale_into(const RawFrame& f, const Rect& src, uint8_t* out, int64_t out_w, const Rect& dst) {
  if (src.width <= 0 || src.height <= 0 || dst.width <= 0 || dst.height <= 0) return;
  // 1:1 from inside the frame: whole rows, no averaging.
  if (src.width == dst.width && src.height == dst.height && src.x >= 0 && src.y >= 0 &&
      src.x + src.width <= f.width && src.y + src.height <= f.height) {
    const bool swap = f.order == PixelOrder::kBgrx || f.order == PixelOrder::kBgra;
    for (int64_t y = 0; y < src.height; ++y) {
      copy_row(f.data.data() + size_t((src.y + y) * f.stride + src.x * 4),
               out + size_t(((dst.y + y) * out_w + dst.x) * 4), src.width, swap);
    }
    return;
  }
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
