/*
 * Drives the one-slot hand-over of prefix offsets and the result codes of failed sends over an
 * in-memory channel pair. The carrier plays the network's part: a tap holds one send, a prepared
 * failure meets another, and blocked sends run into the time limit. Records leave on the
 * publisher's own task, so the publisher tests call close() before they read what was sent or
 * counted.
 */
#include "transfer/filetransfer/prefix_phase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "core/testing.h"
#include "peer/payload/mem_transport.h"
#include "transfer/filetransfer/errors.h"

namespace cadrem::filetransfer {
namespace {

using test_support::code_of;

// Only for carriers that have sent nothing but control records, since each decoded result is
// dereferenced directly.
std::vector<uint64_t> offsets(cadrem::testing::MemoryCarrier& c) {
  std::vector<uint64_t> out;
  for (const Bytes& m : c.sent()) out.push_back(decode_control(m)->offset);
  return out;
}

TEST(PhasePublisher, OnlyTheNewestOffsetWaits) {
  auto [mine, peer] = payload::testing::mem_channel_pair();
  ChannelTransport t(mine);
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> sends{0};
  // The first send sees a count of 0 and is held until release is set; later ones pass straight
  // through.
  mine->set_tap([&](Bytes b) -> std::optional<Bytes> {
    if (sends.fetch_add(1) == 0) {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return release; });
    }
    return b;
  });
  PhaseProgressPublisher p(Context(), &t, "00112233445566778899aabbccddeeff", "verify-progress",
                           nullptr, real_steady_clock());
  // The wait below shows that 1 has left the queue. Without it, 2 could replace 1 and the first
  // offset sent would vary.
  p.publish(1);
  while (sends.load() == 0) std::this_thread::yield();  // the first send is under way
  // While 1 is held, 2 takes the single slot, 3 replaces 2 and 4 replaces 3, which leaves 1 and 4
  // to be sent.
  p.publish(2);
  p.publish(3);
  p.publish(4);
  {
    std::lock_guard lock(m);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(p.close());
  EXPECT_EQ(offsets(*mine), (std::vector<uint64_t>{1, 4}));
  auto r = decode_control(mine->sent()[0]);
  EXPECT_EQ(r->kind, "verify-progress");
  EXPECT_EQ(r->transfer_id, "00112233445566778899aabbccddeeff");

  p.publish(5);  // after close: nothing
  EXPECT_TRUE(p.close());
  EXPECT_EQ(mine->sent().size(), 2u);
}

TEST(PhasePublisher, FirstFailureStopsIt) {
  auto [mine, peer] = payload::testing::mem_channel_pair();
  ChannelTransport t(mine);
  std::atomic<int> errors{0};
  // Set before the publisher exists, so that offset 7 is the send that meets it.
  mine->fail_next("PAYLOAD_CHANNEL_CLOSED");
  PhaseProgressPublisher p(
      Context(), &t, "00112233445566778899aabbccddeeff", "source-progress", [&] { ++errors; },
      real_steady_clock());
  p.publish(7);
  auto r = p.close();
  EXPECT_EQ(code_of(r), "PAYLOAD_CHANNEL_CLOSED");
  EXPECT_EQ(errors.load(), 1);
  EXPECT_EQ(code_of(p.close()), "PAYLOAD_CHANNEL_CLOSED");
}

TEST(PhasePublisher, SendThatRunsOutOfTime) {
  auto [mine, peer] = payload::testing::mem_channel_pair();
  ChannelTransport t(mine);
  // With sends blocked, the first call below lasts the full kPhaseSendLimit, one second of real
  // time.
  mine->block_sends();
  ControlEnvelope e;
  e.kind = "source-ready";
  EXPECT_EQ(code_of(send_phase_control(Context(), &t, e, real_steady_clock())),
            kErrTransportClosed);
  EXPECT_EQ(code_of(send_phase_control(Context(), nullptr, e, real_steady_clock())),
            kErrTransportClosed);
  // The caller's own cancellation keeps its code, so it can be told apart from a send that
  // stalled.
  auto [ctx, cancel] = Context::with_cancel(Context());
  cancel();
  EXPECT_EQ(code_of(send_phase_control(ctx, &t, e, real_steady_clock())), kContextCanceled);
}

}  // namespace
}  // namespace cadrem::filetransfer
