// One reliable ordered data channel between two engines on loopback, flow-controlled by the
// buffered amount, against two baselines measured in the same run: another WebRTC stack (Pion,
// both peers in one Go process: pion_peer/main.go) and a plain TCP loopback socket. Two bulk
// phases (16 KiB, then 64 KiB messages), then a ping-pong, which also shows that the connection
// still answers after them; beside each round trip, the context switches and CPU it cost. The
// caller waits for each answer as the payload channel's readers do, polling briefly before it
// sleeps (Queue::set_spin; Go's runtime does the same for Pion's), and the round trip of a
// caller that sleeps at once is shown as well. Our
// ends run in two processes, as a link's ends do (peer_process.h), and CPU is that of both; the
// 16 KiB phase and the ping-pong with both ends in one process are shown beside it. Runs on one
// machine swing by a fifth, so the rounds (RTC_BENCH_ROUNDS, 5) interleave the stacks and are
// reported as medians. Pin the run (taskset) to compare runs: every process it starts inherits
// the cores.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "core/queue.h"
#include "peer/rtc/engine.h"
#include "peer_process.h"

using namespace cadrem;
using namespace cadrem::rtc;
using namespace cadrem::bench;
using namespace std::chrono_literals;

namespace {

constexpr auto kWindow = 5s;
constexpr uint64_t kHighMark = 1024 * 1024, kLowMark = 256 * 1024;  // buffered bytes
constexpr int kPings = 2000;
constexpr size_t kPingSize = 64;
// How long the caller's wait for an answer polls before it sleeps (as payload::Channel's).
constexpr auto kCallerSpin = 100us;

// The process's context switches, voluntary and not, over all its threads.
uint64_t context_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return uint64_t(u.ru_nvcsw) + uint64_t(u.ru_nivcsw);
}

// A ping-pong's figures: what each round trip took, and what it cost both ends.
struct RoundTrips {
  Latency latency;
  double switches = 0;  // context switches per round trip
  double cpu_us = 0;    // CPU microseconds per round trip
};

// The sender's buffered-amount-low event, which a sender above the high mark waits for.
struct LowSignal {
  std::mutex m;
  std::condition_variable cv;
  bool low = false;
  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(m);
      low = true;
      cv.notify_all();
    };
  }
};

// ---- the data channel ----
struct Link {
  std::shared_ptr<Engine> ea, eb;
  std::shared_ptr<PeerConnection> a, b;
  std::shared_ptr<DataChannel> ca, cb;
  Event a_gathered, b_gathered, opened;
  Queue<std::shared_ptr<DataChannel>> incoming{4};

  LowSignal low;
  // Receiver state.
  std::mutex m;
  std::condition_variable cv;
  uint64_t rx_bytes = 0, rx_msgs = 0;
};

void connect(Link& l) {
  EngineConfig cfg(real_steady_clock());
  cfg.loopback_only = true;
  l.ea = *make_engine(cfg);
  l.eb = *make_engine(cfg);
  l.a = *l.ea->create_peer_connection({});
  l.b = *l.eb->create_peer_connection({});
  l.a->set_callbacks({nullptr, [&] { l.a_gathered.set(); }, nullptr, nullptr, nullptr, nullptr});
  l.b->set_callbacks({nullptr, [&] { l.b_gathered.set(); }, nullptr, nullptr,
                      [&](std::shared_ptr<DataChannel> c) { l.incoming.try_push(c); }, nullptr});
  auto ch = l.a->create_data_channel("bench");
  if (!ch) die("create channel");
  l.ca = *ch;
  l.ca->set_callbacks({[&] { l.opened.set(); }, nullptr, nullptr, nullptr, l.low.callback()});
  auto offer = l.a->create_offer();
  if (!offer || !l.a->set_local_description(*offer) || !l.a_gathered.wait_for(10s)) die("offer");
  if (!l.b->set_remote_description(*l.a->local_description())) die("remote offer");
  auto answer = l.b->create_answer();
  if (!answer || !l.b->set_local_description(*answer) || !l.b_gathered.wait_for(10s)) die("answer");
  if (!l.a->set_remote_description(*l.b->local_description())) die("remote answer");
  if (!l.opened.wait_for(10s)) die("channel did not open");
  auto in = l.incoming.pop_for(10s);
  if (!in) die("no incoming channel");
  l.cb = *in;
}

