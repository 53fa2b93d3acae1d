// One direct link on loopback, made through an in-process rendezvous and admission service:
// the payload channel with its largest messages, the raw control-channel frames it rides on, a
// stream channel with frames of that size, and a plain TCP loopback socket, all in one run.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "core/random.h"
#include "loopback_link.h"
#include "peer/nativepairing/keys.h"
#include "peer/nativepairing/link.h"
#include "peer/payload/channel.h"
#include "peer/rtc/engine.h"
#include "service.h"

using namespace cadrem;
using namespace cadrem::bench;
using namespace std::chrono_literals;

namespace {

constexpr auto kWindow = 3s;
constexpr size_t kMessage = payload::kMaxPlaintext;              // 12,288
constexpr size_t kFrame = kMessage + payload::kHeaderSize + 16;  // what one message is on the wire

// Sends for the window, then waits until everything sent has been read; the rate counts the
// bytes the reader got over the time until the last one arrived.
template <typename Send, typename Receive>
Measure measure(Send send, Receive receive, size_t size) {
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> sending{true};
  uint64_t rx = 0;
  Measure r;
  const double cpu0 = cpu_seconds();
  const auto t0 = Steady::now();
  std::thread reader([&] {
    for (;;) {
      // Only wait for what has been sent, so the reader never outlasts the sender.
      if (rx >= sent) {
        if (!sending) return;
        std::this_thread::sleep_for(20us);
        continue;
      }
      if (!receive()) die("receive");
      ++rx;
    }
  });
  while (Steady::now() - t0 < kWindow) {
    if (!send()) die("send");
    ++sent;
  }
  sending = false;
  reader.join();
  const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  r.sent = sent;
  r.received = rx;
  r.mbit = double(rx) * double(size) * 8 / secs / 1e6;
  r.cpu = (cpu_seconds() - cpu0) / secs;
  return r;
}

}  // namespace

int main() {
  auto ctx = Context::with_timeout(Context::background(), 120s, real_steady_clock()).first;
  auto links = std::make_unique<LoopbackLinks>(ctx);
  const SecretBytes& secret = links->secret;
  auto pa = links->creator->peer(), pb = links->joiner->peer();

  // The control channel's frames, at the size a sealed message takes.
  const Bytes frame(kFrame, 0x5a);
  const Measure raw = measure([&] { return bool(pa->send_frame(ctx, frame)); },
                              [&] { return bool(pb->incoming_frames().pop(ctx)); }, kFrame);

  // A stream channel with frames of the same size, on its own data channel.
  auto sb_task = std::async(std::launch::async, [&] { return pb->accept_stream_channel(ctx); });
  auto sa = pa->open_stream_channel(ctx, random_bytes(16));
  auto sb = sb_task.get();
  if (!sa || !sb) die("stream channel: " + (sa ? sb.error().text() : sa.error().text()));
  const Measure stream = measure([&] { return bool((*sa)->send_frame(ctx, frame)); },
                                 [&] { return bool((*sb)->incoming_frames().pop(ctx)); }, kFrame);
  (void)(*sa)->close();
  (void)(*sb)->close();

  auto fb = std::async(std::launch::async, [&] {
    return payload::Channel::open(ctx, pb, secret.view(), payload::kRoleJoiner, system_entropy(),
                                  real_steady_clock());
  });
  auto chan_a = payload::Channel::open(ctx, pa, secret.view(), payload::kRoleInitiator,
                                       system_entropy(), real_steady_clock());
  auto chan_b = fb.get();
  if (!chan_a || !chan_b) die("payload channel");
  const Bytes message(kMessage, 0x5a);
  const Measure sealed = measure([&] { return bool((*chan_a)->send(ctx, message)); },
                                 [&] { return bool((*chan_b)->incoming().pop(ctx)); }, kMessage);
  (void)(*chan_a)->close();
  (void)(*chan_b)->close();
  links.reset();

  const Measure tcp = bench::tcp_throughput(kMessage, kWindow);

  std::printf("%-44s %10s %8s %12s\n", "12,288-byte messages", "Mbit/s", "cores", "msgs");
  std::printf("%-44s %10.0f %8.2f %12llu\n", "payload channel", sealed.mbit, sealed.cpu,
              (unsigned long long)sealed.received);
  std::printf("%-44s %10.0f %8.2f %12llu\n", "raw control channel (12,318-byte frames)", raw.mbit,
              raw.cpu, (unsigned long long)raw.received);
  std::printf("%-44s %10.0f %8.2f %12llu\n", "stream channel (12,318-byte frames)", stream.mbit,
              stream.cpu, (unsigned long long)stream.received);
  std::printf("%-44s %10.0f %8.2f %12llu\n", "TCP loopback socket", tcp.mbit, tcp.cpu,
              (unsigned long long)tcp.received);
  std::printf("payload / raw channel: %.3f\n", sealed.mbit / raw.mbit);
  std::printf("stream / raw channel:  %.3f\n", stream.mbit / raw.mbit);
  std::printf("payload / TCP:         %.3f\n", sealed.mbit / tcp.mbit);
  std::printf("raw channel / TCP:     %.3f\n", raw.mbit / tcp.mbit);
  return 0;
}
