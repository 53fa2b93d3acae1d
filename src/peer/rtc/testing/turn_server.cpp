/*
 * Runs a coturn process on loopback for as long as the owning object lives. start() makes a
 * private directory for the certificate, key, pid file and log, then tries up to three times to
 * pick ports, launch the server and wait for a STUN answer. Between tries stop() ends and reaps
 * the child, and the destructor does the same before removing the directory. The process id, ports
 * and paths carry no lock, so one thread should make the calls.
 */
#include "peer/rtc/testing/turn_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "crypto/x509.h"

namespace cadrem::rtc::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTurnserver = "/usr/bin/turnserver";

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  return a;
}

// Binding to port 0 lets the kernel choose, and getsockname reads the choice back. The socket is
// closed before coturn binds, so another process can take the port in between; start() covers that
// by trying again. Returns 0 when a call fails.
uint16_t free_port(int type) {
  int s = socket(AF_INET, type, 0);
  if (s < 0) return 0;
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(s);
  return port;
}

// A STUN binding request (RFC 8489 §5) and whether its success response comes within 200 ms.
bool answers_stun(uint16_t port) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  std::array<uint8_t, 20> req{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xa4, 0x42};
  // Bytes 8 to 19 are the transaction ID, filled with a fixed pattern (byte 8 is 8 * 37 = 296, cut
  // to 40). The reply has to echo it.
  for (size_t i = 8; i < req.size(); ++i) req[i] = static_cast<uint8_t>(i * 37);
  const sockaddr_in to = loopback(port);
  bool ok = false;
  if (sendto(s, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
      static_cast<ssize_t>(req.size())) {
    pollfd p{s, POLLIN, 0};
    std::array<uint8_t, 512> resp{};
    if (poll(&p, 1, 200) == 1) {
      const ssize_t n = recv(s, resp.data(), resp.size(), 0);
      ok = n >= 20 && resp[0] == 0x01 && resp[1] == 0x01 &&
           std::memcmp(resp.data() + 8, req.data() + 8, 12) == 0;
    }
  }
  close(s);
  return ok;
}

bool write_tls_files(const std::string& cert_path, const std::string& key_path) {
  auto cert = crypto::Certificate::self_signed_p256("127.0.0.1", std::chrono::hours(24));
  if (!cert) return false;
  FILE* c = fopen(cert_path.c_str(), "w");
  FILE* k = fopen(key_path.c_str(), "w");
  const bool ok =
      c && k && PEM_write_X509(c, cert->x509()) == 1 &&
      PEM_write_PrivateKey(k, cert->private_key(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (c) fclose(c);
  if (k) fclose(k);
  return ok;
}

}  // namespace

bool TurnServer::available() { return access(kTurnserver, X_OK) == 0; }

TurnServer::~TurnServer() {
  stop();
  if (!dir_.empty()) {
    // The error_code overload is used because an exception leaving a destructor would terminate
    // the test.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

bool TurnServer::start() {
  if (!available()) return false;
  if (dir_.empty()) {
    // mkdtemp writes the chosen name over the X's, so this must be a writable array.
    char tmpl[] = "/tmp/cadrem-turn-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir_ = tmpl;
    log_ = dir_ + "/turn.log";
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (start_once()) return true;
    stop();
  }
  return false;
}

bool TurnServer::start_once() {
  port_ = free_port(SOCK_DGRAM);
  tls_port_ = options_.tls ? free_port(SOCK_STREAM) : 0;
  const std::string cert_path = dir_ + "/cert.pem", key_path = dir_ + "/key.pem";
  if (options_.tls && !write_tls_files(cert_path, key_path)) return false;
  std::vector<std::string> args = {
      "turnserver",
      "-n",
      "--listening-ip=127.0.0.1",
      "--relay-ip=127.0.0.1",
      "--listening-port=" + std::to_string(port_),
      "--min-port=49152",
      "--max-port=65535",
      "--lt-cred-mech",
      "--user=" + options_.user + ":" + options_.password,
      "--realm=" + options_.realm,
      "--no-dtls",
      "--no-cli",
      "--allow-loopback-peers",
      "--simple-log",
      "--verbose",
      "--log-file=" + log_,
      "--pidfile=" + dir_ + "/turn.pid",
  };
  if (options_.tls) {
    args.push_back("--tls-listening-port=" + std::to_string(tls_port_));
    args.push_back("--cert=" + cert_path);
    args.push_back("--pkey=" + key_path);
  } else {
    args.push_back("--no-tls");
  }
  std::vector<char*> argv;
  // The pointers reach into the strings of args, which must not change from here on. Building the
  // list before fork leaves the child only system calls to make ahead of execv.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    // Its console copy of the log would mix with the test's output.
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execv(kTurnserver, argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and buffered output that fork
    // copied from the test; the parent then finds the child gone and gives up this try.
    _exit(127);
  }
  // Ready when it answers, which on a loaded machine may take a while; gone when it ended.
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < until) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      // The child is reaped already, and its number may be reused, so stop() must not signal it.
      pid_ = -1;
      return false;
    }
    // Its stream listeners are up before it answers on UDP; probing them would log sessions
    // that a test may be counting.
    if (answers_stun(port_)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void TurnServer::stop() {
  // With -1, kill would signal every process it may reach. The blocking wait lets the child finish
  // before its ports are replaced or its directory is removed.
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

std::string TurnServer::log() const {
  std::ifstream f(log_);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace cadrem::rtc::testing
