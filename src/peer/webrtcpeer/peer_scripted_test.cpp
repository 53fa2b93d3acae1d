// Deterministic peer tests over the fake engine, the test playing the other side: construction,
// every negotiation failure, the restart budget, held candidates, the direct-path rule, the
// control channels and the router.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/steady_clock.h"
#include "peer/rtc/sdp.h"
#include "peer/rtc/testing/fake_engine.h"
#include "peer/webrtcpeer/peer.h"
#include "peer/webrtcpeer/testing/signal_pump.h"
#include "peer/webrtcpeer/v2_control.h"

namespace cadrem::webrtcpeer {
namespace {

using namespace std::chrono_literals;
using rtc::testing::FakeDataChannel;
using rtc::testing::FakeEngine;
using rtc::testing::FakePeerConnection;
using rtc::testing::FakeScript;
using rtc::testing::FakeStep;
using signaling::Signal;
using testing::code;
using testing::err;
using testing::eventually;
using testing::pattern;

// Owns a time-limited context for one scope and cancels it at the end, including when an ASSERT
// leaves the test early. The limit starts at construction, so one Deadline declared at the top of
// a test bounds its steps together.
struct Deadline {
  explicit Deadline(std::chrono::nanoseconds d) {
    auto [c, cancel] = Context::with_timeout(Context::background(), d, real_steady_clock());
    ctx = c;
    end = cancel;
  }
  ~Deadline() { end(); }
  Context ctx;
  Canceler end;
};

// The other side's description: no fake peer answers to its fragment.
std::string remote_sdp(std::string_view ufrag, bool is_offer) {
  rtc::SdpDescription d;
  d.ice_ufrag = std::string(ufrag);
  d.ice_pwd = "remotepasswordremotepassword";
  d.setup = is_offer ? rtc::DtlsSetup::kActpass : rtc::DtlsSetup::kActive;
  return rtc::write_sdp(d);
}
Signal offer(std::string_view ufrag = "rem0") {
  return Signal{"offer", remote_sdp(ufrag, true), {}};
}
Signal answer(std::string_view ufrag = "rem0") {
  return Signal{"answer", remote_sdp(ufrag, false), {}};
}
Signal restart_signal() { return Signal{"restart", {}, {}}; }
// A well-formed remote candidate, told apart by `n`.
std::string cand_text(int n) {
  return "candidate:" + std::to_string(n) + " 1 udp 100 127.0.0.1 " + std::to_string(5000 + n) +
         " typ host";
}
// Without a ufrag the candidate does not say which description it belongs to, and the peer accepts
// it against the current one. Giving one makes it subject to the stale check.
Signal cand(std::string text, std::optional<std::string> ufrag = std::nullopt) {
  return Signal{"candidate", {}, signaling::ICECandidateInit{std::move(text), "0", 0, ufrag}};
}

rtc::Candidate candidate(std::string type, std::string address, uint16_t port) {
  rtc::Candidate c;
  c.foundation = "1";
  c.priority = 100;
  c.address = std::move(address);
  c.protocol = "udp";
  c.port = port;
  c.type = std::move(type);
  return c;
}

// The second candidate takes the next port, so the default pair uses 5000 and 5001. Changing
// either address or the port yields a pair the peer must treat as new.
rtc::CandidatePair host_pair(std::string a = "192.168.1.2", std::string b = "192.168.1.3",
                             uint16_t port = 5000) {
  return {candidate("host", a, port), candidate("host", b, port + 1)};
}

Error injected() { return Error(rtc::kErrInjected, "scripted"); }

// Makes one step of the stack fail with the injected error. Tests can look for that error by its
// code beneath whatever code the peer wraps around it.
FakeScript failing(FakeStep step) {
  FakeScript s;
  s.failures.emplace(step, injected());
  return s;
}

// The first channel of this label the connection made or was given.
std::shared_ptr<FakeDataChannel> channel_of(FakePeerConnection& pc, std::string_view label) {
  for (auto& ch : pc.channels())
    if (ch->label() == label) return ch;
  return nullptr;
}

bool closed(const rtc::DataChannel& ch) { return ch.state() == rtc::DataChannelState::kClosed; }

class ScriptedPeer : public ::testing::Test {
 protected:
  // The lambda holds a pointer to the fixture and can run on the stack's threads, so the refusal
  // flag is atomic and the signals go into a queue. It also means the peers have to be gone before
  // the fixture is, which TearDown waits for.
  SendSignal sender() {
    return [this](const Context&, const Signal& s) -> Status {
      if (refuse_sends_) return fail("TEST_SEND_REFUSED");
      sent_.try_push(s);
      return ok();
    };
  }
  // Puts the peer on the fake engine whatever the options say and turns an absent server list into
  // an empty one. A test about the absent list or about another clock has to call Peer::create
  // itself and add the peer to peers_.
  std::shared_ptr<Peer> make(std::string_view role, Options o = {}) {
    o.api = engine_;
    if (!o.ice_servers) o.ice_servers = std::vector<std::string>{};
    auto p = Peer::create(role, sender(), o, real_steady_clock());
    if (!p) {
      ADD_FAILURE() << err(p);
      return nullptr;
    }
    peers_.push_back(*p);
    return *p;
  }
  // This is the connection made last, not that of a particular peer. Once a second peer exists the
  // first one's connection can no longer be reached this way, so a test that still needs it keeps
  // the pointer.
  std::shared_ptr<FakePeerConnection> pc() { return engine_->connections().back(); }
  rtc::PeerConnectionConfig config() { return engine_->configs().back(); }
  std::shared_ptr<FakeDataChannel> created(std::string_view label) {
    return channel_of(*pc(), label);
  }
  // The other side opens a data channel.
  std::shared_ptr<FakeDataChannel> remote_channel(std::string label,
                                                  rtc::DataChannelInit init = {}) {
    return pc()->inject_data_channel(std::move(label), std::move(init));
  }
  // Used as a barrier after injected events: when it returns true the connection has worked
  // through them, so a check that nothing changed has a meaning. Without it such a check could
  // pass just because the event had not run yet.
  bool sync(std::chrono::milliseconds limit = 5s) { return pc()->flush_for(limit); }

  // The next outgoing signal of this type (others are skipped).
  std::optional<Signal> next_sent(std::string_view type) {
    for (;;) {
      auto s = sent_.pop_for(2s);
      if (!s) return std::nullopt;
      if (s->type == type) return *s;
    }
  }

  // An initiator that is direct over `pair`.
  std::shared_ptr<Peer> direct_initiator(Options o = {}, rtc::CandidatePair pair = host_pair()) {
    auto p = make(kRoleInitiator, o);
    if (!p) return nullptr;
    Deadline d(5s);
    EXPECT_TRUE(p->start(d.ctx));
    EXPECT_TRUE(p->handle_signal(d.ctx, answer()));
    pc()->set_selected_pair(pair);
    created(kControlLabel)->inject_open();
    auto w = p->wait_direct(d.ctx, 0);
    EXPECT_TRUE(w.status) << err(w.status);
    return p;
  }
  // A joiner that is direct over `pair`, with the other side's control channel.
  std::shared_ptr<Peer> direct_joiner(Options o = {}, rtc::CandidatePair pair = host_pair()) {
    auto p = make(kRoleJoiner, o);
    if (!p) return nullptr;
    Deadline d(5s);
    EXPECT_TRUE(p->handle_signal(d.ctx, offer()));
    pc()->set_selected_pair(pair);
    control_ = remote_channel(std::string(kControlLabel));
    auto w = p->wait_direct(d.ctx, 0);
    EXPECT_TRUE(w.status) << err(w.status);
    return p;
  }

  // A stack callback still running holds its peer, and the peer holds the engine: the engine
  // must not go before the peers, or its last handle goes on its own executor's thread, which
  // cannot join itself and runs on into the process's exit.
  void TearDown() override {
    for (auto& p : peers_) (void)p->close();
    // Weak pointers are taken before the strong ones are dropped, so expiry shows that no callback
    // holds a peer any more. Handles in a test body are gone by now; a derived fixture has to
    // reset its own members before it calls this.
    std::vector<std::weak_ptr<Peer>> gone(peers_.begin(), peers_.end());
    peers_.clear();
    EXPECT_TRUE(eventually(
        [&] { return std::ranges::all_of(gone, [](const auto& w) { return w.expired(); }); }));
  }

