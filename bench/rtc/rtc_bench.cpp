// One reliable ordered data channel between two engines on loopback, flow-controlled by the
// buffered amount, against a plain TCP loopback socket measured in the same run: two bulk phases
// (16 KiB, then 64 KiB messages), then a ping-pong, which also shows that the connection still
// answers after them. CPU is that of the whole process (both ends).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "core/queue.h"
#include "peer/rtc/engine.h"

using namespace cadrem;
using namespace cadrem::rtc;
using namespace cadrem::bench;
using namespace std::chrono_literals;

namespace {

constexpr auto kWindow = 5s;
constexpr int kPings = 2000;
constexpr size_t kPingSize = 64;

// ---- the data channel ----
struct Link {
  std::shared_ptr<Engine> ea, eb;
  std::shared_ptr<PeerConnection> a, b;
  std::shared_ptr<DataChannel> ca, cb;
  Event a_gathered, b_gathered, opened;
  Queue<std::shared_ptr<DataChannel>> incoming{4};

  // Receiver state.
  std::mutex m;
  std::condition_variable cv;
  uint64_t rx_bytes = 0, rx_msgs = 0;
  bool low = false;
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
  l.ca->set_callbacks({[&] { l.opened.set(); }, nullptr, nullptr, nullptr,
                       [&] {
                         std::lock_guard lock(l.m);
                         l.low = true;
                         l.cv.notify_all();
                       }});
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

Measure channel_throughput(Link& l, size_t size) {
  const uint64_t high = 1024 * 1024, low_mark = 256 * 1024;
  l.ca->set_buffered_amount_low_threshold(low_mark);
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
  const std::vector<uint8_t> block(size, 0x5a);
  Measure r;
  const double cpu0 = cpu_seconds();
  const auto t0 = Steady::now();
  while (Steady::now() - t0 < kWindow) {
    if (l.ca->buffered_amount() > high) {
      std::unique_lock lock(l.m);
      l.low = false;
      l.cv.wait_for(lock, 1s, [&] { return l.low || l.ca->buffered_amount() <= low_mark; });
      continue;
    }
    if (!l.ca->send(block)) die("send");
    ++r.sent;
  }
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

Latency channel_rtt(Link& l) {
  // b echoes; a measures.
  l.cb->set_callbacks(
      {nullptr, [&](Message msg) { (void)l.cb->send(msg.data); }, nullptr, nullptr, nullptr});
  Queue<int> back(16);
  l.ca->set_callbacks({nullptr, [&](Message) { back.try_push(1); }, nullptr, nullptr, nullptr});
  std::vector<double> us;
  const std::vector<uint8_t> ping(kPingSize, 1);
  for (int i = 0; i < kPings; ++i) {
    auto t = Steady::now();
    if (!l.ca->send(ping)) die("ping");
    if (!back.pop_for(5s)) die("ping " + std::to_string(i) + " after the bulk phases: no answer");
    us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t).count());
  }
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

}  // namespace

int main() {
  Link l;
  connect(l);
  const Measure r16 = channel_throughput(l, 16 * 1024);
  const Measure r64 = channel_throughput(l, 64 * 1024);
  const Latency rtt = channel_rtt(l);
  (void)l.a->close();
  (void)l.b->close();
  const Measure t16 = tcp_throughput(16 * 1024, kWindow);
  const Measure t64 = tcp_throughput(64 * 1024, kWindow);
  const Latency trtt = tcp_rtt();

  std::printf("%-34s %12s %12s %8s\n", "", "data channel", "TCP", "ratio");
  std::printf("%-34s %9.0f Mb %9.0f Mb %8.3f\n", "throughput, 16 KiB messages", r16.mbit, t16.mbit,
              r16.mbit / t16.mbit);
  std::printf("%-34s %9.0f Mb %9.0f Mb %8.3f\n", "throughput, 64 KiB messages", r64.mbit, t64.mbit,
              r64.mbit / t64.mbit);
  std::printf("%-34s %9.1f s  %9.1f s  %8.2f\n", "CPU per GB, 16 KiB messages", r16.s_per_gb,
              t16.s_per_gb, r16.s_per_gb / t16.s_per_gb);
  std::printf("%-34s %9.1f s  %9.1f s  %8.2f\n", "CPU per GB, 64 KiB messages", r64.s_per_gb,
              t64.s_per_gb, r64.s_per_gb / t64.s_per_gb);
  std::printf("%-34s %9.1f us %9.1f us %8.2f\n", "round trip p50, 64 B, after bulk", rtt.p50,
              trtt.p50, rtt.p50 / trtt.p50);
  std::printf("%-34s %9.1f us %9.1f us %8.2f\n", "round trip p99, 64 B, after bulk", rtt.p99,
              trtt.p99, rtt.p99 / trtt.p99);
  std::printf("%-34s %9.2f    %9.2f\n", "CPU (cores) during 16 KiB transfer", r16.cpu, t16.cpu);
  std::printf("%-34s %9.2f    %9.2f\n", "CPU (cores) during 64 KiB transfer", r64.cpu, t64.cpu);
  std::printf("ping-pong after the bulk phases: %d of %d answered\n", kPings, kPings);
  std::printf("64 KiB messages: %llu sent, %llu received\n", (unsigned long long)r64.sent,
              (unsigned long long)r64.received);
  return r64.received == r64.sent && r16.received == r16.sent ? 0 : 1;
}
