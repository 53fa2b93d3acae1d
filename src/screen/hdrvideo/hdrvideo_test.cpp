/*
 * Tests the HEVC checks and the bit reader beneath them with synthetic and recorded streams. The
 * SPS tests alter an Sps description, let sps_unit() serialise it and feed the result to
 * parse_sps(), so one changed field decides the outcome. The stream tests load fixtures or build
 * short unit lists, then damage them and expect units() or validate() to refuse. The last tests
 * drive Bits and unescape() directly at their limits. sps_unit() mirrors the read order of
 * parse_sps(), so a change to the fields read there must be matched here.
 */
#include "screen/hdrvideo/hdrvideo.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "screen/hdrvideo/bits.h"
#include "screen/hdrvideo/testing/bit_writer.h"

namespace cadrem::hdrvideo {
namespace {

using testing::annex_b;
using testing::BitWriter;

Bytes fixture(const std::string& name) {
  std::ifstream in(std::string(HDRVIDEO_TESTDATA) + "/" + name, std::ios::binary);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and so cannot be used in a
  // function that returns Bytes. A missing file is reported and the test carries on with what was
  // read.
  EXPECT_TRUE(in.good()) << name;
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The fields of an HEVC SPS that the check reads; defaults give a valid 1920x1080 PQ stream.
struct Sps {
  uint32_t sub_layers_minus1 = 0;
  uint8_t profile = 0x02;  // space 0, tier 0, Main10
  uint32_t sps_id = 0;
  uint32_t chroma = 1;
  uint32_t width = 1920, height = 1080;
  bool window = false;
  uint32_t left = 0, right = 0, top = 0, bottom = 0;
  uint32_t depth_luma = 2, depth_chroma = 2;
  // The field width is this plus 4, so the default gives 8 bits and 12 gives the largest accepted
  // width, 16.
  uint32_t poc_lsb_minus4 = 4;
  bool scaling_list = false;
  // Writes the whole short-term section, its count included, so a case can put in a count without
  // matching entries. The default writes zero sets.
  std::function<void(BitWriter&)> short_term = [](BitWriter& w) { w.ue(0); };
  bool long_term = false;
  uint32_t long_term_count = 0;
  bool vui = true;
  bool aspect_255 = false;
  bool signal_type = true;
  bool full_range = false;
  bool colour_description = true;
  uint32_t primaries = 9, transfer = 16, matrix = 9;
  // Leaves out the three colour bytes and the filler after them, although the flag announcing the
  // colours is still written.
  bool truncate_vui = false;
};

Bytes sps_unit(const Sps& s) {
  BitWriter w;
  w.u(4, 0).u(3, s.sub_layers_minus1).u(1, 1);
  // Together these are the fixed 96 bits of profile, compatibility, constraints and level. The six
  // constraint bytes are written as 0x90 and 40 zero bits.
  w.u(8, s.profile).u(32, 0x20000000).u(8, 0x90).u(40, 0).u(8, 153);
  w.ue(s.sps_id).ue(s.chroma).ue(s.width).ue(s.height).flag(s.window);
  if (s.window) w.ue(s.left).ue(s.right).ue(s.top).ue(s.bottom);
  w.ue(s.depth_luma).ue(s.depth_chroma).ue(s.poc_lsb_minus4);
  // One round of the three ordering values is enough because the accepted streams have a single
  // sub-layer.
  w.u(1, 1).ue(4).ue(0).ue(0);
  w.ue(0).ue(3).ue(0).ue(3).ue(0).ue(0);
  w.flag(s.scaling_list);
  if (s.scaling_list) {
    w.flag(true);  // sps_scaling_list_data_present_flag
    for (int size_id = 0; size_id < 4; ++size_id) {
      for (int m = 0; m < 6; m += size_id == 3 ? 3 : 1) {
        // Alternating the two forms exercises both branches of the skipper. For size_id 3 the ids
        // are 0 and 3, so that size too gets one explicit and one predicted list.
        bool explicit_list = (m % 2) == 0;
        w.flag(explicit_list);
        if (!explicit_list) {
          w.ue(0);
          continue;
        }
        int coefs = std::min(64, 1 << (4 + (size_id << 1)));
        // The extra DC value exists only for the two larger sizes; the reader has to consume it
        // under the same condition.
        if (size_id > 1) w.ue(8);
        for (int i = 0; i < coefs; ++i) w.ue(1);
      }
    }
  }
  w.u(2, 0).flag(false);  // amp, sao, pcm
  s.short_term(w);
  w.flag(s.long_term);
  if (s.long_term) {
    w.ue(s.long_term_count);
    for (uint32_t i = 0; i < s.long_term_count; ++i)
      w.u(static_cast<int>(s.poc_lsb_minus4 + 4), 5).flag(true);
  }
  w.u(2, 0).flag(s.vui);
  if (s.vui) {
    w.flag(s.aspect_255);
    // These 32 bits follow only the value 255. If the parser left them unread, the colour fields
    // would be taken from the wrong position.
    if (s.aspect_255) w.u(8, 255).u(16, 1).u(16, 1);
    w.flag(false).flag(s.signal_type);
    if (s.signal_type) {
      w.u(3, 5).flag(s.full_range).flag(s.colour_description);
      if (s.colour_description && !s.truncate_vui)
        w.u(8, s.primaries).u(8, s.transfer).u(8, s.matrix);
    }
  }
  // Type (0x42 >> 1) & 0x3f = 33 marks an SPS, and 0x01 means layer 0 with temporal id plus one
  // equal to 1.
  Bytes header{0x42, 0x01};
  if (s.truncate_vui) {
    Bytes rbsp = w.finish();
    return testing::nal(header, rbsp);
  }
  // Real encoders continue with the rest of the VUI; a few bytes stand for it.
  w.u(16, 0xABCD);
  return testing::nal(header, w.finish());
}

TEST(HdrVideoSps, FieldTable) {
  struct Case {
    const char* name;
    std::function<void(Sps&)> edit;
    bool ok;
  };
  // Limits appear in pairs where possible, the last accepted value beside the first refused one.
  // 7680x1080 and 3840x2160 both come to 8,294,400 pixels, exactly kMaxPixels, while 3842x2160
  // comes to 8,298,720. The case of 33 + 32 pictures passes the limit on each count and fails only
  // on their sum of 65.
  const Case cases[] = {
      {"baseline", [](Sps&) {}, true},
      {"tier flag set", [](Sps& s) { s.profile = 0x22; }, true},
      {"aspect ratio 255 with its sizes", [](Sps& s) { s.aspect_255 = true; }, true},
      {"scaling list data", [](Sps& s) { s.scaling_list = true; }, true},
      {"Main profile", [](Sps& s) { s.profile = 0x01; }, false},
      {"profile space set", [](Sps& s) { s.profile = 0x42; }, true},
      {"two sub-layers", [](Sps& s) { s.sub_layers_minus1 = 1; }, false},
      {"sps id 15", [](Sps& s) { s.sps_id = 15; }, true},
      {"sps id 16", [](Sps& s) { s.sps_id = 16; }, false},
      {"4:2:2", [](Sps& s) { s.chroma = 2; }, false},
      {"8-bit luma", [](Sps& s) { s.depth_luma = 0; }, false},
      {"8-bit chroma", [](Sps& s) { s.depth_chroma = 0; }, false},
      {"width 7680 height 1080", [](Sps& s) { s.width = 7680; }, true},
      {"width 7681", [](Sps& s) { s.width = 7681; }, false},
      {"width 1", [](Sps& s) { s.width = 1; }, false},
      {"3840x2160", [](Sps& s) { s.width = 3840, s.height = 2160; }, true},
      {"3842x2160 is over the pixel bound", [](Sps& s) { s.width = 3842, s.height = 2160; }, false},
      {"3842x2160 cropped to 3840x2160",
       [](Sps& s) { s.width = 3842, s.height = 2160, s.window = true, s.right = 1; }, true},
      {"poc lsb of 16 bits", [](Sps& s) { s.poc_lsb_minus4 = 12; }, true},
      {"poc lsb of 17 bits", [](Sps& s) { s.poc_lsb_minus4 = 13; }, false},
      {"64 short-term sets",
       [](Sps& s) {
         s.short_term = [](BitWriter& w) {
           w.ue(64);
           for (int i = 0; i < 64; ++i) {
             // The prediction flag is written from the second set on, as the first has none. Each
             // set then holds one negative picture and no positive ones.
             if (i > 0) w.flag(false);
             w.ue(1).ue(0).ue(0).flag(true);
           }
         };
       },
       true},
      {"65 short-term sets", [](Sps& s) { s.short_term = [](BitWriter& w) { w.ue(65); }; }, false},
      {"64 negative pictures",
       [](Sps& s) {
         s.short_term = [](BitWriter& w) {
           // One set with 64 negative and 0 positive pictures, the largest total accepted.
           w.ue(1).ue(64).ue(0);
           for (int i = 0; i < 64; ++i) w.ue(0).flag(true);
         };
       },
       true},
      {"65 negative pictures",
       [](Sps& s) { s.short_term = [](BitWriter& w) { w.ue(1).ue(65).ue(0); }; }, false},
      {"33 + 32 pictures",
       [](Sps& s) { s.short_term = [](BitWriter& w) { w.ue(1).ue(33).ue(32); }; }, false},
      {"predicted set",
       [](Sps& s) {
         s.short_term = [](BitWriter& w) {
           w.ue(2);
           w.ue(2).ue(0).ue(0).flag(true).ue(0).flag(true);
           // predicted from the 2 pictures above: 3 entries
           w.flag(true).flag(false).ue(0);
           // Three entries in five flags: the first is used and needs one flag, the second is
           // unused but keeps its delta, the third is dropped. The parser counts 2 pictures for
           // this set.
           w.flag(true).flag(false).flag(true).flag(false).flag(false);
         };
       },
       true},
      {"long-term 32", [](Sps& s) { s.long_term = true, s.long_term_count = 32; }, true},
      {"long-term 33", [](Sps& s) { s.long_term = true, s.long_term_count = 33; }, false},
      {"no VUI", [](Sps& s) { s.vui = false; }, false},
      {"no video signal type", [](Sps& s) { s.signal_type = false; }, false},
      {"full range", [](Sps& s) { s.full_range = true; }, false},
      {"no colour description", [](Sps& s) { s.colour_description = false; }, false},
      {"BT.709 primaries", [](Sps& s) { s.primaries = 1; }, false},
      {"transfer 1", [](Sps& s) { s.transfer = 1; }, false},
      {"HLG transfer", [](Sps& s) { s.transfer = 18; }, false},
      {"matrix 1", [](Sps& s) { s.matrix = 1; }, false},
      {"ends inside the colour description", [](Sps& s) { s.truncate_vui = true; }, false},
  };
  for (const Case& c : cases) {
    // A fresh Sps per case keeps one edit from leaking into the next.
    Sps s;
    c.edit(s);
    auto r = parse_sps(sps_unit(s));
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    // Refusals share one error code, so the case name is what tells a failure apart.
    if (!r) {
      EXPECT_EQ(r.error().text(), kErrBitstream) << c.name;
    }
  }
}

TEST(HdrVideoSps, ConformanceWindow) {
  Sps s;
  // Bottom 4 removes 2 * 4 = 8 lines, the usual way to carry 1080 lines in a coded height of 1088.
  s.width = 1920, s.height = 1088, s.window = true, s.bottom = 4;
  auto r = parse_sps(sps_unit(s));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->width, 1920);
  EXPECT_EQ(r->height, 1080);

  // An offset above half its side, or one that leaves nothing, is refused.
  s.bottom = 545;
  // 545 exceeds 1088 / 2 = 544, so the single-offset check refuses it.
  EXPECT_FALSE(parse_sps(sps_unit(s)));
  s.bottom = 272, s.top = 272;  // 2 * 544 == 1088: nothing left
  EXPECT_FALSE(parse_sps(sps_unit(s)));
  // 271 + 272 = 543 removes 1086 of 1088 lines, leaving the smallest possible picture height of 2.
  s.top = 271;
  r = parse_sps(sps_unit(s));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->height, 2);
}

TEST(HdrVideoSps, UnitLengthBounds) {
  Bytes unit = sps_unit(Sps{});
  // Guarantees that the 15-byte copy below is really a shortened unit and that its end iterator is
  // in range.
  ASSERT_GE(unit.size(), 16u);
  // Padding at the end is not read, so it only moves the length.
  Bytes longest = unit;
  // 4096 bytes is the inclusive upper limit; the byte appended next crosses it.
  longest.resize(4096, 0xAA);
  EXPECT_TRUE(parse_sps(longest));
  longest.push_back(0xAA);
  EXPECT_FALSE(parse_sps(longest));
  Bytes short_unit(unit.begin(), unit.begin() + 15);
  EXPECT_FALSE(parse_sps(short_unit));
}

TEST(HdrVideoSps, ProfileFieldsAreReported) {
  Sps s;
  s.profile = 0x22;
  auto r = parse_sps(sps_unit(s));
  ASSERT_TRUE(r);
  // 0x22 is tier 1 with profile idc 2. Only the low five bits are compared with Main10, yet the
  // whole byte is reported.
  EXPECT_EQ(r->profile, 0x22);
  EXPECT_EQ(r->level, 153);
  EXPECT_EQ(r->compatibility, 0x20000000u);
  EXPECT_EQ(r->constraints[0], 0x90);
}

TEST(HdrVideoStream, RealAccessUnits) {
  struct Case {
    const char* file;
    int width, height;
    bool key;
  };
  for (const Case& c :
       {Case{"hevc_96x60_key.h265", 96, 60, true}, Case{"hevc_96x60_delta.h265", 96, 60, false},
        Case{"hevc_1920x1080_key.h265", 1920, 1080, true},
        Case{"hevc_1920x1080_delta.h265", 1920, 1080, false}}) {
    Bytes data = fixture(c.file);
    auto r = validate(data, c.width, c.height, c.key);
    ASSERT_TRUE(r) << c.file << ": " << r.error().text();
    if (c.key) {
      EXPECT_EQ(r->width, c.width);
      EXPECT_EQ(r->height, c.height);
      EXPECT_EQ(r->profile & 0x1f, 2);
      EXPECT_FALSE(r->vps.empty());
      // The stored SPS still begins with its NAL header, so the unit type can be read back from
      // it.
      EXPECT_EQ((r->sps[0] >> 1) & 0x3f, 33);
      EXPECT_FALSE(r->pps.empty());
    }
    // The key flag must match the stream, and so must the size.
    EXPECT_FALSE(validate(data, c.width, c.height, !c.key)) << c.file;
    // Limited to key frames because validate() compares the size only when it meets an SPS.
    if (c.key) {
      EXPECT_FALSE(validate(data, c.width, c.height + 2, true)) << c.file;
    }
  }
}

TEST(HdrVideoStream, DamagedAccessUnits) {
  Bytes key = fixture("hevc_96x60_key.h265");
  // The returned views point into the argument, so the buffer passed in must outlive the list.
  auto units_of = [](const Bytes& d) { return units(d).value(); };
  // Joins the units again behind 3-byte start codes, leaving out those of one type. Types lie in 0
  // to 63, so -1 drops nothing and serves as the control.
  auto rebuild = [](const std::vector<ByteView>& list, int skip_type) {
    Bytes out;
    for (ByteView u : list) {
      if (((u[0] >> 1) & 0x3f) == skip_type) continue;
      out.insert(out.end(), {0, 0, 1});
      out.insert(out.end(), u.begin(), u.end());
    }
    return out;
  };
  auto list = units_of(key);
  EXPECT_TRUE(validate(rebuild(list, -1), 96, 60, true));  // 3-byte start codes
  EXPECT_FALSE(validate(rebuild(list, 32), 96, 60, true)) << "no VPS";
  EXPECT_FALSE(validate(rebuild(list, 33), 96, 60, true)) << "no SPS";
  EXPECT_FALSE(validate(rebuild(list, 34), 96, 60, true)) << "no PPS";
  // Without the IDR slices only parameter sets and similar units remain, so both the slice and the
  // key test fail.
  EXPECT_FALSE(validate(rebuild(list, 20), 96, 60, true)) << "no slice";

  Bytes garbage_first = key;
  garbage_first[0] = 0x07;
  EXPECT_FALSE(validate(garbage_first, 96, 60, true)) << "non-zero byte before the start code";
  // At most one zero byte may precede the start code, so two more zeros are refused even though
  // they are mere padding.
  Bytes two_leading = key;
  two_leading.insert(two_leading.begin(), 0x00);
  two_leading.insert(two_leading.begin(), 0x00);
  EXPECT_FALSE(validate(two_leading, 96, 60, true)) << "start code at offset 2";

  Bytes main8 = fixture("hevc_96x60_main8_key.h265");
  auto r = validate(main8, 96, 60, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kErrBitstream);

  // Header faults in one unit of the delta frame (AUD, then a trailing slice).
  Bytes delta = fixture("hevc_96x60_delta.h265");
  // Proves that the untouched frame passes, so the refusals below come from the edits.
  ASSERT_TRUE(validate(delta, 96, 60, false));
  // The last unit ends where the buffer ends, so this difference is the offset of its header. It
  // relies on the file having no trailing zero bytes, which units() would trim.
  size_t slice = delta.size() - units_of(delta).back().size();
  struct Edit {
    const char* name;
    uint8_t b0, b1;
  };
  // The pairs overwrite only the two header bytes. 0x2A gives type 21 and 0x10 type 8, neither of
  // which validate() lists, so both reach its default case.
  for (const Edit& e : {Edit{"forbidden bit", 0x82, 0x01}, Edit{"layer id 1", 0x03, 0x01},
                        Edit{"layer id 8", 0x02, 0x41}, Edit{"temporal id 2", 0x02, 0x02},
                        Edit{"temporal id 0", 0x02, 0x00}, Edit{"CRA picture", 0x2A, 0x01},
                        Edit{"RASL picture", 0x10, 0x01}}) {
    Bytes d = delta;
    d[slice] = e.b0;
    d[slice + 1] = e.b1;
    EXPECT_FALSE(validate(d, 96, 60, false)) << e.name;
  }
  EXPECT_FALSE(validate(annex_b({Bytes{0x02}}), 96, 60, false)) << "one-byte unit";
}

TEST(HdrVideoStream, UnitCountBound) {
  // Builds n - 1 delimiters (0x46 is type 35) and one slice (0x02 is type 1), so n is the exact
  // unit count.
  auto stream = [](size_t n) {
    Bytes out;
    for (size_t i = 0; i + 1 < n; ++i) out.insert(out.end(), {0, 0, 1, 0x46, 0x01, 0x50});  // AUD
    out.insert(out.end(), {0, 0, 1, 0x02, 0x01, 0xD0, 0x40});                               // slice
    return out;
  };
  EXPECT_TRUE(units(stream(1024)));
  // Passes with no parameter sets because it is not a key frame, and slice payload is not
  // examined.
  EXPECT_TRUE(validate(stream(1024), 96, 60, false));
  EXPECT_FALSE(units(stream(1025)));
  EXPECT_FALSE(validate(stream(1025), 96, 60, false));
}

TEST(HdrVideoStream, UnitSplitting) {
  // Empty input is an empty list here, not an error; validate() would still refuse it for lack of
  // a slice.
  EXPECT_TRUE(units(Bytes{})->empty());
  // Trailing zeros go; the unit after one leading zero byte is found.
  auto r = units(Bytes{0, 0, 0, 1, 0x40, 0x01, 0x0C, 0, 0, 0, 0, 1, 0x42, 0x01});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  // The next start code is found at offset 9 and the zeros at 7 and 8 are trimmed, leaving 40 01
  // 0C.
  EXPECT_EQ((*r)[0].size(), 3u);
  EXPECT_EQ((*r)[1].size(), 2u);
  EXPECT_FALSE(units(Bytes{1, 2, 3}));
}

TEST(HdrVideoBits, ExpGolombAndEnd) {
  // 30 leading zeros still read: 2^30 - 1 + 0.
  BitWriter w30;
  // The 31-bit value is the stop bit followed by 30 zero suffix bits.
  w30.u(30, 0).u(31, uint64_t{1} << 30);
  Bytes b30 = w30.finish();
  Bits r30(b30);
  EXPECT_EQ(r30.ue(), (1u << 30) - 1);
  EXPECT_FALSE(r30.bad());

  BitWriter w31;
  // The 31st zero sets bad before the ones are reached, so the failure comes from the prefix
  // limit, not from running out of data.
  w31.u(31, 0).u(32, 0xFFFFFFFF);
  Bytes b31 = w31.finish();
  Bits r31(b31);
  EXPECT_EQ(r31.ue(), 0u);
  EXPECT_TRUE(r31.bad());
  EXPECT_EQ(r31.read(8), 0u) << "bad is sticky";

  Bytes one{0xFF};
  Bits r(one);
  // Reading exactly to the end is allowed; only the ninth bit sets bad.
  EXPECT_EQ(r.read(8), 0xFFu);
  EXPECT_FALSE(r.bad());
  EXPECT_EQ(r.read(1), 0u);
  EXPECT_TRUE(r.bad());
}

TEST(HdrVideoBits, Unescape) {
  EXPECT_EQ(unescape(Bytes{0x42, 0x01, 0, 0, 3, 1}, 2), (Bytes{0, 0, 1}));
  // The count restarts after a dropped byte: 00 00 03 00 03 keeps the second 03.
  EXPECT_EQ(unescape(Bytes{0x67, 0, 0, 3, 0, 3}, 1), (Bytes{0, 0, 0, 3}));
  // Two escapes in a row: both 03 bytes go, since two new zeros follow the first one.
  EXPECT_EQ(unescape(Bytes{0x67, 0, 0, 3, 0, 0, 3, 0}, 1), (Bytes{0, 0, 0, 0, 0}));
}

}  // namespace
}  // namespace cadrem::hdrvideo
