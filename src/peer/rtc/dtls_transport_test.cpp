// Two DTLS transports over memory, each one's output handed to the other.
#include "peer/rtc/dtls_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "peer/rtc/limits.h"

namespace cadrem::rtc::detail {
namespace {

struct Ends {
  crypto::Certificate ca = *crypto::Certificate::self_signed_p256("a", std::chrono::hours(1));
  crypto::Certificate cb = *crypto::Certificate::self_signed_p256("b", std::chrono::hours(1));
  DtlsTransport a, b;  // a is the client
  DtlsTransport::Received got;

  // Hands what `from` wrote to `to`, one datagram at a time.
  bool pass(DtlsTransport& from, DtlsTransport& to) {
    DatagramBatch out;
    from.take(out);
    for (size_t i = 0; i < out.size(); ++i) {
      to.receive(out.at(i), got);
      if (got.failure) return false;
    }
    return !out.empty();
  }
  void connect() {
    ASSERT_TRUE(a.setup(ca, cb.fingerprint_sha256(), true));
    ASSERT_TRUE(b.setup(cb, ca.fingerprint_sha256(), false));
    a.start();
    for (int i = 0; i < 10 && (pass(a, b) | pass(b, a));) ++i;
    // Both ends take application data now.
    ASSERT_GT(a.write(ByteView(reinterpret_cast<const uint8_t*>("x"), 1)), 0u);
    ASSERT_TRUE(pass(a, b));
    ASSERT_EQ(got.records.size(), 1u);
  }
};

Bytes record_payload(size_t i, size_t size) {
  Bytes p(size);
  for (size_t k = 0; k < size; ++k) p[k] = static_cast<uint8_t>(i * 31 + k);
  return p;
}

Bytes stun_request() {
  Bytes stun(28, 0);
  stun[1] = 0x01;  // a binding request
  stun[3] = 8;     // one attribute of 4 bytes
  stun[4] = 0x21, stun[5] = 0x12, stun[6] = 0xa4, stun[7] = 0x42;
  return stun;
}

// The kernel hands over a burst of one flow's datagrams as one buffer (UDP GRO): every record in
// it comes out, in order. A STUN message may be coalesced too, first or last: the records around
// it still come out, and it is reported, as the ICE agent never saw it.
TEST(DtlsTransport, ReadsEveryRecordOfCoalescedDatagrams) {
  struct Case {
    std::string name;
    std::vector<size_t> sizes;  // payloads, one record and datagram each
    bool stun_first, stun_last;
  };
  const std::vector<Case> cases = {
      {"one full-size datagram", {1150}, false, false},
      {"a burst of equal sizes", std::vector<size_t>(54, 1150), false, false},
      {"a burst ending shorter", {1150, 1150, 1150, 300}, false, false},
      {"a burst with a STUN message last", {1150, 1150, 1150}, false, true},
      {"a STUN message, then shorter datagrams", {10, 10}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Ends e;
    e.connect();
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      const Bytes p = record_payload(i, c.sizes[i]);
      e.a.write(p);
    }
    DatagramBatch out;
    e.a.take(out);
    ASSERT_EQ(out.size(), c.sizes.size());
    Bytes coalesced;
    const Bytes stun = stun_request();
    if (c.stun_first) coalesced = stun;
    for (size_t i = 0; i < out.size(); ++i)
      coalesced.insert(coalesced.end(), out.at(i).begin(), out.at(i).end());
    if (c.stun_last) coalesced.insert(coalesced.end(), stun.begin(), stun.end());
    e.b.receive(coalesced, e.got);
    EXPECT_FALSE(e.got.failure);
    EXPECT_EQ(e.got.lost_stun, c.stun_first || c.stun_last);
    ASSERT_EQ(e.got.records.size(), c.sizes.size());
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      const Bytes p = record_payload(i, c.sizes[i]);
      EXPECT_TRUE(std::equal(p.begin(), p.end(), e.got.records[i].begin(), e.got.records[i].end()))
          << "record " << i;
    }
  }
}

TEST(DtlsTransport, FindsTheEndsOfRecordsAndStunMessages) {
  const uint8_t rec[] = {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 7, 0, 3, 'a', 'b', 'c', 23};
  EXPECT_EQ(dtls_record_end(ByteView(rec, sizeof rec)), 16u);
  EXPECT_EQ(dtls_record_end(ByteView(rec, 15)), 15u) << "cut short";
  EXPECT_EQ(dtls_record_end(ByteView(rec, 10)), 10u) << "shorter than a header";
  const Bytes stun = stun_request();
  EXPECT_EQ(stun_message_end(stun), stun.size());
  EXPECT_EQ(stun_message_end(ByteView(stun).first(stun.size() - 1)), 0u) << "cut short";
  Bytes no_cookie = stun;
  no_cookie[5] = 0;
  EXPECT_EQ(stun_message_end(no_cookie), 0u);
  // A lone STUN message is the agent's, not lost.
  Ends e;
  e.connect();
  e.b.receive(stun, e.got);
  EXPECT_FALSE(e.got.lost_stun);
}

// Once both ends protect their own records: a record comes out once however often it arrives, a
// damaged one not at all (and the next one still does), and a close reaches the other end.
TEST(DtlsTransport, EstablishedSessionTakesEachRecordOnceAndHearsTheClose) {
  Ends e;
  e.connect();
  // b's first record hands a's sending over; then a's records are protected by a alone.
  ASSERT_GT(e.b.write(ByteView(reinterpret_cast<const uint8_t*>("y"), 1)), 0u);
  ASSERT_TRUE(e.pass(e.b, e.a));
  ASSERT_EQ(e.got.records.size(), 1u);
  for (int i = 0; i < 3; ++i) e.a.write(record_payload(i, 500));
  DatagramBatch out;
  e.a.take(out);
  ASSERT_EQ(out.size(), 3u);

  e.b.receive(out.at(0), e.got);
  ASSERT_EQ(e.got.records.size(), 1u);
  e.b.receive(out.at(0), e.got);
  EXPECT_TRUE(e.got.records.empty()) << "a replayed record";
  Bytes damaged(out.at(1).begin(), out.at(1).end());
  damaged[damaged.size() / 2] ^= 0x40;
  e.b.receive(damaged, e.got);
  EXPECT_TRUE(e.got.records.empty()) << "a damaged record";
  EXPECT_FALSE(e.got.failure);
  e.b.receive(out.at(2), e.got);
  ASSERT_EQ(e.got.records.size(), 1u);
  const Bytes p = record_payload(2, 500);
  EXPECT_TRUE(std::equal(p.begin(), p.end(), e.got.records[0].begin(), e.got.records[0].end()));

  e.a.shutdown();
  e.a.take(out);
  ASSERT_EQ(out.size(), 1u);
  e.b.receive(out.at(0), e.got);
  EXPECT_TRUE(e.got.closed);
  EXPECT_EQ(e.b.write(record_payload(0, 10)), 0u) << "nothing is written after the close";
}

}  // namespace
}  // namespace cadrem::rtc::detail
