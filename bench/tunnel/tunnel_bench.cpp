// The TCP tunnel on loopback against a direct loopback TCP connection and `ssh -L` through an
// sshd started here on loopback, in one run: throughput of one and four streams (the grant's
// rate is the ceiling), a 1-byte ping-pong round trip, the set-up time of a new connection,
// and what a local reader that pauses for 1 s at full rate does to its stream.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "terminal/tunnel/testing/tunnel_pair.h"

using namespace cadrem;
using namespace cadrem::bench;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

extern char** environ;

namespace {

constexpr auto kWindow = 3s;
constexpr double kRate = 16777216;  // 513's rate, bytes per second
constexpr double kBurst = 524288;
constexpr int kPings = 1000;
constexpr int kSetups = 20;

int connect_port(uint32_t port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(fd);
    return -1;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool write_all(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= size_t(w);
  }
  return true;
}

// A loopback target: counts what it reads (sink), echoes it (echo) or writes without pause
// (source).
enum class Mode { kSink, kEcho, kSource };
class Target {
 public:
  explicit Target(Mode mode) : mode_(mode) {
    ls_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(ls_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls_, 64) != 0)
      die("target listen");
    socklen_t len = sizeof a;
    getsockname(ls_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    accepter_ = std::thread([this] {
      for (;;) {
        int c = accept(ls_, nullptr, nullptr);
        if (c < 0) return;
        int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::lock_guard lock(mu_);
        fds_.push_back(c);
        conns_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~Target() {
    shutdown(ls_, SHUT_RDWR);
    close(ls_);
    accepter_.join();
    {
      std::lock_guard lock(mu_);
      for (int c : fds_) shutdown(c, SHUT_RDWR);
    }
    for (auto& t : conns_) t.join();
    for (int c : fds_) close(c);
  }
  uint32_t port() const { return port_; }
  uint64_t received() const { return rx_; }

 private:
  void serve(int c) {
    std::vector<uint8_t> buf(256 * 1024, 0x5a);
    if (mode_ == Mode::kSource) {
      while (write_all(c, buf.data(), buf.size())) {
      }
      return;
    }
    for (;;) {
      ssize_t n = read(c, buf.data(), buf.size());
      if (n <= 0) break;
      rx_ += uint64_t(n);
      if (mode_ == Mode::kEcho && !write_all(c, buf.data(), size_t(n))) break;
    }
    shutdown(c, SHUT_WR);
  }

  const Mode mode_;
  int ls_ = -1;
  uint32_t port_ = 0;
  std::atomic<uint64_t> rx_{0};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> conns_;
  std::thread accepter_;
};

// `streams` connections write blocks of 16 KiB for the window; the rate counts what the target
// got over the time until the writers' end. A stream that ends early would turn the figure into
// the rate of a shorter window, where one burst weighs more, so it is noted in `cut_short` and
// fails the run (after the clean-up that stops sshd).
double throughput(uint32_t port, const Target& sink, int streams, const char* path,
                  std::vector<std::string>& cut_short) {
  std::vector<int> fds;
  for (int i = 0; i < streams; ++i) {
    int fd = connect_port(port);
    if (fd < 0) die("connect for throughput");
    fds.push_back(fd);
  }
  const std::vector<uint8_t> block(16384, 0x61);
  // Whatever an earlier run left in flight arrives first.
  for (uint64_t last = ~0ull; last != sink.received();) {
    last = sink.received();
    std::this_thread::sleep_for(300ms);
  }
  uint64_t rx0 = sink.received();
  auto t0 = Steady::now();
  std::atomic<int> ended_early{0};
  std::vector<std::thread> writers;
  for (int fd : fds)
    writers.emplace_back([&, fd] {
      while (Steady::now() - t0 < kWindow)
        if (!write_all(fd, block.data(), block.size())) {
          ++ended_early;
          return;
        }
    });
  for (auto& w : writers) w.join();
  // The count before the clock: bytes that land between the two readings then cannot be set
  // against a shorter time.
  double bytes = double(sink.received() - rx0);
  double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  for (int fd : fds) close(fd);
  if (ended_early > 0)
    cut_short.push_back(std::string(path) + ": " + std::to_string(ended_early.load()) + " of " +
                        std::to_string(streams) + " streams ended within the window");
  return bytes / secs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Median 1-byte round trip in microseconds on one connection.
double ping_pong(uint32_t port) {
  int fd = connect_port(port);
  if (fd < 0) die("connect for ping-pong");
  std::vector<double> rtt;
  uint8_t b = 1;
  for (int i = 0; i < kPings; ++i) {
    auto t0 = Steady::now();
    if (!write_all(fd, &b, 1) || read(fd, &b, 1) != 1) die("ping-pong");
    rtt.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }
  close(fd);
  return median(rtt);
}

// Median time from connect to the first echoed byte of a new connection, in microseconds.
double setup_time(uint32_t port) {
  std::vector<double> t;
  for (int i = 0; i < kSetups; ++i) {
    auto t0 = Steady::now();
    int fd = connect_port(port);
    uint8_t b = 1;
    if (fd < 0 || !write_all(fd, &b, 1) || read(fd, &b, 1) != 1) die("set-up");
    t.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
    close(fd);
    std::this_thread::sleep_for(20ms);  // the stream's slot comes back once it has ended
  }
  return median(t);
}

// Reads a source at full rate for 1 s, pauses 1 s, then reads on; tells what became of it.
std::string paused_reader(uint32_t port) {
  int fd = connect_port(port);
  if (fd < 0) return "connect failed";
  std::vector<uint8_t> buf(256 * 1024);
  auto read_for = [&](std::chrono::nanoseconds d, uint64_t& got) {
    auto t0 = Steady::now();
    while (Steady::now() - t0 < d) {
      ssize_t n = read(fd, buf.data(), buf.size());
      if (n <= 0) return false;
      got += uint64_t(n);
    }
    return true;
  };
  uint64_t before = 0, after = 0;
  bool alive = read_for(1s, before);
  std::this_thread::sleep_for(1s);
  bool still = alive && read_for(1s, after);
  close(fd);
  char out[200];
  std::snprintf(out, sizeof out, "%.1f MiB in the second before the pause, %.1f MiB after; %s",
                double(before) / 1048576, double(after) / 1048576,
                still ? "the stream carried on" : "the stream ended during or after the pause");
  return out;
}

// sshd on a free loopback port with keys of its own, and `ssh -L` forwards through it.
class Ssh {
 public:
  Ssh(uint32_t echo_port, uint32_t sink_port) {
    if (access("/usr/sbin/sshd", X_OK) != 0 || access("/usr/bin/ssh", X_OK) != 0) return;
    dir_ = fs::temp_directory_path() / ("tunnel-bench-ssh-" + std::to_string(getpid()));
    fs::create_directories(dir_);
    fs::create_directories("/run/sshd");
    chmod(dir_.c_str(), 0700);
    if (!run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path("host")}) ||
        !run({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path("user")}))
      return;
    fs::copy_file(path("user") + ".pub", path("authorized_keys"));
    uint32_t port = tunnel::testing::free_port();
    std::ofstream(path("sshd_config"))
        << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << path("host")
        << "\nAuthorizedKeysFile " << path("authorized_keys")
        << "\nPermitRootLogin yes\nStrictModes no\nUsePAM no\nPasswordAuthentication "
           "no\nAllowTcpForwarding yes\nPidFile none\n";
    sshd_ = spawn({"/usr/sbin/sshd", "-D", "-e", "-f", path("sshd_config")});
    echo_ = tunnel::testing::free_port();
    sink_ = tunnel::testing::free_port();
    const passwd* pw = getpwuid(getuid());
    std::string user = pw ? pw->pw_name : "root";
    for (int attempt = 0; attempt < 50 && ssh_ <= 0; ++attempt) {
      std::this_thread::sleep_for(100ms);
      ssh_ = spawn({"/usr/bin/ssh",
                    "-N",
                    "-q",
                    "-o",
                    "BatchMode=yes",
                    "-o",
                    "StrictHostKeyChecking=no",
                    "-o",
                    "UserKnownHostsFile=/dev/null",
                    "-o",
                    "ExitOnForwardFailure=yes",
                    "-i",
                    path("user"),
                    "-p",
                    std::to_string(port),
                    "-L",
                    std::to_string(echo_) + ":127.0.0.1:" + std::to_string(echo_port),
                    "-L",
                    std::to_string(sink_) + ":127.0.0.1:" + std::to_string(sink_port),
                    user + "@127.0.0.1"});
      // Ready once the forward accepts; a failed ssh (sshd not up yet) is tried again.
      for (int i = 0; i < 50; ++i) {
        int fd = connect_port(echo_);
        if (fd >= 0) {
          close(fd);
          ready_ = true;
          return;
        }
        int status;
        if (waitpid(ssh_, &status, WNOHANG) == ssh_) {
          ssh_ = -1;
          break;
        }
        std::this_thread::sleep_for(100ms);
      }
    }
  }
  ~Ssh() {
    for (pid_t p : {ssh_, sshd_})
      if (p > 0) {
        kill(p, SIGTERM);
        waitpid(p, nullptr, 0);
      }
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  bool ready() const { return ready_; }
  uint32_t echo_port() const { return echo_; }
  uint32_t sink_port() const { return sink_; }

 private:
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    return pid;
  }
  static bool run(const std::vector<std::string>& args) {
    pid_t pid = spawn(args);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
  }

  fs::path dir_;
  pid_t sshd_ = -1, ssh_ = -1;
  uint32_t echo_ = 0, sink_ = 0;
  bool ready_ = false;
};

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  // A sink for each path, so that no path counts bytes another left in flight.
  Target sink(Mode::kSink), direct_sink(Mode::kSink), ssh_sink(Mode::kSink), echo(Mode::kEcho),
      source(Mode::kSource);
  tunnel::testing::TunnelPair to_sink, to_echo, to_source;
  // The two throughput runs carry about 100 MiB, more than the default byte budget of 64 MiB:
  // the grant's largest budget keeps the rate the only limit.
  uint32_t tsink = to_sink.connect(
      {"--target", "127.0.0.1:" + std::to_string(sink.port()), "--max-bytes", "4294967295"});
  uint32_t techo = to_echo.connect({"--target", "127.0.0.1:" + std::to_string(echo.port())});
  uint32_t tsource = to_source.connect({"--target", "127.0.0.1:" + std::to_string(source.port())});
  if (!tsink || !techo || !tsource) die("tunnel set-up");
  Ssh ssh(echo.port(), ssh_sink.port());

  const double mib = 1048576;
  std::printf("%-34s %12s %12s %12s\n", "", "tunnel", "direct TCP", "ssh -L");
  std::vector<std::string> cut_short;
  double t1 = throughput(tsink, sink, 1, "tunnel", cut_short);
  double d1 = throughput(direct_sink.port(), direct_sink, 1, "direct TCP", cut_short);
  double s1 = ssh.ready() ? throughput(ssh.sink_port(), ssh_sink, 1, "ssh -L", cut_short) : 0;
  std::printf("%-34s %12.2f %12.2f %12.2f\n", "1 stream, MiB/s", t1 / mib, d1 / mib, s1 / mib);
  double t4 = throughput(tsink, sink, 4, "tunnel", cut_short);
  double d4 = throughput(direct_sink.port(), direct_sink, 4, "direct TCP", cut_short);
  double s4 = ssh.ready() ? throughput(ssh.sink_port(), ssh_sink, 4, "ssh -L", cut_short) : 0;
  std::printf("%-34s %12.2f %12.2f %12.2f\n", "4 streams, MiB/s", t4 / mib, d4 / mib, s4 / mib);
  double tp = ping_pong(techo), dp = ping_pong(echo.port());
  double sp = ssh.ready() ? ping_pong(ssh.echo_port()) : 0;
  std::printf("%-34s %12.1f %12.1f %12.1f\n", "1-byte round trip, median us", tp, dp, sp);
  double ts = setup_time(techo), ds = setup_time(echo.port());
  double ss = ssh.ready() ? setup_time(ssh.echo_port()) : 0;
  std::printf("%-34s %12.1f %12.1f %12.1f\n", "new connection to first byte, us", ts, ds, ss);

  const double ceiling = kRate + kBurst / std::chrono::duration<double>(kWindow).count();
  std::printf("1 stream / grant rate:    %.3f (target >= 0.95, ceiling %.3f)\n", t1 / kRate,
              ceiling / kRate);
  std::printf("4 streams / grant rate:   %.3f\n", t4 / kRate);
  std::printf("1 stream / direct TCP:    %.4f\n", t1 / d1);
  if (ssh.ready()) {
    std::printf("round trip / ssh -L:      %.2f (target <= 3)\n", tp / sp);
    std::printf("set-up / ssh -L:          %.2f\n", ts / ss);
  } else {
    std::printf("ssh -L: unavailable (openssh-server and openssh-client are needed)\n");
  }
  std::printf("round trip / direct TCP:  %.2f\n", tp / dp);
  std::printf("paused reader: %s\n", paused_reader(tsource).c_str());
  for (const auto& c : cut_short) std::printf("throughput cut short: %s\n", c.c_str());

  bool ok = cut_short.empty() && t1 >= 0.95 * kRate && t1 <= ceiling && t4 <= ceiling &&
            (!ssh.ready() || tp <= 3 * sp);
  return ok ? 0 : 1;
}
