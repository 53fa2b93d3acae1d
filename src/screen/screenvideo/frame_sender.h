// A task that sends one frame at a time as chunks while the provider makes the next one, and
// counts what it sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/steady_clock.h"
#include "core/task_group.h"
#include "screen/screenvideo/channel.h"
#include "screen/screenvideo/protocol.h"

namespace cadrem::screenvideo {

inline constexpr auto kStillSendLimit = std::chrono::seconds(10);   // raw, JPEG, PNG
inline constexpr auto kEncodedSendLimit = std::chrono::seconds(3);  // VP8, H.264, HEVC

class FrameSender {
 public:
  // Starts the task in `tasks`; it ends with `ctx`, which must have ended before the sender goes.
  // Each send is bounded on `clock`.
  FrameSender(const Context& ctx, Channel& c, TaskGroup& tasks, const SteadyClock& clock);
  ~FrameSender();
  FrameSender(const FrameSender&) = delete;
  FrameSender& operator=(const FrameSender&) = delete;

  // Takes the previous frame's result first (a failure is returned, and this frame not sent),
  // then hands the frame over.
  Status start(const Context& ctx, Frame f);
  // The result of the frame handed over last; at once when none is outstanding.
  Status wait();
  bool pending() const { return pending_; }
  VideoDeliveryTelemetry delivery_snapshot(uint32_t acknowledged) const;
  // Waits for the task to end (after its context has ended).
  void join();

 private:
  void run(Channel& c);

  Context ctx_;
  const SteadyClock& clock_;
  Queue<Frame> jobs_{1};
  Queue<Status> result_{1};
  bool pending_ = false;
  std::atomic<uint64_t> submitted_{0}, completed_{0}, failed_{0}, completed_bytes_{0};
  Event done_;
};

}  // namespace cadrem::screenvideo
