// Deterministic peer tests over a scripted engine: construction, every negotiation failure, the
// restart budget, held candidates, the direct-path rule, the control channels and the router.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "peer/webrtcpeer/peer.h"
#include "peer/webrtcpeer/peer_test_util.h"
#include "peer/webrtcpeer/scripted_engine.h"
#include "peer/webrtcpeer/v2_control.h"

namespace cadrem::webrtcpeer {
namespace {

using namespace std::chrono_literals;
using signaling::Signal;
using testing::candidate;
using testing::code;
using testing::err;
using testing::pattern;
using testing::Script;
using testing::ScriptedChannel;
using testing::ScriptedEngine;
using testing::ScriptedPc;

struct Deadline {
  explicit Deadline(std::chrono::nanoseconds d) {
    auto [c, cancel] = Context::with_timeout(Context::background(), d);
    ctx = c;
    end = cancel;
  }
  ~Deadline() { end(); }
  Context ctx;
  Canceler end;
};

std::string remote_sdp(std::string_view ufrag) {
  return "v=0\r\ns=remote\r\na=ice-ufrag:" + std::string(ufrag) + "\r\n";
}
Signal offer(std::string_view ufrag = "r0") { return Signal{"offer", remote_sdp(ufrag), {}}; }
Signal answer(std::string_view ufrag = "r0") { return Signal{"answer", remote_sdp(ufrag), {}}; }
Signal restart_signal() { return Signal{"restart", {}, {}}; }
Signal cand(std::string text, std::optional<std::string> ufrag = std::nullopt) {
  return Signal{"candidate", {}, signaling::ICECandidateInit{std::move(text), "0", 0, ufrag}};
}

rtc::CandidatePair host_pair(std::string a = "192.168.1.2", std::string b = "192.168.1.3",
                             uint16_t port = 5000) {
  return {candidate("host", a, port), candidate("host", b, port + 1)};
}

Error injected() { return Error(rtc::kErrInjected, "scripted"); }

class ScriptedPeer : public ::testing::Test {
 protected:
  SendSignal sender() {
    return [this](const Context&, const Signal& s) -> Status {
      if (refuse_sends_) return fail("TEST_SEND_REFUSED");
      sent_.try_push(s);
      return ok();
    };
  }
  std::shared_ptr<Peer> make(std::string_view role, Options o = {}) {
    o.api = engine_;
    if (!o.ice_servers) o.ice_servers = std::vector<std::string>{};
    auto p = Peer::create(role, sender(), o);
    if (!p) {
      ADD_FAILURE() << err(p);
      return nullptr;
    }
    peers_.push_back(*p);
    return *p;
  }
  std::shared_ptr<ScriptedPc> pc() { return engine_->last(); }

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
    pc()->select(pair);
    pc()->created(kControlLabel)->open();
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
    pc()->select(pair);
    control_ = pc()->remote_channel(std::string(kControlLabel));
    auto w = p->wait_direct(d.ctx, 0);
    EXPECT_TRUE(w.status) << err(w.status);
    return p;
  }

  void TearDown() override {
    for (auto& p : peers_) (void)p->close();
    peers_.clear();
  }

