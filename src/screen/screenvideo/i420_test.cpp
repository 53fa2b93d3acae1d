#include "screen/screenvideo/i420.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace cadrem::screenvideo {
namespace {

struct Rgb {
  double r, g, b;
};

// BT.601 limited range in floating point, the reference the integer conversion must meet.
double ref_y(Rgb c) { return 16 + 219 * (0.299 * c.r + 0.587 * c.g + 0.114 * c.b) / 255; }
double ref_u(Rgb c) { return 128 + 224 * (-0.168736 * c.r - 0.331264 * c.g + 0.5 * c.b) / 255; }
double ref_v(Rgb c) { return 128 + 224 * (0.5 * c.r - 0.418688 * c.g - 0.081312 * c.b) / 255; }

Rgb pixel(const Bytes& rgba, int w, int x, int y) {
  const uint8_t* p = &rgba[(size_t(y) * size_t(w) + size_t(x)) * 4];
  return {double(p[0]), double(p[1]), double(p[2])};
}

// Every sample of the conversion of `rgba` within one step of the reference: each luma sample
// from its pixel, each chroma sample from the mean of its 2x2 block, a block cut by an odd edge
// taking the pixels it has.
void expect_matches_reference(const Bytes& rgba, int w, int h) {
  SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  ASSERT_EQ(i420_size(w, h), size_t(w) * size_t(h) + 2 * size_t(cw) * size_t(ch));
  Bytes out(i420_size(w, h) + 1, 0xA5);  // one byte past the end shows an overrun
  rgba_to_i420(rgba, w, h, out.data());
  EXPECT_EQ(out.back(), 0xA5);
  const uint8_t* y_plane = out.data();
  const uint8_t* u_plane = y_plane + size_t(w) * size_t(h);
  const uint8_t* v_plane = u_plane + size_t(cw) * size_t(ch);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      ASSERT_NEAR(y_plane[y * w + x], ref_y(pixel(rgba, w, x, y)), 1.0) << x << "," << y;
    }
  }
  for (int cy = 0; cy < ch; ++cy) {
    for (int cx = 0; cx < cw; ++cx) {
      Rgb mean{0, 0, 0};
      int n = 0;
      for (int y = 2 * cy; y < std::min(2 * cy + 2, h); ++y) {
        for (int x = 2 * cx; x < std::min(2 * cx + 2, w); ++x, ++n) {
          const Rgb c = pixel(rgba, w, x, y);
          mean = {mean.r + c.r, mean.g + c.g, mean.b + c.b};
        }
      }
      mean = {mean.r / n, mean.g / n, mean.b / n};
      ASSERT_NEAR(u_plane[cy * cw + cx], ref_u(mean), 1.0) << cx << "," << cy;
      ASSERT_NEAR(v_plane[cy * cw + cx], ref_v(mean), 1.0) << cx << "," << cy;
    }
  }
}

Bytes solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  Bytes out(size_t(w) * size_t(h) * 4);
  for (size_t i = 0; i < out.size(); i += 4) {
    out[i] = r, out[i + 1] = g, out[i + 2] = b, out[i + 3] = 255;
  }
  return out;
}

TEST(I420, PrimaryColoursAndTheLimitsOfTheRange) {
  struct Case {
    uint8_t r, g, b;
    uint8_t y, u, v;
  };
  for (const Case& c : {
           Case{0, 0, 0, 16, 128, 128},
           Case{255, 255, 255, 235, 128, 128},
           Case{255, 0, 0, 82, 90, 240},
           Case{0, 255, 0, 145, 54, 34},
           Case{0, 0, 255, 41, 240, 110},
           Case{128, 128, 128, 126, 128, 128},
       }) {
    const Bytes out = [&] {
      Bytes o(i420_size(2, 2));
      rgba_to_i420(solid(2, 2, c.r, c.g, c.b), 2, 2, o.data());
      return o;
    }();
    SCOPED_TRACE(std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b));
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(out[size_t(i)], c.y, 1);
    EXPECT_NEAR(out[4], c.u, 1);
    EXPECT_NEAR(out[5], c.v, 1);
  }
}

// Noise at sizes that leave every remainder of the vectorised rows and an odd last row and
// column, and a 1080p frame.
TEST(I420, NoiseAtOddAndEvenSizes) {
  std::mt19937 rng(11);
  for (auto [w, h] : {std::pair{1, 1},
                      {2, 1},
                      {1, 2},
                      {3, 3},
                      {17, 9},
                      {33, 2},
                      {64, 48},
                      {101, 37},
                      {1920, 1080}}) {
    Bytes rgba(size_t(w) * size_t(h) * 4);
    for (auto& b : rgba) b = uint8_t(rng());
    expect_matches_reference(rgba, w, h);
  }
}

// Halves of a picture in two colours keep their own chroma up to the block they share.
TEST(I420, ChromaBlocksAverageTheirOwnPixels) {
  constexpr int w = 5, h = 3;
  Bytes rgba = solid(w, h, 255, 0, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 3; x < w; ++x) {
      uint8_t* p = &rgba[size_t(y * w + x) * 4];
      p[0] = 0, p[2] = 255;  // blue from column 3
    }
  }
  expect_matches_reference(rgba, w, h);
  Bytes out(i420_size(w, h));
  rgba_to_i420(rgba, w, h, out.data());
  const uint8_t* u = out.data() + w * h;  // 3 x 2 chroma samples
  EXPECT_NEAR(u[0], 90, 1);               // red
  EXPECT_NEAR(u[1], (90 + 240) / 2, 1);   // the block of columns 2 and 3
  EXPECT_NEAR(u[2], 240, 1);              // the odd last column: blue alone
  EXPECT_EQ(u[3], u[0]);                  // the odd last row as the rows above
  EXPECT_EQ(u[5], u[2]);
}

TEST(I420, NothingForAnEmptyPicture) {
  EXPECT_EQ(i420_size(0, 10), 0u);
  EXPECT_EQ(i420_size(-1, 10), 0u);
  uint8_t guard = 7;
  rgba_to_i420({}, 0, 0, &guard);
  EXPECT_EQ(guard, 7);
}

}  // namespace
}  // namespace cadrem::screenvideo
