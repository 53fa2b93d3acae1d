/*
 * Tests the fake engine through the same connection and channel interfaces that a real one would
 * offer. The fixture makes two connections from one engine and passes offer and answer between
 * them by hand. What the engine reports lands in recorders, whose queues and events the tests wait
 * on with a time limit. A script given when the engine is made sets failures, held sends and the
 * selected pair, while calls on the fake connections change state or inject events later.
 */
#include "peer/rtc/fake_engine.h"

#include <gtest/gtest.h>

#include "core/queue.h"
#include "peer/rtc/sdp.h"

namespace cadrem::rtc {
namespace {

using namespace std::chrono_literals;

// The callbacks capture this, so a recorder must stay at the same address and outlive the
// connection that calls them.
struct Recorder {
  Queue<std::shared_ptr<DataChannel>> incoming{16};
  Queue<IceCandidateInit> candidates{16};
  Queue<PeerConnectionState> states{64};
  Queue<CandidatePair> pairs{16};
  Event gathered;
  PeerConnectionCallbacks callbacks() {
    return {[this](IceCandidateInit c) { candidates.try_push(std::move(c)); },
            [this] { gathered.set(); },
            [this](PeerConnectionState s) { states.try_push(s); },
            nullptr,
            [this](std::shared_ptr<DataChannel> c) { incoming.try_push(std::move(c)); },
            [this](CandidatePair p) { pairs.try_push(std::move(p)); }};
  }
};

struct ChannelRecorder {
  Event opened, closed;
  Queue<Message> messages{64};
  std::atomic<int> lows{0};
  DataChannelCallbacks callbacks() {
    return {[this] { opened.set(); }, [this](Message m) { messages.try_push(std::move(m)); },
            nullptr, [this] { closed.set(); }, [this] { ++lows; }};
  }
};

class FakePair : public ::testing::Test {
 public:
  void SetUp() override { make(); }
  // Starts afresh with a new script. The old connections are let go before the engine that made
  // them is replaced. If creation fails, a and b stay null, which the test of a scripted creation
  // failure relies on.
  void make(FakeScript script = {}) {
    a.reset();
    b.reset();
    engine = std::make_unique<FakeEngine>(script);
    auto pa = engine->create_peer_connection({});
    auto pb = engine->create_peer_connection({});
    if (!pa || !pb) return;
    a = *pa;
    b = *pb;
    a->set_callbacks(ra.callbacks());
    b->set_callbacks(rb.callbacks());
  }
  // One full offer and answer, each description set locally by its maker before the other side
  // gets it. The assertions here leave only this helper, not the test that called it.
  void negotiate(OfferOptions o = {}) {
    auto offer = a->create_offer(o);
    ASSERT_TRUE(offer);
    ASSERT_TRUE(a->set_local_description(*offer));
    ASSERT_TRUE(b->set_remote_description(*offer));
    auto answer = b->create_answer();
    ASSERT_TRUE(answer);
    ASSERT_TRUE(b->set_local_description(*answer));
    ASSERT_TRUE(a->set_remote_description(*answer));
  }
  // Index 0 is a and index 1 is b because make() creates them in that order.
  FakePeerConnection& fa() { return *engine->connections()[0]; }
  FakePeerConnection& fb() { return *engine->connections()[1]; }

  // Declared before the engine and the connections so that they are destroyed after them: the
  // callbacks point into these recorders.
  Recorder ra, rb;
  std::unique_ptr<FakeEngine> engine;
  std::shared_ptr<PeerConnection> a, b;
};

TEST_F(FakePair, ConnectsAndCarriesChannelsBothWays) {
  auto early = a->create_data_channel("control");
  ASSERT_TRUE(early);
  ChannelRecorder ea;
  (*early)->set_callbacks(ea.callbacks());
  negotiate();
  ASSERT_TRUE(ea.opened.wait_for(2s));
  EXPECT_EQ(a->connection_state(), PeerConnectionState::kConnected);
  EXPECT_EQ(a->selected_candidate_pair(), FakeScript::host_pair());
  auto theirs = rb.incoming.pop_for(2s);
  ASSERT_TRUE(theirs);
  EXPECT_EQ((*theirs)->label(), "control");
  ChannelRecorder eb;
  (*theirs)->set_callbacks(eb.callbacks());
  ASSERT_TRUE(eb.opened.wait_for(2s));  // delivered although installed late
  ASSERT_TRUE((*early)->send(to_bytes("ping")));
  auto m = eb.messages.pop_for(2s);
  ASSERT_TRUE(m);
  EXPECT_EQ(cadrem::to_string(m->data), "ping");
  (*theirs)->close();
  // One side's close must reach the recorders of both ends.
  EXPECT_TRUE(ea.closed.wait_for(2s));
  EXPECT_TRUE(eb.closed.wait_for(2s));
  // The offer's SDP is a real one.
  auto parsed = parse_sdp(a->local_description()->sdp, true);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->candidates.size(), 1u);
  EXPECT_TRUE(ra.gathered.wait_for(2s));
}

TEST_F(FakePair, ScriptedPairsStatesAndBufferedAmounts) {
  FakeScript s;
  s.selected_pair = FakeScript::relay_pair();
  s.hold_sends = true;
  make(s);
  negotiate();
  auto p = ra.pairs.pop_for(2s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->local.type, "relay");
  fa().set_selected_pair(FakeScript::host_pair());
  p = ra.pairs.pop_for(2s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->local.type, "host");
  fa().set_selected_pair(std::nullopt);
  EXPECT_FALSE(a->selected_candidate_pair());

  auto ch = *a->create_data_channel("flow");
  ChannelRecorder r;
  ch->set_callbacks(r.callbacks());
  ASSERT_TRUE(r.opened.wait_for(2s));
  ch->set_buffered_amount_low_threshold(100);
  ASSERT_TRUE(ch->send(Bytes(300)));
  // With sends held, the 300 bytes stay counted as buffered until the test sets another amount.
  EXPECT_EQ(ch->buffered_amount(), 300u);
  auto fake = fa().channels()[0];
  // Going from 300 to 50 crosses the threshold of 100 once, hence exactly one low event below.
  fake->set_buffered_amount(50);
  fa().flush();
  EXPECT_EQ(r.lows.load(), 1);
  fake->inject_message({to_bytes("text"), true});
  auto m = r.messages.pop_for(2s);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->text);
  // Only the 300-byte send counts here; the injected message is an arrival.
  EXPECT_EQ(fake->sent().size(), 1u);

