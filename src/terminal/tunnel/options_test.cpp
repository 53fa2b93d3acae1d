/*
 * Exercises the option parsers, the endpoint grammar and the address formatters directly, with no
 * network and no shared fixture. Accepted endpoints are mostly checked by formatting them again
 * and comparing text, so those tests depend on the parser and the formatter together. The
 * formatter also gets hand-built descriptors, which reach address forms that the parser refuses.
 * Refusals are checked by error code as well as by failure.
 */
#include "terminal/tunnel/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "terminal/tunnel/errors.h"

namespace cadrem::tunnel {
namespace {

using Args = std::vector<std::string>;

TEST(ProvideOptions, DefaultsAndFlagsInAnyOrder) {
  auto o = parse_provide_options({"--expires", "10m", "--target", "127.0.0.1:22"}, kFeatureTcp);
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->duration, std::chrono::seconds(600));
  EXPECT_EQ(o->max_streams, 4u);
  EXPECT_EQ(o->max_bytes, 67108864u);
  EXPECT_EQ(format_endpoint(o->target), "127.0.0.1:22");

  // With only a target given, the SSH limits are half the TCP streams and a quarter of the TCP
  // bytes.
  auto ssh = parse_provide_options({"--target", "10.1.2.3:22"}, kFeatureSsh);
  ASSERT_TRUE(ssh);
  EXPECT_EQ(ssh->max_streams, 2u);
  EXPECT_EQ(ssh->max_bytes, 16777216u);
  EXPECT_EQ(ssh->duration, std::chrono::seconds(600));

  // Every value here differs from its TCP default, so a flag that was accepted but not stored
  // would show. The stream and byte counts are the largest accepted: the table below refuses 9 and
  // 4294967296.
  auto mixed = parse_provide_options({"--max-streams", "8", "--expires", "1m30s", "--max-bytes",
                                      "4294967295", "--target", "[2001:db8::1]:443"},
                                     kFeatureTcp);
  ASSERT_TRUE(mixed);
  EXPECT_EQ(mixed->duration, std::chrono::seconds(90));
  EXPECT_EQ(mixed->max_streams, 8u);
  EXPECT_EQ(mixed->max_bytes, 4294967295u);
  EXPECT_EQ(format_endpoint(mixed->target), "[2001:db8::1]:443");
}

TEST(ProvideOptions, Refusals) {
  // A valid target, so a row that uses it once is refused for something else.
  const std::string t = "127.0.0.1:22";
  struct Case {
    Args args;
    Feature feature;
  };
  // The rows cover missing, repeated and unknown flags, values just outside a range, malformed
  // numbers and features that cannot be provided.
  const Case cases[] = {
      {{}, kFeatureTcp},
      {{"--target"}, kFeatureTcp},
      {{"--target", t, "--target", t}, kFeatureTcp},
      {{"--target", t, "--verbose", "1"}, kFeatureTcp},
      {{"--expires", "10m"}, kFeatureTcp},  // no target
      {{"--target", t, "--expires", "59s"}, kFeatureTcp},
      {{"--target", t, "--expires", "1801s"}, kFeatureTcp},
      {{"--target", t, "--expires", "90.5s"}, kFeatureTcp},
      {{"--target", t, "--expires", "600"}, kFeatureTcp},
      {{"--target", t, "--expires", "1m", "--expires", "2m"}, kFeatureTcp},
      {{"--target", t, "--max-streams", "0"}, kFeatureTcp},
      {{"--target", t, "--max-streams", "+2"}, kFeatureTcp},
      {{"--target", t, "--max-streams", "9"}, kFeatureTcp},
      {{"--target", t, "--max-streams", "5"}, kFeatureSsh},
      {{"--target", t, "--max-streams", ""}, kFeatureTcp},
      {{"--target", t, "--max-bytes", "4294967296"}, kFeatureTcp},
      {{"--target", t, "--max-bytes", "0"}, kFeatureTcp},
      {{"--target", t, "--max-bytes", "-1"}, kFeatureTcp},
      {{"--target", t}, kFeatureListen},
      {{"--target", t}, 512},
  };
  for (const auto& c : cases) {
    // Shows the row's arguments in the failure message, with brackets so that empty or spaced
    // values can be seen.
    std::string joined;
    for (const auto& a : c.args) joined += "[" + a + "]";
    auto o = parse_provide_options(c.args, c.feature);
    // Stops the test if the row was accepted, because the next line reads the error.
    ASSERT_FALSE(o) << joined;
    EXPECT_EQ(o.error().code(), kErrArgumentsInvalid) << joined;
  }
  // Both ends of the range are included: 1m and 60s are the minimum, 30m and 1800s the maximum. A
  // plus sign is fine in a duration, though the integer flags refuse it.
  for (const char* ok : {"1m", "30m", "1800s", "60s", "+10m"})
    EXPECT_TRUE(parse_provide_options({"--target", t, "--expires", ok}, kFeatureTcp)) << ok;
  // Leading zeros are allowed in counts: 004 is read as 4, the most SSH accepts since 5 is refused
  // above.
  EXPECT_TRUE(parse_provide_options({"--target", t, "--max-streams", "004"}, kFeatureSsh));
}

TEST(ExactEndpoint, OnlyNumericUsableAddresses) {
  for (const char* bad : {"localhost:22",
                          " 127.0.0.1:22",
                          "127.0.0.1:22\n",
                          "0.0.0.0:22",
                          "255.255.255.255:80",
                          "224.0.0.1:80",
                          "[fe80::1]:22",
                          "[fe80::1%eth0]:22",
                          "[::ffff:127.0.0.1]:22",
                          "127.0.0.1:0",
                          "10.0.0.0/8:22",
                          "010.1.2.3:22",
                          "1.2.3:22",
                          "1.2.3.4.5:22",
                          "256.1.1.1:22",
                          "127.0.0.1:65536",
                          "127.0.0.1:",
                          "127.0.0.1",
                          "[::1]",
                          "::1:22",
                          "[1.2.3.4]:22",
                          "*:22",
                          "[::]:22",
                          "[ff02::1]:22",
                          "127.0.0.1:+22",
                          "1.2.3.4:-1"}) {
    auto d = parse_exact_endpoint(bad);
    EXPECT_FALSE(d) << bad;
    if (!d) {
      EXPECT_EQ(d.error().code(), kErrArgumentsInvalid);
    }
  }
  // These are already in the formatter's own form, so the output must equal the input exactly.
  for (const char* good : {"10.1.2.3:22", "[2001:db8::1]:443", "127.0.0.1:65535", "[::1]:1"}) {
    auto d = parse_exact_endpoint(good);
    ASSERT_TRUE(d) << good;
    EXPECT_EQ(format_endpoint(*d), good);
  }
  // Upper case and written-out zeros are accepted but not kept. Groups 2 to 3 and 5 to 6 are both
  // zero runs of length two; the first becomes "::" and the second stays as 0:0.
  auto v6 = parse_exact_endpoint("[2001:DB8:0:0:1:0:0:1]:8080");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->address_family, 6u);
  EXPECT_EQ(format_endpoint(*v6), "[2001:db8::1:0:0:1]:8080");
}

