// A terminal session over a direct loopback link against ssh to an sshd on loopback, both as the
// same ordinary user (as root the benchmark makes one and runs itself as it) and both open at
// once: keystroke echo latency, typed into each in turn, and the throughput of cat of 100 MB
// through each.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "listening.h"
#include "loopback_link.h"
#include "peer/payload/channel.h"
#include "terminal/sshterminal/backend.h"
#include "terminal/sshterminal/io.h"
#include "terminal/sshterminal/testing/streams.h"
#include "terminal/terminalsession/session.h"

// Each side wraps one live shell in a Terminal: a function that types bytes and a Screen that
// counts what comes back. measure() drives both through that pair alone, timing from the typing to
// the moment a marker shows on the Screen. The Screen is filled on another thread, so its mutex
// and condition variable join the two. As root, main() only starts itself again as an ordinary
// user; that second run does the measuring. end() has to be called on both sides before the
// percentiles are printed and the objects go away.
extern char** environ;

using namespace cadrem;
using namespace cadrem::bench;
using namespace std::chrono_literals;

namespace {

constexpr int kKeystrokes = 300;
constexpr size_t kCatBytes = 100'000'000;

// Returns the command's standard output. A non-zero exit ends the benchmark here, so callers check
// nothing.
std::string run_text(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) die("popen " + command);
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  if (::pclose(p) != 0) die("failed: " + command + "\n" + out);
  return out;
}