// Sends `size`-byte blocks for the measuring window; above the high mark it waits for the
// channel's buffered-amount-low event or the low mark.
uint64_t send_for_window(DataChannel& ch, LowSignal& s, size_t size) {
  const std::vector<uint8_t> block(size, 0x5a);
  uint64_t sent = 0;
  const auto t0 = Steady::now();
  while (Steady::now() - t0 < kWindow) {
    if (ch.buffered_amount() > kHighMark) {
      std::unique_lock lock(s.m);
      s.low = false;
      s.cv.wait_for(lock, 1s, [&] { return s.low || ch.buffered_amount() <= kLowMark; });
      continue;
    }
    if (!ch.send(block)) die("send");
    ++sent;
  }
  return sent;
}

Measure channel_throughput(Link& l, size_t size) {
  l.ca->set_buffered_amount_low_threshold(kLowMark);
  {
    std::lock_guard lock(l.m);
    l.rx_bytes = l.rx_msgs = 0;
  }
  l.cb->set_callbacks({nullptr,
                       [&](Message msg) {
                         std::lock_guard lock(l.m);
                         l.rx_bytes += msg.data.size();
                         ++l.rx_msgs;
                         l.cv.notify_all();
                       },
                       nullptr, nullptr, nullptr});
  Measure r;
  const double cpu0 = cpu_seconds();
  const auto t0 = Steady::now();
  r.sent = send_for_window(*l.ca, l.low, size);
  // Everything sent must arrive.
  std::unique_lock lock(l.m);
  if (!l.cv.wait_for(lock, 30s, [&] { return l.rx_msgs >= r.sent; })) {
    std::fprintf(stderr, "rtc_bench: %zu-byte messages: %llu of %llu arrived\n", size,
                 (unsigned long long)l.rx_msgs, (unsigned long long)r.sent);
  }
  const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  r.received = l.rx_msgs;
  r.mbit = double(l.rx_bytes) * 8 / secs / 1e6;
  r.cpu = (cpu_seconds() - cpu0) / secs;
  r.s_per_gb = per_gb(cpu_seconds() - cpu0, double(l.rx_bytes));
  return r;
}

