/*
 * Tests the access unit checks from two sides. Synthetic SPS units, written field by field, probe
 * the limits of avc_size(). Recorded frames, whole, damaged or with units left out, and small
 * hand-made streams go through validate_avc(). Most refusals start from input that is accepted as
 * it stands and change one thing, so that the change is what gets refused.
 */
#include "screen/screenvideo/avc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "screen/hdrvideo/testing/bit_writer.h"
#include "screen/screenvideo/test_frames.h"

namespace cadrem::screenvideo {
namespace {

using hdrvideo::testing::annex_b;
using hdrvideo::testing::BitWriter;

Bytes fixture(const std::string& name) { return testing::avc_fixture(name); }

Frame frame(Bytes data, int w, int h, bool key) {
  Frame f;
  f.codec = kCodecH264;
  f.data = std::move(data);
  f.width = w;
  f.height = h;
  f.key = key;
  return f;
}

// The SPS fields the check reads; defaults give a High-profile 1920x1080 stream coded as 1088.
struct Sps {
  uint32_t profile = 100;
  uint32_t chroma = 1;
  uint32_t depth_luma = 0, depth_chroma = 0;
  bool scaling_matrix = false;
  uint32_t log2_frame_num_minus4 = 0;
  uint32_t poc_type = 0;
  uint32_t poc_lsb_minus4 = 2;
  uint32_t ref_frames = 1;
  // 120 macroblocks of 16 give 1920 and 68 give 1088; the bottom crop of 4 below takes off 2 * 4
  // lines and leaves 1080.
  uint32_t width_mbs_minus1 = 119, height_units_minus1 = 67;
  bool frame_mbs_only = true;
  bool crop = true;
  uint32_t left = 0, right = 0, top = 0, bottom = 4;
  // Ends the unit just before the size fields.
  bool truncate = false;
};

// Writes the fields in the order avc_size() reads them, so a change to one has to be matched in
// the other. The fields that depend on the profile or the order count type are written only where
// the syntax has them.
Bytes sps_unit(const Sps& s) {
  BitWriter w;
  w.u(8, s.profile).u(8, 0).u(8, 40).ue(0);
  if (s.profile == 100) {
    w.ue(s.chroma).ue(s.depth_luma).ue(s.depth_chroma).flag(false).flag(s.scaling_matrix);
  }
  w.ue(s.log2_frame_num_minus4).ue(s.poc_type);
  if (s.poc_type == 0) w.ue(s.poc_lsb_minus4);
  // Type 1 gets its complete set of fields, with an empty offset list, so the rest of the unit
  // stays aligned and the type itself is what gets refused.
  if (s.poc_type == 1) w.flag(false).ue(0).ue(0).ue(0);
  w.ue(s.ref_frames).flag(false);
  if (s.truncate) return hdrvideo::testing::nal(Bytes{0x67}, w.finish());
  w.ue(s.width_mbs_minus1).ue(s.height_units_minus1).flag(s.frame_mbs_only).flag(true);
  w.flag(s.crop);
  if (s.crop) w.ue(s.left).ue(s.right).ue(s.top).ue(s.bottom);
  w.flag(false);  // vui_parameters_present_flag
  return hdrvideo::testing::nal(Bytes{0x67}, w.finish());
}

TEST(AvcSize, FieldTable) {
  struct Case {
    const char* name;
    std::function<void(Sps&)> edit;
    int w, h;  // 0, 0 when refused
  };
  // Many limits are tested on both sides, such as 16 and 17 reference frames. The case of 480
  // macroblocks uses a single row to stay under the pixel bound: 7680 * 16 is only 122880.
  // Cropping 480 on each side leaves 1920 - 2 * 960 = 0 columns.
  const Case cases[] = {
      {"1920x1088 with a bottom crop of 4", [](Sps&) {}, 1920, 1080},
      {"no crop", [](Sps& s) { s.crop = false; }, 1920, 1088},
      {"Baseline", [](Sps& s) { s.profile = 66, s.poc_type = 2; }, 1920, 1080},
      {"Main", [](Sps& s) { s.profile = 77; }, 1920, 1080},
      {"High 10", [](Sps& s) { s.profile = 110; }, 0, 0},
      {"High 4:2:2 chroma", [](Sps& s) { s.chroma = 2; }, 0, 0},
      {"10-bit luma", [](Sps& s) { s.depth_luma = 2; }, 0, 0},
      {"10-bit chroma", [](Sps& s) { s.depth_chroma = 2; }, 0, 0},
      {"scaling matrix", [](Sps& s) { s.scaling_matrix = true; }, 0, 0},
      {"frame num bits 16", [](Sps& s) { s.log2_frame_num_minus4 = 12; }, 1920, 1080},
      {"frame num bits 17", [](Sps& s) { s.log2_frame_num_minus4 = 13; }, 0, 0},
      {"poc lsb bits 17", [](Sps& s) { s.poc_lsb_minus4 = 13; }, 0, 0},
      {"poc type 1", [](Sps& s) { s.poc_type = 1; }, 0, 0},
      {"poc type 3", [](Sps& s) { s.poc_type = 3; }, 0, 0},
      {"16 reference frames", [](Sps& s) { s.ref_frames = 16; }, 1920, 1080},
      {"17 reference frames", [](Sps& s) { s.ref_frames = 17; }, 0, 0},
      {"interlaced", [](Sps& s) { s.frame_mbs_only = false; }, 0, 0},
      {"480 macroblocks wide",
       [](Sps& s) { s.width_mbs_minus1 = 479, s.height_units_minus1 = 0, s.crop = false; }, 7680,
       16},
      {"481 macroblocks wide", [](Sps& s) { s.width_mbs_minus1 = 480, s.crop = false; }, 0, 0},
      {"481 map units high", [](Sps& s) { s.height_units_minus1 = 480, s.crop = false; }, 0, 0},
      {"3840x2160",
       [](Sps& s) { s.width_mbs_minus1 = 239, s.height_units_minus1 = 134, s.crop = false; }, 3840,
       2160},
      {"3856x2160 is over the pixel bound",
       [](Sps& s) { s.width_mbs_minus1 = 240, s.height_units_minus1 = 134, s.crop = false; }, 0, 0},
      {"crop offset 3841", [](Sps& s) { s.bottom = 3841; }, 0, 0},
      {"crop to nothing", [](Sps& s) { s.left = 480, s.right = 480; }, 0, 0},
      {"ends before the size", [](Sps& s) { s.truncate = true; }, 0, 0},
  };
  for (const Case& c : cases) {
    Sps s;
    c.edit(s);
    auto size = avc_size(sps_unit(s));
    if (c.w == 0) {
      EXPECT_FALSE(size) << c.name;
    } else {
      ASSERT_TRUE(size) << c.name;
      EXPECT_EQ(*size, std::make_pair(c.w, c.h)) << c.name;
    }
  }
  Bytes longest = sps_unit(Sps{});
  // Bytes after the fields that are read do not matter, so padding tests the length limit alone:
  // 4096 bytes pass and 4097 do not. The last check, with four bytes, falls below the minimum of
  // five.
  longest.resize(4096, 0x55);
  EXPECT_TRUE(avc_size(longest));
  longest.push_back(0x55);
  EXPECT_FALSE(avc_size(longest));
  EXPECT_FALSE(avc_size(Bytes{0x67, 100, 0, 40}));
}

TEST(AvcStream, RealAccessUnits) {
  struct Case {
    const char* file;
    int w, h;
    bool key;
  };
  for (const Case& c : {Case{"avc_176x144_key.h264", 176, 144, true},
                        Case{"avc_176x144_delta1.h264", 176, 144, false},
                        Case{"avc_176x144_delta2.h264", 176, 144, false},
                        Case{"avc_1920x1080_key.h264", 1920, 1080, true},
                        Case{"avc_1920x1080_delta.h264", 1920, 1080, false}}) {
    Bytes data = fixture(c.file);
    auto ok = validate_avc(frame(data, c.w, c.h, c.key));
    EXPECT_TRUE(ok) << c.file << ": " << (ok ? "" : ok.error().text());
    // The same data with the key flag turned round must fail, since the flag has to agree with the
    // presence of an IDR slice in both directions.
    EXPECT_FALSE(validate_avc(frame(data, c.w, c.h, !c.key))) << c.file;
  }
  // The 1080-line stream codes 1088 lines and crops 8.
  EXPECT_FALSE(validate_avc(frame(fixture("avc_1920x1080_key.h264"), 1920, 1088, true)));
}

// Units of a real key frame, re-joined with or without some of them.
Bytes rejoin(const Bytes& au, std::function<bool(uint8_t type)> keep) {
  Bytes out;
  size_t i = 0;
  std::vector<std::pair<size_t, size_t>> units;
  // Finds start codes with its own search, as the one in avc.cpp is local to that file.
  auto next_sc = [&](size_t from) {
    for (size_t k = from; k + 3 <= au.size(); ++k)
      if (au[k] == 0 && au[k + 1] == 0 && au[k + 2] == 1) return k;
    return au.size();
  };
  i = next_sc(0);
  while (i < au.size()) {
    size_t b = i + 3, n = next_sc(b);
    // Zeros before the next start code are not part of the unit, because a NAL unit cannot end in
    // a zero byte. They are cut off, and every kept unit gets a four-byte start code of its own.
    size_t e = n;
    while (e > b && au[e - 1] == 0) --e;
    if (keep(au[b] & 0x1f)) {
      out.insert(out.end(), {0, 0, 0, 1});
      out.insert(out.end(), au.begin() + b, au.begin() + e);
    }
    i = n;
  }
  return out;
}

TEST(AvcStream, DamagedAccessUnits) {
  Bytes key = fixture("avc_176x144_key.h264");
  auto check = [](const Bytes& d, bool k) { return validate_avc(frame(d, 176, 144, k)); };
  // Shows first that rejoining alone does no harm, so the refusals that follow come from the unit
  // left out.
  ASSERT_TRUE(check(rejoin(key, [](uint8_t) { return true; }), true));
  EXPECT_FALSE(check(rejoin(key, [](uint8_t t) { return t != 8; }), true)) << "no PPS";
  EXPECT_FALSE(check(rejoin(key, [](uint8_t t) { return t != 7; }), true)) << "no SPS";
  EXPECT_FALSE(check(rejoin(key, [](uint8_t t) { return t != 5; }), true)) << "no slice";
  // Without the IDR slice the frame agrees with a false key flag, so here the missing slice alone
  // is the reason.
  EXPECT_FALSE(check(rejoin(key, [](uint8_t t) { return t != 5; }), false)) << "no slice";

  // The stream starts 00 00 00 01; the first byte may only be that zero.
  ASSERT_EQ(key[0], 0);
  Bytes garbage_first = key;
  garbage_first[0] = 0x07;
  auto r = check(garbage_first, true);
  ASSERT_FALSE(r) << "a non-zero byte before the first start code";
  EXPECT_EQ(r.error().text(), kErrProtocol);
  // Without its first zero the stream begins with a three-byte start code at offset 0, which is
  // the other form accepted.
  Bytes three_byte(key.begin() + 1, key.end());
  EXPECT_TRUE(check(three_byte, true));
  Bytes two_zeros = key;
  two_zeros.insert(two_zeros.begin(), 0);
  EXPECT_FALSE(check(two_zeros, true)) << "start code at offset 2";

  Bytes delta = fixture("avc_176x144_delta1.h264");
  // The loop runs on to the last start code, so the offset left here is that of the last unit. It
  // holds for the copies edited below too, since the edits either overwrite a byte in place or
  // append at the end.
  size_t slice = 0;  // the header byte of the last unit, the P slice
  for (size_t k = 0; k + 3 <= delta.size(); ++k)
    if (delta[k] == 0 && delta[k + 1] == 0 && delta[k + 2] == 1) slice = k + 3;
  ASSERT_EQ(delta[slice] & 0x1f, 1);
  struct Edit {
    const char* name;
    std::function<void(Bytes&)> edit;
  };
  const Edit edits[] = {
      {"forbidden bit", [&](Bytes& d) { d[slice] |= 0x80; }},
      {"unknown unit type 14", [&](Bytes& d) { d[slice] = 0x0E; }},
      {"IDR slice in a delta frame", [&](Bytes& d) { d[slice] = 0x65; }},
      {"empty unit",
       [](Bytes& d) {
         // The two start codes in a row make the empty unit. The slice bytes after them keep the
         // stream from ending in a start code, which is the next case.
         d.insert(d.end(), {0, 0, 1, 0, 0, 1, 0x01, 0x9A});
       }},
      {"start code at the end",
       [](Bytes& d) {
         d.insert(d.end(), {0, 0, 1});
       }},
  };
  for (const Edit& e : edits) {
    Bytes d = delta;
    e.edit(d);
    EXPECT_FALSE(check(d, false)) << e.name;
  }
  // With no data the search returns 0, which passes for a start code at offset 0. The loop then
  // has nothing to walk, and the missing slice causes the refusal.
  EXPECT_FALSE(check(Bytes{}, false));
}

TEST(AvcStream, UnitCountBound) {
  // Builds n units, n - 1 delimiters and one slice, so 1024 is the last count allowed. There is no
  // SPS, so the frame's size is not compared with anything.
  auto stream = [](size_t n) {
    Bytes out;
    for (size_t i = 0; i + 1 < n; ++i) out.insert(out.end(), {0, 0, 1, 0x09, 0xF0});  // AUD
    out.insert(out.end(), {0, 0, 1, 0x41, 0x9A, 0x02});                               // P slice
    return out;
  };
  EXPECT_TRUE(validate_avc(frame(stream(1024), 176, 144, false)));
  EXPECT_FALSE(validate_avc(frame(stream(1025), 176, 144, false)));
}

TEST(AvcStream, SyntheticKeyFrame) {
  Bytes sps = sps_unit(Sps{});
  // Only the header bytes of these two units count, 0x68 for type 8 and 0x65 for type 5;
  // validate_avc() does not parse what follows them.
  Bytes pps{0x68, 0xCE, 0x3C, 0x80};
  Bytes idr{0x65, 0x88, 0x84, 0x00, 0x33};
  EXPECT_TRUE(validate_avc(frame(annex_b({sps, pps, idr}), 1920, 1080, true)));
  EXPECT_FALSE(validate_avc(frame(annex_b({sps, idr}), 1920, 1080, true)));
  EXPECT_FALSE(validate_avc(frame(annex_b({sps, pps, idr}), 1920, 1080, false)));
  // The same stream with an SPS that avc_size() refuses, which must fail the whole frame.
  Sps poc1;
  poc1.poc_type = 1;
  EXPECT_FALSE(validate_avc(frame(annex_b({sps_unit(poc1), pps, idr}), 1920, 1080, true)));
}

}  // namespace
}  // namespace cadrem::screenvideo
