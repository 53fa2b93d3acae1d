// A relayed pair through a coturn server that the test starts on 127.0.0.1.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "core/queue.h"
#include "crypto/x509.h"
#include "peer/rtc/engine.h"

namespace cadrem::rtc {
namespace {

using namespace std::chrono_literals;

uint16_t free_port(int type) {
  int s = socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// A self-signed certificate and key in PEM files, for the server's TLS listener.
bool write_tls_files(const std::string& cert_path, const std::string& key_path) {
  auto cert = crypto::Certificate::self_signed_p256("127.0.0.1", std::chrono::hours(24));
  if (!cert) return false;
  FILE* c = fopen(cert_path.c_str(), "w");
  FILE* k = fopen(key_path.c_str(), "w");
  bool ok =
      c && k && PEM_write_X509(c, cert->x509()) == 1 &&
      PEM_write_PrivateKey(k, cert->private_key(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (c) fclose(c);
  if (k) fclose(k);
  return ok;
}

class Turnserver {
 public:
  bool start() {
    if (access("/usr/bin/turnserver", X_OK) != 0) return false;
    port_ = free_port(SOCK_DGRAM);
    tls_port_ = free_port(SOCK_STREAM);
    const std::string base = ::testing::TempDir() + "turn-" + std::to_string(getpid());
    log_ = base + ".log";
    cert_ = base + "-cert.pem";
    key_ = base + "-key.pem";
    if (!write_tls_files(cert_, key_)) return false;
    const std::string port = "--listening-port=" + std::to_string(port_);
    const std::string tls_port = "--tls-listening-port=" + std::to_string(tls_port_);
    const std::string cert = "--cert=" + cert_;
    const std::string key = "--pkey=" + key_;
    const std::string log = "--log-file=" + log_;
    const std::string pid = "--pidfile=" + base + ".pid";
    pid_ = fork();
    if (pid_ == 0) {
      // Its console copy of the log would mix with the test's output.
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      execl("/usr/bin/turnserver", "turnserver", "-n", "--listening-ip=127.0.0.1",
            "--relay-ip=127.0.0.1", port.c_str(), tls_port.c_str(), cert.c_str(), key.c_str(),
            "--min-port=49152", "--max-port=65535", "--lt-cred-mech", "--user=cadrem:secret",
            "--realm=cadrem", "--no-dtls", "--no-cli", "--allow-loopback-peers", "--simple-log",
            "--verbose", log.c_str(), pid.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once its relay servers are up.
    for (int i = 0; i < 100; ++i) {
      std::ifstream f(log_);
      std::stringstream ss;
      ss << f.rdbuf();
      if (ss.str().find("Total General servers") != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  ~Turnserver() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    for (const auto& f : {log_, cert_, key_})
      if (!f.empty()) unlink(f.c_str());
  }
  uint16_t port() const { return port_; }
  uint16_t tls_port() const { return tls_port_; }
  std::string log() const {
    std::ifstream f(log_);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0, tls_port_ = 0;
  std::string log_, cert_, key_;
};

void relayed_pair_carries_a_message(const std::string& url) {
  EngineConfig ec;
  ec.loopback_only = true;
  auto e1 = make_engine(ec);
  auto e2 = make_engine(ec);
  ASSERT_TRUE(e1 && e2);
  PeerConnectionConfig cfg;
  cfg.ice_transport_policy = IceTransportPolicy::kRelay;
  cfg.ice_servers.push_back({{url}, "cadrem", "secret"});
  auto pa = (*e1)->create_peer_connection(cfg);
  auto pb = (*e2)->create_peer_connection(cfg);
  ASSERT_TRUE(pa && pb);
  Event ga, gb, ca, cb;
  Queue<std::shared_ptr<DataChannel>> incoming(4);
  (*pa)->set_callbacks({nullptr, [&] { ga.set(); },
                        [&](PeerConnectionState s) {
                          if (s == PeerConnectionState::kConnected) ca.set();
                        },
                        nullptr, nullptr, nullptr});
  (*pb)->set_callbacks({nullptr, [&] { gb.set(); },
                        [&](PeerConnectionState s) {
                          if (s == PeerConnectionState::kConnected) cb.set();
                        },
                        nullptr, [&](std::shared_ptr<DataChannel> c) { incoming.try_push(c); },
                        nullptr});
  auto ch = (*pa)->create_data_channel("relayed");
  ASSERT_TRUE(ch);
  Event opened;
  (*ch)->set_callbacks({[&] { opened.set(); }, nullptr, nullptr, nullptr, nullptr});
  auto offer = (*pa)->create_offer();
  ASSERT_TRUE((*pa)->set_local_description(*offer));
  ASSERT_TRUE(ga.wait_for(15s));
  ASSERT_TRUE((*pb)->set_remote_description(*(*pa)->local_description()));
  auto answer = (*pb)->create_answer();
  ASSERT_TRUE((*pb)->set_local_description(*answer));
  ASSERT_TRUE(gb.wait_for(15s));
  ASSERT_TRUE((*pa)->set_remote_description(*(*pb)->local_description()));
  ASSERT_TRUE(ca.wait_for(15s));
  ASSERT_TRUE(cb.wait_for(15s));
  ASSERT_TRUE(opened.wait_for(10s));
  auto pair = (*pa)->selected_candidate_pair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.type, "relay");
  EXPECT_EQ(pair->local.address, "127.0.0.1");
  auto theirs = incoming.pop_for(10s);
  ASSERT_TRUE(theirs);
  Queue<Message> got(4);
  (*theirs)->set_callbacks(
      {nullptr, [&](Message m) { got.try_push(std::move(m)); }, nullptr, nullptr, nullptr});
  ASSERT_TRUE((*ch)->send(to_bytes("through the relay")));
  auto m = got.pop_for(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(cadrem::to_string(m->data), "through the relay");
  (void)(*pa)->close();
  (void)(*pb)->close();
  // The engines join their event threads before the events above go.
  pa->reset();
  pb->reset();
  e1->reset();
  e2->reset();
}

TEST(RtcTurn, RelayOnlyPairsOverEveryServerTransport) {
  Turnserver turn;
  if (access("/usr/bin/turnserver", X_OK) != 0) GTEST_SKIP() << "coturn is not installed";
  ASSERT_TRUE(turn.start());
  const std::string host = "127.0.0.1:";
  struct Case {
    const char* name;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"udp", "turn:" + host + std::to_string(turn.port()) + "?transport=udp"},
      {"tcp", "turn:" + host + std::to_string(turn.port()) + "?transport=tcp"},
      {"tls", "turns:" + host + std::to_string(turn.tls_port()) + "?transport=tcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relayed_pair_carries_a_message(c.url);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // The stream clients came to the plain and to the TLS port.
  const std::string log = turn.log();
  for (uint16_t port : {turn.port(), turn.tls_port()}) {
    const std::string local = "local 127.0.0.1:" + std::to_string(port) + ",";
    bool seen = false;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);)
      seen = seen || (line.find(local) != std::string::npos &&
                      line.find("TCP connection closed") != std::string::npos);
    EXPECT_TRUE(seen) << "no stream session on port " << port;
  }
}

}  // namespace
}  // namespace cadrem::rtc
