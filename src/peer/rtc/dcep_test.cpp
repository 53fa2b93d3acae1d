/*
 * Exercises the DCEP codec by encoding messages, checking chosen wire bytes, and decoding them
 * back. Valid opens go through both functions, so the accessors are checked on what survived the
 * wire, not on the struct that was filled in. The refusal cases start from one valid encoding and
 * damage it in a single place, so each failure has one cause.
 */
#include "peer/rtc/dcep.h"

#include <gtest/gtest.h>

#include "peer/rtc/rtc.h"

namespace cadrem::rtc {
namespace {

TEST(Dcep, OpenRoundTripAndLayout) {
  DcepOpen o;
  o.channel_type = kChannelPartialRexmit | kChannelUnorderedBit;
  // 256 is 0x0100, so its two bytes differ and a swapped byte order would show.
  o.priority = 256;
  o.reliability = 0;
  o.label = "cadrem-datagram-v1/x";
  o.protocol = "p";
  Bytes wire = encode_dcep(o);
  ASSERT_EQ(wire.size(), 12 + o.label.size() + 1);
  EXPECT_EQ(wire[0], 0x03);
  EXPECT_EQ(wire[1], 0x81);
  EXPECT_EQ(wire[2], 0x01);
  EXPECT_EQ(wire[3], 0x00);
  EXPECT_EQ(wire[9], o.label.size());
  EXPECT_EQ(wire[11], 1);
  auto d = decode_dcep(wire);
  ASSERT_TRUE(d) << d.error().text();
  auto& back = std::get<DcepOpen>(*d);
  EXPECT_EQ(back.label, o.label);
  EXPECT_EQ(back.protocol, "p");
  EXPECT_FALSE(back.ordered());
  // Zero is a real limit here: an empty optional would not compare equal to 0.
  EXPECT_EQ(back.max_retransmits(), 0);
  EXPECT_FALSE(back.max_packet_lifetime());
}

TEST(Dcep, ChannelTypesAndReliability) {
  struct Case {
    uint8_t type;
    uint32_t reliability;
    bool ordered;
    // At most one is set per row: the low bits of the type decide which accessor reads the
    // reliability field.
    std::optional<uint16_t> rexmit, lifetime;
  };
  for (const Case& c : std::vector<Case>{
           {0x00, 7, true, std::nullopt, std::nullopt},  // ignored for reliable channels
           {0x80, 0, false, std::nullopt, std::nullopt},
           {0x01, 3, true, 3, std::nullopt},
           {0x81, 100000, false, 65535, std::nullopt},  // clamped
           {0x02, 1500, true, std::nullopt, 1500},
           {0x82, 0, false, std::nullopt, 0},
       }) {
    DcepOpen o;
    o.channel_type = c.type;
    o.reliability = c.reliability;
    auto d = decode_dcep(encode_dcep(o));
    // The cast prints the type as a number; a uint8_t would stream as a character.
    ASSERT_TRUE(d) << int(c.type);
    auto& back = std::get<DcepOpen>(*d);
    EXPECT_EQ(back.ordered(), c.ordered) << int(c.type);
    EXPECT_EQ(back.max_retransmits(), c.rexmit) << int(c.type);
    EXPECT_EQ(back.max_packet_lifetime(), c.lifetime) << int(c.type);
  }
}

TEST(Dcep, Ack) {
  EXPECT_EQ(encode_dcep(DcepAck{}), Bytes{0x02});
  auto d = decode_dcep(Bytes{0x02});
  ASSERT_TRUE(d);
  EXPECT_TRUE(std::holds_alternative<DcepAck>(*d));
}

TEST(Dcep, Refusals) {
  DcepOpen o;
  o.label = "abc";
  o.protocol = "de";
  const Bytes good = encode_dcep(o);
  auto with = [&](auto edit) {
    Bytes b = good;
    edit(b);
    return b;
  };
  // The valid message is 17 bytes: a 12-byte header, "abc" at 12 to 14 and "de" at 15 and 16.
  const std::vector<std::pair<const char*, Bytes>> cases = {
      {"empty", {}},
      {"unknown message", {0x04}},
      {"ack with trailer", {0x02, 0x00}},
      {"truncated header", Bytes(good.begin(), good.begin() + 11)},
      {"truncated label", Bytes(good.begin(), good.end() - 1)},
      {"trailing byte", with([](Bytes& b) { b.push_back(0); })},
      {"label length too big", with([](Bytes& b) { b[9] = 0xff; })},
      {"unknown channel type", with([](Bytes& b) { b[1] = 0x03; })},
      {"unknown unordered type", with([](Bytes& b) { b[1] = 0x83; })},
      {"label not UTF-8", with([](Bytes& b) { b[12] = 0xff; })},
      {"protocol not UTF-8", with([](Bytes& b) { b[15] = 0xc0; })},
  };
  for (const auto& [name, bytes] : cases) {
    auto r = decode_dcep(bytes);
    // Stops at a wrongly accepted case, since the next line needs an error to read.
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().is(kErrDcepInvalid)) << name;
  }
}

}  // namespace
}  // namespace cadrem::rtc