// ---- the two ends in two processes ----
// The answering end, in the child: it counts what arrives, or echoes it, as the parent asks.
int serve_answerer(const Pipe& pipe) {
  EngineConfig cfg(real_steady_clock());
  cfg.loopback_only = true;
  auto engine = *make_engine(cfg);
  auto pc = *engine->create_peer_connection({});
  Event gathered;
  Queue<std::shared_ptr<DataChannel>> incoming{4};
  pc->set_callbacks({nullptr, [&] { gathered.set(); }, nullptr, nullptr,
                     [&](std::shared_ptr<DataChannel> c) { incoming.try_push(c); }, nullptr});
  if (!pc->set_remote_description({SdpType::kOffer, pipe.receive()})) die("remote offer");
  auto answer = pc->create_answer();
  if (!answer || !pc->set_local_description(*answer) || !gathered.wait_for(10s)) die("answer");
  pipe.send(pc->local_description()->sdp);
  auto in = incoming.pop_for(10s);
  if (!in) die("no incoming channel");
  std::shared_ptr<DataChannel> ch = *in;
  std::atomic<uint64_t> rx_bytes{0}, rx_msgs{0};
  std::atomic<bool> echo{false};
  ch->set_callbacks({nullptr,
                     [&](Message m) {
                       if (echo) {
                         (void)ch->send(m.data);
                         return;
                       }
                       rx_bytes += m.data.size();
                       ++rx_msgs;
                     },
                     nullptr, nullptr, nullptr});
  double cpu0 = 0;
  for (;;) {
    const std::string cmd = pipe.receive();
    if (cmd == "start") {
      rx_bytes = rx_msgs = 0;
      cpu0 = cpu_seconds();
      pipe.send("ok");
    } else if (cmd.starts_with("stop ")) {
      // Everything sent must arrive.
      const uint64_t sent = std::stoull(cmd.substr(5));
      const auto until = Steady::now() + 30s;
      while (rx_msgs < sent && Steady::now() < until) std::this_thread::sleep_for(1ms);
      pipe.send(std::to_string(rx_msgs.load()) + " " + std::to_string(rx_bytes.load()) + " " +
                std::to_string(cpu_seconds() - cpu0));
    } else if (cmd == "echo" || cmd == "count") {
      echo = cmd == "echo";
      pipe.send("ok");
    } else if (cmd == "usage") {
      pipe.send(std::to_string(context_switches()) + " " + std::to_string(cpu_seconds()));
    } else {
      break;
    }
  }
  (void)pc->close();
  return 0;
}

struct Offerer {
  std::shared_ptr<Engine> engine;
  std::shared_ptr<PeerConnection> pc;
  std::shared_ptr<DataChannel> ch;
  Event gathered, opened;
  LowSignal low;
};

void connect(Offerer& o, const Pipe& pipe) {
  EngineConfig cfg(real_steady_clock());
  cfg.loopback_only = true;
  o.engine = *make_engine(cfg);
  o.pc = *o.engine->create_peer_connection({});
  o.pc->set_callbacks({nullptr, [&] { o.gathered.set(); }, nullptr, nullptr, nullptr, nullptr});
  auto ch = o.pc->create_data_channel("bench");
  if (!ch) die("create channel");
  o.ch = *ch;
  o.ch->set_callbacks({[&] { o.opened.set(); }, nullptr, nullptr, nullptr, o.low.callback()});
  auto offer = o.pc->create_offer();
  if (!offer || !o.pc->set_local_description(*offer) || !o.gathered.wait_for(10s)) die("offer");
  pipe.send(o.pc->local_description()->sdp);
  if (!o.pc->set_remote_description({SdpType::kAnswer, pipe.receive()})) die("remote answer");
  if (!o.opened.wait_for(10s)) die("channel did not open");
}

Measure process_throughput(Offerer& o, const Pipe& pipe, size_t size) {
  o.ch->set_buffered_amount_low_threshold(kLowMark);
  (void)pipe.ask("start");
  Measure r;
  const double cpu0 = cpu_seconds();
  const auto t0 = Steady::now();
  r.sent = send_for_window(*o.ch, o.low, size);
  const std::string got = pipe.ask("stop " + std::to_string(r.sent));
  const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  const double cpu = cpu_seconds() - cpu0;
  uint64_t rx_msgs = 0, rx_bytes = 0;
  double peer_cpu = 0;
  if (std::sscanf(got.c_str(), "%lu %lu %lf", &rx_msgs, &rx_bytes, &peer_cpu) != 3)
    die("peer process: " + got);
  if (rx_msgs < r.sent) {
    std::fprintf(stderr, "rtc_bench: %zu-byte messages: %llu of %llu arrived\n", size,
                 (unsigned long long)rx_msgs, (unsigned long long)r.sent);
  }
  r.received = rx_msgs;
  r.mbit = double(rx_bytes) * 8 / secs / 1e6;
  r.cpu = (cpu + peer_cpu) / secs;
  r.s_per_gb = per_gb(cpu + peer_cpu, double(rx_bytes));
  return r;
}