// As root: a user of our own, this program run as it, and the user removed again.
int as_ordinary_user() {
  const std::string file = "/tmp/terminal-bench-users-" + std::to_string(::getpid());
  const std::string script = TERMINAL_BENCH_USERS_SCRIPT;
  run_text("bash " + script + " setup " + file + " 1 " + TERMINAL_BENCH_BINARY_DIR + " " +
           TERMINAL_BENCH_SOURCE_DIR);
  std::ifstream in(file);
  std::string kind, name;
  in >> kind >> name;
  // sshd running as this user hands it its terminal with the tty group, as a login does.
  run_text("usermod -aG tty " + name);
  char exe[4096];
  ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  // readlink adds no terminator, which is why one byte of the buffer was held back for it.
  exe[len > 0 ? len : 0] = '\0';
  // The second run has a non-zero user id, so main() goes on to measure instead of coming back
  // here. The status is kept undecoded until the cleanup has run, so a failed benchmark also has
  // its user removed.
  int status = std::system(("/usr/sbin/runuser -u " + name + " -- " + exe).c_str());
  run_text("bash " + script + " cleanup " + file);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// What the terminal shows, kept as a running count and a short tail to look for markers in.
struct Screen final : sshterminal::Writer {
  std::mutex m;
  std::condition_variable cv;
  // Invariant under the mutex: tail[0] is byte number total - tail.size() of everything shown.
  uint64_t total = 0;
  std::string tail;  // the last bytes, ending at `total`

  Result<size_t> write(ByteView data) override {
    std::lock_guard lock(m);
    total += data.size();
    tail.append(as_chars(data));
    // Cutting only above 8192 bytes spares an erase on every write: a tail of 8500 loses 4404 and
    // keeps the last 4096. A marker further back than that can be gone.
    if (tail.size() > 8192) tail.erase(0, tail.size() - 4096);
    cv.notify_all();
    return data.size();
  }
  // Callers read this before they type, so that wait_for ignores matches from earlier output.
  uint64_t now_total() {
    std::lock_guard lock(m);
    return total;
  }
  // Waits until `marker` has shown after byte `from`.
  void wait_for(const std::string& marker, uint64_t from, std::chrono::seconds limit = 120s) {
    std::unique_lock lock(m);
    // The condition is tested before the first sleep too, so a marker that came before this call
    // is still found.
    bool seen = cv.wait_for(lock, limit, [&] {
      // With total 10000 and a tail of 4096, the tail starts at byte 5904: from 6000 skips 96
      // bytes, from 5000 skips none.
      const uint64_t start = total - tail.size();
      const size_t skip = from > start ? static_cast<size_t>(from - start) : 0;
      return skip <= tail.size() && tail.find(marker, skip) != std::string::npos;
    });
    if (!seen) die("the terminal did not show " + marker);
  }
};

using Type = std::function<void(std::string_view)>;

// One terminal, typed into and watched.
struct Terminal {
  Type type;
  Screen* screen = nullptr;
  std::vector<double> echo_us;
  double mbyte_s = 0;

  void ready() {
    uint64_t from = screen->now_total();
    // The terminal echoes the typed line with its quotes in it; only the shell's output joins the
    // halves into READY. Seeing the marker therefore proves that the shell ran the command.
    type("echo RE\"\"ADY\n");
    screen->wait_for("READY", from);
  }
  // No newline is sent, so the shell runs nothing and the typed letters pile up on its line until
  // cat() clears them.
  void keystroke() {
    const uint64_t from = screen->now_total();
    auto t0 = Steady::now();
    type("x");
    screen->wait_for("x", from);
    echo_us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
  }
  void cat(const std::string& file) {
    type("\x15");  // Ctrl-U clears the typed line
    const uint64_t from = screen->now_total();
    auto t0 = Steady::now();
    // The quotes split the marker as in ready(), and the file holds nothing but 'a', so DONE can
    // only come from the final echo. The time also covers the stty calls.
    type("stty -echo; cat " + file + "; stty echo; echo DO\"\"NE\n");
    screen->wait_for("DONE", from, 600s);
    mbyte_s = double(kCatBytes) / 1e6 / std::chrono::duration<double>(Steady::now() - t0).count();
  }
};

// Both terminals are open at once and take their keystrokes in turn, so that a machine whose
// load changes during the run weighs on both alike.
void measure(Terminal& ours, Terminal& base, const std::string& file) {
  ours.ready();
  base.ready();
  // READY shows before the shell's next prompt; the pause gives both prompts time to arrive before
  // timing starts.
  std::this_thread::sleep_for(200ms);
  for (int i = 0; i < kKeystrokes; ++i) {
    // Even rounds start with ours and odd ones with the baseline, so neither gains from its place
    // in the round.
    Terminal& first = i % 2 == 0 ? ours : base;
    Terminal& second = i % 2 == 0 ? base : ours;
    first.keystroke();
    second.keystroke();
  }
  base.cat(file);
  ours.cat(file);
}

// A terminal session over a direct loopback link, from its start to the shell's exit.
class CadremTerminal {
 public:
  CadremTerminal()
      : ctx_(Context::with_timeout(Context::background(), 900s, real_steady_clock()).first),
        links_(ctx_) {
    auto pa = links_.creator->peer(), pb = links_.joiner->peer();
    // The joiner opens on a second thread while this one opens the initiator, so neither end has
    // to finish before the other starts.
    auto vb = std::async(std::launch::async, [&] {
      return payload::Channel::open(ctx_, pb, links_.secret.view(), payload::kRoleJoiner,
                                    system_entropy(), real_steady_clock());
    });
    auto provider_channel =
        payload::Channel::open(ctx_, pa, links_.secret.view(), payload::kRoleInitiator,
                               system_entropy(), real_steady_clock());
    auto viewer_channel = vb.get();
    if (!provider_channel || !viewer_channel) die("payload channel");
    provider_channel_ = std::move(*provider_channel);
    viewer_channel_ = std::move(*viewer_channel);
    auto backend = sshterminal::new_backend_at("bash", "/tmp");
    if (!backend) die(backend.error().text());
    pc_.provider = true;
    pc_.backend = *backend;
    vc_.input = &keys_;
    vc_.output = &screen_;
    // These are the settings both sides share. The viewer's own ready callback has to be set after
    // this loop, which would otherwise overwrite it.
    for (auto* c : {&pc_, &vc_}) {
      c->timings.clock = &real_steady_clock();
      c->timings.wall = &system_clock();
      c->approve = [](const Context&, const terminalsession::Consent&) { return ok(); };
      c->ready = [] {};
    }
    vc_.ready = [this] { ready_.set(); };
    provider_ = std::async(std::launch::async,
                           [this] { return terminalsession::run(ctx_, *provider_channel_, pc_); });
    viewer_ = std::async(std::launch::async,
                         [this] { return terminalsession::run(ctx_, *viewer_channel_, vc_); });
    if (!ready_.wait_for(60s)) {
      // Either side may have ended already: its error says why.
      std::string why;
      for (auto* f : {&provider_, &viewer_}) {
        // get() would block on a side that is still running, so only finished ones are asked.
        if (f->wait_for(0s) != std::future_status::ready) continue;
        Status st = f->get();
        why += std::string(f == &provider_ ? "; provider: " : "; viewer: ") +
               (st ? "ended" : st.error().text());
      }
      die("the terminal session did not start" + why);
    }
    // The function and the pointer below refer to this object's members, so the object must stay
    // where it was built.
    terminal.type = [this](std::string_view s) { (void)keys_.feed->write(as_bytes(s)); };
    terminal.screen = &screen_;
  }
  void end() {
    (void)keys_.feed->write(as_bytes("exit\n"));
    if (auto v = viewer_.get(); !v) die("viewer: " + v.error().text());
    (void)provider_.get();  // a provider always ends with the end of input
    (void)provider_channel_->close();
    (void)viewer_channel_->close();
  }

  Terminal terminal;

 private:
  // Declared before links_, whose constructor uses it.
  Context ctx_;
  LoopbackLinks links_;
  std::shared_ptr<payload::Channel> provider_channel_, viewer_channel_;
  sshterminal::testing::Keys keys_;
  Screen screen_;
  Event ready_;
  terminalsession::Config pc_, vc_;
  // Declared last and so destroyed first: the future of a std::async waits for its run, which
  // still uses the context, channels, keys and screen above.
  std::future<Status> provider_, viewer_;
};

// The baseline's sshd, stopped also when the benchmark gives up half-way.
pid_t g_sshd = -1;
// Runs from end() and again at exit; resetting the pid makes the second call do nothing.
void stop_sshd() {
  if (g_sshd > 0) {
    ::kill(g_sshd, SIGTERM);
    ::waitpid(g_sshd, nullptr, 0);
    g_sshd = -1;
  }
}

uint16_t free_port() {
  auto [c, s] = tcp_pair();
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(c);
  ::close(s);
  return ntohs(a.sin_port);
}

// A negative descriptor leaves that stream inherited; `out` takes both standard output and
// standard error. argv[0] must be a full path, since posix_spawn does not search PATH.
pid_t spawn(const std::vector<std::string>& argv, int in, int out) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in >= 0) posix_spawn_file_actions_adddup2(&fa, in, 0);
  if (out >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out, 1);
    posix_spawn_file_actions_adddup2(&fa, out, 2);
  }
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) die("spawn " + argv[0]);
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

