/*
 * Runs the scripted engine through its public interfaces. A fixture makes one engine with two
 * connections, passes descriptions between them by hand, and records what their callbacks deliver
 * in queues and events. Callbacks run on executor threads, so a test waits with a time limit for
 * what must happen, and flushes before asserting that something has not happened. Scripts go in
 * through make(), which must come before negotiate(). The two lifetime tests at the end build
 * their own engines, because they need the last handle to go inside a callback.
 */
#include "peer/rtc/testing/fake_engine.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/queue.h"
#include "peer/rtc/sdp.h"

namespace cadrem::rtc::testing {
namespace {

using namespace std::chrono_literals;

// The callbacks capture this, so a recorder has to outlive any event that can still reach it. Push
// results are ignored: a test that lets more pile up than a queue's capacity is not told.
struct Recorder {
  Queue<std::shared_ptr<DataChannel>> incoming{16};
  Queue<IceCandidateInit> candidates{16};
  Queue<PeerConnectionState> states{64};
  Queue<CandidatePair> pairs{16};
  Event gathered;
  // The initialiser is positional and has to follow the field order of PeerConnectionCallbacks;
  // the null entry leaves one callback unset.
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
  // Atomic because the executor increments it while the test thread reads it.
  std::atomic<int> lows{0};
  DataChannelCallbacks callbacks() {
    return {[this] { opened.set(); }, [this](Message m) { messages.try_push(std::move(m)); },
            nullptr, [this] { closed.set(); }, [this] { ++lows; }};
  }
};

class FakePair : public ::testing::Test {
 public:
  void SetUp() override { make(); }
  // Replaces the engine and both connections, so handles and references taken from an earlier call
  // no longer belong to the current engine. The recorders are not cleared: events recorded before
  // a second make() stay in them.
  void make(FakeScript script = {}) {
    a.reset();
    b.reset();
    engine = std::make_unique<FakeEngine>(script);
    auto pa = engine->create_peer_connection({});
    auto pb = engine->create_peer_connection({});
    // With a script that fails creation, a and b stay null; a test using such a script must not
    // touch them.
    if (!pa || !pb) return;
    a = *pa;
    b = *pb;
    a->set_callbacks(ra.callbacks());
    b->set_callbacks(rb.callbacks());
  }
  // One whole offer and answer round, callable again for a restart. A failed ASSERT leaves only
  // this function, and the calling test runs on.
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
  // Index 0 is a and index 1 is b, because make() creates them in that order.
  FakePeerConnection& fa() { return *engine->connections()[0]; }
  FakePeerConnection& fb() { return *engine->connections()[1]; }

  // Declared before the engine: events may reach them until it goes.
  Recorder ra, rb;
  ChannelRecorder ca, cb;
  std::unique_ptr<FakeEngine> engine;
  std::shared_ptr<PeerConnection> a, b;
};

TEST_F(FakePair, ConnectsAndCarriesChannelsBothWays) {
  // Made before any description exists, so it can open only once the negotiation below connects
  // the two sides.
  auto early = a->create_data_channel("control");
  ASSERT_TRUE(early);
  (*early)->set_callbacks(ca.callbacks());
  negotiate();
  ASSERT_TRUE(ca.opened.wait_for(2s));
  EXPECT_EQ(a->connection_state(), PeerConnectionState::kConnected);
  EXPECT_EQ(a->selected_candidate_pair(), FakeScript::host_pair());
  auto theirs = rb.incoming.pop_for(2s);
  ASSERT_TRUE(theirs);
  EXPECT_EQ((*theirs)->label(), "control");
  (*theirs)->set_callbacks(cb.callbacks());
  ASSERT_TRUE(cb.opened.wait_for(2s));  // delivered although installed late
  ASSERT_TRUE((*early)->send(to_bytes("ping")));
  auto m = cb.messages.pop_for(2s);
  ASSERT_TRUE(m);
  EXPECT_EQ(cadrem::to_string(m->data), "ping");
  (*theirs)->close();
  // The close came from b's end, yet both ends get the event.
  EXPECT_TRUE(ca.closed.wait_for(2s));
  EXPECT_TRUE(cb.closed.wait_for(2s));
  // The offer's SDP is a real one.
  auto parsed = parse_sdp(a->local_description()->sdp, true);
  ASSERT_TRUE(parsed) << parsed.error().text();
  // The one candidate is the host candidate that the default script gathers on
  // set_local_description; it shows up in the description read back.
  EXPECT_EQ(parsed->candidates.size(), 1u);
  EXPECT_TRUE(ra.gathered.wait_for(2s));
}

TEST_F(FakePair, ScriptedPairsStatesAndBufferedAmounts) {
  FakeScript s;
  s.selected_pair = FakeScript::relay_pair();
  s.hold_sends = true;
  make(s);
  negotiate();
  // Connecting reports the scripted pair by itself, so the relay pair arrives before any
  // set_selected_pair.
  auto p = ra.pairs.pop_for(2s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->local.type, "relay");
  fa().set_selected_pair(FakeScript::host_pair());
  p = ra.pairs.pop_for(2s);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->local.type, "host");
  // Going to no pair posts no change event, so only the query can show it.
  fa().set_selected_pair(std::nullopt);
  EXPECT_FALSE(a->selected_candidate_pair());

