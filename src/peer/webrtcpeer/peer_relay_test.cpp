// Two real peers that can only meet through a TURN relay (coturn on 127.0.0.1, relay-only
// transport): the direct-path rule fails both and neither ever reports "direct".
#include <gtest/gtest.h>

#include "peer/rtc/engine.h"
#include "peer/rtc/testing/turn_server.h"
#include "peer/webrtcpeer/peer.h"
#include "peer/webrtcpeer/testing/signal_pump.h"

namespace cadrem::webrtcpeer {
namespace {

using namespace std::chrono_literals;
using testing::err;
using testing::SignalPump;

// The real engine, with every connection forced onto the relay and given the relay's user: the
// peer's own options carry only URLs.
class RelayOnlyEngine final : public rtc::Engine {
 public:
  explicit RelayOnlyEngine(std::shared_ptr<rtc::Engine> inner) : inner_(std::move(inner)) {}
  // The configuration is taken by value, so the edits stay in this call. The username and
  // credential are written to each server entry the peer supplied, and they match the user given
  // to the relay in the test below.
  Result<std::shared_ptr<rtc::PeerConnection>> create_peer_connection(
      rtc::PeerConnectionConfig config) override {
    config.ice_transport_policy = rtc::IceTransportPolicy::kRelay;
    for (auto& s : config.ice_servers) {
      s.username = "peer";
      s.credential = "relaysecret";
    }
    return inner_->create_peer_connection(std::move(config));
  }

 private:
  std::shared_ptr<rtc::Engine> inner_;
};

TEST(PeerRelay, RelayedPairFailsBothPeersAndNeverReportsDirect) {
  if (!rtc::testing::TurnServer::available()) GTEST_SKIP() << "coturn is not installed";
  rtc::testing::TurnServer relay({"peer", "relaysecret", "cadrem.test", false});
  ASSERT_TRUE(relay.start());
  const std::string url = "turn:127.0.0.1:" + std::to_string(relay.port()) + "?transport=udp";

  SignalPump to_joiner, to_initiator;
  std::vector<std::shared_ptr<Peer>> peers;
  // The loop order fixes the indexes used below: peers[0] is the initiator and peers[1] the
  // joiner. Each gets its own engine and the sender of the pump that leads to the other.
  for (auto role : {kRoleInitiator, kRoleJoiner}) {
    rtc::EngineConfig ec(real_steady_clock());
    ec.loopback_only = true;
    auto engine = rtc::make_engine(ec);
    ASSERT_TRUE(engine);
    Options o;
    o.ice_servers = std::vector<std::string>{url};
    o.api = std::make_shared<RelayOnlyEngine>(*engine);
    auto p = Peer::create(role, role == kRoleInitiator ? to_joiner.sender() : to_initiator.sender(),
                          o, real_steady_clock());
    ASSERT_TRUE(p) << err(p);
    peers.push_back(*p);
  }
  to_joiner.start(peers[1]);
  to_initiator.start(peers[0]);
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 30s, real_steady_clock());
  CancelOnExit end(cancel);
  ASSERT_TRUE(peers[0]->start(ctx));

  for (auto& p : peers) {
    ASSERT_TRUE(p->done().wait_for(30s))
        << p->role() << " is " << to_json(p->state()) << "\nrelay log:\n"
        << relay.log();
    // The whole state is compared: failed at generation 0 with the relay reason, and with
    // candidate types and connection path left empty. The same reason must then appear in the
    // error of wait_direct.
    EXPECT_EQ(p->state(),
              (State{StateKind::kFailed, 0, std::string(kErrRelayRejected), {}, {}, {}}))
        << p->role();
    auto w = p->wait_direct(ctx, 0);
    EXPECT_EQ(err(w.status), std::string(kErrNotDirect) + ": " + std::string(kErrRelayRejected));
    EXPECT_EQ(err(p->send_frame(ctx, to_bytes("x"))), kErrPathNotReady);
    // Reads every update still queued, not just the final state, so a peer that was direct for a
    // moment before it failed would be caught here.
    while (auto u = p->state_updates().try_pop())
      EXPECT_NE(u->kind, StateKind::kDirect) << p->role();
  }
  // The pumps stop before the peers are closed, as in the loopback tests, so no signal is
  // delivered during the close.
  to_joiner.stop();
  to_initiator.stop();
  for (auto& p : peers) EXPECT_TRUE(p->close());
}

}  // namespace
}  // namespace cadrem::webrtcpeer