// Pings with `send` and waits for each answer on `back`.
std::vector<double> ping_pong(DataChannel& ch, Queue<int>& back) {
  std::vector<double> us;
  const std::vector<uint8_t> ping(kPingSize, 1);
  for (int i = 0; i < kPings; ++i) {
    auto t = Steady::now();
    if (!ch.send(ping)) die("ping");
    if (!back.pop_for(5s)) die("ping " + std::to_string(i) + " after the bulk phases: no answer");
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t).count());
  }
  return us;
}

// The other process's context switches and CPU seconds.
std::pair<uint64_t, double> peer_usage(const Pipe& pipe) {
  uint64_t switches = 0;
  double cpu = 0;
  if (std::sscanf(pipe.ask("usage").c_str(), "%lu %lf", &switches, &cpu) != 2)
    die("peer process: usage");
  return {switches, cpu};
}

RoundTrips process_rtt(Offerer& o, const Pipe& pipe, bool caller_polls) {
  (void)pipe.ask("echo");
  Queue<int> back(16);
  if (caller_polls) back.set_spin(kCallerSpin);
  o.ch->set_callbacks({nullptr, [&](Message) { back.try_push(1); }, nullptr, nullptr, nullptr});
  const auto [peer_sw0, peer_cpu0] = peer_usage(pipe);
  const uint64_t sw0 = context_switches();
  const double cpu0 = cpu_seconds();
  std::vector<double> us = ping_pong(*o.ch, back);
  const uint64_t sw = context_switches() - sw0;
  const double cpu = cpu_seconds() - cpu0;
  const auto [peer_sw1, peer_cpu1] = peer_usage(pipe);
  o.ch->set_callbacks({nullptr, nullptr, nullptr, nullptr, o.low.callback()});
  RoundTrips r;
  r.latency = percentiles(std::move(us));
  r.switches = double(sw + peer_sw1 - peer_sw0) / kPings;
  r.cpu_us = (cpu + peer_cpu1 - peer_cpu0) * 1e6 / kPings;
  return r;
}

// Both ends in this process, as Pion's are.
RoundTrips channel_rtt(Link& l) {
  Queue<int> back(16);
  back.set_spin(kCallerSpin);
  l.ca->set_callbacks({nullptr, [&](Message) { back.try_push(1); }, nullptr, nullptr, nullptr});
  l.cb->set_callbacks(
      {nullptr, [&](Message m) { (void)l.cb->send(m.data); }, nullptr, nullptr, nullptr});
  const uint64_t sw0 = context_switches();
  const double cpu0 = cpu_seconds();
  std::vector<double> us = ping_pong(*l.ca, back);
  RoundTrips r;
  r.switches = double(context_switches() - sw0) / kPings;
  r.cpu_us = (cpu_seconds() - cpu0) * 1e6 / kPings;
  r.latency = percentiles(std::move(us));
  l.ca->set_callbacks({nullptr, nullptr, nullptr, nullptr, l.low.callback()});
  return r;
}

// ---- the baseline stack: Pion's two peers in a Go process of their own ----
// Driven over its standard input and output, one line per command and per answer.
class PionPeer {
 public:
  // Empty when the build has no Pion peer (no Go, or no Pion sources).
  static std::string path() {
    if (const char* e = std::getenv("RTC_BENCH_PION")) return e;
#ifdef CADREM_PION_PEER
    return CADREM_PION_PEER;
#else
    return {};
#endif
  }

