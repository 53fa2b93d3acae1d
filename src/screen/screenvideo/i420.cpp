#include "screen/screenvideo/i420.h"

#include <algorithm>

namespace cadrem::screenvideo {
namespace {

// BT.601. Luma with 8-bit coefficients: its sums fit 16 bits, so the compiler works on eight
// pixels per vector where 32-bit sums give four (1080p in about 2 ms on one core), and it stays
// within a step of the exact value. Chroma, a quarter of the samples, with 16-bit coefficients
// on sums of four pixels: 8-bit ones miss by up to 1.5 steps.
inline uint8_t luma(uint8_t r, uint8_t g, uint8_t b) {
  return uint8_t((uint16_t(uint16_t(66 * r + 129 * g + 25 * b) + 128) >> 8) + 16);
}
// r, g and b are sums of four samples; the offset keeps every sum positive before the shift.
inline uint8_t chroma_u(int r, int g, int b) {
  return uint8_t((-9714 * r - 19070 * g + 28784 * b + (128 << 18) + (1 << 17)) >> 18);
}
inline uint8_t chroma_v(int r, int g, int b) {
  return uint8_t((28784 * r - 24103 * g - 4681 * b + (128 << 18) + (1 << 17)) >> 18);
}

// Two picture rows `a` and `b` (the same row for an odd last one) into their luma rows and one
// chroma row. The outputs never overlap, which lets the compiler vectorise without checks.
void convert_rows(const uint8_t* __restrict a, const uint8_t* __restrict b, uint8_t* __restrict ya,
                  uint8_t* __restrict yb, uint8_t* __restrict u, uint8_t* __restrict v, size_t w) {
  const size_t pairs = w / 2;
  for (size_t i = 0; i < pairs; ++i) {
    const uint8_t* p = a + 8 * i;
    const uint8_t* q = b + 8 * i;
    ya[2 * i] = luma(p[0], p[1], p[2]);
    ya[2 * i + 1] = luma(p[4], p[5], p[6]);
    yb[2 * i] = luma(q[0], q[1], q[2]);
    yb[2 * i + 1] = luma(q[4], q[5], q[6]);
    const int r = p[0] + p[4] + q[0] + q[4], g = p[1] + p[5] + q[1] + q[5],
              bl = p[2] + p[6] + q[2] + q[6];
    u[i] = chroma_u(r, g, bl);
    v[i] = chroma_v(r, g, bl);
  }
  if (w & 1) {
    const uint8_t* p = a + 8 * pairs;
    const uint8_t* q = b + 8 * pairs;
    ya[2 * pairs] = luma(p[0], p[1], p[2]);
    yb[2 * pairs] = luma(q[0], q[1], q[2]);
    const int r = 2 * (p[0] + q[0]), g = 2 * (p[1] + q[1]), bl = 2 * (p[2] + q[2]);
    u[pairs] = chroma_u(r, g, bl);
    v[pairs] = chroma_v(r, g, bl);
  }
}

}  // namespace

size_t i420_size(int width, int height) {
  const size_t w = size_t(std::max(width, 0)), h = size_t(std::max(height, 0));
  return w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
}

void rgba_to_i420(ByteView rgba, int width, int height, uint8_t* out) {
  if (width <= 0 || height <= 0) return;
  const size_t w = size_t(width), h = size_t(height), cw = (w + 1) / 2, ch = (h + 1) / 2;
  uint8_t* y_plane = out;
  uint8_t* u_plane = y_plane + w * h;
  uint8_t* v_plane = u_plane + cw * ch;
  for (size_t cy = 0; cy < h / 2; ++cy) {
    const uint8_t* a = rgba.data() + 2 * cy * w * 4;
    convert_rows(a, a + w * 4, y_plane + 2 * cy * w, y_plane + (2 * cy + 1) * w, u_plane + cy * cw,
                 v_plane + cy * cw, w);
  }
  if (h & 1) {
    // The last row stands for the row below it too; its second luma row goes nowhere.
    Bytes spare(w);
    const uint8_t* a = rgba.data() + (h - 1) * w * 4;
    convert_rows(a, a, y_plane + (h - 1) * w, spare.data(), u_plane + (ch - 1) * cw,
                 v_plane + (ch - 1) * cw, w);
  }
}

}  // namespace cadrem::screenvideo