// ssh to an sshd of our own on loopback, from the login to the shell's exit.
class SshTerminal {
 public:
  explicit SshTerminal(const std::string& dir) {
    run_text("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/host");
    run_text("ssh-keygen -q -t ed25519 -N '' -f " + dir + "/id");
    run_text("cp " + dir + "/id.pub " + dir + "/authorized_keys");
    const uint16_t port = free_port();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before sshd reads it.
    std::ofstream(dir + "/sshd_config")
        << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << dir
        << "/host\nAuthorizedKeysFile " << dir
        << "/authorized_keys\nPidFile none\nUsePAM no\nStrictModes no\nPasswordAuthentication "
           "no\nKbdInteractiveAuthentication no\nPrintMotd no\nPrintLastLog no\nLogLevel ERROR\n";
    // -D keeps sshd in the foreground, so this pid is the server itself and stop_sshd can end it.
    g_sshd = spawn({"/usr/sbin/sshd", "-D", "-e", "-f", dir + "/sshd_config"}, -1, -1);
    std::atexit(stop_sshd);
    // Gives up after 201 pauses of 50 ms, about 10 seconds.
    for (int i = 0; !listening_on(port); ++i) {
      if (i > 200) die("sshd did not listen");
      std::this_thread::sleep_for(50ms);
    }
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) die("pipe");
    // -tt forces a remote terminal although ssh's own input is a pipe; without one there would be
    // no terminal echo to time.
    ssh_ = spawn({"/usr/bin/ssh", "-tt", "-F", "/dev/null", "-i", dir + "/id", "-o",
                  "IdentitiesOnly=yes", "-o", "BatchMode=yes", "-o", "UserKnownHostsFile=/dev/null",
                  "-o", "StrictHostKeyChecking=no", "-o", "LogLevel=ERROR", "-p",
                  std::to_string(port), "127.0.0.1"},
                 in[0], out[1]);
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends were closed here first: with out[1] still open in this process, the reader
    // would not see the end of the output.
    in_ = in[1];
    out_ = out[0];
    reader_ = std::thread([this] {
      char buf[65536];
      for (;;) {
        ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) return;
        (void)screen_.write(ByteView(reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n)));
      }
    });
    terminal.type = [this](std::string_view s) {
      if (::write(in_, s.data(), s.size()) != static_cast<ssize_t>(s.size())) die("type");
    };
    terminal.screen = &screen_;
  }
  void end() {
    const std::string bye = "exit\n";
    (void)!::write(in_, bye.data(), bye.size());
    ::close(in_);
    ::waitpid(ssh_, nullptr, 0);
    // The reader stops once ssh's output has ended. Joining it before closing out_ keeps the
    // descriptor valid for its last read.
    reader_.join();
    ::close(out_);
    stop_sshd();
  }

  Terminal terminal;

 private:
  Screen screen_;
  pid_t ssh_ = -1;
  int in_ = -1, out_ = -1;
  // end() must join this; destroying a std::thread that is still joinable terminates the program.
  std::thread reader_;
};

}  // namespace

