// Network sharing on one direct loopback link: one stream and eight at once through a joiner's
// listener to a sink on the provider, against the payload channel the session rides on, a plain
// TCP loopback socket, and ssh -L through an sshd started here on loopback, all in one run.
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "core/random.h"
#include "listening.h"
#include "loopback_link.h"
#include "peer/nativepairing/keys.h"
#include "peer/nativepairing/link.h"
#include "peer/payload/channel.h"
#include "peer/rtc/engine.h"
#include "service.h"
#include "terminal/networkbinding/tcp.h"
#include "terminal/networksession/adapter.h"
#include "terminal/networksession/session.h"

using namespace cadrem;
using namespace cadrem::bench;
using namespace std::chrono_literals;
using networkbinding::TcpConn;

namespace {

// Measures how much of a payload channel's rate is left once TCP streams are shared over it. main
// first times the bare channel, then runs a provider and a joiner session on that same channel and
// sends streams into the joiner's listener with through, while Sink counts and drops the bytes at
// the far end. The same through and Sink then time a direct connection and an ssh forward, so the
// stream figures are all taken the same way. The bare channel test has to finish before the
// sessions start, because both read the same incoming messages.
constexpr auto kWindow = 3s;
constexpr size_t kBlock = 64 * 1024;

// Reads and drops everything on every connection, counting the bytes.
class Sink {
 public:
  Sink() {
    auto l = networkbinding::TcpListener::listen("127.0.0.1", 0, real_steady_clock());
    if (!l) die(l.error().text());
    listener_ = std::move(*l);
    // Runs until accept fails, which the destructor brings about by closing the listener. Each
    // connection gets its own reader thread, so a slow stream does not hold up the others.
    accept_ = std::thread([this] {
      for (;;) {
        auto c = listener_->accept();
        if (!c) return;
        std::shared_ptr<TcpConn> conn = std::move(*c);
        auto count = std::make_shared<std::atomic<uint64_t>>(0);
        // Held over both pushes, because received() may read counts_ from another thread while
        // connections are still arriving. Counters stay in the order of acceptance, which
        // received() relies on.
        std::lock_guard lock(mu_);
        counts_.push_back(count);
        readers_.emplace_back([conn, count] {
          std::vector<uint8_t> buf(256 * 1024);
          for (;;) {
            auto n = conn->read(buf);
            if (!n || *n == 0) break;
            *count += *n;
          }
          // Closing only after the end of the stream tells the writer that everything has been
          // read: through() stops its clock on this close.
          conn->close();
        });
      }
    });
  }
  ~Sink() {
    // The order matters: closing the listener ends the accept thread, and only after that join can
    // no new reader be added while the readers are joined. Each reader join waits until its
    // connection has ended.
    listener_->close();
    accept_.join();
    std::lock_guard lock(mu_);
    for (auto& t : readers_) t.join();
  }
  std::string address() const { return listener_->address(); }
  // Bytes received so far on each of the last `n` connections.
  std::vector<uint64_t> received(size_t n) {
    std::lock_guard lock(mu_);
    std::vector<uint64_t> out;
    // Starts at the first of the last n counters. With 9 connections and n = 8 it starts at index
    // 1 and skips the oldest; with 5 connections min gives 5, so it starts at 0 instead of
    // wrapping below zero.
    for (size_t i = counts_.size() - std::min(n, counts_.size()); i < counts_.size(); ++i) {
      out.push_back(counts_[i]->load());
    }
    return out;
  }

