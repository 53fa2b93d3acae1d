/*
 * Pins the endpoint descriptor's exact bytes, its address rules and the error code each refusal
 * gives. Descriptors are built by v4 and v6, frames are written out in hexadecimal, and code_of
 * turns a result into a string that is compared with the expected code or "ok". Many inputs break
 * more than one rule or stop early, so the tests also fix the order in which the checks run.
 */
#include "records/tcpresource/tcpresource.h"

#include <gtest/gtest.h>

#include <string>

#include "core/encoding.h"
#include "core/testing.h"

namespace cadrem::tcpresource {
namespace {

using test_support::code_of;

// Drops spaces and colons so frames can be grouped by field. The decoded value is dereferenced
// unchecked, so the literals must be valid hexadecimal.
Bytes hex(std::string_view s) {
  std::string clean;
  for (char c : s) {
    if (c != ' ' && c != ':') clean.push_back(c);
  }
  return *hex_decode(clean);
}

Descriptor v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint32_t port = 22) {
  return {.address_family = 4, .address = {a, b, c, d}, .port = port};
}

// Sixteen bytes in hexadecimal, e.g. "fe80 0000 ... 0001".
Descriptor v6(std::string_view address, uint32_t port = 22) {
  return {.address_family = 6, .address = hex(address), .port = port};
}

const char* kLoopback6 = "0000 0000 0000 0000 0000 0000 0000 0001";

TEST(TcpEndpoint, Layout) {
  // 85 opens an array of five, 18 81 is kind 129, 01 the version, 04 the family, 44 a four-byte
  // string, and 19 1F 90 is 0x1F90, or 8080.
  const Bytes example = hex("85 18 81 01 04 44 7F 00 00 01 19 1F 90");
  EXPECT_EQ(*marshal(v4(127, 0, 0, 1, 8080)), example);
  EXPECT_EQ(*unmarshal(example), v4(127, 0, 0, 1, 8080));
  // The largest port and a 16-byte address: 50 is the byte string header for sixteen bytes, and 19
  // FF FF is 65535.
  const Descriptor six = v6("2001 0db8 0000 0000 0000 0000 0000 0001", 65535);
  auto bytes = marshal(six);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, hex("85 18 81 01 06 50 20010db8000000000000000000000001 19 FF FF"));
  EXPECT_EQ(*unmarshal(*bytes), six);
}

TEST(TcpEndpoint, AddressRules) {
  struct Case {
    const char* name;
    Descriptor d;
    std::string code;
  } cases[] = {
      {"family 5", {.address_family = 5, .address = {}, .port = 0}, "TCP_ADDRESS_FAMILY_INVALID"},
      {"family 6 with 4 bytes",
       {.address_family = 6, .address = {127, 0, 0, 1}, .port = 0},
       "TCP_ADDRESS_INVALID"},
      {"port 0 before address rules", v4(0, 0, 0, 0, 0), "TCP_PORT_INVALID"},
      {"port 65536", v4(127, 0, 0, 1, 65536), "TCP_PORT_INVALID"},
      {"port 65535", v4(127, 0, 0, 1, 65535), "ok"},
      {"0.0.0.0", v4(0, 0, 0, 0), "TCP_ADDRESS_UNSPECIFIED"},
      {"::", v6("0000 0000 0000 0000 0000 0000 0000 0000"), "TCP_ADDRESS_UNSPECIFIED"},
      {"broadcast", v4(255, 255, 255, 255), "TCP_ADDRESS_BROADCAST"},
      {"224.0.0.1", v4(224, 0, 0, 1), "TCP_ADDRESS_MULTICAST"},
      {"239.255.255.255", v4(239, 255, 255, 255), "TCP_ADDRESS_MULTICAST"},
      {"240.0.0.1", v4(240, 0, 0, 1), "ok"},
      {"169.254.1.1", v4(169, 254, 1, 1), "ok"},
      {"ff02::1", v6("ff02 0000 0000 0000 0000 0000 0000 0001"), "TCP_ADDRESS_MULTICAST"},
      {"fe80::1", v6("fe80 0000 0000 0000 0000 0000 0000 0001"),
       "TCP_IPV6_LINK_LOCAL_REQUIRES_SCOPE"},
      {"febf::1", v6("febf 0000 0000 0000 0000 0000 0000 0001"),
       "TCP_IPV6_LINK_LOCAL_REQUIRES_SCOPE"},
      {"fec0::1", v6("fec0 0000 0000 0000 0000 0000 0000 0001"), "ok"},
      {"::ffff:127.0.0.1", v6("0000 0000 0000 0000 0000 ffff 7f00 0001"),
       "TCP_IPV4_MAPPED_IPV6_FORBIDDEN"},
      {"::1", v6(kLoopback6), "ok"},
      {"::2", v6("0000 0000 0000 0000 0000 0000 0000 0002"), "ok"},
  };
  for (const Case& c : cases) {
    // Encoding must refuse with the same code as validate, since marshal runs it first.
    EXPECT_EQ(code_of(marshal(c.d)), c.code) << c.name;
    EXPECT_EQ(code_of(validate(c.d)), c.code) << c.name;
  }
}

