/*
 * Pins the header's byte layout and the inputs the decoder refuses.
 */
#include "terminal/yamux/frame.h"

#include <gtest/gtest.h>

#include "core/testing.h"
#include "terminal/yamux/errors.h"

namespace cadrem::yamux {
namespace {

using test_support::hex;

TEST(YamuxFrame, HeaderIsBigEndianTwelveBytes) {
  // Distinct bytes in the stream id expose a swapped order; SYN and FIN together give flags 5.
  const Header h{Type::kWindowUpdate, kFlagSyn | kFlagFin, 0x01020304, 0x000c0000};
  auto bytes = encode_header(h);
  EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), hex("00 01 0005 01020304 000c0000"));
  auto back = decode_header(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, h);
}

TEST(YamuxFrame, RefusesWhatNoPeerMaySend) {
  // The short input has 10 of the 12 bytes. Type 4 is the first value past go-away and 255 the
  // last a byte holds.
  struct Case {
    const char* name;
    Bytes in;
  } cases[] = {
      {"short", hex("00 00 0000 00000001 0000")},
      {"version 1", hex("01 00 0000 00000001 00000000")},
      {"type 4", hex("00 04 0000 00000001 00000000")},
      {"type 255", hex("00 ff 0000 00000001 00000000")},
  };
  for (const auto& c : cases) {
    auto r = decode_header(c.in);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), kProtocolError) << c.name;
  }
}

}  // namespace
}  // namespace cadrem::yamux
