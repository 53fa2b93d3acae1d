// A direct peer checks its path again only when the selected pair really changed: connection
// events over the accepted pair leave it direct and usable at once, and a real switch keeps the
// channels that live through a re-check. Also: a peer whose last handle goes inside a stack
// callback takes its engine along on the engine's own thread.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "peer/webrtcpeer/testing/peer_pair.h"
#include "peer/webrtcpeer/v2_control.h"

namespace cadrem::webrtcpeer {
namespace {

using namespace std::chrono_literals;
using rtc::IceConnectionState;
using rtc::PeerConnectionState;
using rtc::testing::FakePeerConnection;
using testing::err;
using testing::fresh_id;
using testing::kRun;
using testing::pattern;
using testing::PeerPair;
using testing::PeerPairOptions;

void drain_updates(Peer& p) {
  while (p.state_updates().try_pop()) {
  }
}

// The ICE agent heals a quiet spell: disconnected, then connected again.
void heal(FakePeerConnection& pc) {
  pc.set_ice_connection_state(IceConnectionState::kDisconnected);
  pc.set_connection_state(PeerConnectionState::kDisconnected);
  pc.set_ice_connection_state(IceConnectionState::kConnected);
  pc.set_connection_state(PeerConnectionState::kConnected);
}

class Revalidation : public ::testing::Test {
 protected:
  void SetUp() override {
    PeerPairOptions o;
    o.fake = true;
    o.datagrams = true;  // with the second control channel
    ASSERT_NO_FATAL_FAILURE(pair_.connect(o));
    ctx_ = testing::timeout_ctx(10s, &cancel_);
  }
  void TearDown() override { cancel_(); }

  PeerPair pair_;
  Context ctx_;
  Canceler cancel_;
};

TEST_F(Revalidation, EventsOverTheAcceptedPairLeaveADirectPeerAlone) {
  struct Case {
    const char* name;
    std::function<void(FakePeerConnection&)> event;
  };
  const std::vector<Case> cases = {
      {"connected once more",
       [](FakePeerConnection& pc) {
         pc.set_connection_state(PeerConnectionState::kConnecting);
         pc.set_connection_state(PeerConnectionState::kConnected);
       }},
      {"connected after a disconnection", heal},
      {"ICE completed",
       [](FakePeerConnection& pc) { pc.set_ice_connection_state(IceConnectionState::kCompleted); }},
      {"ICE connected once more",
       [](FakePeerConnection& pc) {
         pc.set_ice_connection_state(IceConnectionState::kChecking);
         pc.set_ice_connection_state(IceConnectionState::kConnected);
       }},
      {"the same pair reported again",
       [](FakePeerConnection& pc) { pc.announce_selected_pair(*pc.selected_candidate_pair()); }},
  };
  for (bool of_initiator : {true, false}) {
    auto& peer = of_initiator ? pair_.initiator : pair_.joiner;
    auto& other = of_initiator ? pair_.joiner : pair_.initiator;
    auto pc = pair_.fake_pc(of_initiator);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(peer->role()) + ": " + c.name);
      const State before = peer->state();
      ASSERT_EQ(before.kind, StateKind::kDirect);
      drain_updates(*peer);
      c.event(*pc);
      // A caller that opens a stream right after the event finds the path usable.
      auto mine = peer->open_stream_channel(ctx_, fresh_id());
      ASSERT_TRUE(mine) << err(mine);
      auto theirs = other->accept_stream_channel(ctx_);
      ASSERT_TRUE(theirs) << err(theirs);
      ASSERT_TRUE(pc->flush_for(5s));
      // Never through "validating": no update at all, the same state and generation.
      auto update = peer->state_updates().try_pop();
      EXPECT_FALSE(update) << to_string(update->kind);
      EXPECT_EQ(peer->state(), before);
      (void)(*mine)->close();
      (void)(*theirs)->close();
    }
  }
}