 private:
  std::unique_ptr<networkbinding::TcpListener> listener_;
  std::thread accept_;
  std::mutex mu_;
  std::vector<std::shared_ptr<std::atomic<uint64_t>>> counts_;
  std::vector<std::thread> readers_;
};

// `streams` connections to `address` write for the window, then half-close and wait for the far
// side to close: each stream's rate counts its bytes until then.
std::vector<double> through(const std::string& address, int streams) {
  // Sized before the threads start, so each one writes only its own slot and no lock is needed.
  std::vector<double> mbit(streams);
  std::vector<std::thread> ts;
  for (int i = 0; i < streams; ++i) {
    ts.emplace_back([&, i] {
      auto c = networkbinding::dial_tcp(Context(), address, 5s, real_steady_clock());
      if (!c) die("dial " + address + ": " + c.error().text());
      const std::vector<uint8_t> block(kBlock, 0x5a);
      uint64_t sent = 0;
      // The clock starts after the dial, so setting up the connection is not counted.
      const auto t0 = Steady::now();
      while (Steady::now() - t0 < kWindow) {
        if (!(*c)->write(ByteView(block.data(), block.size()))) die("write");
        sent += block.size();
      }
      // Ends only the sending direction. The read loop below can then still see the far side close
      // once it has drained the data.
      if (!(*c)->close_write()) die("half-close");
      uint8_t b[16];
      while (auto n = (*c)->read(b)) {
        if (*n == 0) break;
      }
      // The time includes the drain after the window, so bytes still buffered on the way do not
      // inflate the rate. 1,500,000,000 bytes over 3 s give 4,000 Mbit/s.
      const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
      mbit[i] = double(sent) * 8 / secs / 1e6;
    });
  }
  for (auto& t : ts) t.join();
  return mbit;
}

// sshd on 127.0.0.1 with keys of its own and ssh -L to the sink; nothing when sshd is missing.
class SshForward {
 public:
  SshForward(const std::string& dir, const std::string& target) {
    // Each early return leaves ready_ false and both pids at -1; main then reports the ssh row as
    // skipped.
    if (::access("/usr/sbin/sshd", X_OK) != 0 || ::access("/usr/bin/ssh", X_OK) != 0) return;
    std::filesystem::create_directories("/run/sshd");
    const std::string host = dir + "/host", user = dir + "/user";
    if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + host +
                     " && ssh-keygen -q -t ed25519 "
                     "-N '' -f " +
                     user + " && cp " + user + ".pub " + dir + "/authorized_keys")
                        .c_str()) != 0) {
      return;
    }
    const int ssh_port = free_port();
    forward_port_ = free_port();
    std::ofstream(dir + "/sshd_config")
        << "ListenAddress 127.0.0.1\nPort " << ssh_port << "\nHostKey " << host
        << "\nAuthorizedKeysFile " << dir << "/authorized_keys\nStrictModes no\nUsePAM no\n"
        << "PasswordAuthentication no\nAllowTcpForwarding yes\nPidFile none\n";
    // -D keeps sshd in the foreground, so the pid kept here is the server itself and the
    // destructor can stop and reap it.
    sshd_ = spawn({"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"});
    const std::string who = ::getpwuid(::getuid())->pw_name;
    // Waits up to about 5 s (50 sleeps of 100 ms) for sshd to listen, since ssh makes only one
    // attempt to connect.
    for (int i = 0; i < 50 && !listening_on(ssh_port); ++i) std::this_thread::sleep_for(100ms);
    // BatchMode keeps ssh from stopping at a prompt, the null known-hosts file leaves the user's
    // own untouched, and ExitOnForwardFailure makes ssh quit if it cannot listen on the forwarded
    // port.
    ssh_ = spawn({"/usr/bin/ssh",
                  "-N",
                  "-T",
                  "-i",
                  user,
                  "-p",
                  std::to_string(ssh_port),
                  "-o",
                  "StrictHostKeyChecking=no",
                  "-o",
                  "UserKnownHostsFile=/dev/null",
                  "-o",
                  "BatchMode=yes",
                  "-o",
                  "LogLevel=ERROR",
                  "-o",
                  "ExitOnForwardFailure=yes",
                  "-L",
                  "127.0.0.1:" + std::to_string(forward_port_) + ":" + target,
                  who + "@127.0.0.1"});
    for (int i = 0; i < 100 && !reachable(forward_port_); ++i) std::this_thread::sleep_for(100ms);
    ready_ = reachable(forward_port_);
  }
  ~SshForward() {
    // ssh stops before the sshd it is connected to. The check on p matters: kill with -1 would
    // signal every process this user may signal.
    for (pid_t p : {ssh_, sshd_}) {
      if (p > 0) {
        ::kill(p, SIGTERM);
        ::waitpid(p, nullptr, 0);
      }
    }
  }
  bool ready() const { return ready_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(forward_port_); }

 private:
  // Lets the kernel choose a port and returns its number; the listener is destroyed on return,
  // before sshd or ssh is told to bind that port.
  static int free_port() {
    auto l = networkbinding::TcpListener::listen("127.0.0.1", 0, real_steady_clock());
    if (!l) die("no free port");
    return (*l)->port();
  }
  static bool reachable(int port) {
    return bool(networkbinding::dial_tcp(Context(), "127.0.0.1:" + std::to_string(port), 1s,
                                         real_steady_clock()));
  }
  // Returns the child's pid to the parent. The child's argv points into its own copy of args and
  // ends with the null that execv requires; if execv fails, _exit leaves without running the
  // parent's cleanup.
  static pid_t spawn(std::vector<std::string> args) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    return pid;
  }
  pid_t sshd_ = -1, ssh_ = -1;
  int forward_port_ = 0;
  bool ready_ = false;
};