  explicit PionPeer(const std::string& path) {
    int down[2], up[2];
    if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0) die("pion: pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, down[0], 0);
    posix_spawn_file_actions_adddup2(&fa, up[1], 1);
    char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
    if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv, environ) != 0)
      die("pion: cannot start " + path);
    posix_spawn_file_actions_destroy(&fa);
    ::close(down[0]);
    ::close(up[1]);
    to_ = down[1];
    from_ = fdopen(up[0], "r");
    if (ask("") != "ready") die("pion: the peers did not connect");
  }
  PionPeer(const PionPeer&) = delete;
  PionPeer& operator=(const PionPeer&) = delete;
  ~PionPeer() {
    const std::string quit = "quit\n";
    (void)!::write(to_, quit.data(), quit.size());
    ::close(to_);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    std::fclose(from_);
  }

  Measure throughput(size_t size) {
    const std::string got =
        ask("bulk " + std::to_string(size) + " " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(kWindow).count()));
    Measure r;
    uint64_t bytes = 0;
    double secs = 0, cpu = 0;
    if (std::sscanf(got.c_str(), "%lu %lu %lu %lf %lf", &r.sent, &r.received, &bytes, &secs,
                    &cpu) != 5)
      die("pion: " + got);
    r.mbit = double(bytes) * 8 / secs / 1e6;
    r.cpu = cpu / secs;
    r.s_per_gb = per_gb(cpu, double(bytes));
    return r;
  }

  RoundTrips rtt(int& answered) {
    const std::string got = ask("ping " + std::to_string(kPings) + " " + std::to_string(kPingSize));
    RoundTrips r;
    uint64_t switches = 0;
    double cpu = 0;
    if (std::sscanf(got.c_str(), "%lf %lf %d %lu %lf", &r.latency.p50, &r.latency.p99, &answered,
                    &switches, &cpu) != 5)
      die("pion: " + got);
    r.switches = double(switches) / kPings;
    r.cpu_us = cpu * 1e6 / kPings;
    return r;
  }

 private:
  // Sends a command (none for an empty one) and returns its answer's line.
  std::string ask(const std::string& cmd) {
    if (!cmd.empty()) {
      const std::string line = cmd + "\n";
      if (::write(to_, line.data(), line.size()) != ssize_t(line.size())) die("pion: gone");
    }
    char buf[512];
    if (!std::fgets(buf, sizeof buf, from_)) die("pion: no answer to \"" + cmd + "\"");
    std::string s(buf);
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  FILE* from_ = nullptr;
};

// ---- the baseline ----
Latency tcp_rtt() {
  auto [c, s] = tcp_pair();
  std::thread echo([s = s] {
    uint8_t buf[kPingSize];
    for (;;) {
      size_t got = 0;
      while (got < kPingSize) {
        ssize_t n = read(s, buf + got, kPingSize - got);
        if (n <= 0) return;
        got += size_t(n);
      }
      if (write(s, buf, kPingSize) != ssize_t(kPingSize)) return;
    }
  });
  std::vector<double> us;
  uint8_t buf[kPingSize] = {1};
  for (int i = 0; i < kPings; ++i) {
    auto t = Steady::now();
    if (write(c, buf, kPingSize) != ssize_t(kPingSize)) die("tcp ping");
    size_t got = 0;
    while (got < kPingSize) {
      ssize_t n = read(c, buf + got, kPingSize - got);
      if (n <= 0) die("tcp pong");
      got += size_t(n);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t).count());
  }
  shutdown(c, SHUT_WR);
  echo.join();
  close(c);
  close(s);
  return percentiles(std::move(us));
}

