#include "platform/wayland/frame.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace cadrem::platform {
namespace {

// One 2 × 2 frame with padded rows: pixel (x, y) holds R = 10 + x, G = 20 + y, B = 30. Copied
// by copy_frame, which packs the rows, or with `keep_stride` taken as it is, padding and all.
RawFrame frame_in(PixelOrder order, int64_t stride, bool keep_stride = false) {
  std::vector<uint8_t> mem(size_t(stride * 2), 0xEE);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < 2; ++x) {
      uint8_t* p = &mem[size_t(y * stride + x * 4)];
      const uint8_t r = uint8_t(10 + x), g = uint8_t(20 + y), b = 30;
      const bool rgb_first = order == PixelOrder::kRgbx || order == PixelOrder::kRgba;
      p[0] = rgb_first ? r : b;
      p[1] = g;
      p[2] = rgb_first ? b : r;
      p[3] = 0x00;  // x or a transparent alpha: both read as opaque
    }
  }
  RawFrame f;
  if (keep_stride) {
    f = RawFrame{2, 2, stride, order, std::move(mem), 1};
  } else {
    EXPECT_TRUE(copy_frame(mem.data(), mem.size(), 2, 2, stride, order, f));
  }
  return f;
}

// At 1:1 whole rows are copied (the colour bytes swapped for a BGR order); the padding past
// each row's pixels stays out of the picture.
TEST(Frame, EveryOrderAndStrideGivesTheSameRgba) {
  for (auto order : {PixelOrder::kBgrx, PixelOrder::kBgra, PixelOrder::kRgbx, PixelOrder::kRgba}) {
    for (int64_t stride : {8, 12, 64}) {
      for (bool keep_stride : {false, true}) {
        RawFrame f = frame_in(order, stride, keep_stride);
        std::vector<uint8_t> out(16, 0);
        scale_into(f, Rect{0, 0, 2, 2}, out.data(), 2, Rect{0, 0, 2, 2});
        const std::vector<uint8_t> want{10, 20, 30, 255, 11, 20, 30, 255,
                                        10, 21, 30, 255, 11, 21, 30, 255};
        EXPECT_EQ(out, want) << "order " << int(order) << " stride " << stride
                             << (keep_stride ? " as given" : " packed");
        // One row of the frame into the second row of a wider image, from its second pixel on.
        std::vector<uint8_t> wide(3 * 2 * 4, 0);
        scale_into(f, Rect{1, 1, 1, 1}, wide.data(), 3, Rect{2, 1, 1, 1});
        std::vector<uint8_t> wide_want(wide.size(), 0);
        const uint8_t px[4] = {11, 21, 30, 255};
        std::copy(px, px + 4, wide_want.begin() + (3 + 2) * 4);
        EXPECT_EQ(wide, wide_want) << "order " << int(order) << " stride " << stride;
      }
    }
  }
}

TEST(Frame, CropAndAverage) {
  RawFrame f = frame_in(PixelOrder::kBgrx, 8);
  std::vector<uint8_t> out(4, 0);
  // The four pixels into one: their rounded mean.
  scale_into(f, Rect{0, 0, 2, 2}, out.data(), 1, Rect{0, 0, 1, 1});
  EXPECT_EQ(out, (std::vector<uint8_t>{11, 21, 30, 255}));  // 10.5 and 20.5 round up
  // The right column alone, into the second pixel of a wider image.
  std::vector<uint8_t> wide(8 * 2, 0);
  scale_into(f, Rect{1, 0, 1, 2}, wide.data(), 2, Rect{1, 0, 1, 2});
  EXPECT_EQ(std::vector<uint8_t>(wide.begin() + 4, wide.begin() + 8),
            (std::vector<uint8_t>{11, 20, 30, 255}));
  EXPECT_EQ(std::vector<uint8_t>(wide.begin() + 12, wide.end()),
            (std::vector<uint8_t>{11, 21, 30, 255}));
  EXPECT_EQ(wide[0], 0);  // outside the target rectangle nothing is written
}

TEST(Frame, LayoutsThatDoNotFitAreRefused) {
  std::vector<uint8_t> mem(100, 0);
  RawFrame f;
  EXPECT_FALSE(copy_frame(mem.data(), mem.size(), 5, 6, 20, PixelOrder::kBgrx, f));  // needs 120
  EXPECT_TRUE(copy_frame(mem.data(), mem.size(), 5, 5, 20, PixelOrder::kBgrx, f));   // exactly 100
  EXPECT_FALSE(copy_frame(mem.data(), mem.size(), 5, 2, 16, PixelOrder::kBgrx, f));  // stride < w*4
  EXPECT_FALSE(copy_frame(nullptr, 100, 1, 1, 4, PixelOrder::kBgrx, f));
  EXPECT_FALSE(copy_frame(mem.data(), mem.size(), 0, 1, 4, PixelOrder::kBgrx, f));
}

}  // namespace
}  // namespace cadrem::platform