  // Declared first: outlives the peers.
  std::shared_ptr<FakeEngine> engine_ = std::make_shared<FakeEngine>();
  Queue<Signal> sent_{1024};
  std::atomic<bool> refuse_sends_{false};
  std::shared_ptr<FakeDataChannel> control_;
  std::vector<std::shared_ptr<Peer>> peers_;
};

// ---- construction ----

TEST(PeerNew, RefusesBadOptionsInOrder) {
  auto engine = std::make_shared<FakeEngine>();
  auto send = [](const Context&, const Signal&) -> Status { return ok(); };
  struct Case {
    const char* name;
    std::string role;
    bool with_sender;
    std::function<void(Options&)> edit;
    std::string_view code;  // empty: accepted
  };
  const ICETimeoutOptions good{1s, 1s, 1s};
  // A row names one fault, except the first, which has two: the role is wrong as well, and the
  // expected code shows that the datagram option is checked before the role.
  std::vector<Case> cases = {
      {"datagrams without v2, bad role too", "Initiator", true,
       [](Options& o) { o.datagram_channels = true; }, kErrDatagramOptIn},
      {"capitalised role", "Initiator", true, [](Options&) {}, kErrRoleInvalid},
      {"no sender", "joiner", false, [](Options&) {}, kErrSignalSenderInvalid},
      {"high water below 16384", "joiner", true,
       [](Options& o) {
         // 16383 and 524289 lie one outside the permitted range at either end; the later row with
         // both marks at 524288 shows that the upper end itself is accepted and that the low mark
         // may equal the high one.
         o.control_channel = ControlChannelOptions{16383, 0};
       },
       kErrHighWaterInvalid},
      {"high water above 524288", "joiner", true,
       [](Options& o) {
         o.control_channel = ControlChannelOptions{524289, 1};
       },
       kErrHighWaterInvalid},
      {"low water above the default high", "joiner", true,
       [](Options& o) {
         // A zero high mark stands for the default, and the low mark is compared with that default
         // rather than with zero. The default must therefore be below 300000 for this row to be
         // refused.
         o.control_channel = ControlChannelOptions{0, 300000};
       },
       kErrLowWaterInvalid},
      {"zero marks take defaults",
       "joiner",
       true,
       [](Options& o) {
         o.control_channel = ControlChannelOptions{0, 0};
       },
       {}},
      {"equal marks at the top",
       "joiner",
       true,
       [](Options& o) {
         o.control_channel = ControlChannelOptions{524288, 524288};
       },
       {}},
      {"time-outs with an engine", "joiner", true, [&](Options& o) { o.ice_timeouts = good; },
       kErrIceTimeoutApiConflict},
      {"zero keep-alive", "joiner", true,
       [&](Options& o) {
         // The engine set by the loop has to be removed here; otherwise the row would stop at the
         // conflict between time-outs and a given engine and the zero keep-alive would not be
         // reached.
         o.api = nullptr;
         o.ice_timeouts = ICETimeoutOptions{1s, 1s, 0s};
       },
       kErrIceTimeoutInvalid},
      {"datagrams with v2",
       "initiator",
       true,
       [](Options& o) {
         o.datagram_channels = true;
         o.peer_session_v2 = true;
       },
       {}},
  };
  for (const auto& c : cases) {
    Options o;
    o.api = engine;
    o.ice_servers = std::vector<std::string>{};
    // Runs after the common settings, so a row can override the engine or the server list.
    c.edit(o);
    auto p = Peer::create(c.role, c.with_sender ? SendSignal(send) : SendSignal(), o,
                          real_steady_clock());
    if (!c.code.empty()) {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(err(p), c.code) << c.name;
    } else {
      ASSERT_TRUE(p) << c.name << ": " << err(p);
      (void)(*p)->close();
    }
  }
}

TEST(PeerNew, StackFailuresAreWrappedAndLeaveNothingOpen) {
  auto engine = std::make_shared<FakeEngine>();
  auto send = [](const Context&, const Signal&) -> Status { return ok(); };
  Options o;
  o.api = engine;
  engine->set_script(failing(FakeStep::kCreatePeerConnection));
  auto p = Peer::create(kRoleInitiator, send, o, real_steady_clock());
  ASSERT_FALSE(p);
  // The text puts the peer's code before the stack's error, and the injected code can still be
  // found through the wrapping.
  EXPECT_EQ(err(p), "WEBRTC_PEER_CREATE_FAILED: RTC_INJECTED_FAILURE: scripted");
  EXPECT_TRUE(p.error().is(rtc::kErrInjected));
  EXPECT_TRUE(engine->connections().empty());

  engine->set_script(failing(FakeStep::kCreateDataChannel));
  p = Peer::create(kRoleInitiator, send, o, real_steady_clock());
  ASSERT_FALSE(p);
  EXPECT_EQ(code(p), kErrControlCreateFailed);
  EXPECT_TRUE(p.error().is(rtc::kErrInjected));
  // Here the connection was already made when the channel failed, so creation has to close it
  // before it returns the error. In the first case there was no connection to close.
  EXPECT_EQ(engine->connections().back()->connection_state(), rtc::PeerConnectionState::kClosed);
  // A joiner creates no channel, so the same script does not stop it.
  p = Peer::create(kRoleJoiner, send, o, real_steady_clock());
  ASSERT_TRUE(p);
  (void)(*p)->close();
}

TEST_F(ScriptedPeer, IceServerListDecidesTheConfiguration) {
  Options absent;
  // Absent and empty differ: absent takes the default STUN address, empty means no server at all.
  // The peer is created directly because make would turn the first into the second.
  absent.ice_servers.reset();
  absent.api = engine_;
  auto p = Peer::create(kRoleJoiner, sender(), absent, real_steady_clock());
  ASSERT_TRUE(p);
  peers_.push_back(*p);
  ASSERT_EQ(config().ice_servers.size(), 1u);
  EXPECT_EQ(config().ice_servers[0].urls, std::vector<std::string>{std::string(kDefaultStunUrl)});
  EXPECT_TRUE(std::string(kDefaultStunUrl).starts_with("stun:"));
  EXPECT_TRUE(std::string(kDefaultStunUrl).ends_with(":3478"));

  make(kRoleJoiner);  // present and empty
  EXPECT_TRUE(config().ice_servers.empty());

  Options two;
  two.ice_servers = std::vector<std::string>{"stun:127.0.0.1:3478", "turn:127.0.0.1:3479"};
  make(kRoleJoiner, two);
  // Two addresses become one server entry with two URLs, in the given order, and not two entries.
  ASSERT_EQ(config().ice_servers.size(), 1u);
  EXPECT_EQ(config().ice_servers[0].urls, *two.ice_servers);
}

TEST_F(ScriptedPeer, InitiatorOwnsItsControlChannelFromTheStart) {
  auto i = make(kRoleInitiator);
  auto ch = created(kControlLabel);
  ASSERT_TRUE(ch);
  // The control channel has to be reliable and ordered, so neither a retransmit limit nor a
  // lifetime may be set. The joiner below has no channel at all until the other side opens one.
  EXPECT_TRUE(ch->ordered());
  EXPECT_FALSE(ch->max_retransmits());
  EXPECT_FALSE(ch->max_packet_lifetime());
  EXPECT_TRUE(ch->protocol().empty());
  auto first = i->state_updates().pop_for(1s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (State{StateKind::kNew, 0, {}, {}, {}, {}}));

  make(kRoleJoiner);
  EXPECT_TRUE(pc()->channels().empty());
}

// ---- negotiation ----

TEST_F(ScriptedPeer, InitiatorOfferFailuresFailThePeerWithTheirReason) {
  // The state keeps the name of the step that failed, while the caller gets the stack's own error.
  // When the description is simply missing there is no stack error, and both are the same code.
  struct Case {
    std::function<void(FakeScript&)> script;
    bool trickle;
    std::string reason;
    std::string returned;
  };
  const std::string stack = "RTC_INJECTED_FAILURE: scripted";
  std::vector<Case> cases = {
      {[](FakeScript& s) { s = failing(FakeStep::kCreateOffer); }, true,
       std::string(kErrOfferCreation), stack},
      {[](FakeScript& s) { s = failing(FakeStep::kSetLocalDescription); }, true,
       std::string(kErrLocalOffer), stack},
      {[](FakeScript& s) { s.gather = false; }, false, std::string(kErrGathering),
       "ICE_GATHERING_ABORTED: context deadline exceeded"},
      {[](FakeScript& s) { s.withhold_local_description = true; }, true,
       std::string(kErrLocalOfferMissing), std::string(kErrLocalOfferMissing)},
  };
  for (const auto& c : cases) {
    FakeScript s;
    c.script(s);
    engine_->set_script(s);
    Options o;
    o.disable_trickle_ice = !c.trickle;
    auto p = make(kRoleInitiator, o);
    Deadline d(200ms);
    auto r = p->start(d.ctx);
    ASSERT_FALSE(r) << c.reason;
    EXPECT_EQ(err(r), c.returned);
    EXPECT_EQ(p->state(), (State{StateKind::kFailed, 0, c.reason, {}, {}, {}}));
    EXPECT_TRUE(p->done().is_set());
    // In the gathering case this context has already expired, yet the answer is the failure and
    // its reason: a failed state is reported ahead of the context.
    EXPECT_EQ(err(p->wait_direct(d.ctx, 0).status), std::string(kErrNotDirect) + ": " + c.reason);
  }
}

TEST_F(ScriptedPeer, JoinerAnswerFailuresAreReturnedWithoutFailingThePeer) {
  // The same kinds of failure that end an initiator are handed back to the joiner's caller here.
  // The peer stays in negotiating and its done event stays unset.
  struct Case {
    std::function<void(FakeScript&)> script;
    std::string returned;
  };
  std::vector<Case> cases = {
      {[](FakeScript& s) { s = failing(FakeStep::kSetRemoteDescription); },
       "REMOTE_OFFER_INVALID: RTC_INJECTED_FAILURE: scripted"},
      {[](FakeScript& s) { s = failing(FakeStep::kCreateAnswer); },
       "ANSWER_CREATION_FAILED: RTC_INJECTED_FAILURE: scripted"},
      {[](FakeScript& s) { s = failing(FakeStep::kSetLocalDescription); },
       "LOCAL_ANSWER_FAILED: RTC_INJECTED_FAILURE: scripted"},
      {[](FakeScript& s) { s.withhold_local_description = true; },
       std::string(kErrLocalAnswerMissing)},
  };
  for (const auto& c : cases) {
    FakeScript s;
    c.script(s);
    engine_->set_script(s);
    auto p = make(kRoleJoiner);
    Deadline d(1s);
    auto r = p->handle_signal(d.ctx, offer());
    ASSERT_FALSE(r);
    EXPECT_EQ(err(r), c.returned);
    EXPECT_EQ(p->state().kind, StateKind::kNegotiating);
    EXPECT_FALSE(p->done().is_set());
  }

  // The initiator's answer, likewise.
  engine_->set_script({});
  auto i = make(kRoleInitiator);
  Deadline d(1s);
  ASSERT_TRUE(i->start(d.ctx));
  // The script is changed on the connection after start has succeeded, so the offer goes through
  // normally and the failure is met while the answer is handled.
  pc()->set_script(failing(FakeStep::kSetRemoteDescription));
  EXPECT_EQ(err(i->handle_signal(d.ctx, answer())),
            "REMOTE_ANSWER_INVALID: RTC_INJECTED_FAILURE: scripted");
  EXPECT_FALSE(i->done().is_set());
}

TEST_F(ScriptedPeer, TrickledCandidatesGoOutAndAFailedSendFailsThePeer) {
  FakeScript quiet;  // the candidates come from the test alone
  quiet.gather = false;
  engine_->set_script(quiet);
  auto p = make(kRoleInitiator);
  Deadline d(2s);
  ASSERT_TRUE(p->start(d.ctx));
  auto o = next_sent("offer");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->sdp, pc()->local_description()->sdp);