// The middle of a set of figures.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// One figure over the rounds: the medians of ours, Pion's (when measured) and TCP's (when
// measured), the medians of the per-round ratios of ours to each, and ours' spread.
struct Row {
  std::vector<double> ours, pion, tcp;
  void add(double o, std::optional<double> p, std::optional<double> t) {
    ours.push_back(o);
    if (p) pion.push_back(*p);
    if (t) tcp.push_back(*t);
  }
  void print(const char* name, const char* unit, const char* fmt) const {
    auto fig = [&](const std::vector<double>& v) {
      char b[32] = "-";
      if (!v.empty()) std::snprintf(b, sizeof b, fmt, median(v));
      return std::string(b);
    };
    auto ratio = [&](const std::vector<double>& base) {
      char b[32] = "-";
      if (base.size() != ours.size()) return std::string(b);
      std::vector<double> r;
      for (size_t i = 0; i < ours.size(); ++i) r.push_back(base[i] > 0 ? ours[i] / base[i] : 0);
      std::snprintf(b, sizeof b, "%.3f", median(r));
      return std::string(b);
    };
    char lo[32], hi[32];
    std::snprintf(lo, sizeof lo, fmt, *std::min_element(ours.begin(), ours.end()));
    std::snprintf(hi, sizeof hi, fmt, *std::max_element(ours.begin(), ours.end()));
    std::printf("%-36s %9s %-2s %9s %-2s %7s %9s %-2s %7s   %s-%s\n", name, fig(ours).c_str(), unit,
                fig(pion).c_str(), unit, ratio(pion).c_str(), fig(tcp).c_str(), unit,
                ratio(tcp).c_str(), lo, hi);
  }
};

std::string load_average() {
  FILE* f = std::fopen("/proc/loadavg", "r");
  char buf[128] = "";
  if (f) {
    if (!std::fgets(buf, sizeof buf, f)) buf[0] = 0;
    std::fclose(f);
  }
  std::string s(buf);
  if (auto sp = s.find(' ', s.find(' ', s.find(' ') + 1) + 1); sp != std::string::npos)
    s.resize(sp);
  return s;
}

}  // namespace