TEST(JoinOptions, LoopbackOnly) {
  for (const char* good : {"127.0.0.1:2222", "127.9.9.9:2222", "[::1]:2222"}) {
    auto o = parse_join_options({"--listen", good});
    ASSERT_TRUE(o) << good;
    EXPECT_EQ(format_endpoint(o->listen), good);
  }
  for (const Args& bad : std::vector<Args>{{"--listen", "10.0.0.5:2222"},
                                           {"--listen", "[::]:2222"},
                                           {"--listen", "127.0.0.1:2222", "x"},
                                           {"--target", "127.0.0.1:2222"},
                                           {"--listen"},
                                           {}}) {
    auto o = parse_join_options(bad);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().code(), kErrArgumentsInvalid);
  }
}

TEST(FormatEndpoint, Rfc5952AndOddLengths) {
  // The family is 6 whatever the address length, which shows that the formatter goes by length and
  // prefix alone.
  auto ep = [](Bytes a, uint32_t port) {
    return format_endpoint(Descriptor{6, std::move(a), port});
  };
  Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 7};
  EXPECT_EQ(ep(mapped, 80), "192.0.2.7:80");
  // Neither 4 nor 16 bytes, so the port is left out too.
  EXPECT_EQ(ep(Bytes(5, 1), 80), "invalid");
  Bytes one_zero = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1};
  EXPECT_EQ(ep(one_zero, 1), "[2001:db8:0:1:1:1:1:1]:1");  // a lone zero group stays
  Bytes tie = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1};
  EXPECT_EQ(ep(tie, 1), "[2001:db8::1:0:0:1]:1");  // the first of equal runs
  // Twelve zero bytes lack the ff ff of a mapped address, so this stays IPv6 and its last four
  // bytes are written as the groups 102 and 304.
  Bytes compat = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4};
  EXPECT_EQ(ep(compat, 1), "[::102:304]:1");

  // A family that contradicts the length is refused, and so is a mapped address under family 6,
  // although format_endpoint accepts both.
  EXPECT_EQ(numeric_endpoint(Descriptor{4, Bytes(16, 1), 1}).error().code(), kErrEndpointInvalid);
  EXPECT_EQ(numeric_endpoint(Descriptor{6, mapped, 1}).error().code(), kErrEndpointInvalid);
  EXPECT_EQ(numeric_endpoint(Descriptor{6, one_zero, 1})->network, "tcp6");
}

TEST(TunnelProfile, NamesAndChecks) {
  EXPECT_EQ(feature_name(kFeatureTcp), "tcp.connect.v1");
  EXPECT_EQ(feature_name(kFeatureSsh), "ssh.forward.v1");
  EXPECT_EQ(feature_name(999999), "unknown-999999");
  EXPECT_TRUE(require_tunnel_profile(kFeatureTcp));
  // The listen feature belongs to the joining side, so it has no tunnel profile to provide.
  EXPECT_FALSE(require_tunnel_profile(kFeatureListen));
}

}  // namespace
}  // namespace cadrem::tunnel