  // Calls pc() each time it runs, so after the second peer is made below the same lambda emits on
  // that peer's connection.
  auto local_candidate = [&](std::string text) {
    pc()->emit_local_candidate({std::move(text), std::string("0"), 0, std::string("localufrag")});
  };
  local_candidate("candidate:1 1 udp 100 127.0.0.1 5000 typ host");
  local_candidate("");  // end of gathering: nothing to send
  auto c = next_sent("candidate");
  ASSERT_TRUE(c);
  // The emitted candidate carried a fragment, but the signal does not: it has just the text, the
  // mid and the line index.
  EXPECT_EQ(
      signaling::to_json(*c),
      R"({"type":"candidate","candidate":{"candidate":"candidate:1 1 udp 100 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0}})");
  ASSERT_TRUE(sync());
  // An empty queue after sync shows that the end-of-gathering event produced no signal; had it
  // been passed on, it would have been the next item.
  EXPECT_FALSE(sent_.try_pop());

  refuse_sends_ = true;
  local_candidate("candidate:2 1 udp 100 127.0.0.1 5002 typ host");
  // The send happens on the stack's side, with no caller to return an error to, so the refusal
  // shows up as the failure of the peer.
  ASSERT_TRUE(p->done().wait_for(2s));
  EXPECT_EQ(p->state().reason, kErrSignalSendFailed);

  // Without trickle ICE no candidate signal is ever sent, the stack's own included.
  refuse_sends_ = false;
  // Back to the default script, under which the fake gathers by itself. Both its candidates and
  // the one emitted by hand below must stay out of the signals.
  engine_->set_script({});
  Options no_trickle;
  no_trickle.disable_trickle_ice = true;
  auto q = make(kRoleInitiator, no_trickle);
  ASSERT_TRUE(q->start(d.ctx));
  ASSERT_TRUE(next_sent("offer"));
  local_candidate("candidate:3 1 udp 100 127.0.0.1 5004 typ host");
  ASSERT_TRUE(sync());
  EXPECT_FALSE(sent_.try_pop());
  EXPECT_FALSE(q->done().is_set());
}

TEST_F(ScriptedPeer, SignalsRefusedByValidationAndByState) {
  auto i = make(kRoleInitiator);
  auto j = make(kRoleJoiner);
  Deadline d(2s);
  struct Case {
    const char* name;
    std::shared_ptr<Peer> peer;
    Signal signal;
    std::string_view code;  // empty: accepted
  };
  // The rows run in turn on the same two peers, so each also shows that the one before left the
  // peer's state alone. The first four are malformed for either role; the next three are well
  // formed but sent to the wrong role.
  std::vector<Case> before_offer = {
      {"offer without SDP", j, Signal{"offer", "", {}}, kErrSignalInvalid},
      {"unknown type", j, Signal{"hello", "", {}}, kErrSignalInvalid},
      {"candidate without its record", j, Signal{"candidate", "", {}}, kErrSignalInvalid},
      {"restart carrying SDP", i, Signal{"restart", "x", {}}, kErrSignalInvalid},
      {"offer to the initiator", i, offer(), kErrUnexpectedOffer},
      {"answer to the joiner", j, answer(), kErrUnexpectedAnswer},
      {"restart to the joiner", j, restart_signal(), kErrUnexpectedRestart},
      {"answer nobody asked for", i, answer(), kErrStaleAnswer},
      {"restart before any connection is ignored", i, restart_signal(), {}},
  };
  for (const auto& c : before_offer) {
    auto r = c.peer->handle_signal(d.ctx, c.signal);
    if (!c.code.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(err(r), c.code) << c.name;
    } else {
      EXPECT_TRUE(r) << c.name << ": " << err(r);
    }
  }
  EXPECT_EQ(err(j->start(d.ctx)), kErrOnlyInitiatorStarts);
  ASSERT_TRUE(i->start(d.ctx));
  EXPECT_EQ(err(i->start(d.ctx)), kErrOfferInFlight);
  // A restart request that meets the offer in flight is moot.
  EXPECT_TRUE(i->handle_signal(d.ctx, restart_signal()));
  EXPECT_EQ(i->restart_attempts(), 0u);
  ASSERT_TRUE(i->handle_signal(d.ctx, answer()));
  // The first answer settled the offer in flight, so an identical second one has nothing to answer
  // and counts as stale, just like an answer before start.
  EXPECT_EQ(err(i->handle_signal(d.ctx, answer())), kErrStaleAnswer);

  auto [cancelled, cancel] = Context::with_cancel(Context::background());
  cancel();
  // The joiner is open and the offer is valid, so the cancelled context is the one cause for
  // refusal; it is checked before the offer is applied.
  EXPECT_EQ(err(j->handle_signal(cancelled, offer())), kContextCanceled);
  ASSERT_TRUE(j->close());
  EXPECT_EQ(err(j->handle_signal(d.ctx, offer())), kErrClosed);
  EXPECT_EQ(err(j->restart(d.ctx, "X")), kErrClosed);
  // Validation comes before the closed check.
  EXPECT_EQ(err(j->handle_signal(d.ctx, Signal{"offer", "", {}})), kErrSignalInvalid);
}

TEST_F(ScriptedPeer, JoinerHoldsEarlyCandidatesUntilTheOffer) {
  auto j = make(kRoleJoiner);
  Deadline d(2s);
  // Candidates 0 to 127 fill the holding queue and the next one is refused. The refusal does not
  // disturb those already held: the offer then passes on all 128 in the order they came.
  for (int n = 0; n < 128; ++n) ASSERT_TRUE(j->handle_signal(d.ctx, cand(cand_text(n))));
  EXPECT_EQ(err(j->handle_signal(d.ctx, cand(cand_text(128)))), kErrCandidateQueueLimit);
  EXPECT_TRUE(pc()->remote_candidates().empty());
  ASSERT_TRUE(j->handle_signal(d.ctx, offer()));
  auto added = pc()->remote_candidates();  // the stack refuses any before the description
  ASSERT_EQ(added.size(), 128u);
  for (int n = 0; n < 128; ++n) EXPECT_EQ(added[n].candidate, cand_text(n));
  // With the offer applied, candidates go straight to the stack and the limit of 128 no longer
  // matters; the count becomes 129.
  ASSERT_TRUE(j->handle_signal(d.ctx, cand(cand_text(200))));
  EXPECT_EQ(pc()->remote_candidates().size(), 129u);
}