TEST(TcpEndpoint, Loopback) {
  EXPECT_TRUE(is_loopback(v4(127, 255, 255, 254)));
  EXPECT_TRUE(is_loopback(v4(127, 0, 0, 1)));
  EXPECT_FALSE(is_loopback(v4(128, 0, 0, 1)));
  EXPECT_TRUE(is_loopback(v6(kLoopback6)));
  EXPECT_FALSE(is_loopback(v6("0000 0000 0000 0000 0000 0000 0000 0002")));
  EXPECT_FALSE(is_loopback(v6("0000 0000 0000 0000 0000 ffff 7f00 0001")));
  EXPECT_FALSE(is_loopback(v4(127, 0, 0, 1, 0)));  // invalid: port 0
  EXPECT_FALSE(is_loopback({.address_family = 4, .address = {127, 0, 0}, .port = 22}));
}

TEST(TcpEndpoint, FeatureFit) {
  const Descriptor lan = v4(192, 168, 1, 10);
  const Descriptor local = v4(127, 0, 0, 1);
  EXPECT_EQ(code_of(validate_for_feature(514, lan)), "TCP_LISTENER_REQUIRES_LOOPBACK");
  EXPECT_EQ(code_of(validate_for_feature(514, local)), "ok");
  EXPECT_EQ(code_of(validate_for_feature(514, v6(kLoopback6))), "ok");
  EXPECT_EQ(code_of(validate_for_feature(513, lan)), "ok");
  EXPECT_EQ(code_of(validate_for_feature(515, lan)), "ok");
  // A loopback endpoint satisfies the address rules, so only the unknown feature can be the cause
  // here.
  EXPECT_EQ(code_of(validate_for_feature(1, local)), "TCP_ENDPOINT_FEATURE_MISMATCH");
  EXPECT_EQ(code_of(validate_for_feature(769, local)), "TCP_ENDPOINT_FEATURE_MISMATCH");
  // Validation comes first, whatever the feature.
  EXPECT_EQ(code_of(validate_for_feature(1, v4(0, 0, 0, 0))), "TCP_ADDRESS_UNSPECIFIED");
  EXPECT_EQ(code_of(validate_for_feature(514, v4(224, 0, 0, 1))), "TCP_ADDRESS_MULTICAST");
}

TEST(TcpEndpoint, DecoderRefusals) {
  // The frame from the Layout test with one extra zero byte.
  Bytes trailing = hex("85 18 81 01 04 44 7F 00 00 01 19 1F 90 00");
  // Several frames are cut short on purpose. The family 5 frame ends in 41, a byte string header
  // with no content, so getting the family code proves the address was never read. Port 8080 in
  // the four-byte 1A form gives the port code, not the non-canonical one. The last two frames
  // decode field by field and are refused only by validate.
  struct Case {
    const char* name;
    Bytes frame;
    std::string code;
  } cases[] = {
      {"empty", {}, "CBOR_TRUNCATED_OR_OVERSIZED"},
      {"4097 bytes", Bytes(4097, 0x85), "CBOR_TRUNCATED_OR_OVERSIZED"},
      {"array of 4", hex("84 18 81 01 04"), "TCP_ENDPOINT_DESCRIPTOR_INVALID"},
      {"array of 65", hex("98 41 18 81"), "CBOR_ARRAY_TOO_LARGE"},
      {"kind 128", hex("85 18 80 01 04 44 7F 00 00 01 19 1F 90"),
       "TCP_ENDPOINT_DESCRIPTOR_INVALID"},
      {"version 2", hex("85 18 81 02 04 44 7F 00 00 01 19 1F 90"),
       "TCP_ENDPOINT_DESCRIPTOR_VERSION_MISMATCH"},
      {"family as bytes", hex("85 18 81 01 41 04 44 7F 00 00 01 19 1F 90"),
       "TCP_ADDRESS_FAMILY_INVALID"},
      {"family 5 before the address", hex("85 18 81 01 05 41"), "TCP_ADDRESS_FAMILY_INVALID"},
      {"family 6 with 4 bytes", hex("85 18 81 01 06 44 7F 00 00 01 19 1F 90"),
       "TCP_ADDRESS_INVALID"},
      {"address as integer", hex("85 18 81 01 04 01 19 1F 90"), "TCP_ADDRESS_INVALID"},
      {"port 65536 in four bytes", hex("85 18 81 01 04 44 7F 00 00 01 1A 00 01 00 00"),
       "TCP_PORT_INVALID"},
      {"port in a longer form", hex("85 18 81 01 04 44 7F 00 00 01 1A 00 00 1F 90"),
       "TCP_PORT_INVALID"},
      {"port missing", hex("85 18 81 01 04 44 7F 00 00 01"), "TCP_PORT_INVALID"},
      {"trailing", trailing, "CBOR_TRAILING_DATA"},
      {"unspecified after reading", hex("85 18 81 01 04 44 00 00 00 00 19 1F 90"),
       "TCP_ADDRESS_UNSPECIFIED"},
      {"port 0 after reading", hex("85 18 81 01 04 44 7F 00 00 01 00"), "TCP_PORT_INVALID"},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(unmarshal(c.frame)), c.code) << c.name;
}

}  // namespace
}  // namespace cadrem::tcpresource
