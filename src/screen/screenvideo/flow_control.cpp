/*
 * Turns what comes back from the viewer and what a capture costs into limits for the provider.
 * ack_step parses each incoming message and stores reports and round trips in FlowState.
 * flight_limit and ReceiverPacer work from such a sample and treat an old one as no information.
 * CaptureScale runs apart from them, on local cost samples: pass takes in the options, sample adds
 * a cost, and adjust judges the mean.
 */
#include "screen/screenvideo/flow_control.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/ignore.h"

namespace cadrem::screenvideo {
namespace {

bool raw_or_terminal(const std::string& c) { return c == "direct" || is_terminal_compression(c); }

bool fresh(const ReceiverSample& s, SteadyTime now) {
  return s.updated && now - *s.updated < kReportFresh;
}

}  // namespace

uint32_t flight_limit(const Options& o, int64_t rtt_ns, const ReceiverSample& s, SteadyTime now) {
  if (raw_or_terminal(o.compression) || o.fps < 1 || o.fps > 120 || rtt_ns <= 0 || !fresh(s, now) ||
      s.report.pending > 1 || s.report.delay_ms >= 25) {
    return 2;
  }
  const int64_t interval = 1'000'000'000 / o.fps;
  const int64_t rtt = std::min<int64_t>(rtt_ns, 80'000'000);
  // Rounds up, then allows one more frame. At 60 fps the interval is 16,666,666 ns, so a 20 ms
  // round trip gives 2 and a limit of 3.
  const int64_t n = (rtt + interval - 1) / interval;
  return uint32_t(std::clamp<int64_t>(n + 1, 2, kMaxFlight));
}

std::chrono::nanoseconds ReceiverPacer::period(int64_t target, const ReceiverSample& s,
                                               SteadyTime now) {
  const double t = double(std::max<int64_t>(target, 1));
  if (target != target_ || rate_ == 0 || rate_ > t) {
    rate_ = t;
    target_ = target;
    recovery_ = now;
  }
  if (!s.updated || now - *s.updated > kReportFresh) {
    rate_ = t;
    recovery_ = now;
  } else if (!seen_ || *s.updated > *seen_) {
    // Remembering the report's time makes it count once; otherwise every pass within its three
    // seconds would slow the rate again.
    seen_ = s.updated;
    const ReceiverReport& r = s.report;
    if (r.delay_ms > 50 || (r.pending > 7 && r.delay_ms > 25)) {
      rate_ = std::max(0.9 * rate_, 20.0);
      recovery_ = now;
    } else if (r.pending < 2 && r.delay_ms < 25 && now - recovery_ >= std::chrono::seconds(1)) {
      // Below 25 fps the step of 2 is the larger one: 20 becomes 22, while 26 becomes 28.08.
      rate_ = std::min(t, std::max(1.08 * rate_, rate_ + 2));
      recovery_ = now;
    }
  }
  return std::chrono::nanoseconds(int64_t(1e9 / std::min(rate_, t)));
}

CaptureScale::CaptureScale(const Options& start, SteadyTime now)
    : adjusted_(now), previous_(start), reset_compression_(start.compression) {}

void CaptureScale::pass(const Options& o, SteadyTime now) {
  if (!(o == previous_)) {
    sum_ = count_ = 0;
    adjusted_ = now;
  }
  previous_ = o;
  if (o.compression != reset_compression_) {
    scale_ = 1.0;
    shared_ = 1.0;
    reset_compression_ = o.compression;
  }
}

void CaptureScale::sample(int64_t cost_ns) {
  sum_ += cost_ns;
  ++count_;
}

void CaptureScale::adjust(const Options& o, SteadyTime now) {
  if (is_terminal_compression(o.compression)) return;
  // A window that is too short or too small is kept and goes on filling.
  if (now - adjusted_ <= std::chrono::seconds(2) || count_ < 3) return;
  const int64_t mean = sum_ / count_;
  const int64_t budget = 1'000'000'000 / std::max<int64_t>(o.fps, 1);
  if (mean > 2 * budget && scale_ > 0.3) {
    scale_ = std::max(0.8 * scale_, 0.3);
  } else if (mean < budget * 5 / 4 && scale_ < 1) {
    scale_ = std::min(1.1 * scale_, 1.0);
  }
  sum_ = count_ = 0;
  adjusted_ = now;
  shared_ = scale_;
}

int64_t gpu_processing_cost(int64_t elapsed_ns, double capture_wait_ms) {
  return std::max<int64_t>(0, elapsed_ns - int64_t(capture_wait_ms * 1e6));
}

Status ack_step(FlowState& s, RequestEpochState& epochs, ByteView m, uint32_t& expected,
                SteadyTime now, int64_t since_start_ns) {
  auto starts = [&](std::string_view tag) {
    return m.size() >= 4 && std::memcmp(m.data(), tag.data(), 4) == 0;
  };
  if (starts(kTagReport)) {
    auto r = parse_receiver_report(m);
    if (!r) return fail(kErrProtocol, "receiver report");
    s.set_sample(ReceiverSample{*r, now});
    return ok();
  }
  if (m.size() == 4 && starts(kTagKeyframe)) {
    epochs.request();
    return ok();
  }
  if (m.size() != 8 || !starts(kTagAck)) return fail(kErrProtocol, "unexpected message");
  const uint32_t seq = uint32_t(m[4]) << 24 | uint32_t(m[5]) << 16 | uint32_t(m[6]) << 8 | m[7];
  if (seq != expected || s.sent.load() < expected) {
    return fail(kErrProtocol, "acknowledgement " + std::to_string(seq) + " out of order");
  }
  // Slots repeat every 8 sequences, so a send time is valid only while no more than kMaxFlight
  // frames are unacknowledged.
  const int64_t sample = since_start_ns - s.send_times[seq % kMaxFlight].load();
  if (sample > 0) {
    const int64_t previous = s.rtt.exchange(sample);
    if (previous > 0) {
      // The first round trip has nothing to compare with. After that, jitter keeps three quarters
      // of its old value.
      s.jitter = (3 * s.jitter.load() + std::llabs(sample - previous)) / 4;
    }
  }
  s.acknowledged = expected;
  // The signal follows the new count, so a loop it wakes finds that count already stored.
  ignore_result(s.wake.try_push(1), "one waiting signal is enough");
  ++expected;
  return ok();
}

}  // namespace cadrem::screenvideo