TEST_F(ScriptedPeer, InitiatorHoldsCandidatesUntilTheAnswer) {
  auto i = make(kRoleInitiator);
  Deadline d(2s);
  // The initiator holds candidates from before start as well as from between offer and answer, and
  // its own offer does not release them. Both reach the stack, in order, once the answer is
  // applied.
  ASSERT_TRUE(i->handle_signal(d.ctx, cand(cand_text(1))));
  ASSERT_TRUE(i->start(d.ctx));
  ASSERT_TRUE(i->handle_signal(d.ctx, cand(cand_text(2))));
  EXPECT_TRUE(pc()->remote_candidates().empty());
  ASSERT_TRUE(i->handle_signal(d.ctx, answer()));
  auto added = pc()->remote_candidates();
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].candidate, cand_text(1));
  EXPECT_EQ(added[1].candidate, cand_text(2));
}

TEST_F(ScriptedPeer, HeldCandidatesStopAtTheFirstOneTheStackRefuses) {
  FakeScript s;
  s.candidate_failures.emplace(cand_text(2), injected());
  engine_->set_script(s);
  auto j = make(kRoleJoiner);
  Deadline d(2s);
  // Three are held and the second is refused. The first has been added by then and stays, the
  // third is not tried, and the error comes back from the call that delivered the offer.
  for (int n = 1; n <= 3; ++n) ASSERT_TRUE(j->handle_signal(d.ctx, cand(cand_text(n))));
  auto r = j->handle_signal(d.ctx, offer());
  ASSERT_FALSE(r);
  EXPECT_EQ(err(r), "ICE_CANDIDATE_INVALID: RTC_INJECTED_FAILURE: scripted");
  auto added = pc()->remote_candidates();
  ASSERT_EQ(added.size(), 1u);
  EXPECT_EQ(added[0].candidate, cand_text(1));
}

TEST_F(ScriptedPeer, CandidateFragmentMustMatchTheRemoteDescription) {
  auto j = make(kRoleJoiner);
  Deadline d(2s);
  ASSERT_TRUE(j->handle_signal(d.ctx, offer("current")));
  EXPECT_EQ(err(j->handle_signal(d.ctx, cand(cand_text(1), "older"))), kErrStaleCandidate);
  EXPECT_TRUE(j->handle_signal(d.ctx, cand(cand_text(2), "current")));
  EXPECT_TRUE(j->handle_signal(d.ctx, cand(cand_text(3))));
  // Two and not three: the candidate with the old fragment was turned away before it reached the
  // stack.
  EXPECT_EQ(pc()->remote_candidates().size(), 2u);

  // A description without a fragment (one the stack takes unread) checks none.
  FakeScript unread;
  unread.read_remote_sdp = false;
  engine_->set_script(unread);
  auto k = make(kRoleJoiner);
  ASSERT_TRUE(k->handle_signal(d.ctx, Signal{"offer", "v=0\r\na=ice-ufrag:\r\n", {}}));
  EXPECT_TRUE(k->handle_signal(d.ctx, cand(cand_text(4), "anything")));
  EXPECT_EQ(pc()->remote_candidates().size(), 1u);
}

TEST_F(ScriptedPeer, InitiatorRestartsTwiceThenTheBudgetIsSpent) {
  auto i = direct_initiator();
  Deadline d(5s);
  // A restart raises the generation at once on the initiator and puts the given reason in the
  // state. A second request before the answer is refused as not ready, which spends none of the
  // budget.
  ASSERT_TRUE(i->restart(d.ctx, "OWNER_ASKED"));
  EXPECT_EQ(i->state(), (State{StateKind::kIceRestarting, 1, "OWNER_ASKED", {}, {}, {}}));
  EXPECT_EQ(err(i->restart(d.ctx, "AGAIN")), kErrRestartNotReady);
  // The pair chosen by direct_initiator is still selected and the control channel still open, so
  // the answer alone is enough for the peer to become direct again.
  ASSERT_TRUE(i->handle_signal(d.ctx, answer("rem1")));
  auto w = i->wait_direct(d.ctx, 1);
  ASSERT_TRUE(w.status) << err(w.status);

  // The joiner's request restarts the initiator with its own reason.
  ASSERT_TRUE(i->handle_signal(d.ctx, restart_signal()));
  EXPECT_EQ(i->state(),
            (State{StateKind::kIceRestarting, 2, std::string(kReasonPeerIceRestart), {}, {}, {}}));
  ASSERT_TRUE(i->handle_signal(d.ctx, answer("rem2")));
  ASSERT_TRUE(i->wait_direct(d.ctx, 2).status);
  EXPECT_EQ(i->restart_attempts(), 2u);
  // The offers record how they were asked for: the first without an ICE restart, the next two with
  // it. A refused request must not add a fourth.
  std::vector<bool> restarts;
  for (const auto& o : pc()->offers()) restarts.push_back(o.ice_restart);
  EXPECT_EQ(restarts, (std::vector<bool>{false, true, true}));

  EXPECT_EQ(err(i->restart(d.ctx, "THIRD")), kErrRestartBudget);
  EXPECT_EQ(err(i->handle_signal(d.ctx, restart_signal())), kErrRestartBudget);
  // A refusal for lack of budget leaves the path alone: the peer remains direct at generation 2.
  EXPECT_EQ(i->state().kind, StateKind::kDirect);
  EXPECT_EQ(i->state().generation, 2u);
}

TEST_F(ScriptedPeer, JoinerCountsRestartOffersAndItsOwnRequests) {
  auto j = direct_joiner();
  Deadline d(5s);
  // Its own request counts at once; the generation rises with the offer.
  ASSERT_TRUE(j->restart(d.ctx, "JOINER_ASKED"));
  // The joiner cannot make the restart offer itself; it sends a request and shows the reason
  // meanwhile. The generation stays 0 until the initiator's offer arrives.
  EXPECT_EQ(j->state(), (State{StateKind::kIceRestarting, 0, "JOINER_ASKED", {}, {}, {}}));
  EXPECT_EQ(j->restart_attempts(), 1u);
  ASSERT_TRUE(next_sent("restart"));
  ASSERT_TRUE(j->handle_signal(d.ctx, offer("rem1")));
  // The offer that answers the joiner's own request must not be counted again: the request took
  // the count to 1, and it is still 1 here. The next offer, which was not requested, takes it to
  // 2.
  EXPECT_EQ(j->restart_attempts(), 1u);
  ASSERT_TRUE(j->wait_direct(d.ctx, 1).status);

  // An offer it did not ask for counts too.
  ASSERT_TRUE(j->handle_signal(d.ctx, offer("rem2")));
  EXPECT_EQ(j->restart_attempts(), 2u);
  auto w = j->wait_direct(d.ctx, 2);
  ASSERT_TRUE(w.status);
  EXPECT_EQ(w.state.generation, 2u);

  // A third restart offer is refused before it changes anything, so the joiner keeps its direct
  // path, its count and its generation.
  EXPECT_EQ(err(j->handle_signal(d.ctx, offer("rem3"))), kErrRestartBudget);
  EXPECT_EQ(j->restart_attempts(), 2u);
  EXPECT_EQ(j->state().kind, StateKind::kDirect);
  EXPECT_EQ(j->state().generation, 2u);
  EXPECT_EQ(err(j->restart(d.ctx, "MORE")), kErrRestartBudget);
}

// ---- direct path ----