  // This channel is made after connecting and opens with no further negotiation.
  auto ch = *a->create_data_channel("flow");
  ch->set_callbacks(ca.callbacks());
  ASSERT_TRUE(ca.opened.wait_for(2s));
  // With sends held, 300 bytes stay buffered, above the threshold of 100. Setting the amount to 50
  // crosses the threshold once, so exactly one low event is expected.
  ch->set_buffered_amount_low_threshold(100);
  ASSERT_TRUE(ch->send(Bytes(300)));
  EXPECT_EQ(ch->buffered_amount(), 300u);
  auto fake = fa().channels()[0];
  fake->set_buffered_amount(50);
  fa().flush();
  EXPECT_EQ(ca.lows.load(), 1);
  fake->inject_message({to_bytes("text"), true});
  auto m = ca.messages.pop_for(2s);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->text);
  // The injected message counts as received, so sent() still holds just the 300-byte one.
  EXPECT_EQ(fake->sent().size(), 1u);

  fa().set_connection_state(PeerConnectionState::kFailed);
  fa().flush();
  // Earlier states are still queued, so the loop drains them and keeps the newest. Starting from
  // kNew makes the check fail if nothing was recorded.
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
  // Reduces results of different value types to a plain Status, so that all the cases share one
  // signature.
  auto st = [](auto r) -> Status {
    if (r) return ok();
    return fail(r.error());
  };
  // Each case takes the fixture and reads a when it runs, since make() replaces a before every
  // case. In the kSetLocalDescription case create_offer() still succeeds, because only the listed
  // step fails.
  const std::vector<Case> cases = {
      {FakeStep::kCreateOffer, [&](FakePair& f) { return st(f.a->create_offer()); }},
      {FakeStep::kCreateDataChannel,
       [&](FakePair& f) { return st(f.a->create_data_channel("x")); }},
      {FakeStep::kSetLocalDescription,
       [&](FakePair& f) { return f.a->set_local_description(*f.a->create_offer()); }},
      {FakeStep::kClose, [&](FakePair& f) { return f.a->close(); }},
  };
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
  // Both creations inside make() fail here too and leave a and b null, so the engine is asked
  // directly.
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
  // The restart gave b a new remote fragment, so a candidate that still names the old one is
  // stale.
  auto r = b->add_remote_candidate(
      {"candidate:1 1 udp 1 127.0.0.1 9 typ host", std::string("0"), 0, old_ufrag});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrStaleCandidate));
  ASSERT_TRUE(b->add_remote_candidate(
      {"candidate:1 1 udp 1 127.0.0.1 9 typ host", std::string("0"), 0, new_ufrag}));
  // The same candidate text was offered twice; a count of 1 shows that the refused one was not
  // recorded.
  EXPECT_EQ(fb().remote_candidates().size(), 1u);
  // A channel the other side "opened".
  auto injected = fa().inject_data_channel("cadrem-stream-v1/x", {});
  auto got = ra.incoming.pop_for(2s);
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->label(), "cadrem-stream-v1/x");
  EXPECT_EQ((*got)->state(), DataChannelState::kOpen);
}

// An answer from no fake peer: the test plays the remote side itself.
std::string lone_answer(std::string ufrag) {
  SdpDescription d;
  d.ice_ufrag = std::move(ufrag);
  d.ice_pwd = "lonepasswordlonepassword";
  // An answer has to settle the DTLS role, so it names one side instead of leaving the choice
  // open.
  d.setup = DtlsSetup::kActive;
  return write_sdp(d);
}

