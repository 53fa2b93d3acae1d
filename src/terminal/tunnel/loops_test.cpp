// Each loop against a real peer on loopback, the test playing the other end: it opens or
// accepts the lanes on the other peer and speaks the control records itself.
#include "terminal/tunnel/loops.h"

#include <gtest/gtest.h>

#include <future>

#include "peer/payload/mem_transport.h"
#include "peer/webrtcpeer/testing/peer_pair.h"
#include "terminal/tunnel/control.h"
#include "terminal/tunnel/errors.h"
#include "terminal/tunnel/testing_util.h"

namespace cadrem::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::kSecret;
using testing::make_grant;
using testing::stream_id;

class LoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pair.connect();
    auto [a, b] = payload::testing::mem_channel_pair();
    ours = a;
    theirs = b;
    auto l = GrantLedger::create(grant, real_steady_clock().now(), real_steady_clock());
    ASSERT_TRUE(l);
    ledger = *l;
    options.clock = &clock;
    options.entropy = &system_entropy();
  }
  void TearDown() override {
    cancel();
    if (result.valid()) (void)finish();
  }

  void start_provider() {
    ready_entries = clock.entries();
    result = std::async(std::launch::async, [this] {
      return run_provider_streams(ctx, *pair.initiator, *ours, kSecret, grant,
                                  Descriptor{4, {127, 0, 0, 1}, 9}, ledger, options);
    });
    ASSERT_TRUE(clock.wait_for_entries(ready_entries + 1));
  }
  // Waits until the loop has handled one more event and waits again.
  void settle() {
    ready_entries += 1;
    ASSERT_TRUE(clock.wait_for_entries(ready_entries + 1));
  }
  // The loop's best-effort sends at its end wait on its clock (a sent revoke waits up to 1 s for
  // the other end to close): their time passes while the test waits for the result.
  Status finish() {
    bool ready = false;
    for (int i = 0; i < 300 && !ready; ++i) {
      ready = result.wait_for(50ms) == std::future_status::ready;
      if (!ready) clock.advance(kBestEffortTimeout);
    }
    EXPECT_TRUE(ready);
    return result.get();
  }
  peerstream::Control open_record(const Bytes& id) {
    peerstream::Control c;
    c.kind = peerstream::kKindOpen;
    c.generation = grant.generation;
    c.grant_id = grant.grant_id;
    c.stream_id = id;
    c.feature = grant.feature;
    return c;
  }
  // The next record the loop sent, or nothing within a little while.
  std::optional<PostGrantControl> next_record(std::chrono::milliseconds within = 5s) {
    auto m = theirs->incoming().pop_for(within);
    if (!m) return std::nullopt;
    auto r = decode_post_grant_control(m->view());
    EXPECT_TRUE(r);
    return r ? std::optional(*r) : std::nullopt;
  }

  webrtcpeer::testing::PeerPair pair;
  ManualClock clock;
  uint64_t ready_entries = 0;
  featurecap::Grant grant = make_grant(2);
  std::shared_ptr<GrantLedger> ledger;
  std::shared_ptr<cadrem::testing::MemoryCarrier> ours, theirs;
  LoopOptions options;
  std::pair<Context, Canceler> cc = Context::with_cancel(Context());
  Context ctx = cc.first;
  void cancel() { cc.second(); }
  std::future<Status> result;
};