int main() {
  // Forked before any thread of this process exists.
  PeerProcess peer(serve_answerer);
  int rounds = 5;
  if (const char* e = std::getenv("RTC_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(e));
  const std::string pion_path = PionPeer::path();
  std::optional<PionPeer> pion;
  if (!pion_path.empty()) pion.emplace(pion_path);
  const bool have_pion = pion.has_value();
  Row mb16, mb64, gb16, gb64, p50, p99, csw, cpu_rt, sleeping_p50, sleeping_p99, sleeping_csw,
      core16, core64;
  bool all_arrived = true;
  int answered = 0, pion_answered = 0;
  uint64_t sent64 = 0, received64 = 0;
  std::vector<std::string> loads;
  {
    Offerer o;
    connect(o, peer.pipe());
    // Rounds interleave the stacks, so that a change in the machine's load touches each.
    for (int i = 0; i < rounds; ++i) {
      loads.push_back(load_average());
      const Measure r16 = process_throughput(o, peer.pipe(), 16 * 1024);
      const Measure r64 = process_throughput(o, peer.pipe(), 64 * 1024);
      const RoundTrips rtt = process_rtt(o, peer.pipe(), true);
      const RoundTrips sleeping = process_rtt(o, peer.pipe(), false);
      answered += 2 * kPings;
      (void)peer.pipe().ask("count");
      std::optional<Measure> p16;
      std::optional<RoundTrips> prtt;
      if (pion) {
        p16 = pion->throughput(16 * 1024);
        int got = 0;
        prtt = pion->rtt(got);
        pion_answered += got;
        all_arrived = all_arrived && p16->received == p16->sent;
      }
      const Measure t16 = tcp_throughput(16 * 1024, kWindow);
      const Measure t64 = tcp_throughput(64 * 1024, kWindow);
      const Latency trtt = tcp_rtt();
      auto pion_fig = [&](auto f) -> std::optional<double> {
        if (!prtt) return std::nullopt;
        return f();
      };
      mb16.add(r16.mbit, pion_fig([&] { return p16->mbit; }), t16.mbit);
      mb64.add(r64.mbit, std::nullopt, t64.mbit);
      gb16.add(r16.s_per_gb, pion_fig([&] { return p16->s_per_gb; }), t16.s_per_gb);
      gb64.add(r64.s_per_gb, std::nullopt, t64.s_per_gb);
      p50.add(rtt.latency.p50, pion_fig([&] { return prtt->latency.p50; }), trtt.p50);
      p99.add(rtt.latency.p99, pion_fig([&] { return prtt->latency.p99; }), trtt.p99);
      csw.add(rtt.switches, pion_fig([&] { return prtt->switches; }), std::nullopt);
      cpu_rt.add(rtt.cpu_us, pion_fig([&] { return prtt->cpu_us; }), std::nullopt);
      sleeping_p50.add(sleeping.latency.p50, pion_fig([&] { return prtt->latency.p50; }), trtt.p50);
      sleeping_p99.add(sleeping.latency.p99, pion_fig([&] { return prtt->latency.p99; }), trtt.p99);
      sleeping_csw.add(sleeping.switches, pion_fig([&] { return prtt->switches; }), std::nullopt);
      core16.add(r16.cpu, pion_fig([&] { return p16->cpu; }), t16.cpu);
      core64.add(r64.cpu, std::nullopt, t64.cpu);
      all_arrived = all_arrived && r16.received == r16.sent && r64.received == r64.sent;
      sent64 += r64.sent;
      received64 += r64.received;
    }
    loads.push_back(load_average());
    peer.pipe().send("quit");
    (void)o.pc->close();
  }
  pion.reset();
  if (peer.wait() != 0) die("peer process failed");
  Link l;
  connect(l);
  const Measure one16 = channel_throughput(l, 16 * 1024);
  const RoundTrips one_rtt = channel_rtt(l);
  (void)l.a->close();
  (void)l.b->close();

  std::printf("%d rounds, medians %24s %12s %7s %12s %7s   ours' range\n", rounds, "ours", "Pion",
              "ratio", "TCP", "ratio");
  mb16.print("throughput, 16 KiB messages", "Mb", "%.0f");
  mb64.print("throughput, 64 KiB messages", "Mb", "%.0f");
  gb16.print("CPU per GB, 16 KiB messages", "s", "%.1f");
  gb64.print("CPU per GB, 64 KiB messages", "s", "%.1f");
  p50.print("round trip p50, 64 B, after bulk", "us", "%.1f");
  p99.print("round trip p99, 64 B, after bulk", "us", "%.1f");
  csw.print("context switches per round trip", "", "%.2f");
  cpu_rt.print("CPU per round trip", "us", "%.1f");
  sleeping_p50.print("round trip p50, caller sleeps at once", "us", "%.1f");
  sleeping_p99.print("round trip p99, caller sleeps at once", "us", "%.1f");
  sleeping_csw.print("  context switches per round trip", "", "%.2f");
  core16.print("CPU (cores) during 16 KiB transfer", "", "%.2f");
  core64.print("CPU (cores) during 64 KiB transfer", "", "%.2f");
  std::printf(
      "ours, both ends in one process: 16 KiB messages %.0f Mb, %.1f s/GB; round trip "
      "p50 %.1f us, p99 %.1f us, %.2f context switches, %.1f us CPU\n",
      one16.mbit, one16.s_per_gb, one_rtt.latency.p50, one_rtt.latency.p99, one_rtt.switches,
      one_rtt.cpu_us);
  if (!have_pion) std::printf("Pion: not built (scripts/setup.sh bench, then configure again)\n");
  std::printf("ping-pong after each round's bulk phases: ours %d of %d answered", answered,
              2 * kPings * rounds);
  if (have_pion) std::printf(", Pion's %d of %d", pion_answered, kPings * rounds);
  std::printf("\n64 KiB messages: %llu sent, %llu received\n", (unsigned long long)sent64,
              (unsigned long long)received64);
  std::printf("load average (1, 5, 15 min) at each round's start and at the end:");
  for (const auto& a : loads) std::printf("  %s", a.c_str());
  std::printf("\n");
  return all_arrived && one16.received == one16.sent && answered == 2 * kPings * rounds &&
                 (!have_pion || pion_answered == kPings * rounds)
             ? 0
             : 1;
}