  // Declared first: outlives the peers.
  std::shared_ptr<ScriptedEngine> engine_ = std::make_shared<ScriptedEngine>();
  Queue<Signal> sent_{1024};
  std::atomic<bool> refuse_sends_{false};
  std::shared_ptr<ScriptedChannel> control_;
  std::vector<std::shared_ptr<Peer>> peers_;
};

// ---- construction ----

TEST(PeerNew, RefusesBadOptionsInOrder) {
  auto engine = std::make_shared<ScriptedEngine>();
  auto send = [](const Context&, const Signal&) -> Status { return ok(); };
  struct Case {
    const char* name;
    std::string role;
    bool with_sender;
    std::function<void(Options&)> edit;
    const char* code;  // nullptr: accepted
  };
  const ICETimeoutOptions good{1s, 1s, 1s};
  std::vector<Case> cases = {
      {"datagrams without v2, bad role too", "Initiator", true,
       [](Options& o) { o.datagram_channels = true; }, kErrDatagramOptIn},
      {"capitalised role", "Initiator", true, [](Options&) {}, kErrRoleInvalid},
      {"no sender", "joiner", false, [](Options&) {}, kErrSignalSenderInvalid},
      {"high water below 16384", "joiner", true,
       [](Options& o) {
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
         o.control_channel = ControlChannelOptions{0, 300000};
       },
       kErrLowWaterInvalid},
      {"zero marks take defaults", "joiner", true,
       [](Options& o) {
         o.control_channel = ControlChannelOptions{0, 0};
       },
       nullptr},
      {"equal marks at the top", "joiner", true,
       [](Options& o) {
         o.control_channel = ControlChannelOptions{524288, 524288};
       },
       nullptr},
      {"time-outs with an engine", "joiner", true, [&](Options& o) { o.ice_timeouts = good; },
       kErrIceTimeoutApiConflict},
      {"zero keep-alive", "joiner", true,
       [&](Options& o) {
         o.api = nullptr;
         o.ice_timeouts = ICETimeoutOptions{1s, 1s, 0s};
       },
       kErrIceTimeoutInvalid},
      {"datagrams with v2", "initiator", true,
       [](Options& o) {
         o.datagram_channels = true;
         o.peer_session_v2 = true;
       },
       nullptr},
  };
  for (const auto& c : cases) {
    Options o;
    o.api = engine;
    o.ice_servers = std::vector<std::string>{};
    c.edit(o);
    auto p = Peer::create(c.role, c.with_sender ? SendSignal(send) : SendSignal(), o);
    if (c.code) {
      ASSERT_FALSE(p) << c.name;
      EXPECT_EQ(err(p), c.code) << c.name;
    } else {
      ASSERT_TRUE(p) << c.name << ": " << err(p);
      (void)(*p)->close();
    }
  }
}

TEST(PeerNew, StackFailuresAreWrappedAndLeaveNothingOpen) {
  auto engine = std::make_shared<ScriptedEngine>();
  auto send = [](const Context&, const Signal&) -> Status { return ok(); };
  Options o;
  o.api = engine;
  engine->create_error = injected();
  auto p = Peer::create(kRoleInitiator, send, o);
  ASSERT_FALSE(p);
  EXPECT_EQ(err(p), "WEBRTC_PEER_CREATE_FAILED: RTC_INJECTED_FAILURE: scripted");
  EXPECT_TRUE(p.error().is(rtc::kErrInjected));

  engine->create_error.reset();
  engine->next.create_channel = injected();
  p = Peer::create(kRoleInitiator, send, o);
  ASSERT_FALSE(p);
  EXPECT_EQ(code(p), kErrControlCreateFailed);
  EXPECT_TRUE(p.error().is(rtc::kErrInjected));
  EXPECT_EQ(engine->last()->close_calls(), 1);
  // A joiner creates no channel, so the same script does not stop it.
  p = Peer::create(kRoleJoiner, send, o);
  ASSERT_TRUE(p);
  (void)(*p)->close();
}

TEST_F(ScriptedPeer, IceServerListDecidesTheConfiguration) {
  Options absent;
  absent.ice_servers.reset();
  absent.api = engine_;
  auto p = Peer::create(kRoleJoiner, sender(), absent);
  ASSERT_TRUE(p);
  peers_.push_back(*p);
  ASSERT_EQ(pc()->config().ice_servers.size(), 1u);
  EXPECT_EQ(pc()->config().ice_servers[0].urls,
            std::vector<std::string>{std::string(kDefaultStunUrl)});
  EXPECT_TRUE(std::string(kDefaultStunUrl).starts_with("stun:"));
  EXPECT_TRUE(std::string(kDefaultStunUrl).ends_with(":3478"));

  make(kRoleJoiner);  // present and empty
  EXPECT_TRUE(pc()->config().ice_servers.empty());

  Options two;
  two.ice_servers = std::vector<std::string>{"stun:127.0.0.1:3478", "turn:127.0.0.1:3479"};
  make(kRoleJoiner, two);
  ASSERT_EQ(pc()->config().ice_servers.size(), 1u);
  EXPECT_EQ(pc()->config().ice_servers[0].urls, *two.ice_servers);
}

TEST_F(ScriptedPeer, InitiatorOwnsItsControlChannelFromTheStart) {
  auto i = make(kRoleInitiator);
  auto ch = pc()->created(kControlLabel);
  ASSERT_TRUE(ch);
  EXPECT_TRUE(ch->init().ordered);
  EXPECT_FALSE(ch->init().max_retransmits);
  EXPECT_FALSE(ch->init().max_packet_lifetime);
  EXPECT_TRUE(ch->init().protocol.empty());
  auto first = i->state_updates().pop_for(1s);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (State{"new", 0, {}, {}, {}, {}}));

  make(kRoleJoiner);
  EXPECT_EQ(pc()->created_count(), 0u);
}

// ---- negotiation ----

TEST_F(ScriptedPeer, InitiatorOfferFailuresFailThePeerWithTheirReason) {
  struct Case {
    std::function<void(Script&)> script;
    bool trickle;
    const char* reason;
    std::string returned;
  };
  const std::string stack = "RTC_INJECTED_FAILURE: scripted";
  std::vector<Case> cases = {
      {[](Script& s) { s.create_offer = injected(); }, true, kErrOfferCreation, stack},
      {[](Script& s) { s.set_local = injected(); }, true, kErrLocalOffer, stack},
      {[](Script& s) { s.auto_gather = false; }, false, kErrGathering,
       "ICE_GATHERING_ABORTED: context deadline exceeded"},
      {[](Script& s) { s.local_description_missing = true; }, true, kErrLocalOfferMissing,
       kErrLocalOfferMissing},
  };
  for (const auto& c : cases) {
    engine_->next = {};
    c.script(engine_->next);
    Options o;
    o.disable_trickle_ice = !c.trickle;
    auto p = make(kRoleInitiator, o);
    Deadline d(200ms);
    auto r = p->start(d.ctx);
    ASSERT_FALSE(r) << c.reason;
    EXPECT_EQ(err(r), c.returned);
    EXPECT_EQ(p->state(), (State{"failed", 0, c.reason, {}, {}, {}}));
    EXPECT_TRUE(p->done().is_set());
    EXPECT_EQ(err(p->wait_direct(d.ctx, 0).status), std::string(kErrNotDirect) + ": " + c.reason);
  }
}