TEST_F(FakePair, ScriptedRemoteSideWithoutAFakePeer) {
  FakeScript s;
  s.candidate_failures.emplace("candidate:2 1 udp 1 127.0.0.1 9 typ host",
                               Error(kErrInjected, "refused"));
  make(s);
  auto ch = *a->create_data_channel("control");
  ch->set_callbacks(ca.callbacks());
  ASSERT_TRUE(a->set_local_description(*a->create_offer()));
  // The fragment belongs to no fake connection, so although auto_connect is on and both
  // descriptions are set, there is nobody to connect to.
  ASSERT_TRUE(a->set_remote_description({SdpType::kAnswer, lone_answer("nobody1")}));
  fa().flush();
  EXPECT_EQ(a->connection_state(), PeerConnectionState::kNew);
  EXPECT_EQ(ch->state(), DataChannelState::kConnecting);

  // The open state ahead of its event.
  auto fake = fa().channels()[0];
  fake->inject_open_state();
  EXPECT_EQ(ch->state(), DataChannelState::kOpen);
  EXPECT_EQ(ch->id(), 1u);  // the offerer's first id
  // The flush gives a posted open event time to run; if opened is still unset after it, only the
  // state has changed.
  ASSERT_TRUE(fa().flush_for(2s));
  EXPECT_FALSE(ca.opened.is_set());
  fake->inject_open_event();
  ASSERT_TRUE(ca.opened.wait_for(2s));
  ASSERT_TRUE(ch->send(to_bytes("x")));
  EXPECT_EQ(fake->sent().size(), 1u);
  EXPECT_EQ(b->connection_state(), PeerConnectionState::kNew);  // nobody else hears it

  // One candidate refused by its text, its neighbours taken.
  EXPECT_TRUE(a->add_remote_candidate({"candidate:1 1 udp 1 127.0.0.1 8 typ host", {}, {}, {}}));
  auto refused = a->add_remote_candidate({"candidate:2 1 udp 1 127.0.0.1 9 typ host", {}, {}, {}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "RTC_INJECTED_FAILURE: refused");
  EXPECT_TRUE(a->add_remote_candidate({"candidate:3 1 udp 1 127.0.0.1 7 typ host", {}, {}, {}}));
  // Candidates 1 and 3 are kept; the refused one leaves no trace.
  EXPECT_EQ(fa().remote_candidates().size(), 2u);

  // A pair announced that the query does not report yet.
  fa().announce_selected_pair(FakeScript::host_pair());
  auto p = ra.pairs.pop_for(2s);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, FakeScript::host_pair());
  EXPECT_FALSE(a->selected_candidate_pair());

  // A callback that blocks holds every later event.
  Event release;
  // The wait is bounded at 5 s so that a failing test cannot hang. The callback refers to a local
  // event, so the last flush_for also checks that it has returned before that event goes out of
  // scope.
  fake->set_callbacks({nullptr, [&](Message) { release.wait_for(5s); }, nullptr, nullptr, nullptr});
  fake->inject_message({to_bytes("hold"), false});
  // flush() would sit here until the callback gave up; the limited form returns false after 100
  // ms.
  EXPECT_FALSE(fa().flush_for(100ms));
  release.set();
  EXPECT_TRUE(fa().flush_for(2s));
}

TEST_F(FakePair, WithheldAndUnreadDescriptions) {
  FakeScript s;
  s.withhold_local_description = true;
  make(s);
  auto offer = a->create_offer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE(a->set_local_description(*offer));
  EXPECT_FALSE(a->local_description());

  // A text no stack could read is refused, unless the script says to take it unread; then no
  // fragment is checked.
  const SessionDescription junk{SdpType::kOffer, "v=0\r\na=ice-ufrag:\r\n"};
  auto r = b->set_remote_description(junk);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrSdpInvalid));
  // A script set on a live connection governs its later calls. It replaces the whole script, so
  // every field not set here goes back to its default.
  FakeScript unread;
  unread.read_remote_sdp = false;
  fb().set_script(unread);
  ASSERT_TRUE(b->set_remote_description(junk));
  EXPECT_EQ(b->remote_description()->sdp, junk.sdp);
  // No remote fragment was read, so even one that matches nothing is accepted.
  EXPECT_TRUE(b->add_remote_candidate(
      {"candidate:1 1 udp 1 127.0.0.1 9 typ host", std::string("0"), 0, std::string("any1")}));
  ASSERT_TRUE(b->create_answer());
}

