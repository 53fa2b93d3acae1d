#include "terminal/tunnel/bridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "core/testing_carriers.h"
#include "terminal/tunnel/errors.h"
#include "terminal/tunnel/testing_util.h"

namespace cadrem::tunnel {
namespace {

using namespace std::chrono_literals;
using cadrem::testing::MemoryCarrier;
using cadrem::testing::MemoryCarrierOptions;
using testing::kSecret;
using testing::make_grant;

const Bytes kId = testing::stream_id(7);

TEST(StreamRecord, Codec) {
  struct Case {
    Bytes record;
    bool ok;
  };
  Bytes largest(kMaxStreamRecord, 0xAB), over(kMaxStreamRecord + 1, 0xAB);
  largest[0] = over[0] = kRecordData;
  const Case cases[] = {
      {largest, true},       {over, false}, {{1}, false},    {{1, 9}, true},    {{2}, true},
      {{2, 0}, false},       {{4}, true},   {{4, 0}, false}, {{3, 0, 0}, true}, {{3, 0}, false},
      {{3, 0, 0, 0}, false}, {{0}, false},  {{5}, false},    {{255, 1}, false}, {{}, false},
  };
  for (const auto& c : cases) {
    auto r = unmarshal_stream_record(c.record);
    EXPECT_EQ(r.has_value(), c.ok)
        << c.record.size() << " bytes of kind " << (c.record.empty() ? -1 : c.record[0]);
    if (!r) {
      EXPECT_EQ(r.error().code(), kErrStreamRecordInvalid);
    }
  }
  auto reset = unmarshal_stream_record(Bytes{3, 0xFF, 0xFE});
  EXPECT_EQ(reset->reason, 0xFFFE);
  EXPECT_EQ(unmarshal_stream_record(largest)->data.size(), kMaxStreamPayload);
  EXPECT_EQ(*marshal_terminal_record(kRecordReset, 258), (Bytes{3, 1, 2}));
  EXPECT_FALSE(marshal_terminal_record(kRecordClose, 1));
  EXPECT_FALSE(marshal_terminal_record(kRecordData, 0));
}

// A loopback TCP pair: `app` is what a local program holds, `bridged` goes into the bridge.
struct TcpPair {
  TcpPair() {
    auto l = listen_tcp(Descriptor{4, {127, 0, 0, 1}, 0});
    EXPECT_TRUE(l);
    auto c = dial_tcp(Context(), (*l)->endpoint());
    EXPECT_TRUE(c);
    auto s = (*l)->accept();
    EXPECT_TRUE(s);
    app = std::move(*c);
    bridged = std::move(*s);
  }
  std::unique_ptr<TcpConn> app, bridged;
};

std::string read_all(TcpConn& c) {
  std::string out;
  uint8_t buf[65536];
  for (;;) {
    auto n = c.read(buf);
    if (!n) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

std::shared_ptr<streamcrypto::Channel> open_channel(std::shared_ptr<MemoryCarrier> c,
                                                    std::string_view role) {
  streamcrypto::Binding b{3, kFeatureTcp, Bytes(16, 0x22), kId};
  auto ch = streamcrypto::open(std::move(c), kSecret, b, role, &system_entropy());
  EXPECT_TRUE(ch) << ch.error().text();
  return std::shared_ptr<streamcrypto::Channel>(std::move(*ch));
}

MemoryCarrierOptions stream_limits() {
  MemoryCarrierOptions o;
  o.max_size = streamcrypto::kMaxFrame;
  return o;
}

std::shared_ptr<GrantLedger> started_ledger(const SteadyClock& clock = real_steady_clock()) {
  auto l = GrantLedger::create(make_grant(), clock.now(), clock);
  EXPECT_TRUE(l);
  EXPECT_TRUE((*l)->start_stream(kId, clock.now()));
  return *l;
}

// One bridge; the test plays the far end of the encrypted stream.
class OneBridge : public ::testing::Test {
 protected:
  void SetUp() override { build(); }
  // A fresh socket pair, encrypted stream and ledger each time.
  void build(std::chrono::nanoseconds idle = kBridgeIdle,
             const SteadyClock& clock = real_steady_clock(),
             MemoryCarrierOptions carrier = stream_limits()) {
    tcp = TcpPair();
    auto [a, b] = MemoryCarrier::pair(carrier);
    near_carrier = a;
    far_carrier = b;
    far = open_channel(b, streamcrypto::kRoleResponder);
    ledger = started_ledger(clock);
    auto br = StreamBridge::create(
        std::move(tcp.bridged), open_channel(a, streamcrypto::kRoleInitiator), ledger, kId, idle);
    ASSERT_TRUE(br) << br.error().text();
    bridge = *br;
  }
  void start(Context ctx = Context()) {
    result = std::async(std::launch::async, [this, ctx] { return bridge->run(ctx); });
  }
  Status finish() {
    EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
    return result.get();
  }
  void send(Bytes record) { ASSERT_TRUE(far->send(Context(), record)); }
  // The next record the bridge sent, within a few seconds.
  Bytes next() {
    auto r = far->incoming().pop_for(5s);
    return r ? *r : Bytes{};
  }

  ManualClock manual;
  TcpPair tcp;
  std::shared_ptr<MemoryCarrier> near_carrier, far_carrier;
  std::shared_ptr<streamcrypto::Channel> far;
  std::shared_ptr<GrantLedger> ledger;
  std::shared_ptr<StreamBridge> bridge;
  std::future<Status> result;
};

TEST_F(OneBridge, ProtocolViolationsResetWithReasonFour) {
  struct Case {
    std::vector<Bytes> records;
    std::string_view error;
  };
  const Case cases[] = {
      {{{5}}, kErrStreamRecordInvalid},     {{{1}}, kErrStreamRecordInvalid},
      {{{2, 0}}, kErrStreamRecordInvalid},  {{{2}, {1, 'x'}}, kErrDataAfterHalfClose},
      {{{2}, {2}}, kErrDuplicateHalfClose}, {{{4}}, kErrPrematureStreamClose},
  };
  for (const auto& c : cases) {
    build();
    start();
    for (const auto& r : c.records) send(r);
    Status s = finish();
    ASSERT_FALSE(s) << c.error;
    EXPECT_EQ(s.error().code(), c.error);
    Bytes reset = next();
    EXPECT_EQ(reset, (Bytes{3, 0, 4})) << c.error;
    EXPECT_EQ(ledger->snapshot(std::chrono::steady_clock::now()).active, 0u);
  }
}

TEST_F(OneBridge, PeerResetEndsWithoutReply) {
  start();
  send({3, 0xFF, 0xFF});
  Status s = finish();
  EXPECT_EQ(s.error().code(), kErrStreamResetByPeer);
  EXPECT_FALSE(far->incoming().pop_for(200ms));
  EXPECT_EQ(read_all(*tcp.app), "");  // the local socket was closed
}

TEST_F(OneBridge, DataBothWaysAndMetering) {
  start();
  Bytes data(16353, 0x61);
  data.insert(data.begin(), kRecordData);
  send(data);
  uint8_t buf[20000];
  size_t got = 0;
  while (got < 16353) {
    auto n = tcp.app->read(std::span<uint8_t>(buf + got, sizeof buf - got));
    ASSERT_TRUE(n);
    got += *n;
  }
  ASSERT_TRUE(tcp.app->write(as_bytes("hello")));
  Bytes up = next();
  EXPECT_EQ(up, (Bytes{1, 'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(ledger->snapshot(std::chrono::steady_clock::now()).used, 16353u + 5);
  // Local end of input travels as a half-close.
  ASSERT_TRUE(tcp.app->close_write());
  EXPECT_EQ(next(), (Bytes{2}));
  // The peer finishes too: the bridge applies it and closes cleanly.
  send({2});
  EXPECT_TRUE(finish());
  EXPECT_EQ(next(), (Bytes{4}));
}

// Both ends finish at once, and the peer's end takes the stream with it before the bridge's
// Close can go (the two Close records cross). Both directions were complete: the local program
// reads everything and then a clean end, not a reset.
TEST_F(OneBridge, ClosesThatCrossLeaveTheLocalConnectionWhole) {
  // More than the kernel's buffers hold, so the bridge is still writing when the far end goes.
  constexpr size_t kRecords = 1024, kSize = 16353;
  MemoryCarrierOptions roomy = stream_limits();
  roomy.capacity = kRecords + 8;
  roomy.record_sent = false;
  build(kBridgeIdle, real_steady_clock(), roomy);
  start();
  ASSERT_TRUE(tcp.app->close_write());
  EXPECT_EQ(next(), (Bytes{2}));
  Bytes data(kSize + 1, 0x61);
  data[0] = kRecordData;
  for (size_t i = 0; i < kRecords; ++i) send(data);
  send({2});
  send({4});
  ASSERT_TRUE(far_carrier->close());
  size_t got = 0;
  bool whole = true;
  std::string end;
  std::vector<uint8_t> buf(1 << 16);
  for (;;) {
    auto n = tcp.app->read(buf);
    if (!n) {
      end = n.error().code();
      break;
    }
    whole = whole && std::all_of(buf.begin(), buf.begin() + *n, [](uint8_t b) { return b == 'a'; });
    got += *n;
  }
  EXPECT_EQ(got, kRecords * kSize);
  EXPECT_TRUE(whole);
  EXPECT_EQ(end, kErrSocketEof);
  Status s = finish();
  EXPECT_TRUE(s) << s.error().text();
}

TEST_F(OneBridge, IdleTimeoutCancellationAndSecondRun) {
  // Nothing passes: the idle time runs out, however slowly the run gets going.
  build(150ms);
  start();
  Status s = finish();
  EXPECT_EQ(s.error().code(), kErrStreamIdleTimeout);
  EXPECT_EQ(next(), (Bytes{3, 0, 3}));

  // A run known to have begun (a record went through it) refuses a second run and ends with its
  // context. Under the short idle time above, a record still on its way could lose to the timer.
  build();
  auto [ctx, cancel] = Context::with_cancel(Context());
  start(ctx);
  send({1, 'x'});
  uint8_t byte = 0;
  auto got = tcp.app->read(std::span<uint8_t>(&byte, 1));
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(*got, 1u);
  EXPECT_EQ(byte, 'x');
  EXPECT_EQ(bridge->run(Context()).error().code(), kErrBridgeAlreadyStarted);
  cancel();
  s = finish();
  EXPECT_EQ(s.error().text(), kContextCanceled);
  EXPECT_EQ(next(), (Bytes{3, 0, 5}));  // sent although the run context had ended
}

TEST_F(OneBridge, RevocationDuringARateWaitResetsWithReasonTwo) {
  ManualClock& clock = manual;  // stands still, so the rate wait lasts until the revocation
  build(kBridgeIdle, clock);
  start();
  ASSERT_TRUE(ledger->wait_consume(Context(), kId, 524288, clock.now()));  // drains the bucket
  uint64_t entered = clock.entries();
  ASSERT_TRUE(tcp.app->write(Bytes(16000, 1)));
  ASSERT_TRUE(clock.wait_for_entries(entered + 1));
  ledger->revoke(kRevokeCancelled);
  Status s = finish();
  EXPECT_EQ(s.error().code(), kErrGrantRevoked);
  EXPECT_EQ(next(), (Bytes{3, 0, 2}));
}

// Reads that report nothing and no error, or more than asked.
struct OddSocket final : TcpStream {
  explicit OddSocket(size_t count) : count(count) {}
  Result<size_t> read(std::span<uint8_t>) override {
    if (closed) return fail(kErrSocketClosed);
    return count;
  }
  Result<size_t> write(ByteView d) override { return d.size(); }
  void set_write_timeout(std::optional<std::chrono::nanoseconds>) override {}
  Status close_write() override { return ok(); }
  void close() override { closed = true; }
  size_t count;
  std::atomic<bool> closed = false;
};

TEST(BridgeSocket, ImpossibleReadCountsResetWithReasonOne) {
  for (size_t count : {size_t{0}, kMaxStreamPayload + 1}) {
    auto [a, b] = MemoryCarrier::pair(stream_limits());
    auto far = open_channel(b, streamcrypto::kRoleResponder);
    auto ledger = started_ledger();
    auto br = StreamBridge::create(std::make_unique<OddSocket>(count),
                                   open_channel(a, streamcrypto::kRoleInitiator), ledger, kId);
    ASSERT_TRUE(br);
    Status s = (*br)->run(Context());
    EXPECT_EQ(s.error().code(), count == 0 ? kErrNoProgress : kErrSocketReadCountInvalid);
    EXPECT_EQ(*far->incoming().pop_for(5s), (Bytes{3, 0, 1}));
  }
}

TEST(BridgeCreate, Refusals) {
  auto [a, b] = MemoryCarrier::pair(stream_limits());
  auto ch = open_channel(a, streamcrypto::kRoleInitiator);
  auto ledger = started_ledger();
  EXPECT_EQ(StreamBridge::create(std::make_unique<OddSocket>(1), ch, nullptr, kId).error().code(),
            kErrBridgeInvalid);
  EXPECT_EQ(
      StreamBridge::create(std::make_unique<OddSocket>(1), ch, ledger, Bytes(15, 0)).error().code(),
      kErrBridgeInvalid);
}

// Two bridges, one per device, over one encrypted stream.
class TwoBridges : public ::testing::Test {
 protected:
  void SetUp() override {
    auto [a, b] = MemoryCarrier::pair(stream_limits());
    ledger_a = started_ledger();
    ledger_b = started_ledger();
    bridge_a = *StreamBridge::create(std::move(joiner.bridged),
                                     open_channel(a, streamcrypto::kRoleResponder), ledger_a, kId);
    bridge_b = *StreamBridge::create(std::move(target.bridged),
                                     open_channel(b, streamcrypto::kRoleInitiator), ledger_b, kId);
    run_a = std::async(std::launch::async, [this] { return bridge_a->run(Context()); });
    run_b = std::async(std::launch::async, [this] { return bridge_b->run(Context()); });
  }
  TcpPair joiner, target;  // joiner.app is the local client, target.app the served program
  std::shared_ptr<GrantLedger> ledger_a, ledger_b;
  std::shared_ptr<StreamBridge> bridge_a, bridge_b;
  std::future<Status> run_a, run_b;
};

TEST_F(TwoBridges, RequestHalfCloseThenWholeReply) {
  ASSERT_TRUE(joiner.app->write(as_bytes("GET /")));
  ASSERT_TRUE(joiner.app->close_write());
  EXPECT_EQ(read_all(*target.app), "GET /");  // end of input arrived at the far socket
  // The reply still flows after the request side closed, and is larger than one record.
  std::string reply(200000, 'r');
  for (size_t i = 0; i < reply.size(); ++i) reply[i] = static_cast<char>('a' + i % 26);
  size_t off = 0;
  while (off < reply.size()) {
    auto n = target.app->write(as_bytes(std::string_view(reply).substr(off)));
    ASSERT_TRUE(n);
    off += *n;
  }
  ASSERT_TRUE(target.app->close_write());
  EXPECT_EQ(read_all(*joiner.app), reply);
  ASSERT_EQ(run_a.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(run_b.wait_for(10s), std::future_status::ready);
  Status a = run_a.get(), b = run_b.get();
  EXPECT_TRUE(a) << a.error().text();
  EXPECT_TRUE(b) << b.error().text();
  EXPECT_EQ(ledger_a->snapshot(std::chrono::steady_clock::now()).used, 5u + reply.size());
  EXPECT_EQ(ledger_b->snapshot(std::chrono::steady_clock::now()).active, 0u);
}

}  // namespace
}  // namespace cadrem::tunnel