TEST_F(ScriptedPeer, JoinerAnswerFailuresAreReturnedWithoutFailingThePeer) {
  struct Case {
    std::function<void(Script&)> script;
    std::string returned;
  };
  std::vector<Case> cases = {
      {[](Script& s) { s.set_remote = injected(); },
       "REMOTE_OFFER_INVALID: RTC_INJECTED_FAILURE: scripted"},
      {[](Script& s) { s.create_answer = injected(); },
       "ANSWER_CREATION_FAILED: RTC_INJECTED_FAILURE: scripted"},
      {[](Script& s) { s.set_local = injected(); },
       "LOCAL_ANSWER_FAILED: RTC_INJECTED_FAILURE: scripted"},
      {[](Script& s) { s.local_description_missing = true; }, kErrLocalAnswerMissing},
  };
  for (const auto& c : cases) {
    engine_->next = {};
    c.script(engine_->next);
    auto p = make(kRoleJoiner);
    Deadline d(1s);
    auto r = p->handle_signal(d.ctx, offer());
    ASSERT_FALSE(r);
    EXPECT_EQ(err(r), c.returned);
    EXPECT_EQ(p->state().kind, kStateNegotiating);
    EXPECT_FALSE(p->done().is_set());
  }

  // The initiator's answer, likewise.
  engine_->next = {};
  auto i = make(kRoleInitiator);
  Deadline d(1s);
  ASSERT_TRUE(i->start(d.ctx));
  pc()->script().set_remote = injected();
  EXPECT_EQ(err(i->handle_signal(d.ctx, answer())),
            "REMOTE_ANSWER_INVALID: RTC_INJECTED_FAILURE: scripted");
  EXPECT_FALSE(i->done().is_set());
}