TEST_F(FakePair, PausedChannelHoldsItsMessagesAndItsClose) {
  negotiate();
  auto held = *a->create_data_channel("held");
  auto other = *a->create_data_channel("other");
  auto held_b = rb.incoming.pop_for(2s);
  auto other_b = rb.incoming.pop_for(2s);
  ASSERT_TRUE(held_b && other_b);
  // Channels arrive in the order they were created, which is what tells held_b from other_b.
  ASSERT_EQ((*held_b)->label(), "held");
  // Pauses itself from inside its first message.
  auto raw = held_b->get();
  auto callbacks = ca.callbacks();
  // The counter sits behind a shared_ptr because the lambda's call operator is const and copies of
  // the callback must share one count.
  callbacks.on_message = [this, raw, count = std::make_shared<int>(0)](Message m) {
    if (++*count == 1) raw->pause_delivery();
    ca.messages.try_push(std::move(m));
  };
  raw->set_callbacks(std::move(callbacks));
  (*other_b)->set_callbacks(cb.callbacks());
  for (const char* text : {"1", "2", "3"}) ASSERT_TRUE(held->send(to_bytes(text)));
  ASSERT_TRUE(other->send(to_bytes("x")));
  auto x = cb.messages.pop_for(2s);
  ASSERT_TRUE(x);  // the other channel goes on
  fb().flush();
  // Message 1 was already being delivered when the pause took effect, so it is recorded; 2 and 3
  // wait.
  EXPECT_EQ(ca.messages.size(), 1u);

  held->close();
  fb().flush();
  EXPECT_FALSE(ca.closed.is_set());  // behind the held messages
  raw->resume_delivery();
  ASSERT_TRUE(ca.closed.wait_for(2s));
  // The close came after the held messages, so once closed is set all three are in the queue and
  // try_pop needs no wait.
  for (const char* text : {"1", "2", "3"}) {
    auto m = ca.messages.try_pop();
    ASSERT_TRUE(m) << text;
    EXPECT_EQ(cadrem::to_string(m->data), text);
  }
}

// The other side may send as soon as it has the opener's DATA_CHANNEL_OPEN (RFC 8832 section
// 6), which can be before the opener's own open has run: nothing is lost, and the opener sees
// its open first.
TEST_F(FakePair, MessagesAheadOfTheOpenerOpenWaitForIt) {
  // Nothing is negotiated in this test, so the channel stays connecting until inject_open().
  auto ch = *a->create_data_channel("early");
  Queue<std::string> events{16};
  ch->set_callbacks({[&] { events.try_push("open"); },
                     [&](Message m) { events.try_push(cadrem::to_string(m.data)); }, nullptr,
                     nullptr, nullptr});
  auto fake = fa().channels()[0];
  ASSERT_EQ(ch->state(), DataChannelState::kConnecting);
  fake->inject_message({to_bytes("1"), false});
  fake->inject_message({to_bytes("2"), false});
  ASSERT_TRUE(fa().flush_for(2s));
  EXPECT_EQ(events.size(), 0u);
  fake->inject_open();
  fake->inject_message({to_bytes("3"), false});
  // The held messages come out after the open and in their order, ahead of "3", which was sent
  // once the channel was open.
  for (const char* want : {"open", "1", "2", "3"}) {
    auto got = events.pop_for(2s);
    ASSERT_TRUE(got) << want;
    EXPECT_EQ(*got, want);
  }

  // A channel that closes before it ever opened delivers nothing.
  auto never = *a->create_data_channel("never");
  ChannelRecorder rec;
  never->set_callbacks(rec.callbacks());
  auto never_fake = fa().channels()[1];
  never_fake->inject_message({to_bytes("x"), false});
  never_fake->inject_close();
  ASSERT_TRUE(rec.closed.wait_for(2s));
  // The message was injected before the close, so with the close delivered it would have been
  // recorded by now.
  EXPECT_EQ(rec.messages.size(), 0u);
  EXPECT_FALSE(rec.opened.is_set());
}