TEST_F(ScriptedPeer, SelectedPairDecidesDirectOrFailed) {
  struct Case {
    rtc::CandidatePair pair;
    State want;
  };
  // A relay candidate on either side fails the peer, even when both addresses are loopback ones.
  // For accepted pairs the path is classed from the two addresses: two private ones give
  // "private", a private and a public one give "internet".
  std::vector<Case> cases = {
      {host_pair(), {StateKind::kDirect, 0, {}, "host", "host", "private"}},
      {{candidate("srflx", "10.0.0.5", 1), candidate("prflx", "8.8.8.8", 2)},
       {StateKind::kDirect, 0, {}, "srflx", "prflx", "internet"}},
      {{candidate("relay", "127.0.0.1", 1), candidate("host", "127.0.0.1", 2)},
       {StateKind::kFailed, 0, std::string(kErrRelayRejected), {}, {}, {}}},
      {{candidate("host", "127.0.0.1", 1), candidate("relay", "127.0.0.1", 2)},
       {StateKind::kFailed, 0, std::string(kErrRelayRejected), {}, {}, {}}},
  };
  for (const auto& c : cases) {
    // A fresh peer for each case, because a failed one does not return to direct when another pair
    // is selected.
    auto i = make(kRoleInitiator);
    Deadline d(5s);
    ASSERT_TRUE(i->start(d.ctx));
    ASSERT_TRUE(i->handle_signal(d.ctx, answer()));
    pc()->set_selected_pair(c.pair);
    created(kControlLabel)->inject_open();
    auto w = i->wait_direct(d.ctx, 0);
    EXPECT_EQ(w.state, c.want);
    if (c.want.kind == StateKind::kFailed) {
      EXPECT_EQ(err(w.status), std::string(kErrNotDirect) + ": " + std::string(kErrRelayRejected));
      // The refused pair is not handed out afterwards either; the query returns the same relay
      // error as the state.
      auto sel = i->selected_candidate_pair();
      ASSERT_FALSE(sel);
      EXPECT_EQ(err(sel), kErrRelayRejected);
    } else {
      EXPECT_TRUE(w.status);
    }
  }
}

TEST_F(ScriptedPeer, NoValidationBeforeTheControlChannelOpens) {
  auto i = make(kRoleInitiator);
  Deadline d(5s);
  ASSERT_TRUE(i->start(d.ctx));
  ASSERT_TRUE(i->handle_signal(d.ctx, answer()));
  // The pair and a connected state are both present, so the control channel is the one thing
  // missing. The peer must stay in negotiating and refuse frames until that channel opens.
  pc()->set_selected_pair(host_pair());
  pc()->set_connection_state(rtc::PeerConnectionState::kConnected);
  ASSERT_TRUE(sync());
  EXPECT_EQ(i->state().kind, StateKind::kNegotiating);
  EXPECT_EQ(err(i->send_frame(d.ctx, pattern(5, 1))), kErrPathNotReady);
  created(kControlLabel)->inject_open();
  EXPECT_TRUE(i->wait_direct(d.ctx, 0).status);
}

TEST_F(ScriptedPeer, LateOpenEventDoesNotStepBackFromDirect) {
  auto i = make(kRoleInitiator);
  Deadline d(5s);
  ASSERT_TRUE(i->start(d.ctx));
  ASSERT_TRUE(i->handle_signal(d.ctx, answer()));
  auto ch = created(kControlLabel);
  ch->inject_open_state();               // the stack already reports the channel open ...
  pc()->set_selected_pair(host_pair());  // ... when a pair event validates it
  ASSERT_TRUE(i->wait_direct(d.ctx, 0).status);
  // Empties the queue, so an update found after the late open event can only have been caused by
  // that event.
  while (i->state_updates().try_pop()) {
  }
  ch->inject_open_event();  // the open event comes last
  ASSERT_TRUE(sync());
  EXPECT_FALSE(i->state_updates().try_pop());
  EXPECT_EQ(i->state().kind, StateKind::kDirect);
  EXPECT_TRUE(i->send_frame(d.ctx, pattern(8, 8)));
}

TEST_F(ScriptedPeer, SamePairKeepsDirectAndANewPairIsValidatedAgain) {
  auto i = direct_initiator();
  Deadline d(5s);
  while (i->state_updates().try_pop()) {
  }
  // Announcing raises the event without changing the selected pair. As the pair equals the one
  // already validated, no update may appear and the peer stays direct.
  pc()->announce_selected_pair(host_pair());
  ASSERT_TRUE(sync());
  EXPECT_FALSE(i->state_updates().try_pop());
  EXPECT_EQ(i->state().kind, StateKind::kDirect);

  pc()->set_selected_pair(host_pair("10.0.0.5", "10.0.0.6", 6000));
  auto first = i->state_updates().pop_for(2s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, StateKind::kValidating);
  // Left unread: the "direct" update that follows stays in the queue.
  for (int n = 0; n < 200 && i->state().kind != StateKind::kDirect; ++n)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(i->state().kind, StateKind::kDirect);
  EXPECT_EQ(i->state().connection_path, "private");

  // An old "direct" update still queued does not make a peer that moved on look direct.
  pc()->set_selected_pair(std::nullopt);
  pc()->announce_selected_pair(host_pair("10.0.0.9", "10.0.0.10"));
  ASSERT_TRUE(sync());
  ASSERT_EQ(i->state().kind, StateKind::kValidating);
  {
    Deadline short_wait(300ms);
    // The queue still contains a "direct" update from the earlier pair. The wait must go by the
    // current state, so it ends at its deadline and returns validating.
    auto stale = i->wait_direct(short_wait.ctx, 0);
    EXPECT_EQ(err(stale.status), kContextDeadlineExceeded);
    EXPECT_EQ(stale.state.kind, StateKind::kValidating);
  }
  pc()->set_selected_pair(host_pair("10.0.0.9", "10.0.0.10"));
  ASSERT_TRUE(i->wait_direct(d.ctx, 0).status);

  // A wait for a later generation keeps waiting.
  Deadline short_wait(300ms);
  // The peer is direct, but at generation 0, and 1 was asked for. The wait therefore times out
  // although the state it returns is direct.
  auto later = i->wait_direct(short_wait.ctx, 1);
  EXPECT_EQ(err(later.status), kContextDeadlineExceeded);
  EXPECT_EQ(later.state.kind, StateKind::kDirect);
}

TEST_F(ScriptedPeer, EventsOfTheStackFailThePeer) {
  struct Case {
    std::function<void(FakePeerConnection&, FakeDataChannel&)> event;
    std::string_view reason;
  };
  // These peers have been direct before the event, so ICE and connection failures end them at
  // once. Three rows break the frame rules in turn: text instead of binary, an empty message, and
  // one byte too many.
  std::vector<Case> cases = {
      {[](FakePeerConnection& pc, FakeDataChannel&) {
         pc.set_connection_state(rtc::PeerConnectionState::kFailed);
       },
       kReasonPeerConnectionFailed},
      {[](FakePeerConnection& pc, FakeDataChannel&) {
         pc.set_connection_state(rtc::PeerConnectionState::kClosed);
       },
       kReasonPeerConnectionClosed},
      {[](FakePeerConnection& pc, FakeDataChannel&) {
         pc.set_ice_connection_state(rtc::IceConnectionState::kFailed);
       },
       kReasonIceConnectionFailed},
      {[](FakePeerConnection&, FakeDataChannel& ch) {
         ch.inject_message({to_bytes("hello"), true});
       },
       kReasonFrameInvalid},
      {[](FakePeerConnection&, FakeDataChannel& ch) { ch.inject_message({}); },
       kReasonFrameInvalid},
      {[](FakePeerConnection&, FakeDataChannel& ch) {
         ch.inject_message({pattern(kMaxControlFrame + 1, 1), false});
       },
       kReasonFrameInvalid},
      {[](FakePeerConnection&, FakeDataChannel& ch) { ch.inject_error(injected()); },
       kReasonControlError},
      {[](FakePeerConnection&, FakeDataChannel& ch) { ch.inject_close(); }, kReasonControlClosed},
  };
  for (const auto& c : cases) {
    auto i = direct_initiator();
    auto ch = created(kControlLabel);
    pc()->set_ice_connection_state(rtc::IceConnectionState::kDisconnected);  // changes nothing
    c.event(*pc(), *ch);
    ASSERT_TRUE(i->done().wait_for(2s)) << c.reason;
    EXPECT_EQ(i->state(), (State{StateKind::kFailed, 0, std::string(c.reason), {}, {}, {}}));
    // The first reason stays; Close clears it.
    pc()->set_ice_connection_state(rtc::IceConnectionState::kFailed);
    ASSERT_TRUE(sync());
    EXPECT_EQ(i->state().reason, c.reason);
    // In the excluded case the other side has closed the channel already. In the remaining ones
    // the failure itself leaves the channel open and the close below has to end it.
    if (c.reason != kReasonControlClosed) {
      EXPECT_FALSE(closed(*ch));  // kept until Close
    }
    ASSERT_TRUE(i->close());
    EXPECT_EQ(i->state(), (State{StateKind::kClosed, 0, {}, {}, {}, {}}));
    EXPECT_TRUE(closed(*ch));
  }
}

