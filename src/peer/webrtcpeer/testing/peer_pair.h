// Test helpers for the channels a direct peer carries: a pair of peers, connected over real
// loopback WebRTC or over the scripted engine, and one peer whose other side the test plays.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/context.h"
#include "core/random.h"
#include "peer/rtc/engine.h"
#include "peer/rtc/sdp.h"
#include "peer/rtc/testing/fake_engine.h"
#include "peer/webrtcpeer/datagram_channel.h"
#include "peer/webrtcpeer/peer.h"
#include "peer/webrtcpeer/testing/signal_pump.h"

namespace cadrem::webrtcpeer::testing {

// How long a test waits for one step of a channel between a pair.
inline constexpr std::chrono::seconds kChannelWait{10};

// A datagram guard that lets every send through.
inline const DatagramChannel::Guard kRun = [](const DatagramChannel::SendAction& act) {
  return act();
};

struct PeerPairOptions {
  bool fake = false;
  rtc::testing::FakeScript script = {};
  std::optional<StreamChannelOptions> initiator_streams = default_stream_channel_options();
  std::optional<StreamChannelOptions> joiner_streams = default_stream_channel_options();
  bool datagrams = false;
  // Peer session v2 (the second control channel) without datagram channels.
  bool session_v2 = false;
};

// Two peers that reach "direct" together; torn down in order.
class PeerPair {
 public:
  ~PeerPair() { stop(); }

  // Builds both peers and waits until both are direct.
  void connect(PeerPairOptions o = {}) {
    Options base;
    base.ice_servers = std::vector<std::string>{};
    base.peer_session_v2 = o.datagrams || o.session_v2;
    base.datagram_channels = o.datagrams;
    if (o.fake) {
      fake_initiator_ = std::make_shared<rtc::testing::FakeEngine>(o.script);
      fake_joiner_ = std::make_shared<rtc::testing::FakeEngine>(o.script);
      e1_ = fake_initiator_;
      e2_ = fake_joiner_;
    } else {
      rtc::EngineConfig ec(real_steady_clock());
      ec.loopback_only = true;
      auto a = rtc::make_engine(ec);
      auto b = rtc::make_engine(ec);
      ASSERT_TRUE(a && b);
      e1_ = *a;
      e2_ = *b;
    }
    Options io = base, jo = base;
    io.api = e1_;
    io.stream_channels = o.initiator_streams;
    jo.api = e2_;
    jo.stream_channels = o.joiner_streams;
    auto i = Peer::create(kRoleInitiator, to_joiner_.sender(), io, real_steady_clock());
    auto j = Peer::create(kRoleJoiner, to_initiator_.sender(), jo, real_steady_clock());
    ASSERT_TRUE(i) << err(i);
    ASSERT_TRUE(j) << err(j);
    initiator = *i;
    joiner = *j;
    to_joiner_.start(joiner);
    to_initiator_.start(initiator);
    auto [ctx, cancel] =
        Context::with_timeout(Context::background(), std::chrono::seconds(15), real_steady_clock());
    CancelOnExit end(cancel);
    ASSERT_TRUE(initiator->start(ctx));
    for (auto* p : {&initiator, &joiner}) {
      auto w = (*p)->wait_direct(ctx, 0);
      ASSERT_TRUE(w.status) << (*p)->role() << ": " << err(w.status);
    }
  }

  void stop() {
    to_joiner_.stop();
    to_initiator_.stop();
    if (initiator) (void)initiator->close();
    if (joiner) (void)joiner->close();
    std::weak_ptr<Peer> wi = initiator, wj = joiner;
    initiator.reset();
    joiner.reset();
    // A stack callback may hold the last reference for a moment: the engines must outlive it.
    EXPECT_TRUE(eventually([&] { return wi.expired() && wj.expired(); }));
  }

  // The fake peer connection under a peer (fake pairs only).
  std::shared_ptr<rtc::testing::FakePeerConnection> fake_pc(bool of_initiator) {
    auto& e = of_initiator ? fake_initiator_ : fake_joiner_;
    return e ? e->connections().front() : nullptr;
  }
  // The fake data channel with this label under a peer, or null.
  std::shared_ptr<rtc::testing::FakeDataChannel> fake_channel(bool of_initiator,
                                                              const std::string& label) {
    auto pc = fake_pc(of_initiator);
    if (!pc) return nullptr;
    pc->flush();
    for (auto& c : pc->channels())
      if (c->label() == label) return c;
    return nullptr;
  }

  std::shared_ptr<Peer> initiator, joiner;

 private:
  SignalPump to_joiner_, to_initiator_;
  std::shared_ptr<rtc::testing::FakeEngine> fake_initiator_, fake_joiner_;
  std::shared_ptr<rtc::Engine> e1_, e2_;
};

// One peer on the fake engine, made direct with no fake peer behind its connection: the test
// plays the other side, so a data channel opens only when the test opens it.
class LonePeer {
 public:
  ~LonePeer() {
    if (!peer) return;
    (void)peer->close();
    std::weak_ptr<Peer> gone = peer;
    peer.reset();
    // A stack callback may hold the peer, and with it the engine, for a moment: the engine must
    // not go on its own executor's thread.
    EXPECT_TRUE(eventually([&] { return gone.expired(); }));
  }

  // `o` is completed with the engine and an empty ICE server list.
  void connect(Options o) {
    o.api = engine;
    o.ice_servers = std::vector<std::string>{};
    auto p = Peer::create(
        kRoleInitiator, [](const Context&, const signaling::Signal&) { return ok(); }, o,
        real_steady_clock());
    ASSERT_TRUE(p) << err(p);
    peer = *p;
    auto [ctx, cancel] =
        Context::with_timeout(Context::background(), std::chrono::seconds(10), real_steady_clock());
    CancelOnExit end(cancel);
    ASSERT_TRUE(peer->start(ctx));
    rtc::SdpDescription answer;
    answer.ice_ufrag = "rem0";
    answer.ice_pwd = "remotepasswordremotepassword";
    answer.setup = rtc::DtlsSetup::kActive;
    ASSERT_TRUE(peer->handle_signal(ctx, signaling::Signal{"answer", rtc::write_sdp(answer), {}}));
    pc()->set_selected_pair(rtc::testing::FakeScript::host_pair());
    auto control = made(std::string(kControlLabel));
    ASSERT_EQ(control.size(), 1u);
    control.front()->inject_open();
    auto w = peer->wait_direct(ctx, 0);
    ASSERT_TRUE(w.status) << err(w.status);
  }

  std::shared_ptr<rtc::testing::FakePeerConnection> pc() { return engine->connections().back(); }
  // The data channels made under this label so far, in order.
  std::vector<std::shared_ptr<rtc::testing::FakeDataChannel>> made(const std::string& label) {
    std::vector<std::shared_ptr<rtc::testing::FakeDataChannel>> out;
    for (auto& c : pc()->channels())
      if (c->label() == label) out.push_back(c);
    return out;
  }

  // Declared first: outlives the peer.
  std::shared_ptr<rtc::testing::FakeEngine> engine = std::make_shared<rtc::testing::FakeEngine>();
  std::shared_ptr<Peer> peer;
};

inline Bytes fresh_id() { return random_bytes(16); }

inline Context bounded(std::chrono::nanoseconds d, Canceler* keep) { return timeout_ctx(d, keep); }

}  // namespace cadrem::webrtcpeer::testing