TEST(FakeEngineLife, LastHandleMayGoInsideACallback) {
  auto engine = std::make_shared<FakeEngine>();
  auto pc = *engine->create_peer_connection({});
  // The handle is moved, not copied, so the test keeps none and the callback can drop the last
  // one.
  auto holder = std::make_shared<std::shared_ptr<FakeEngine>>(std::move(engine));
  auto gone = std::make_shared<Event>();
  PeerConnectionCallbacks cbs;
  cbs.on_gathering_complete = [holder, gone] {
    { auto last = std::move(*holder); }
    // Set after the inner block has ended, so the engine's destructor has already returned, on the
    // callback's own thread, when the test wakes.
    gone->set();
  };
  pc->set_callbacks(std::move(cbs));
  ASSERT_TRUE(pc->set_local_description(*pc->create_offer()));
  ASSERT_TRUE(gone->wait_for(2s));
  EXPECT_EQ(pc->connection_state(), PeerConnectionState::kClosed);
}

// A callback may hold the last handle of an owner that holds the engine (as a peer does): the
// engine then goes on one of its own threads, while another of its connections is still busy
// with events queued behind. Nothing joins itself, and nothing queued is delivered any more.
TEST(FakeEngineLife, AnOwnerThatGoesInsideItsCallbackTakesTheEngine) {
  struct Owner {
    std::shared_ptr<FakeEngine> engine;
    std::shared_ptr<PeerConnection> first;
    // The destructor body runs before the members go, so the close happens while the engine still
    // exists.
    ~Owner() { (void)first->close(); }
  };
  auto owner = std::make_shared<Owner>();
  owner->engine = std::make_shared<FakeEngine>();
  owner->first = *owner->engine->create_peer_connection({});
  auto other = *owner->engine->create_peer_connection({});  // someone else's, on the same engine
  // These handles keep both connections readable after the engine has gone.
  auto fake_first = owner->engine->connections()[0];
  auto fake_second = owner->engine->connections()[1];
  std::weak_ptr<Owner> weak = owner;

  // The second connection's thread is held by a slow event.
  auto late = std::make_shared<std::atomic<int>>(0);
  auto busy = std::make_shared<Event>();
  auto go_on = std::make_shared<Event>();
  PeerConnectionCallbacks second;
  // The first event marks the thread busy and blocks; any event delivered later adds to late,
  // which must stay at 0.
  second.on_local_candidate = [late, busy, go_on](IceCandidateInit) {
    if (busy->is_set()) {
      ++*late;
      return;
    }
    busy->set();
    go_on->wait_for(5s);
  };
  other->set_callbacks(std::move(second));
  fake_second->emit_local_candidate({});
  ASSERT_TRUE(busy->wait_for(2s));
  // Two events queued behind the blocked one. The engine closes before they get their turn, so
  // neither may be delivered.
  fake_second->emit_local_candidate({});
  fake_second->emit_local_candidate({});

  // The first connection's callback holds the owner while the test lets go of it.
  auto inside = std::make_shared<Event>();
  auto let_go = std::make_shared<Event>();
  PeerConnectionCallbacks first;
  // Captures the owner weakly, so the callback does not keep it alive between events. Once the
  // test resets its own handle, o is the last one and the owner is destroyed here, on the
  // connection's executor.
  first.on_local_candidate = [weak, inside, let_go](IceCandidateInit) {
    if (auto o = weak.lock()) {
      inside->set();
      let_go->wait_for(5s);
    }
  };
  owner->first->set_callbacks(std::move(first));
  fake_first->emit_local_candidate({});
  ASSERT_TRUE(inside->wait_for(2s));
  // The order matters: the reset waits until the callback holds the owner, and let_go follows it,
  // so the last handle is sure to go inside the callback.
  owner.reset();
  let_go->set();

  // The engine closes its connections without waiting for the busy thread.
  bool closed = false;
  // Polls for about 2 s (400 times 5 ms), less than the 5 s the busy callback may block, so seeing
  // kClosed proves the engine did not wait for that thread.
  for (int n = 0; n < 400 && !closed; ++n) {
    closed = fake_second->connection_state() == PeerConnectionState::kClosed;
    if (!closed) std::this_thread::sleep_for(5ms);
  }
  // Released before the assertion, so the blocked thread is let go even when the test fails.
  go_on->set();
  ASSERT_TRUE(closed);
  // Lets the second connection's queue run out, so that late is final when it is read.
  fake_second->flush();
  EXPECT_TRUE(fake_first->flush_for(2s));  // its engine gone, nothing more is posted
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(late->load(), 0);
  EXPECT_EQ(fake_first->connection_state(), PeerConnectionState::kClosed);
}

}  // namespace
}  // namespace cadrem::rtc::testing