int main() {
  if (::geteuid() == 0) return as_ordinary_user();
  std::string dir = "/tmp/terminal-bench-XXXXXX";
  if (!::mkdtemp(dir.data())) die("temporary folder");
  const std::string file = dir + "/cat.dat";
  {
    std::ofstream out(file, std::ios::binary);
    const std::string block(1 << 20, 'a');
    // 95 full blocks make 99,614,720 bytes, and std::min cuts the 96th to the remaining 385,280.
    // The enclosing scope closes the file before any cat reads it.
    for (size_t done = 0; done < kCatBytes; done += block.size()) {
      out.write(block.data(),
                static_cast<std::streamsize>(std::min(block.size(), kCatBytes - done)));
    }
  }
  SshTerminal ssh(dir);
  CadremTerminal cadrem;
  measure(cadrem.terminal, ssh.terminal, file);
  cadrem.end();
  ssh.end();
  run_text("rm -rf " + dir);

  const Latency ours = percentiles(cadrem.terminal.echo_us);
  const Latency base = percentiles(ssh.terminal.echo_us);
  std::printf("%-28s %12s %12s %14s\n", "", "echo p50 us", "echo p99 us", "cat MB/s");
  std::printf("%-28s %12.0f %12.0f %14.1f\n", "terminal session", ours.p50, ours.p99,
              cadrem.terminal.mbyte_s);
  std::printf("%-28s %12.0f %12.0f %14.1f\n", "ssh to sshd (baseline)", base.p50, base.p99,
              ssh.terminal.mbyte_s);
  // Below 1 the session is faster: 300 us against 200 us gives 1.50, which meets the target. The
  // throughput ratio reads the other way, higher being better.
  const double p50 = ours.p50 / base.p50;
  std::printf("echo p50 / baseline:   %.2f (target at most 2: %s)\n", p50,
              p50 <= 2 ? "met" : "missed");
  std::printf("echo p99 / baseline:   %.2f\n", ours.p99 / base.p99);
  std::printf("cat throughput / baseline: %.3f\n", cadrem.terminal.mbyte_s / ssh.terminal.mbyte_s);
  return 0;
}
