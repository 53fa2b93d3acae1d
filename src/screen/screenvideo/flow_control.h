// Keeping the provider in step with the viewer and with itself: the flight limit on frames not
// yet acknowledged, the pacer that follows the viewer's decoder, the capture scale that follows
// the provider's own work, and the acknowledgement reader's per-message step.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/queue.h"
#include "screen/screenvideo/epochs.h"
#include "screen/screenvideo/options.h"
#include "screen/screenvideo/protocol.h"

namespace cadrem::screenvideo {

inline constexpr auto kReportFresh = std::chrono::seconds(3);
inline constexpr int64_t kMaxFlight = 8;

struct ReceiverSample {
  ReceiverReport report;
  std::optional<SteadyTime> updated;  // none before the first report
};

// Frames that may be sent and not yet acknowledged: 2 to 8.
uint32_t flight_limit(const Options& o, int64_t rtt_ns, const ReceiverSample& s, SteadyTime now);

class ReceiverPacer {
 public:
  // The time between frames for this pass.
  std::chrono::nanoseconds period(int64_t target, const ReceiverSample& s, SteadyTime now);
  double rate() const { return rate_; }

 private:
  int64_t target_ = 0;
  double rate_ = 0;
  std::optional<SteadyTime> seen_;
  SteadyTime recovery_{};
};

// The capture scale and the window of cost samples it is judged on.
class CaptureScale {
 public:
  CaptureScale(const Options& start, SteadyTime now);
  // Empties the window when the options changed; back to scale 1 when the compression did.
  void pass(const Options& o, SteadyTime now);
  void sample(int64_t cost_ns);
  // At most once per 2 s with at least 3 samples: down by 0.8 above twice the frame budget, up
  // by 1.1 below 5/4 of it.
  void adjust(const Options& o, SteadyTime now);
  double scale() const { return scale_; }
  // What the capture task reads.
  const std::atomic<double>& shared() const { return shared_; }

 private:
  int64_t sum_ = 0;
  int64_t count_ = 0;
  SteadyTime adjusted_;
  Options previous_;
  std::string reset_compression_;
  double scale_ = 1.0;
  std::atomic<double> shared_{1.0};
};

// The hardware path's cost excludes its wait for a new frame.
int64_t gpu_processing_cost(int64_t elapsed_ns, double capture_wait_ms);

// What the provider loop and its acknowledgement reader share.
struct FlowState {
  std::atomic<uint32_t> sent{0};
  std::atomic<uint32_t> acknowledged{0};
  std::array<std::atomic<int64_t>, kMaxFlight> send_times{};  // ns since the stream's start
  std::atomic<int64_t> rtt{0};
  std::atomic<int64_t> jitter{0};
  Queue<int> wake{1};

  ReceiverSample sample() const {
    std::lock_guard lock(mu_);
    return sample_;
  }
  void set_sample(const ReceiverSample& s) {
    std::lock_guard lock(mu_);
    sample_ = s;
  }

 private:
  mutable std::mutex mu_;
  ReceiverSample sample_;
};

// One message reaching the provider: a receiver report, a key-frame request or the next
// acknowledgement; anything else is a protocol error. `expected` is the next acknowledgement's
// sequence; `since_start_ns` the stream's age now.
Status ack_step(FlowState& s, RequestEpochState& epochs, ByteView message, uint32_t& expected,
                SteadyTime now, int64_t since_start_ns);

}  // namespace cadrem::screenvideo
