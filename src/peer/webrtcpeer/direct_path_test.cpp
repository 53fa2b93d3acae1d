/*
 * Pins down the exact text that connection_path, candidate_key, candidate_pair_key and to_json
 * return for given inputs. No peer is built: each test passes literals or plain structs and
 * compares strings. The path words and key layout are spelled out here, so a change to either in
 * the code shows up as a failed comparison.
 */
#include <gtest/gtest.h>

#include "peer/webrtcpeer/peer.h"

namespace cadrem::webrtcpeer {
namespace {

TEST(ConnectionPath, ClassifiesBothAddresses) {
  struct Case {
    const char* local;
    const char* remote;
    const char* path;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", "loopback"},
      {"127.0.0.1", "127.8.9.10", "loopback"},
      {"::1", "127.0.0.1", "loopback"},
      {"::ffff:127.0.0.1", "::1", "loopback"},
      {"192.168.1.2", "192.168.1.3", "private"},
      {"::ffff:10.0.0.5", "10.0.0.6", "private"},
      {"172.16.0.1", "172.31.255.1", "private"},
      {"169.254.1.1", "fe80::1", "private"},  // link-local mixes with private
      {"fd00::1", "10.1.1.1", "private"},
      {"10.0.0.5", "203.0.113.7", "internet"},
      {"100.64.0.1", "100.64.0.2", "internet"},  // shared address space is global unicast
      {"2001:db8::1", "fe80::2", "internet"},
      {"172.32.0.1", "10.0.0.1", "internet"},   // just outside 172.16.0.0/12
      {"abcd.local", "192.168.1.3", "direct"},  // a multicast-DNS name
      {"127.0.0.1", "192.168.1.3", "direct"},   // loopback with private
      {"0.0.0.0", "10.0.0.1", "direct"},
      {"224.0.0.1", "255.255.255.255", "direct"},
      {"ff02::1", "::", "direct"},
      {"", "", "direct"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(connection_path(c.local, c.remote), c.path) << c.local << " / " << c.remote;
}

TEST(CandidateKey, NamesEveryFieldInOrder) {
  rtc::Candidate c;
  c.foundation = "f1";
  c.priority = 2130706431;
  c.address = "10.0.0.5";
  c.protocol = "tcp";
  c.port = 9;
  c.type = "srflx";
  c.component = 1;
  c.related_address = "192.168.0.2";
  c.related_port = 50000;
  c.tcp_type = "passive";
  EXPECT_EQ(candidate_key(c), "f1|2130706431|9|tcp|srflx|10.0.0.5|1|192.168.0.2|50000|passive");
  rtc::CandidatePair pair{c, c};
  pair.remote.port = 10;
  EXPECT_EQ(candidate_pair_key(pair), candidate_key(c) + "<->" + candidate_key(pair.remote));
  EXPECT_EQ(candidate_pair_key(std::nullopt), "");
  // A default candidate has neither type nor address, which counts as absent, so the whole pair
  // yields an empty key.
  EXPECT_EQ(candidate_pair_key(rtc::CandidatePair{c, rtc::Candidate{}}), "");
}

TEST(StateJson, LeavesOutEmptyTexts) {
  EXPECT_EQ(to_json(State{StateKind::kNew, 0, {}, {}, {}, {}}), R"({"kind":"new","generation":0})");
  // 4294967295 is the largest 32-bit unsigned value and would print as -1 if it were treated as
  // signed.
  EXPECT_EQ(to_json(State{StateKind::kFailed, 4294967295u, "ICE_CONNECTION_FAILED", {}, {}, {}}),
            R"({"kind":"failed","generation":4294967295,"reason":"ICE_CONNECTION_FAILED"})");
  EXPECT_EQ(to_json(State{StateKind::kDirect, 1, {}, "host", "prflx", "private"}),
            R"({"kind":"direct","generation":1,"localCandidateType":"host",)"
            R"("remoteCandidateType":"prflx","connectionPath":"private"})");
}

}  // namespace
}  // namespace cadrem::webrtcpeer