TEST_F(ScriptedPeer, TrickledCandidatesGoOutAndAFailedSendFailsThePeer) {
  auto p = make(kRoleInitiator);
  Deadline d(2s);
  ASSERT_TRUE(p->start(d.ctx));
  auto o = next_sent("offer");
  ASSERT_TRUE(o);
  EXPECT_NE(o->sdp.find("a=ice-ufrag:local0"), std::string::npos);

  pc()->local_candidate("candidate:1 1 udp 100 127.0.0.1 5000 typ host");
  pc()->local_candidate("");  // end of gathering: nothing to send
  auto c = next_sent("candidate");
  ASSERT_TRUE(c);
  EXPECT_EQ(
      signaling::to_json(*c),
      R"({"type":"candidate","candidate":{"candidate":"candidate:1 1 udp 100 127.0.0.1 5000 typ host","sdpMid":"0","sdpMLineIndex":0}})");
  ASSERT_TRUE(pc()->sync());
  EXPECT_FALSE(sent_.try_pop());

  refuse_sends_ = true;
  pc()->local_candidate("candidate:2 1 udp 100 127.0.0.1 5002 typ host");
  ASSERT_TRUE(p->done().wait_for(2s));
  EXPECT_EQ(p->state().reason, kErrSignalSendFailed);

  // Without trickle ICE no candidate signal is ever sent.
  refuse_sends_ = false;
  Options no_trickle;
  no_trickle.disable_trickle_ice = true;
  auto q = make(kRoleInitiator, no_trickle);
  ASSERT_TRUE(q->start(d.ctx));
  ASSERT_TRUE(next_sent("offer"));
  pc()->local_candidate("candidate:3 1 udp 100 127.0.0.1 5004 typ host");
  ASSERT_TRUE(pc()->sync());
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
    const char* code;  // nullptr: accepted
  };
  std::vector<Case> before_offer = {
      {"offer without SDP", j, Signal{"offer", "", {}}, kErrSignalInvalid},
      {"unknown type", j, Signal{"hello", "", {}}, kErrSignalInvalid},
      {"candidate without its record", j, Signal{"candidate", "", {}}, kErrSignalInvalid},
      {"restart carrying SDP", i, Signal{"restart", "x", {}}, kErrSignalInvalid},
      {"offer to the initiator", i, offer(), kErrUnexpectedOffer},
      {"answer to the joiner", j, answer(), kErrUnexpectedAnswer},
      {"restart to the joiner", j, restart_signal(), kErrUnexpectedRestart},
      {"answer nobody asked for", i, answer(), kErrStaleAnswer},
      {"restart before any connection is ignored", i, restart_signal(), nullptr},
  };
  for (const auto& c : before_offer) {
    auto r = c.peer->handle_signal(d.ctx, c.signal);
    if (c.code) {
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
  EXPECT_EQ(err(i->handle_signal(d.ctx, answer())), kErrStaleAnswer);

  auto [cancelled, cancel] = Context::with_cancel(Context::background());
  cancel();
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
  for (int n = 0; n < 128; ++n)
    ASSERT_TRUE(j->handle_signal(d.ctx, cand("candidate:" + std::to_string(n) + " early")));
  EXPECT_EQ(err(j->handle_signal(d.ctx, cand("candidate:128 early"))), kErrCandidateQueueLimit);
  EXPECT_TRUE(pc()->added().empty());
  ASSERT_TRUE(j->handle_signal(d.ctx, offer()));
  auto added = pc()->added();  // the scripted stack refuses any before the description
  ASSERT_EQ(added.size(), 128u);
  for (int n = 0; n < 128; ++n)
    EXPECT_EQ(added[n].candidate, "candidate:" + std::to_string(n) + " early");
  ASSERT_TRUE(j->handle_signal(d.ctx, cand("candidate:late")));
  EXPECT_EQ(pc()->added().size(), 129u);
}

TEST_F(ScriptedPeer, InitiatorHoldsCandidatesUntilTheAnswer) {
  auto i = make(kRoleInitiator);
  Deadline d(2s);
  ASSERT_TRUE(i->handle_signal(d.ctx, cand("candidate:a")));
  ASSERT_TRUE(i->start(d.ctx));
  ASSERT_TRUE(i->handle_signal(d.ctx, cand("candidate:b")));
  EXPECT_TRUE(pc()->added().empty());
  ASSERT_TRUE(i->handle_signal(d.ctx, answer()));
  auto added = pc()->added();
  ASSERT_EQ(added.size(), 2u);
  EXPECT_EQ(added[0].candidate, "candidate:a");
  EXPECT_EQ(added[1].candidate, "candidate:b");
}

TEST_F(ScriptedPeer, HeldCandidatesStopAtTheFirstOneTheStackRefuses) {
  auto j = make(kRoleJoiner);
  Deadline d(2s);
  ASSERT_TRUE(j->handle_signal(d.ctx, cand("candidate:1")));
  ASSERT_TRUE(j->handle_signal(d.ctx, cand("candidate:bad")));
  ASSERT_TRUE(j->handle_signal(d.ctx, cand("candidate:3")));
  auto r = j->handle_signal(d.ctx, offer());
  ASSERT_FALSE(r);
  EXPECT_EQ(code(r), kErrCandidateInvalid);
  EXPECT_TRUE(r.error().is(rtc::kErrCandidateInvalid));
  ASSERT_EQ(pc()->added().size(), 1u);
  EXPECT_EQ(pc()->added()[0].candidate, "candidate:1");
}

TEST_F(ScriptedPeer, CandidateFragmentMustMatchTheRemoteDescription) {
  auto j = make(kRoleJoiner);
  Deadline d(2s);
  ASSERT_TRUE(j->handle_signal(d.ctx, offer("current")));
  EXPECT_EQ(err(j->handle_signal(d.ctx, cand("candidate:1", "older"))), kErrStaleCandidate);
  EXPECT_TRUE(j->handle_signal(d.ctx, cand("candidate:2", "current")));
  EXPECT_TRUE(j->handle_signal(d.ctx, cand("candidate:3")));
  EXPECT_EQ(pc()->added().size(), 2u);

  // A description without a fragment checks none.
  auto k = make(kRoleJoiner);
  ASSERT_TRUE(k->handle_signal(d.ctx, Signal{"offer", "v=0\r\na=ice-ufrag:\r\n", {}}));
  EXPECT_TRUE(k->handle_signal(d.ctx, cand("candidate:4", "anything")));
}

TEST_F(ScriptedPeer, InitiatorRestartsTwiceThenTheBudgetIsSpent) {
  auto i = direct_initiator();
  Deadline d(5s);
  ASSERT_TRUE(i->restart(d.ctx, "OWNER_ASKED"));
  EXPECT_EQ(i->state(), (State{"ice-restarting", 1, "OWNER_ASKED", {}, {}, {}}));
  EXPECT_EQ(err(i->restart(d.ctx, "AGAIN")), kErrRestartNotReady);
  ASSERT_TRUE(i->handle_signal(d.ctx, answer("r1")));
  auto w = i->wait_direct(d.ctx, 1);
  ASSERT_TRUE(w.status) << err(w.status);

  // The joiner's request restarts the initiator with its own reason.
  ASSERT_TRUE(i->handle_signal(d.ctx, restart_signal()));
  EXPECT_EQ(i->state(), (State{"ice-restarting", 2, kReasonPeerIceRestart, {}, {}, {}}));
  ASSERT_TRUE(i->handle_signal(d.ctx, answer("r2")));
  ASSERT_TRUE(i->wait_direct(d.ctx, 2).status);
  EXPECT_EQ(i->restart_attempts(), 2u);
  EXPECT_EQ(pc()->offers_ice_restart(), (std::vector<bool>{false, true, true}));

  EXPECT_EQ(err(i->restart(d.ctx, "THIRD")), kErrRestartBudget);
  EXPECT_EQ(err(i->handle_signal(d.ctx, restart_signal())), kErrRestartBudget);
  EXPECT_EQ(i->state().kind, kStateDirect);
  EXPECT_EQ(i->state().generation, 2u);
}

TEST_F(ScriptedPeer, JoinerCountsRestartOffersAndItsOwnRequests) {
  auto j = direct_joiner();
  Deadline d(5s);
  // Its own request counts at once; the generation rises with the offer.
  ASSERT_TRUE(j->restart(d.ctx, "JOINER_ASKED"));
  EXPECT_EQ(j->state(), (State{"ice-restarting", 0, "JOINER_ASKED", {}, {}, {}}));
  EXPECT_EQ(j->restart_attempts(), 1u);
  ASSERT_TRUE(next_sent("restart"));
  ASSERT_TRUE(j->handle_signal(d.ctx, offer("r1")));
  EXPECT_EQ(j->restart_attempts(), 1u);
  ASSERT_TRUE(j->wait_direct(d.ctx, 1).status);

  // An offer it did not ask for counts too.
  ASSERT_TRUE(j->handle_signal(d.ctx, offer("r2")));
  EXPECT_EQ(j->restart_attempts(), 2u);
  auto w = j->wait_direct(d.ctx, 2);
  ASSERT_TRUE(w.status);
  EXPECT_EQ(w.state.generation, 2u);

  EXPECT_EQ(err(j->handle_signal(d.ctx, offer("r3"))), kErrRestartBudget);
  EXPECT_EQ(j->restart_attempts(), 2u);
  EXPECT_EQ(j->state().kind, kStateDirect);
  EXPECT_EQ(j->state().generation, 2u);
  EXPECT_EQ(err(j->restart(d.ctx, "MORE")), kErrRestartBudget);
}

// ---- direct path ----

TEST_F(ScriptedPeer, SelectedPairDecidesDirectOrFailed) {
  struct Case {
    rtc::CandidatePair pair;
    State want;
  };
  std::vector<Case> cases = {
      {host_pair(), {"direct", 0, {}, "host", "host", "private"}},
      {{candidate("srflx", "10.0.0.5", 1), candidate("prflx", "8.8.8.8", 2)},
       {"direct", 0, {}, "srflx", "prflx", "internet"}},
      {{candidate("relay", "127.0.0.1", 1), candidate("host", "127.0.0.1", 2)},
       {"failed", 0, kErrRelayRejected, {}, {}, {}}},
      {{candidate("host", "127.0.0.1", 1), candidate("relay", "127.0.0.1", 2)},
       {"failed", 0, kErrRelayRejected, {}, {}, {}}},
  };
  for (const auto& c : cases) {
    auto i = make(kRoleInitiator);
    Deadline d(5s);
    ASSERT_TRUE(i->start(d.ctx));
    ASSERT_TRUE(i->handle_signal(d.ctx, answer()));
    pc()->select(c.pair);
    pc()->created(kControlLabel)->open();
    auto w = i->wait_direct(d.ctx, 0);
    EXPECT_EQ(w.state, c.want);
    if (c.want.kind == kStateFailed) {
      EXPECT_EQ(err(w.status), std::string(kErrNotDirect) + ": " + kErrRelayRejected);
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
  pc()->select(host_pair());
  pc()->connection_state(rtc::PeerConnectionState::kConnected);
  ASSERT_TRUE(pc()->sync());
  EXPECT_EQ(i->state().kind, kStateNegotiating);
  EXPECT_EQ(err(i->send_frame(d.ctx, pattern(5, 1))), kErrPathNotReady);
  pc()->created(kControlLabel)->open();
  EXPECT_TRUE(i->wait_direct(d.ctx, 0).status);
}

TEST_F(ScriptedPeer, LateOpenEventDoesNotStepBackFromDirect) {
  auto i = make(kRoleInitiator);
  Deadline d(5s);
  ASSERT_TRUE(i->start(d.ctx));
  ASSERT_TRUE(i->handle_signal(d.ctx, answer()));
  auto ch = pc()->created(kControlLabel);
  ch->mark_open();            // the stack already reports the channel open ...
  pc()->select(host_pair());  // ... when a pair event validates it
  ASSERT_TRUE(i->wait_direct(d.ctx, 0).status);
  while (i->state_updates().try_pop()) {
  }
  ch->fire_open();  // the open event comes last
  ASSERT_TRUE(pc()->sync());
  EXPECT_FALSE(i->state_updates().try_pop());
  EXPECT_EQ(i->state().kind, kStateDirect);
  EXPECT_TRUE(i->send_frame(d.ctx, pattern(8, 8)));
}

TEST_F(ScriptedPeer, SamePairKeepsDirectAndANewPairIsValidatedAgain) {
  auto i = direct_initiator();
  Deadline d(5s);
  while (i->state_updates().try_pop()) {
  }
  pc()->announce(host_pair());
  ASSERT_TRUE(pc()->sync());
  EXPECT_FALSE(i->state_updates().try_pop());
  EXPECT_EQ(i->state().kind, kStateDirect);

  pc()->select(host_pair("10.0.0.5", "10.0.0.6", 6000));
  auto first = i->state_updates().pop_for(2s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, kStateValidating);
  // Left unread: the "direct" update that follows stays in the queue.
  for (int n = 0; n < 200 && i->state().kind != kStateDirect; ++n) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(i->state().kind, kStateDirect);
  EXPECT_EQ(i->state().connection_path, "private");

  // An old "direct" update still queued does not make a peer that moved on look direct.
  pc()->select(std::nullopt);
  pc()->announce(host_pair("10.0.0.9", "10.0.0.10"));
  ASSERT_TRUE(pc()->sync());
  ASSERT_EQ(i->state().kind, kStateValidating);
  {
    Deadline short_wait(300ms);
    auto stale = i->wait_direct(short_wait.ctx, 0);
    EXPECT_EQ(err(stale.status), kContextDeadlineExceeded);
    EXPECT_EQ(stale.state.kind, kStateValidating);
  }
  pc()->select(host_pair("10.0.0.9", "10.0.0.10"));
  ASSERT_TRUE(i->wait_direct(d.ctx, 0).status);

  // A wait for a later generation keeps waiting.
  Deadline short_wait(300ms);
  auto later = i->wait_direct(short_wait.ctx, 1);
  EXPECT_EQ(err(later.status), kContextDeadlineExceeded);
  EXPECT_EQ(later.state.kind, kStateDirect);
}

TEST_F(ScriptedPeer, EventsOfTheStackFailThePeer) {
  struct Case {
    std::function<void(ScriptedPc&, ScriptedChannel&)> event;
    const char* reason;
  };
  std::vector<Case> cases = {
      {[](ScriptedPc& pc, ScriptedChannel&) {
         pc.connection_state(rtc::PeerConnectionState::kFailed);
       },
       kReasonPeerConnectionFailed},
      {[](ScriptedPc& pc, ScriptedChannel&) {
         pc.connection_state(rtc::PeerConnectionState::kClosed);
       },
       kReasonPeerConnectionClosed},
      {[](ScriptedPc& pc, ScriptedChannel&) { pc.ice_state(rtc::IceConnectionState::kFailed); },
       kReasonIceConnectionFailed},
      {[](ScriptedPc&, ScriptedChannel& ch) { ch.receive(to_bytes("hello"), true); },
       kReasonFrameInvalid},
      {[](ScriptedPc&, ScriptedChannel& ch) { ch.receive({}); }, kReasonFrameInvalid},
      {[](ScriptedPc&, ScriptedChannel& ch) { ch.receive(pattern(kMaxControlFrame + 1, 1)); },
       kReasonFrameInvalid},
      {[](ScriptedPc&, ScriptedChannel& ch) { ch.error(); }, kReasonControlError},
      {[](ScriptedPc&, ScriptedChannel& ch) { ch.remote_close(); }, kReasonControlClosed},
  };
  for (const auto& c : cases) {
    auto i = direct_initiator();
    auto ch = pc()->created(kControlLabel);
    pc()->ice_state(rtc::IceConnectionState::kDisconnected);  // changes nothing
    c.event(*pc(), *ch);
    ASSERT_TRUE(i->done().wait_for(2s)) << c.reason;
    EXPECT_EQ(i->state(), (State{"failed", 0, c.reason, {}, {}, {}}));
    // The first reason stays; Close clears it.
    pc()->ice_state(rtc::IceConnectionState::kFailed);
    ASSERT_TRUE(pc()->sync());
    EXPECT_EQ(i->state().reason, c.reason);
    if (c.reason != kReasonControlClosed) {
      EXPECT_FALSE(ch->closed());  // kept until Close
    }
    ASSERT_TRUE(i->close());
    EXPECT_EQ(i->state(), (State{"closed", 0, {}, {}, {}, {}}));
    EXPECT_TRUE(ch->closed());
  }
}

// ---- control channel ----

TEST_F(ScriptedPeer, SendFrameChecksContextSizeAndPath) {
  auto i = direct_initiator();
  Deadline d(2s);
  auto [cancelled, cancel] = Context::with_cancel(Context::background());
  cancel();
  EXPECT_EQ(err(i->send_frame(cancelled, Bytes{})), kContextCanceled);
  EXPECT_EQ(err(i->send_frame(d.ctx, Bytes{})), kErrFrameSizeInvalid);
  EXPECT_EQ(err(i->send_frame(d.ctx, pattern(kMaxControlFrame + 1, 1))), kErrFrameSizeInvalid);
  ASSERT_TRUE(i->send_frame(d.ctx, pattern(kMaxControlFrame, 1)));
  auto sent = pc()->created(kControlLabel)->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(equal_bytes(sent[0], pattern(kMaxControlFrame, 1)));

  // While a new pair is validated the path is not ready.
  pc()->select(std::nullopt);
  pc()->announce(host_pair("10.1.1.1", "10.1.1.2"));
  ASSERT_TRUE(pc()->sync());
  EXPECT_EQ(i->state().kind, kStateValidating);
  EXPECT_EQ(err(i->send_frame(d.ctx, pattern(3, 1))), kErrPathNotReady);
}

TEST_F(ScriptedPeer, SendFrameWaitsAboveTheHighWaterMarkUntilTheLowWaterEvent) {
  Options o;
  o.control_channel = ControlChannelOptions{20000, 1000};
  auto i = direct_initiator(o);
  auto ch = pc()->created(kControlLabel);
  EXPECT_EQ(ch->buffered_amount_low_threshold(), 1000u);
  Deadline d(5s);
  ch->set_buffered(20000);  // at the mark: still sent
  ASSERT_TRUE(i->send_frame(d.ctx, pattern(100, 1)));

  ch->set_buffered(20001);
  std::atomic<bool> finished{false};
  Status result;
  std::thread sender([&] {
    result = i->send_frame(d.ctx, pattern(100, 2));
    finished = true;
  });
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(finished.load());
  EXPECT_EQ(ch->sent().size(), 1u);
  ch->drain_to(1000);
  sender.join();
  ASSERT_TRUE(result) << err(result);
  EXPECT_EQ(ch->sent().size(), 2u);

  // A waiting sender ends with the peer.
  ch->set_buffered(30000);
  std::thread waiter([&] { result = i->send_frame(d.ctx, pattern(100, 3)); });
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(i->close());
  waiter.join();
  EXPECT_EQ(err(result), kErrClosed);
}

TEST_F(ScriptedPeer, FullIncomingQueueHoldsTheStackUntilClose) {
  auto j = direct_joiner();
  for (uint32_t n = 0; n < 129; ++n) control_->receive(pattern(10 + n, n));
  auto& in = j->incoming_frames();
  for (int n = 0; n < 200 && in.size() < 128; ++n) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(in.size(), 128u);
  EXPECT_FALSE(pc()->sync(std::chrono::milliseconds(200)));  // the 129th waits in the stack
  ASSERT_TRUE(j->close());
  ASSERT_TRUE(pc()->sync());
  for (uint32_t n = 0; n < 128; ++n) {
    auto f = in.pop_for(1s);
    ASSERT_TRUE(f) << n;
    EXPECT_TRUE(equal_bytes(*f, pattern(10 + n, n)));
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
  std::vector<std::shared_ptr<ScriptedChannel>> refused = {
      pc()->remote_channel(std::string(kControlLabel)),  // a second control channel
      pc()->remote_channel(std::string(kDatagramLabelPrefix) + "AAAAAAAAAAAAAAAAAAAAAA", lossy),
      pc()->remote_channel(stream_label),
      pc()->remote_channel("cadrem-control-v3"),
      pc()->remote_channel(std::string(kV2ControlLabel)),  // v2 is off on this peer
  };
  ASSERT_TRUE(pc()->sync());
  for (size_t n = 0; n < refused.size(); ++n) EXPECT_TRUE(refused[n]->closed()) << n;
  EXPECT_FALSE(control_->closed());
  EXPECT_EQ(j->state().kind, kStateDirect);
  Deadline d(2s);
  ASSERT_TRUE(j->send_frame(d.ctx, pattern(4, 4)));
  EXPECT_EQ(control_->sent().size(), 1u);

  // An initiator closes any control channel and any second control channel it is offered.
  Options v2;
  v2.peer_session_v2 = true;
  auto i = direct_initiator(v2);
  auto c1 = pc()->remote_channel(std::string(kControlLabel));
  auto c2 = pc()->remote_channel(std::string(kV2ControlLabel));
  ASSERT_TRUE(pc()->sync());
  EXPECT_TRUE(c1->closed());
  EXPECT_TRUE(c2->closed());
  EXPECT_EQ(i->state().kind, kStateDirect);

  // A joiner refuses an unfit control channel and a second control channel with options.
  auto k = make(kRoleJoiner, v2);
  ASSERT_TRUE(k->handle_signal(d.ctx, offer()));
  auto bad_control = pc()->remote_channel(std::string(kControlLabel), with_protocol);
  ASSERT_TRUE(pc()->sync());
  EXPECT_TRUE(bad_control->closed());
  pc()->select(host_pair());
  pc()->remote_channel(std::string(kControlLabel));
  ASSERT_TRUE(k->wait_direct(d.ctx, 0).status);
  auto bad_v2 = pc()->remote_channel(std::string(kV2ControlLabel), unordered);
  ASSERT_TRUE(pc()->sync());
  EXPECT_TRUE(bad_v2->closed());
  Deadline short_wait(100ms);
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
    v2_channel_ = pc()->remote_channel(std::string(kV2ControlLabel));
    Deadline d(2s);
    auto v2 = joiner_->wait_v2_control(d.ctx);
    ASSERT_TRUE(v2) << err(v2);
    v2_ = *v2;
  }
  std::shared_ptr<Peer> joiner_;
  std::shared_ptr<ScriptedChannel> v2_channel_;
  std::shared_ptr<V2Control> v2_;
};

TEST_F(ScriptedV2, OpeningIsForADirectInitiatorWithTheOption) {
  Deadline d(2s);
  EXPECT_EQ(err(joiner_->open_v2_control(d.ctx)), kErrV2AlreadyOwned);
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
  auto scripted = pc();
  std::thread opener([&] {
    for (int n = 0; n < 200 && !scripted->created(kV2ControlLabel); ++n)
      std::this_thread::sleep_for(5ms);
    if (auto ch = scripted->created(kV2ControlLabel)) ch->open();
  });
  auto v2 = i->open_v2_control(d.ctx);
  opener.join();
  ASSERT_TRUE(v2) << err(v2);
  EXPECT_TRUE(scripted->created(kV2ControlLabel)->init().ordered);
  EXPECT_EQ(err(i->open_v2_control(d.ctx)), kErrV2AlreadyOwned);
}

TEST_F(ScriptedV2, SeventeenthUnreadFrameClosesTheChannel) {
  for (uint32_t n = 0; n < 16; ++n) v2_channel_->receive(pattern(kMaxV2Frame, n));
  ASSERT_TRUE(pc()->sync());
  EXPECT_EQ(v2_->incoming_frames().size(), 16u);
  EXPECT_FALSE(v2_->done().is_set());
  v2_channel_->receive(pattern(1, 99));
  ASSERT_TRUE(v2_->done().wait_for(2s));
  auto end = v2_->incoming_frames().pop_for(1s);
  ASSERT_FALSE(end);
  EXPECT_EQ(code(end), kQueueClosed);
  ASSERT_TRUE(pc()->sync());
  EXPECT_TRUE(v2_channel_->closed());
  Deadline d(1s);
  EXPECT_EQ(err(joiner_->wait_v2_control(d.ctx)), kErrV2Closed);
  EXPECT_EQ(joiner_->state().kind, kStateDirect);  // the peer goes on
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
    v2_channel_->receive(c.data, c.text);
    EXPECT_TRUE(v2_->done().wait_for(2s));
  }
}

TEST_F(ScriptedV2, SendIsOneAtATimeAndBoundedToTwoSeconds) {
  Deadline d(5s);
  EXPECT_EQ(err(v2_->send_frame(d.ctx, Bytes{})), kErrV2FrameInvalid);
  EXPECT_EQ(err(v2_->send_frame(d.ctx, pattern(kMaxV2Frame + 1, 1))), kErrV2FrameInvalid);
  v2_channel_->set_buffered(kV2BufferLimit - kMaxV2Frame);
  ASSERT_TRUE(v2_->send_frame(d.ctx, pattern(kMaxV2Frame, 1)));  // exactly at the limit

  v2_channel_->set_buffered(kV2BufferLimit);
  Status first;
  std::thread sender([&] { first = v2_->send_frame(d.ctx, pattern(10, 2)); });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(err(v2_->send_frame(d.ctx, pattern(10, 3))), kErrV2SendBusy);
  sender.join();
  EXPECT_EQ(err(first), kContextDeadlineExceeded);
  EXPECT_EQ(v2_channel_->sent().size(), 1u);
}

// A benign switch of the selected pair on a direct peer must not end the second control
// channel: its inbound messages wait for the new pair's verdict.
TEST_F(ScriptedV2, PairSwitchOnADirectPeerKeepsTheChannelAndItsMessages) {
  Deadline d(5s);
  pc()->select(std::nullopt);
  pc()->announce(host_pair("10.0.0.7", "10.0.0.8"));
  ASSERT_TRUE(pc()->sync());
  ASSERT_EQ(joiner_->state().kind, kStateValidating);

  v2_channel_->receive(pattern(20, 1));
  v2_channel_->receive(pattern(21, 2));
  ASSERT_TRUE(pc()->sync());
  EXPECT_FALSE(v2_->done().is_set());
  EXPECT_FALSE(v2_channel_->closed());
  EXPECT_EQ(v2_->incoming_frames().size(), 0u);  // held, not delivered off a verified path
  EXPECT_EQ(err(v2_->send_frame(d.ctx, pattern(5, 5))), kErrV2PathUnavailable);

  pc()->select(host_pair("10.0.0.7", "10.0.0.8"));
  ASSERT_TRUE(joiner_->wait_direct(d.ctx, 0).status);
  for (uint32_t n = 1; n <= 2; ++n) {
    auto f = v2_->incoming_frames().pop_for(1s);
    ASSERT_TRUE(f) << n;
    EXPECT_TRUE(equal_bytes(*f, pattern(19 + n, n)));
  }
  ASSERT_TRUE(v2_->send_frame(d.ctx, pattern(5, 5)));

  // A validation that follows a restart keeps the rule: a message then closes the channel.
  pc()->select(std::nullopt);
  ASSERT_TRUE(joiner_->handle_signal(d.ctx, offer("r1")));
  ASSERT_EQ(joiner_->state(), (State{"validating", 1, {}, {}, {}, {}}));
  v2_channel_->receive(pattern(22, 3));
  EXPECT_TRUE(v2_->done().wait_for(2s));
}

TEST_F(ScriptedV2, HeldMessagesDieWithAPairThatIsNeverConfirmed) {
  Deadline d(10s);
  pc()->select(std::nullopt);
  pc()->announce(host_pair("10.0.0.7", "10.0.0.8"));
  ASSERT_TRUE(pc()->sync());
  v2_channel_->receive(pattern(20, 1));
  ASSERT_TRUE(pc()->sync());
  EXPECT_FALSE(v2_->done().is_set());

  // 20 checks without a pair: "directness-unverified", and the held message goes with the channel.
  auto w = joiner_->wait_direct(d.ctx, 0);
  EXPECT_EQ(w.state, (State{"directness-unverified", 0, kErrPairUnavailable, {}, {}, {}}));
  EXPECT_EQ(err(w.status), std::string(kErrNotDirect) + ": " + kErrPairUnavailable);
  ASSERT_TRUE(v2_->done().wait_for(2s));
  auto end = v2_->incoming_frames().pop_for(1s);
  ASSERT_FALSE(end);
  EXPECT_EQ(code(end), kQueueClosed);
  for (int n = 0; n < 100 && !v2_channel_->closed(); ++n) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(v2_channel_->closed());

  // A later trigger validates again.
  pc()->select(host_pair("10.0.0.7", "10.0.0.8"));
  for (;;) {
    auto u = joiner_->state_updates().pop_for(d.ctx, 5s);
    ASSERT_TRUE(u) << err(u);
    if (u->kind == kStateDirect) break;
  }
}

// ---- lifecycle ----

TEST_F(ScriptedPeer, CloseIsIdempotentAndEndsEveryWait) {
  Options o;
  o.disable_trickle_ice = true;
  engine_->next.auto_gather = false;
  auto i = make(kRoleInitiator, o);
  Status started;
  std::thread starter([&] { started = i->start(Context::background()); });
  std::this_thread::sleep_for(100ms);
  Status first = i->close();
  starter.join();
  EXPECT_TRUE(first);
  EXPECT_EQ(err(started), kErrClosed);
  EXPECT_EQ(i->state(), (State{"closed", 0, {}, {}, {}, {}}));
  EXPECT_TRUE(i->done().is_set());
  EXPECT_EQ(code(i->incoming_frames().pop_for(100ms)), kQueueClosed);
  EXPECT_EQ(i->close(), first);
  EXPECT_EQ(pc()->close_calls(), 1);
  Deadline d(1s);
  EXPECT_EQ(err(i->start(d.ctx)), kErrClosed);
  EXPECT_EQ(err(i->wait_direct(d.ctx, 0).status), std::string(kErrNotDirect) + ": ");
}

}  // namespace
}  // namespace cadrem::webrtcpeer