TEST_F(Revalidation, ANewPairBehindAConnectionEventIsCheckedAndTheChannelsLive) {
  auto v2 = pair_.initiator->open_v2_control(ctx_);
  ASSERT_TRUE(v2) << err(v2);
  auto v2_joiner = pair_.joiner->wait_v2_control(ctx_);
  ASSERT_TRUE(v2_joiner) << err(v2_joiner);
  auto datagram = pair_.initiator->open_datagram_channel(ctx_, fresh_id());
  ASSERT_TRUE(datagram) << err(datagram);
  auto datagram_joiner = pair_.joiner->accept_datagram_channel(ctx_);
  ASSERT_TRUE(datagram_joiner) << err(datagram_joiner);

  // The joiner's agent switched pairs during a quiet spell; the "connected" that ends it comes
  // before the switch is reported.
  auto pc = pair_.fake_pc(false);
  rtc::CandidatePair next = rtc::testing::FakeScript::host_pair();
  next.local.address = "192.168.1.2";
  next.remote.address = "192.168.1.3";
  drain_updates(*pair_.joiner);
  pc->replace_selected_pair(next);
  heal(*pc);
  ASSERT_TRUE(pc->flush_for(5s));
  auto update = pair_.joiner->state_updates().try_pop();
  ASSERT_TRUE(update);
  EXPECT_EQ(update->kind, StateKind::kValidating);
  auto w = pair_.joiner->wait_direct(ctx_, 0);
  ASSERT_TRUE(w.status) << err(w.status);
  EXPECT_EQ(w.state, (State{StateKind::kDirect, 0, {}, "host", "host", "private"}));

  // The late report of that switch changes nothing more.
  drain_updates(*pair_.joiner);
  pc->announce_selected_pair(next);
  ASSERT_TRUE(pc->flush_for(5s));
  EXPECT_FALSE(pair_.joiner->state_updates().try_pop());

  // The second control channel and the datagram channel lived through the re-check.
  EXPECT_FALSE((*v2_joiner)->done().is_set());
  EXPECT_FALSE((*datagram_joiner)->done().is_set());
  ASSERT_TRUE((*v2)->send_frame(ctx_, pattern(16, 1)));
  auto frame = (*v2_joiner)->incoming_frames().pop_for(5s);
  ASSERT_TRUE(frame) << err(frame);
  EXPECT_TRUE(equal_bytes(*frame, pattern(16, 1)));
  ASSERT_TRUE((*datagram)->send_guarded(ctx_, pattern(8, 2), kRun));
  auto d = (*datagram_joiner)->incoming_frames().pop_for(5s);
  ASSERT_TRUE(d) << err(d);
  EXPECT_TRUE(equal_bytes(d->bytes, pattern(8, 2)));
  auto stream = pair_.joiner->open_stream_channel(ctx_, fresh_id());
  EXPECT_TRUE(stream) << err(stream);
}

// The owner lets go of its peer inside a stack callback (here its signal sender, called for a
// trickled candidate): the peer and the engine it holds go on the engine's own thread.
TEST(PeerLife, TheLastHandleMayGoInsideAStackCallback) {
  auto holder = std::make_shared<std::shared_ptr<Peer>>();
  auto drop = std::make_shared<std::atomic<bool>>(false);
  SendSignal send = [holder, drop](const Context&, const signaling::Signal& s) -> Status {
    if (s.type == signaling::kSignalCandidate && drop->load()) holder->reset();
    return ok();
  };
  auto engine = std::make_shared<rtc::testing::FakeEngine>();
  Options o;
  o.api = engine;
  o.ice_servers = std::vector<std::string>{};
  auto made = Peer::create(kRoleInitiator, send, o, real_steady_clock());
  ASSERT_TRUE(made) << err(made);
  *holder = std::move(*made);
  std::weak_ptr<Peer> peer_gone = *holder;
  std::weak_ptr<rtc::testing::FakeEngine> engine_gone = engine;
  auto pc = engine->connections().front();
  engine.reset();
  o.api.reset();
  Canceler cancel;
  auto ctx = testing::timeout_ctx(5s, &cancel);
  ASSERT_TRUE((*holder)->start(ctx));
  ASSERT_TRUE(pc->flush_for(2s));
  drop->store(true);
  pc->emit_local_candidate({"candidate:9 1 udp 1 127.0.0.1 9 typ host", "0", 0, {}});
  EXPECT_TRUE(testing::eventually([&] { return peer_gone.expired() && engine_gone.expired(); }));
  EXPECT_TRUE(pc->flush_for(2s));
  EXPECT_EQ(pc->connection_state(), rtc::PeerConnectionState::kClosed);
}

}  // namespace
}  // namespace cadrem::webrtcpeer