// Checks that met a peer still waiting for its answer fail, and the agent says "failed"; once
// the answer is in, the other side's checks make it connect after all. Before the path was ever
// up such a failure waits for that; past the grace it ends the peer.
TEST_F(ScriptedPeer, AnIceFailureBeforeThePathWasUpWaitsForTheAgentToConnect) {
  for (bool revived : {true, false}) {
    SCOPED_TRACE(revived ? "revived" : "never revived");
    // Made directly rather than through make, since the grace period has to run on a clock the
    // test moves by hand.
    ManualClock clock;
    Options o;
    o.api = engine_;
    o.ice_servers = std::vector<std::string>{};
    auto made = Peer::create(kRoleInitiator, sender(), o, clock);
    ASSERT_TRUE(made) << err(made);
    auto p = *made;
    peers_.push_back(p);
    Deadline d(5s);
    ASSERT_TRUE(p->start(d.ctx));
    ASSERT_TRUE(p->handle_signal(d.ctx, answer()));
    // The number of waits on the clock is read before the failure, so one more shows that the
    // grace period has begun. Advancing earlier could move the time before anything waits on it,
    // and the step would have no effect.
    const uint64_t waits = clock.entries();
    pc()->set_ice_connection_state(rtc::IceConnectionState::kFailed);
    pc()->set_connection_state(rtc::PeerConnectionState::kFailed);
    ASSERT_TRUE(sync());
    ASSERT_TRUE(clock.wait_for_entries(waits + 1));
    EXPECT_NE(p->state().kind, StateKind::kFailed);
    if (revived) {
      pc()->set_ice_connection_state(rtc::IceConnectionState::kConnected);
      pc()->set_connection_state(rtc::PeerConnectionState::kConnected);
      pc()->set_selected_pair(host_pair());
      created(kControlLabel)->inject_open();
      ASSERT_TRUE(p->wait_direct(d.ctx, 0).status);
      // Passes the moment at which the earlier failure would have ended the peer. Since the path
      // came up in between, that failure must have lost its effect.
      clock.advance(kSetupIceFailureGrace + 1s);
      ASSERT_TRUE(sync());
      EXPECT_FALSE(p->done().wait_for(200ms));
      EXPECT_EQ(p->state().kind, StateKind::kDirect);
      // Once the path was up, a failure ends the peer at once.
      pc()->set_ice_connection_state(rtc::IceConnectionState::kFailed);
      ASSERT_TRUE(p->done().wait_for(2s));
      EXPECT_EQ(p->state().reason, kReasonIceConnectionFailed);
    } else {
      // One second short of the grace the peer must still be alive. The further two seconds bring
      // the total to one second past it, so the limit is checked from both sides.
      clock.advance(kSetupIceFailureGrace - 1s);
      ASSERT_TRUE(sync());
      EXPECT_FALSE(p->done().wait_for(200ms));
      clock.advance(2s);
      ASSERT_TRUE(p->done().wait_for(2s));
      EXPECT_EQ(
          p->state(),
          (State{StateKind::kFailed, 0, std::string(kReasonIceConnectionFailed), {}, {}, {}}));
    }
    ASSERT_TRUE(p->close());
  }
}

// ---- control channel ----

TEST_F(ScriptedPeer, SendFrameChecksContextSizeAndPath) {
  auto i = direct_initiator();
  Deadline d(2s);
  auto [cancelled, cancel] = Context::with_cancel(Context::background());
  cancel();
  // The frame is empty too, so getting the context error shows that the context is checked before
  // the size. The size in turn comes before the path.
  EXPECT_EQ(err(i->send_frame(cancelled, Bytes{})), kContextCanceled);
  EXPECT_EQ(err(i->send_frame(d.ctx, Bytes{})), kErrFrameSizeInvalid);
  EXPECT_EQ(err(i->send_frame(d.ctx, pattern(kMaxControlFrame + 1, 1))), kErrFrameSizeInvalid);
  ASSERT_TRUE(i->send_frame(d.ctx, pattern(kMaxControlFrame, 1)));
  auto sent = created(kControlLabel)->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(equal_bytes(sent[0], pattern(kMaxControlFrame, 1)));

  // While a new pair is validated the path is not ready.
  pc()->set_selected_pair(std::nullopt);
  pc()->announce_selected_pair(host_pair("10.1.1.1", "10.1.1.2"));
  ASSERT_TRUE(sync());
  EXPECT_EQ(i->state().kind, StateKind::kValidating);
  EXPECT_EQ(err(i->send_frame(d.ctx, pattern(3, 1))), kErrPathNotReady);
}

