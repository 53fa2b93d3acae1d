#include "screen/capturemodule/encoder.h"

#include <gtest/gtest.h>

#include "screen/capturemodule/capture_abi.h"

namespace cadrem::capturemodule {
namespace {

TEST(OutputSize, ScalesToThePixelLimitAndTheLargestHeight) {
  struct Case {
    uint32_t w, h, max_height, ow, oh;
  } cases[] = {
      {5120, 2880, 0, 3732, 2098},
      {1920, 1080, 480, 852, 480},
      {1920, 1080, 720, 1280, 720},
      {7, 5, 0, 6, 4},
      {3, 3, 0, 2, 2},
      {3840, 2160, 0, 3840, 2160},
      {2, 7680, 100, 2, 100},
  };
  for (const Case& c : cases) {
    auto [w, h] = output_size(c.w, c.h, c.max_height);
    EXPECT_EQ(w, c.ow) << c.w << "x" << c.h << " max " << c.max_height;
    EXPECT_EQ(h, c.oh) << c.w << "x" << c.h << " max " << c.max_height;
  }
}

TEST(Bitrate, ChoosesPerModeWithFloors) {
  EXPECT_EQ(effective_bitrate(0, kModeLight, 1280, 720, 30), 5'529'600u);
  EXPECT_EQ(effective_bitrate(0, kModeExtreme, 1280, 720, 30), 1'105'920u);
  EXPECT_EQ(effective_bitrate(8'000'000, kModeExtreme, 1280, 720, 30), 1'600'000u);
  EXPECT_EQ(effective_bitrate(8'000'000, kModeLight, 1280, 720, 30), 8'000'000u);
  EXPECT_EQ(effective_bitrate(0, kModeLight, 16, 16, 1), 500'000u);
  EXPECT_EQ(effective_bitrate(200'000, kModeExtreme, 16, 16, 1), 100'000u);
}

Bytes unit(uint8_t header, size_t body) {
  Bytes b{0, 0, 0, 1, header};
  b.resize(b.size() + body, 0x55);
  return b;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(AnnexBScan, RemembersParameterSetsAndPutsThemBeforeAKeyFrameWithout) {
  ParameterSets remembered;
  const Bytes sps = unit(0x67, 8), pps = unit(0x68, 4), idr = unit(0x65, 20), p = unit(0x41, 10);
  Bytes buf = join({sps, pps, idr});
  buf.resize(256);
  uint32_t size = uint32_t(sps.size() + pps.size() + idr.size());
  bool key = false;
  ASSERT_EQ(scan_annexb(buf.data(), uint32_t(buf.size()), size, key, remembered), kOk);
  EXPECT_TRUE(key);

  Bytes delta = p;
  delta.resize(256);
  size = uint32_t(p.size());
  ASSERT_EQ(scan_annexb(delta.data(), uint32_t(delta.size()), size, key, remembered), kOk);
  EXPECT_FALSE(key);
  EXPECT_EQ(size, p.size());

  // A bare IDR gets the last SPS and PPS in front, SPS first.
  Bytes bare = idr;
  bare.resize(256);
  size = uint32_t(idr.size());
  ASSERT_EQ(scan_annexb(bare.data(), uint32_t(bare.size()), size, key, remembered), kOk);
  EXPECT_TRUE(key);
  bare.resize(size);
  EXPECT_EQ(bare, join({sps, pps, idr}));

  // It must fit the caller's buffer.
  Bytes tight = idr;
  size = uint32_t(idr.size());
  EXPECT_EQ(scan_annexb(tight.data(), uint32_t(tight.size()), size, key, remembered), kOutOfMemory);
}

TEST(AnnexBScan, Refusals) {
  bool key = false;
  {
    ParameterSets none;
    Bytes bare = unit(0x65, 20);
    uint32_t size = uint32_t(bare.size());
    bare.resize(512);
    EXPECT_EQ(scan_annexb(bare.data(), uint32_t(bare.size()), size, key, none), kUnexpected);
  }
  {
    ParameterSets none;
    Bytes big = unit(0x67, 4096);  // 4,097 bytes with its header
    uint32_t size = uint32_t(big.size());
    EXPECT_EQ(scan_annexb(big.data(), size, size, key, none), kUnexpected);
  }
}

}  // namespace
}  // namespace cadrem::capturemodule