TEST_F(LoopTest, ProviderDropsIncompleteStreamsAtTheScan) {
  start_provider();
  // A lane whose open record never comes.
  auto lane = pair.joiner->open_stream_channel(Context(), stream_id(1));
  ASSERT_TRUE(lane);
  settle();
  // An open record whose lane never comes.
  ASSERT_TRUE(send_stream_control(Context(), *theirs, open_record(stream_id(2))));
  settle();
  EXPECT_EQ(ledger->snapshot(std::chrono::steady_clock::now()).active, 1u);

  clock.advance(9500ms);
  settle();
  EXPECT_FALSE((*lane)->done().wait_for(100ms));
  clock.advance(500ms);
  EXPECT_TRUE((*lane)->done().wait_for(5s));  // closed without a word
  auto rejected = next_record();
  ASSERT_TRUE(rejected && rejected->stream);
  EXPECT_EQ(rejected->stream->kind, peerstream::kKindRefuse);
  EXPECT_EQ(rejected->stream->stream_id, stream_id(2));
  EXPECT_EQ(rejected->stream->reason_code, kRejectIncomplete);
  EXPECT_FALSE(next_record(100ms));
  EXPECT_EQ(ledger->snapshot(std::chrono::steady_clock::now()).active, 0u);

  // Both ids are spent: a new open for either is refused as used.
  ASSERT_TRUE(send_stream_control(Context(), *theirs, open_record(stream_id(1))));
  auto again = next_record();
  ASSERT_TRUE(again && again->stream);
  EXPECT_EQ(again->stream->reason_code, kRejectIdUsed);

  // A stream control that is not an open within the grant ends the tunnel, with no revoke.
  peerstream::Control foreign = open_record(stream_id(3));
  foreign.generation += 1;
  ASSERT_TRUE(send_stream_control(Context(), *theirs, foreign));
  Status s = finish();
  EXPECT_EQ(s.error().code(), kErrStreamOpenInvalid);
  EXPECT_FALSE(next_record(100ms));
}

TEST_F(LoopTest, ProviderEndsOnThePeersRevokeWithoutAnsweringIt) {
  start_provider();
  featurecap::Revoke r{grant.generation, grant.grant_id, kRevokeExpired};
  ASSERT_TRUE(send_revoke(Context(), *theirs, r));
  EXPECT_EQ(finish().error().text(), kContextDeadlineExceeded);
  EXPECT_FALSE(next_record(200ms));
  EXPECT_TRUE(ledger->snapshot(std::chrono::steady_clock::now()).revoked);
}

class JoinerLoopTest : public LoopTest {
 protected:
  void start_joiner() {
    auto l = listen_tcp(Descriptor{4, {127, 0, 0, 1}, 0});
    ASSERT_TRUE(l);
    listener = std::move(*l);
    result = std::async(std::launch::async, [this] {
      return run_joiner_streams(ctx, *listener, *pair.joiner, *ours, kSecret, grant, ledger,
                                options);
    });
  }
  // A local connection, and the open record the joiner sent for it.
  peerstream::Control connect_client() {
    auto c = dial_tcp(Context(), listener->endpoint());
    EXPECT_TRUE(c);
    clients.push_back(std::move(*c));
    auto r = next_record();
    EXPECT_TRUE(r && r->stream);
    return r && r->stream ? *r->stream : peerstream::Control{};
  }
  peerstream::Control answer(const peerstream::Control& open, uint32_t kind) {
    peerstream::Control a;
    a.kind = kind;
    a.generation = open.generation;
    a.stream_id = open.stream_id;
    if (kind == peerstream::kKindAccept) a.grant_id = open.grant_id;
    if (kind == peerstream::kKindRefuse) a.reason_code = kRejectDialFailed;
    return a;
  }
  std::unique_ptr<TcpListener> listener;
  std::vector<std::unique_ptr<TcpConn>> clients;
};

