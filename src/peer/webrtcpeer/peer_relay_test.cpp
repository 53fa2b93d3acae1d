// Two real peers that can only meet through a TURN relay (coturn on 127.0.0.1, relay-only
// transport): the direct-path rule fails both and neither ever reports "direct".
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "peer/rtc/engine.h"
#include "peer/webrtcpeer/peer.h"
#include "peer/webrtcpeer/peer_test_util.h"

namespace cadrem::webrtcpeer {
namespace {

using namespace std::chrono_literals;
using testing::err;
using testing::SignalPump;

constexpr const char* kTurnserver = "/usr/bin/turnserver";

uint16_t free_udp_port() {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  (void)getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// A coturn process of this test, on loopback only, with one long-term user.
class Relay {
 public:
  bool start() {
    port_ = free_udp_port();
    log_ = ::testing::TempDir() + "peer-turn-" + std::to_string(getpid()) + ".log";
    pidfile_ = ::testing::TempDir() + "peer-turn-" + std::to_string(getpid()) + ".pid";
    const std::string port = "--listening-port=" + std::to_string(port_);
    const std::string log = "--log-file=" + log_;
    const std::string pid = "--pidfile=" + pidfile_;
    pid_ = fork();
    if (pid_ == 0) {
      // Its console chatter stays out of the test's output; the log file says when it is up.
      int null = open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
      }
      execl(kTurnserver, "turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
            port.c_str(), "--min-port=49152", "--max-port=65535", "--lt-cred-mech",
            "--user=peer:relaysecret", "--realm=cadrem.test", "--no-tls", "--no-dtls", "--no-cli",
            "--allow-loopback-peers", "--simple-log", log.c_str(), pid.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      std::ifstream f(log_);
      std::stringstream ss;
      ss << f.rdbuf();
      if (ss.str().find("Total General servers") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  ~Relay() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!log_.empty()) unlink(log_.c_str());
    if (!pidfile_.empty()) unlink(pidfile_.c_str());
  }
  std::string url() const { return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"; }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  std::string log_, pidfile_;
};

// The real engine, with every connection forced onto the relay and given the relay's user: the
// peer's own options carry only URLs.
class RelayOnlyEngine final : public rtc::Engine {
 public:
  explicit RelayOnlyEngine(std::shared_ptr<rtc::Engine> inner) : inner_(std::move(inner)) {}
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
  if (access(kTurnserver, X_OK) != 0) GTEST_SKIP() << "coturn is not installed";
  Relay relay;
  ASSERT_TRUE(relay.start());

  SignalPump to_joiner, to_initiator;
  std::vector<std::shared_ptr<Peer>> peers;
  for (auto role : {kRoleInitiator, kRoleJoiner}) {
    rtc::EngineConfig ec;
    ec.loopback_only = true;
    auto engine = rtc::make_engine(ec);
    ASSERT_TRUE(engine);
    Options o;
    o.ice_servers = std::vector<std::string>{relay.url()};
    o.api = std::make_shared<RelayOnlyEngine>(*engine);
    auto p =
        Peer::create(role, role == kRoleInitiator ? to_joiner.sender() : to_initiator.sender(), o);
    ASSERT_TRUE(p) << err(p);
    peers.push_back(*p);
  }
  to_joiner.start(peers[1]);
  to_initiator.start(peers[0]);
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 30s);
  CancelOnExit end(cancel);
  ASSERT_TRUE(peers[0]->start(ctx));

  for (auto& p : peers) {
    ASSERT_TRUE(p->done().wait_for(30s)) << p->role() << " is " << to_json(p->state());
    EXPECT_EQ(p->state(),
              (State{StateKind::kFailed, 0, std::string(kErrRelayRejected), {}, {}, {}}))
        << p->role();
    auto w = p->wait_direct(ctx, 0);
    EXPECT_EQ(err(w.status), std::string(kErrNotDirect) + ": " + std::string(kErrRelayRejected));
    EXPECT_EQ(err(p->send_frame(ctx, to_bytes("x"))), kErrPathNotReady);
    while (auto u = p->state_updates().try_pop())
      EXPECT_NE(u->kind, StateKind::kDirect) << p->role();
  }
  to_joiner.stop();
  to_initiator.stop();
  for (auto& p : peers) EXPECT_TRUE(p->close());
}

}  // namespace
}  // namespace cadrem::webrtcpeer
