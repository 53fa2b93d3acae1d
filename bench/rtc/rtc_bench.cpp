// One reliable ordered data channel between two engines on loopback, flow-controlled by the
// buffered amount, against a plain TCP loopback socket measured in the same run: two bulk phases
// (16 KiB, then 64 KiB messages), then a ping-pong, which also shows that the connection still
// answers after them. The ends run in two processes, as a link's ends do (peer_process.h), and
// CPU is that of both; the 16 KiB phase with both ends in one process is shown beside it. Runs on
// one machine swing by a fifth, so the rounds (RTC_BENCH_ROUNDS, 5) are reported as medians.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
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
  EngineConfig cfg;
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
  EngineConfig cfg;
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
  EngineConfig cfg;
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

Latency process_rtt(Offerer& o, const Pipe& pipe) {
  (void)pipe.ask("echo");
  Queue<int> back(16);
  o.ch->set_callbacks({nullptr, [&](Message) { back.try_push(1); }, nullptr, nullptr, nullptr});
  std::vector<double> us;
  const std::vector<uint8_t> ping(kPingSize, 1);
  for (int i = 0; i < kPings; ++i) {
    auto t = Steady::now();
    if (!o.ch->send(ping)) die("ping");
    if (!back.pop_for(5s)) die("ping " + std::to_string(i) + " after the bulk phases: no answer");
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t).count());
  }
  o.ch->set_callbacks({nullptr, nullptr, nullptr, nullptr, o.low.callback()});
  return percentiles(std::move(us));
}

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

// One figure over the rounds: ours and TCP's medians, the median of the per-round ratios, and
// ours' spread.
struct Row {
  std::vector<double> ours, tcp;
  void add(double o, double t) {
    ours.push_back(o);
    tcp.push_back(t);
  }
  void print(const char* name, const char* unit, const char* fmt) const {
    std::vector<double> ratio;
    for (size_t i = 0; i < ours.size(); ++i) ratio.push_back(tcp[i] > 0 ? ours[i] / tcp[i] : 0);
    char o[32], t[32], lo[32], hi[32];
    std::snprintf(o, sizeof o, fmt, median(ours));
    std::snprintf(t, sizeof t, fmt, median(tcp));
    std::snprintf(lo, sizeof lo, fmt, *std::min_element(ours.begin(), ours.end()));
    std::snprintf(hi, sizeof hi, fmt, *std::max_element(ours.begin(), ours.end()));
    std::printf("%-34s %9s %-2s %9s %-2s %8.3f   %s-%s\n", name, o, unit, t, unit, median(ratio),
                lo, hi);
  }
};

}  // namespace

int main() {
  // Forked before any thread of this process exists.
  PeerProcess peer(serve_answerer);
  int rounds = 5;
  if (const char* e = std::getenv("RTC_BENCH_ROUNDS")) rounds = std::max(1, std::atoi(e));
  Row mb16, mb64, gb16, gb64, p50, p99, core16, core64;
  bool all_arrived = true;
  uint64_t sent64 = 0, received64 = 0;
  {
    Offerer o;
    connect(o, peer.pipe());
    // Rounds interleave ours and TCP's, so that a change in the machine's load touches both.
    for (int i = 0; i < rounds; ++i) {
      const Measure r16 = process_throughput(o, peer.pipe(), 16 * 1024);
      const Measure r64 = process_throughput(o, peer.pipe(), 64 * 1024);
      const Latency rtt = process_rtt(o, peer.pipe());
      (void)peer.pipe().ask("count");
      const Measure t16 = tcp_throughput(16 * 1024, kWindow);
      const Measure t64 = tcp_throughput(64 * 1024, kWindow);
      const Latency trtt = tcp_rtt();
      mb16.add(r16.mbit, t16.mbit);
      mb64.add(r64.mbit, t64.mbit);
      gb16.add(r16.s_per_gb, t16.s_per_gb);
      gb64.add(r64.s_per_gb, t64.s_per_gb);
      p50.add(rtt.p50, trtt.p50);
      p99.add(rtt.p99, trtt.p99);
      core16.add(r16.cpu, t16.cpu);
      core64.add(r64.cpu, t64.cpu);
      all_arrived = all_arrived && r16.received == r16.sent && r64.received == r64.sent;
      sent64 += r64.sent;
      received64 += r64.received;
    }
    peer.pipe().send("quit");
    (void)o.pc->close();
  }
  if (peer.wait() != 0) die("peer process failed");
  Link l;
  connect(l);
  const Measure one16 = channel_throughput(l, 16 * 1024);
  (void)l.a->close();
  (void)l.b->close();

  std::printf("%d rounds, medians         %15s %12s %8s   data channel's range\n", rounds,
              "data channel", "TCP", "ratio");
  mb16.print("throughput, 16 KiB messages", "Mb", "%.0f");
  mb64.print("throughput, 64 KiB messages", "Mb", "%.0f");
  gb16.print("CPU per GB, 16 KiB messages", "s", "%.1f");
  gb64.print("CPU per GB, 64 KiB messages", "s", "%.1f");
  p50.print("round trip p50, 64 B, after bulk", "us", "%.1f");
  p99.print("round trip p99, 64 B, after bulk", "us", "%.1f");
  core16.print("CPU (cores) during 16 KiB transfer", "", "%.2f");
  core64.print("CPU (cores) during 64 KiB transfer", "", "%.2f");
  std::printf("%-34s %9.0f Mb %9.1f s/GB (both ends in one process)\n",
              "16 KiB messages, one process", one16.mbit, one16.s_per_gb);
  std::printf("ping-pong after each round's bulk phases: %d of %d answered\n", kPings * rounds,
              kPings * rounds);
  std::printf("64 KiB messages: %llu sent, %llu received\n", (unsigned long long)sent64,
              (unsigned long long)received64);
  return all_arrived && one16.received == one16.sent ? 0 : 1;
}