TEST_F(JoinerLoopTest, UnansweredAndRejectedStreamsEndAlone) {
  start_joiner();
  // A refusal ends that stream only: its connection is closed and the tunnel carries on.
  peerstream::Control open = connect_client();
  EXPECT_EQ(open.kind, peerstream::kKindOpen);
  EXPECT_EQ(open.feature, grant.feature);
  ASSERT_TRUE(send_stream_control(Context(), *theirs, answer(open, peerstream::kKindRefuse)));
  uint8_t byte;
  EXPECT_FALSE(clients.back()->read(std::span<uint8_t>(&byte, 1)));

  // No answer within 10 s: the same, and an answer that comes later is ignored.
  uint64_t entered = clock.entries();
  open = connect_client();
  ASSERT_TRUE(clock.wait_for_entries(entered + 1));  // the worker waits for its answer
  clock.advance(kOpenResponseTimeout);
  EXPECT_FALSE(clients.back()->read(std::span<uint8_t>(&byte, 1)));
  ASSERT_TRUE(send_stream_control(Context(), *theirs, answer(open, peerstream::kKindAccept)));
  EXPECT_EQ(result.wait_for(300ms), std::future_status::timeout);

  // An answer for an id never opened ends the tunnel.
  peerstream::Control unknown = open;
  unknown.stream_id = stream_id(99);
  ASSERT_TRUE(send_stream_control(Context(), *theirs, answer(unknown, peerstream::kKindAccept)));
  EXPECT_EQ(finish().error().code(), kErrControlStreamUnknown);
}

TEST_F(JoinerLoopTest, SecondAnswerForOneStreamEndsTheTunnel) {
  start_joiner();
  peerstream::Control open = connect_client();
  // After the first accept the stream is bridging, so the second is a duplicate.
  ASSERT_TRUE(send_stream_control(Context(), *theirs, answer(open, peerstream::kKindAccept)));
  ASSERT_TRUE(send_stream_control(Context(), *theirs, answer(open, peerstream::kKindAccept)));
  EXPECT_EQ(finish().error().code(), kErrControlDuplicateResponse);
}

TEST_F(JoinerLoopTest, RoutingRefusals) {
  struct Case {
    std::function<void(peerstream::Control&)> change;
    std::string_view error;
  };
  const Case cases[] = {
      {[](peerstream::Control& c) { c.kind = peerstream::kKindEnd; }, kErrControlUnexpected},
      {[](peerstream::Control& c) { c.generation += 1; }, kErrControlGenerationMismatch},
      {[](peerstream::Control& c) { c.grant_id[0] ^= 1; }, kErrControlGrantBindingMismatch},
  };
  for (const auto& c : cases) {
    auto l = GrantLedger::create(grant, real_steady_clock().now(), real_steady_clock());
    ledger = *l;
    cc = Context::with_cancel(Context());
    ctx = cc.first;
    auto [a, b] = payload::testing::mem_channel_pair();
    ours = a;
    theirs = b;
    start_joiner();
    peerstream::Control open = connect_client();
    peerstream::Control bad = answer(open, peerstream::kKindAccept);
    c.change(bad);
    ASSERT_TRUE(send_stream_control(Context(), *theirs, bad));
    EXPECT_EQ(finish().error().code(), c.error);
    clients.clear();
  }
}

TEST_F(JoinerLoopTest, CancellationAndRevocationSendOneRevoke) {
  start_joiner();
  cancel();
  EXPECT_EQ(finish().error().text(), kContextCanceled);
  auto r = next_record();
  ASSERT_TRUE(r && r->revoke);
  EXPECT_EQ(r->revoke->reason_code, kRevokeCancelled);
  EXPECT_FALSE(next_record(100ms));

  // The ledger revoking itself: the listener closes with the run, and still the result is the
  // revocation, not a quiet end.
  auto l = GrantLedger::create(grant, real_steady_clock().now(), real_steady_clock());
  ledger = *l;
  cc = Context::with_cancel(Context());
  ctx = cc.first;
  start_joiner();
  ledger->revoke(kRevokeIdBudget);
  EXPECT_EQ(finish().error().code(), kErrGrantRevoked);
  r = next_record();
  ASSERT_TRUE(r && r->revoke);
  EXPECT_EQ(r->revoke->reason_code, kRevokeIdBudget);
}

TEST_F(JoinerLoopTest, AListenerClosedUnderALiveTunnelIsAnError) {
  start_joiner();
  listener->close();
  EXPECT_EQ(finish().error().code(), kErrListenerClosed);
  EXPECT_FALSE(next_record(100ms));  // no revocation: nothing revoked the grant
}

}  // namespace
}  // namespace cadrem::tunnel