  fa().set_connection_state(PeerConnectionState::kFailed);
  fa().flush();
  // States from connecting are still queued ahead of the failure, so the queue is drained and just
  // the last one compared.
  PeerConnectionState last = PeerConnectionState::kNew;
  while (auto st = ra.states.try_pop()) last = *st;
  EXPECT_EQ(last, PeerConnectionState::kFailed);
}

TEST_F(FakePair, FailuresAtEachStep) {
  const Error boom(kErrInjected);
  struct Case {
    FakeStep step;
    std::function<Status(FakePair&)> run;
  };
  // Drops the value of a result of whatever type, so that every case can return a plain Status.
  auto st = [](auto r) -> Status {
    if (r) return ok();
    return fail(r.error());
  };
  const std::vector<Case> cases = {
      {FakeStep::kCreateOffer, [&](FakePair& f) { return st(f.a->create_offer()); }},
      {FakeStep::kCreateDataChannel,
       [&](FakePair& f) { return st(f.a->create_data_channel("x")); }},
      {FakeStep::kSetLocalDescription,
       [&](FakePair& f) { return f.a->set_local_description(*f.a->create_offer()); }},
      {FakeStep::kClose, [&](FakePair& f) { return f.a->close(); }},
  };
  // Each case gets a new pair whose script fails that one step, so the steps before it still work:
  // the offer that set_local_description needs is made normally.
  for (const auto& c : cases) {
    FakeScript s;
    s.failures.emplace(c.step, boom);
    make(s);
    auto r = c.run(*this);
    ASSERT_FALSE(r) << int(c.step);
    EXPECT_TRUE(r.error().is(kErrInjected));
  }
  FakeScript s;
  s.failures.emplace(FakeStep::kCreatePeerConnection, boom);
  // Both connections fail here and make() returns early, so the engine is asked directly for the
  // error.
  make(s);
  auto r = engine->create_peer_connection({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrInjected));
}

TEST_F(FakePair, RestartChangesTheFragmentAndStaleCandidatesAreRefused) {
  negotiate();
  auto old_ufrag = parse_sdp(a->local_description()->sdp, true)->ice_ufrag;
  negotiate({.ice_restart = true});
  auto new_ufrag = parse_sdp(a->local_description()->sdp, true)->ice_ufrag;
  EXPECT_NE(old_ufrag, new_ufrag);
  EXPECT_TRUE(fa().offers().back().ice_restart);
  // The candidate names the fragment from before the restart, which b must refuse; the same
  // candidate with the new fragment is accepted.
  auto r = b->add_remote_candidate(
      {"candidate:1 1 udp 1 127.0.0.1 9 typ host", std::string("0"), 0, old_ufrag});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrStaleCandidate));
  ASSERT_TRUE(b->add_remote_candidate(
      {"candidate:1 1 udp 1 127.0.0.1 9 typ host", std::string("0"), 0, new_ufrag}));
  // One, as the refused candidate must not be recorded.
  EXPECT_EQ(fb().remote_candidates().size(), 1u);
  // A channel the other side "opened".
  auto injected = fa().inject_data_channel("cadrem-stream-v1/x", {});
  auto got = ra.incoming.pop_for(2s);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->label(), "cadrem-stream-v1/x");
  EXPECT_EQ((*got)->state(), DataChannelState::kOpen);
}

}  // namespace
}  // namespace cadrem::rtc