// This and max_of dereference the found element, so the vector must not be empty.
double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }
double max_of(const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); }
double sum_of(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return s;
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "network-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("temporary folder");
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 300s, real_steady_clock());
  auto link = std::make_unique<LoopbackLinks>(ctx);
  // a, b and secret all refer into *link and must not be used after link.reset().
  auto& a = link->creator;
  auto& b = link->joiner;
  const ByteView secret = link->secret;
  // Both ends open at the same time, the joiner on its own thread.
  auto fb = std::async(std::launch::async, [&] {
    return payload::Channel::open(ctx, b->peer(), secret, payload::kRoleJoiner, system_entropy(),
                                  real_steady_clock());
  });
  auto chan_a = payload::Channel::open(ctx, a->peer(), secret, payload::kRoleInitiator,
                                       system_entropy(), real_steady_clock());
  auto chan_b = fb.get();
  if (!chan_a || !chan_b) die("payload channel");

  // The payload channel alone: 8,192-byte messages, as the session's byte stream sends them.
  std::atomic<uint64_t> got{0};
  std::atomic<bool> sending{true};
  uint64_t sent = 0;
  const auto t0 = Steady::now();
  std::thread reader([&] {
    while (sending || got < sent) {
      if (got >= sent) {
        std::this_thread::sleep_for(20us);
        continue;
      }
      if (!(*chan_b)->incoming().pop(ctx)) die("payload receive");
      ++got;
    }
  });
  const Bytes message(networksession::kMaxAdapterMessage, 0x5a);
  while (Steady::now() - t0 < kWindow) {
    if (!(*chan_a)->send(ctx, message)) die("payload send");
    ++sent;
  }
  sending = false;
  reader.join();
  // Counts received messages over the time until the reader has finished. 150,000 messages of
  // 8,192 bytes in 3 s give 3,276.8 Mbit/s.
  const double payload_mbit = double(got.load()) * double(message.size()) * 8 /
                              std::chrono::duration<double>(Steady::now() - t0).count() / 1e6;

  // Sharing over that same channel.
  Sink sink;
  std::promise<std::string> local;
  networksession::Callbacks pcb, jcb;
  pcb.approve = [](const std::vector<networksession::Mapping>&) { return ok(); };
  // Hands the joiner's local listening address to main. A promise takes one value, so a second
  // call would throw.
  jcb.active = [&](const std::vector<networksession::Mapping>& m) { local.set_value(m[0].local); };
  // Each session call lasts until its session ends, so both sides run on threads of their own
  // while main drives the streams.
  auto provider = std::async(std::launch::async, [&] {
    return networksession::run_managed(ctx, **chan_a, "tunnel", true, {sink.address()}, pcb,
                                       nullptr, nullptr, real_steady_clock());
  });
  auto joiner = std::async(std::launch::async, [&] {
    return networksession::run_managed(ctx, **chan_b, "tunnel", false, {}, jcb, nullptr, nullptr,
                                       real_steady_clock());
  });
  // Blocks until the joiner's session reports itself active; before that there is no address to
  // dial.
  const std::string listener = local.get_future().get();
  const auto one = through(listener, 1);
  // Fairness: what each of the eight got delivered over the same stretch, once all are running.
  std::vector<double> share(8);
  std::thread probe([&] {
    // The half second lets all eight streams get going, and the 2 s sample then ends at about 2.5
    // s, inside the 3 s window, so no stream's drain is measured.
    std::this_thread::sleep_for(500ms);
    const auto before = sink.received(8);
    const auto t = Steady::now();
    std::this_thread::sleep_for(2s);
    const auto after = sink.received(8);
    const double secs = std::chrono::duration<double>(Steady::now() - t).count();
    // A stream not yet accepted at the first sample keeps a share of 0, which pulls the printed
    // minimum down to 0.
    for (size_t i = 0; i < 8 && i < before.size(); ++i) {
      share[i] = double(after[i] - before[i]) * 8 / secs / 1e6;
    }
  });
  const auto eight = through(listener, 8);
  probe.join();
  // Comes after the streams and the probe are done. The sessions hold the channels by reference,
  // so both must return before the channels are closed.
  cancel();
  (void)provider.get();  // ended by the cancel
  (void)joiner.get();
  (void)(*chan_a)->close();
  (void)(*chan_b)->close();
  link.reset();

  const auto direct = through(sink.address(), 1);
  std::vector<double> ssh;
  {
    // The inner scope stops ssh and sshd before the folder with their keys and configuration is
    // removed.
    SshForward fwd(tmpl, sink.address());
    if (fwd.ready()) ssh = through(fwd.address(), 1);
  }
  std::filesystem::remove_all(tmpl);

  std::printf("%-46s %10s\n", "64 KiB writes for 3 s", "Mbit/s");
  std::printf("%-46s %10.0f\n", "payload channel (8,192-byte messages)", payload_mbit);
  std::printf("%-46s %10.0f\n", "network sharing, one stream", one[0]);
  std::printf("%-46s %10.0f  (each %.0f to %.0f over the same 2 s)\n",
              "network sharing, 8 streams in all", sum_of(eight), min_of(share), max_of(share));
  std::printf("%-46s %10.0f\n", "direct TCP loopback", direct[0]);
  if (!ssh.empty()) {
    std::printf("%-46s %10.0f\n", "ssh -L through sshd on loopback", ssh[0]);
  } else {
    std::printf("%-46s %10s\n", "ssh -L through sshd on loopback", "skipped");
  }
  // The targets are only printed: the exit status is 0 whether or not they are met. A stream at
  // 2,800 over a channel at 4,000 Mbit/s gives 0.700.
  std::printf("one stream / payload channel: %.3f (target >= 0.70)\n", one[0] / payload_mbit);
  // Compares the shares from the common 2 s sample, not the rates in eight, whose streams each run
  // over their own time. 900 against 1,000 Mbit/s gives 0.900.
  std::printf("8 streams, slowest / fastest: %.3f (target >= 0.80)\n",
              min_of(share) / max_of(share));
  std::printf("8 streams / payload channel:  %.3f\n", sum_of(eight) / payload_mbit);
  std::printf("one stream / direct TCP:      %.3f\n", one[0] / direct[0]);
  if (!ssh.empty()) std::printf("one stream / ssh -L:          %.3f\n", one[0] / ssh[0]);
  return 0;
}