TEST_F(ScriptedPeer, SendFrameWaitsAboveTheHighWaterMarkUntilTheLowWaterEvent) {
  Options o;
  o.control_channel = ControlChannelOptions{20000, 1000};
  auto i = direct_initiator(o);
  auto ch = created(kControlLabel);
  EXPECT_EQ(ch->buffered_amount_low_threshold(), 1000u);
  Deadline d(5s);
  // The comparison is strict: 20000 buffered against a mark of 20000 still sends, and 20001 below
  // makes the sender wait. The frame's own 100 bytes do not count towards the decision.
  ch->set_buffered_amount(20000);  // at the mark: still sent
  ASSERT_TRUE(i->send_frame(d.ctx, pattern(100, 1)));

  ch->set_buffered_amount(20001);
  std::atomic<bool> finished{false};
  // Written by the sending threads without a lock, so it may be read only after the matching join.
  Status result;
  std::thread sender([&] {
    result = i->send_frame(d.ctx, pattern(100, 2));
    finished = true;
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(finished.load());
  EXPECT_EQ(ch->sent().size(), 1u);
  // Reaching the low mark exactly is enough to raise the event. It is the sole wake-up the waiting
  // sender gets here, as neither its context nor the peer ends.
  ch->set_buffered_amount(1000);  // down to the low mark: the event
  sender.join();
  ASSERT_TRUE(result) << err(result);
  EXPECT_EQ(ch->sent().size(), 2u);

  // A waiting sender ends with the peer.
  ch->set_buffered_amount(30000);
  std::thread waiter([&] { result = i->send_frame(d.ctx, pattern(100, 3)); });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(i->close());
  waiter.join();
  EXPECT_EQ(err(result), kErrClosed);
}

TEST_F(ScriptedPeer, FullIncomingQueueHoldsBackOnlyItsChannel) {
  auto j = direct_joiner();
  auto& in = j->incoming_frames();
  auto fill = [&](uint32_t count, uint32_t seed) {
    for (uint32_t n = 0; n < count; ++n)
      control_->inject_message({pattern(10 + n, seed + n), false});
    // Waits up to 1 s for the queue to reach its capacity of 128. Both rounds inject more than
    // that, so the remainder has to be held elsewhere.
    for (int n = 0; n < 200 && in.size() < 128; ++n) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(in.size(), 128u);
  };
  // Of these 140 frames 128 are queued and 12 held. Reading makes room for the held ones, and the
  // loop below must get all 140 in order.
  ASSERT_NO_FATAL_FAILURE(fill(140, 0));
  EXPECT_TRUE(sync(1s));  // the rest wait on the channel, not in the connection's executor
  for (uint32_t n = 0; n < 140; ++n) {
    auto f = in.pop_for(2s);
    ASSERT_TRUE(f) << n;
    EXPECT_TRUE(equal_bytes(*f, pattern(10 + n, n)));
  }

  // Closing while frames are held: the queued ones stay readable, then the queue ends.
  ASSERT_NO_FATAL_FAILURE(fill(129, 500));
  ASSERT_TRUE(j->close());
  ASSERT_TRUE(sync());
  for (uint32_t n = 0; n < 128; ++n) {
    auto f = in.pop_for(1s);
    ASSERT_TRUE(f) << n;
    EXPECT_TRUE(equal_bytes(*f, pattern(10 + n, 500 + n)));
  }
  EXPECT_EQ(code(in.pop_for(1s)), kQueueClosed);
}

TEST_F(ScriptedPeer, RouterRefusesChannelsThatAreNotForThisPeer) {
  auto j = direct_joiner();
  rtc::DataChannelInit unordered;
  unordered.ordered = false;
  rtc::DataChannelInit lossy;
  lossy.max_retransmits = 0;
  rtc::DataChannelInit with_protocol;
  with_protocol.protocol = "x";
  const std::string stream_label = std::string(kStreamLabelPrefix) + "AAAAAAAAAAAAAAAAAAAAAA";
  // The peer has its control channel and was created with neither datagrams nor v2, so the labels
  // that belong to those options are refused along with the duplicate and the unknown one.
  // Refusing means closing that channel; the peer itself goes on.
  std::vector<std::shared_ptr<FakeDataChannel>> refused = {
      remote_channel(std::string(kControlLabel)),  // a second control channel
      remote_channel(std::string(kDatagramLabelPrefix) + "AAAAAAAAAAAAAAAAAAAAAA", lossy),
      remote_channel(stream_label),
      remote_channel("cadrem-control-v3"),
      remote_channel(std::string(kV2ControlLabel)),  // v2 is off on this peer
  };
  ASSERT_TRUE(sync());
  for (size_t n = 0; n < refused.size(); ++n) EXPECT_TRUE(closed(*refused[n])) << n;
  EXPECT_FALSE(closed(*control_));
  EXPECT_EQ(j->state().kind, StateKind::kDirect);
  Deadline d(2s);
  ASSERT_TRUE(j->send_frame(d.ctx, pattern(4, 4)));
  EXPECT_EQ(control_->sent().size(), 1u);

  // An initiator closes any control channel and any second control channel it is offered.
  Options v2;
  v2.peer_session_v2 = true;
  auto i = direct_initiator(v2);
  auto c1 = remote_channel(std::string(kControlLabel));
  auto c2 = remote_channel(std::string(kV2ControlLabel));
  ASSERT_TRUE(sync());
  EXPECT_TRUE(closed(*c1));
  EXPECT_TRUE(closed(*c2));
  EXPECT_EQ(i->state().kind, StateKind::kDirect);

  // A joiner refuses an unfit control channel and a second control channel with options.
  auto k = make(kRoleJoiner, v2);
  ASSERT_TRUE(k->handle_signal(d.ctx, offer()));
  // A refused control channel does not use up the place: the same label offered again below, now
  // without a protocol, is accepted and lets the joiner become direct.
  auto bad_control = remote_channel(std::string(kControlLabel), with_protocol);
  ASSERT_TRUE(sync());
  EXPECT_TRUE(closed(*bad_control));
  pc()->set_selected_pair(host_pair());
  remote_channel(std::string(kControlLabel));
  ASSERT_TRUE(k->wait_direct(d.ctx, 0).status);
  auto bad_v2 = remote_channel(std::string(kV2ControlLabel), unordered);
  ASSERT_TRUE(sync());
  EXPECT_TRUE(closed(*bad_v2));
  Deadline short_wait(100ms);
  // The time-out shows that the unfit channel was not taken as the second control channel; had it
  // been, the wait would have returned it or reported it closed.
  EXPECT_EQ(err(k->wait_v2_control(short_wait.ctx)), kContextDeadlineExceeded);
}

// ---- second control channel ----

class ScriptedV2 : public ScriptedPeer {
 protected:
  void SetUp() override {
    Options o;
    o.peer_session_v2 = true;
    joiner_ = direct_joiner(o);
    ASSERT_TRUE(joiner_);
    v2_channel_ = remote_channel(std::string(kV2ControlLabel));
    Deadline d(2s);
    auto v2 = joiner_->wait_v2_control(d.ctx);
    ASSERT_TRUE(v2) << err(v2);
    v2_ = *v2;
  }
  void TearDown() override {
    // These handles go before the base class runs, because it waits for the peers to expire and a
    // peer still held here would keep that from happening.
    v2_.reset();
    joiner_.reset();
    ScriptedPeer::TearDown();
  }
  std::shared_ptr<Peer> joiner_;
  std::shared_ptr<FakeDataChannel> v2_channel_;
  std::shared_ptr<V2Control> v2_;
};

TEST_F(ScriptedV2, OpeningIsForADirectInitiatorWithTheOption) {
  Deadline d(2s);
  // This joiner has its channel already and hears that it is owned, whereas other_joiner below,
  // which has none, hears that the initiator must open it. Ownership is thus checked before the
  // role.
  EXPECT_EQ(err(joiner_->open_v2_control(d.ctx)), kErrV2AlreadyOwned);
  // Direct but without the option, while early below has the option but is not direct. Both get
  // the same code, since either condition makes the channel unavailable.
  auto plain = direct_initiator();
  EXPECT_EQ(err(plain->open_v2_control(d.ctx)), kErrV2NotAvailable);
  EXPECT_EQ(err(plain->wait_v2_control(d.ctx)), kErrV2NotAvailable);
  Options o;
  o.peer_session_v2 = true;
  auto early = make(kRoleInitiator, o);
  EXPECT_EQ(err(early->open_v2_control(d.ctx)), kErrV2NotAvailable);
  auto other_joiner = direct_joiner(o);
  EXPECT_EQ(err(other_joiner->open_v2_control(d.ctx)), kErrV2InitiatorRequired);

  auto i = direct_initiator(o);
  // The connection is kept in a local, so that the thread polls this peer's own connection rather
  // than whichever one pc() names.
  auto fake = pc();
  // open_v2_control does not return until the channel is open, so another thread has to open it.
  // It polls for up to 1 s, which leaves time within the 2 s deadline.
  std::thread opener([&] {
    for (int n = 0; n < 200 && !channel_of(*fake, kV2ControlLabel); ++n)
      std::this_thread::sleep_for(5ms);
    if (auto ch = channel_of(*fake, kV2ControlLabel)) ch->inject_open();
  });
  auto v2 = i->open_v2_control(d.ctx);
  opener.join();
  ASSERT_TRUE(v2) << err(v2);
  EXPECT_TRUE(channel_of(*fake, kV2ControlLabel)->ordered());
  EXPECT_EQ(err(i->open_v2_control(d.ctx)), kErrV2AlreadyOwned);
}

TEST_F(ScriptedV2, SeventeenthUnreadFrameClosesTheChannel) {
  for (uint32_t n = 0; n < 16; ++n) v2_channel_->inject_message({pattern(kMaxV2Frame, n), false});
  ASSERT_TRUE(sync());
  EXPECT_EQ(v2_->incoming_frames().size(), 16u);
  EXPECT_FALSE(v2_->done().is_set());
  v2_channel_->inject_message({pattern(1, 99), false});
  ASSERT_TRUE(v2_->done().wait_for(2s));
  // The 16 unread frames are dropped with the channel: the first read already reports a closed
  // queue. The first control channel differs here, since its queued frames can still be read after
  // a close.
  auto end = v2_->incoming_frames().pop_for(1s);
  ASSERT_FALSE(end);
  EXPECT_EQ(code(end), kQueueClosed);
  ASSERT_TRUE(sync());
  EXPECT_TRUE(closed(*v2_channel_));
  Deadline d(1s);
  EXPECT_EQ(err(joiner_->wait_v2_control(d.ctx)), kErrV2Closed);
  EXPECT_EQ(joiner_->state().kind, StateKind::kDirect);  // the peer goes on
}

TEST_F(ScriptedV2, BadMessagesCloseTheChannel) {
  struct Case {
    Bytes data;
    bool text;
  };
  std::vector<Case> cases = {
      {to_bytes("x"), true}, {{}, false}, {pattern(kMaxV2Frame + 1, 1), false}};
  for (const auto& c : cases) {
    // One channel per peer in its life: each case needs a fresh pair.
    SetUp();
    v2_channel_->inject_message({c.data, c.text});
    EXPECT_TRUE(v2_->done().wait_for(2s));
  }
}

TEST_F(ScriptedV2, SendIsOneAtATimeAndBoundedToTwoSeconds) {
  Deadline d(5s);
  EXPECT_EQ(err(v2_->send_frame(d.ctx, Bytes{})), kErrV2FrameInvalid);
  EXPECT_EQ(err(v2_->send_frame(d.ctx, pattern(kMaxV2Frame + 1, 1))), kErrV2FrameInvalid);
  // Here the frame's size does count: the buffered amount plus kMaxV2Frame equals kV2BufferLimit,
  // which is still allowed.
  v2_channel_->set_buffered_amount(kV2BufferLimit - kMaxV2Frame);
  ASSERT_TRUE(v2_->send_frame(d.ctx, pattern(kMaxV2Frame, 1)));  // exactly at the limit

  v2_channel_->set_buffered_amount(kV2BufferLimit);
  Status first;
  std::thread sender([&] { first = v2_->send_frame(d.ctx, pattern(10, 2)); });
  std::this_thread::sleep_for(100ms);
  // The first sender is waiting for room at this moment. A second one is turned away at once and
  // does not queue behind it.
  EXPECT_EQ(err(v2_->send_frame(d.ctx, pattern(10, 3))), kErrV2SendBusy);
  sender.join();
  // The caller's context allows 5 s, so it is the send's own shorter bound that ran out. The count
  // of 1 below is the full-size frame from before; neither later frame reached the channel.
  EXPECT_EQ(err(first), kContextDeadlineExceeded);
  EXPECT_EQ(v2_channel_->sent().size(), 1u);
}

// A benign switch of the selected pair on a direct peer must not end the second control
// channel: its inbound messages wait for the new pair's verdict.
TEST_F(ScriptedV2, PairSwitchOnADirectPeerKeepsTheChannelAndItsMessages) {
  Deadline d(5s);
  // Clearing and announcing holds the joiner in validating at the same generation, as after a
  // switch of pair whose verdict is still open.
  pc()->set_selected_pair(std::nullopt);
  pc()->announce_selected_pair(host_pair("10.0.0.7", "10.0.0.8"));
  ASSERT_TRUE(sync());
  ASSERT_EQ(joiner_->state().kind, StateKind::kValidating);

  v2_channel_->inject_message({pattern(20, 1), false});
  v2_channel_->inject_message({pattern(21, 2), false});
  ASSERT_TRUE(sync());
  EXPECT_FALSE(v2_->done().is_set());
  EXPECT_FALSE(closed(*v2_channel_));
  EXPECT_EQ(v2_->incoming_frames().size(), 0u);  // held, not delivered off a verified path
  EXPECT_EQ(err(v2_->send_frame(d.ctx, pattern(5, 5))), kErrV2PathUnavailable);

  pc()->set_selected_pair(host_pair("10.0.0.7", "10.0.0.8"));
  ASSERT_TRUE(joiner_->wait_direct(d.ctx, 0).status);
  // The two held messages come out in the order they were injected: n = 1 expects 20 bytes from
  // seed 1, n = 2 expects 21 bytes from seed 2.
  for (uint32_t n = 1; n <= 2; ++n) {
    auto f = v2_->incoming_frames().pop_for(1s);
    ASSERT_TRUE(f) << n;
    EXPECT_TRUE(equal_bytes(*f, pattern(19 + n, n)));
  }
  ASSERT_TRUE(v2_->send_frame(d.ctx, pattern(5, 5)));

  // A validation that follows a restart keeps the rule: a message then closes the channel.
  pc()->set_selected_pair(std::nullopt);
  ASSERT_TRUE(joiner_->handle_signal(d.ctx, offer("rem1")));
  ASSERT_EQ(joiner_->state(), (State{StateKind::kValidating, 1, {}, {}, {}, {}}));
  v2_channel_->inject_message({pattern(22, 3), false});
  EXPECT_TRUE(v2_->done().wait_for(2s));
}

TEST_F(ScriptedV2, HeldMessagesDieWithAPairThatIsNeverConfirmed) {
  Deadline d(10s);
  pc()->set_selected_pair(std::nullopt);
  pc()->announce_selected_pair(host_pair("10.0.0.7", "10.0.0.8"));
  ASSERT_TRUE(sync());
  v2_channel_->inject_message({pattern(20, 1), false});
  ASSERT_TRUE(sync());
  EXPECT_FALSE(v2_->done().is_set());

  // 20 checks without a pair: "directness-unverified", and the held message goes with the channel.
  auto w = joiner_->wait_direct(d.ctx, 0);
  EXPECT_EQ(
      w.state,
      (State{StateKind::kDirectnessUnverified, 0, std::string(kErrPairUnavailable), {}, {}, {}}));
  EXPECT_EQ(err(w.status), std::string(kErrNotDirect) + ": " + std::string(kErrPairUnavailable));
  ASSERT_TRUE(v2_->done().wait_for(2s));
  auto end = v2_->incoming_frames().pop_for(1s);
  ASSERT_FALSE(end);
  EXPECT_EQ(code(end), kQueueClosed);
  // The channel is closed a little after v2_ reports done, so the test polls for it, for up to 1
  // s.
  for (int n = 0; n < 100 && !closed(*v2_channel_); ++n) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(closed(*v2_channel_));

  // A later trigger validates again.
  pc()->set_selected_pair(host_pair("10.0.0.7", "10.0.0.8"));
  // The updates are read in turn because wait_direct, as seen above, returns an error on the
  // unverified state and could do so before the new validation has begun. Updates left from
  // earlier steps are passed over.
  for (;;) {
    auto u = joiner_->state_updates().pop_for(d.ctx, 5s);
    ASSERT_TRUE(u) << err(u);
    if (u->kind == StateKind::kDirect) break;
  }
}

// ---- lifecycle ----

TEST_F(ScriptedPeer, CloseIsIdempotentAndEndsEveryWait) {
  // Without trickle, and with a gathering that does not finish, start blocks under a context that
  // has no deadline. The close is then the one thing that can end it, and start must return the
  // closed error.
  Options o;
  o.disable_trickle_ice = true;
  FakeScript s;
  s.gather = false;
  engine_->set_script(s);
  auto i = make(kRoleInitiator, o);
  Status started;
  std::thread starter([&] { started = i->start(Context::background()); });
  std::this_thread::sleep_for(100ms);
  Status first = i->close();
  starter.join();
  EXPECT_TRUE(first);
  EXPECT_EQ(err(started), kErrClosed);
  EXPECT_EQ(i->state(), (State{StateKind::kClosed, 0, {}, {}, {}, {}}));
  EXPECT_TRUE(i->done().is_set());
  EXPECT_EQ(code(i->incoming_frames().pop_for(100ms)), kQueueClosed);
  // A second close returns the stored first result instead of closing again.
  EXPECT_EQ(i->close(), first);
  EXPECT_EQ(pc()->connection_state(), rtc::PeerConnectionState::kClosed);
  Deadline d(1s);
  EXPECT_EQ(err(i->start(d.ctx)), kErrClosed);
  EXPECT_EQ(err(i->wait_direct(d.ctx, 0).status), std::string(kErrNotDirect) + ": ");
}

TEST_F(ScriptedPeer, CloseWaitsForASignalBeingSentUnlessTheSendClosesIt) {
  FakeScript quiet;
  quiet.gather = false;
  engine_->set_script(quiet);
  struct Gate {
    // entered shows that the send function is running, release lets it go on, and ended shows that
    // it got past the wait or past its own close. The peer is held weakly, so the gate does not
    // keep it alive.
    Event entered, release, ended;
    std::atomic<bool> close_inside{false};
    std::string blocked_type = "candidate";
    std::weak_ptr<Peer> peer;
  };
  auto make_blocking = [&](Gate& g) {
    // Candidates block until released, or close their own peer; the offer goes straight out.
    SendSignal send = [&g](const Context&, const Signal& s) -> Status {
      if (s.type != g.blocked_type) return ok();
      g.entered.set();
      if (g.close_inside) {
        if (auto p = g.peer.lock()) {
          EXPECT_TRUE(p->close());
        }
      } else {
        g.release.wait();
      }
      g.ended.set();
      return ok();
    };
    Options o;
    o.api = engine_;
    o.ice_servers = std::vector<std::string>{};
    auto p = Peer::create(kRoleInitiator, send, o, real_steady_clock());
    EXPECT_TRUE(p) << err(p);
    if (!p) return std::shared_ptr<Peer>();
    peers_.push_back(*p);
    // Has to be set before start, because with "offer" the send function runs inside start and
    // needs the peer to close it.
    g.peer = *p;
    Deadline d(5s);
    const Status started = (*p)->start(d.ctx);
    EXPECT_TRUE(started) << err(started);
    if (g.blocked_type == "offer") return *p;  // its send came under start itself
    // Gathering is off, so this is the one candidate signal. When entered is set, the stack's
    // thread is inside the send function and stays there until released.
    pc()->emit_local_candidate({"candidate:1 1 udp 100 127.0.0.1 5000 typ host", "0", 0, {}});
    EXPECT_TRUE(g.entered.wait_for(5s));
    return *p;
  };

  // From another thread: close marks the peer done at once, then waits for the send. Nothing
  // past that wait may happen while the send is held (the state stays short of closed).
  Gate held;
  auto p = make_blocking(held);
  ASSERT_TRUE(p);
  std::atomic<bool> returned{false};
  std::thread closer([&] {
    EXPECT_TRUE(p->close());
    returned = true;
  });
  // done is set while the send is still blocked, so other waiters learn of the close without
  // waiting for it.
  ASSERT_TRUE(p->done().wait_for(5s));
  // Gives a close that did not wait up to 100 ms to reach the closed state, so the two checks
  // below would notice it.
  for (int i = 0; i < 20 && p->state().kind != StateKind::kClosed; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_NE(p->state().kind, StateKind::kClosed);
  EXPECT_FALSE(returned);
  held.release.set();
  closer.join();
  EXPECT_TRUE(held.ended.is_set());
  EXPECT_EQ(p->state().kind, StateKind::kClosed);

  // From inside the send function, on the stack's thread and under start's own negotiation
  // step: it waits neither for itself nor for the step.
  for (std::string type : {"candidate", "offer"}) {
    SCOPED_TRACE(type);
    Gate inside;
    inside.close_inside = true;
    inside.blocked_type = type;
    auto q = make_blocking(inside);
    ASSERT_TRUE(q);
    // ended is set after close has returned inside the send function, so reaching it rules out a
    // close that waits for the send it was called from.
    ASSERT_TRUE(inside.ended.wait_for(5s));
    EXPECT_EQ(q->state().kind, StateKind::kClosed);
  }
}

}  // namespace
}  // namespace cadrem::webrtcpeer
