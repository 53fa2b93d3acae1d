// A token-bucket rate limiter: tokens refill continuously at `rate` per second up to `burst`,
// and the bucket starts full. Takers either take at once or wait; a waiter reserves its tokens
// when it begins, going into debt for what the bucket does not hold yet, so waiters are served
// in the order they came and a large taker cannot be starved by small ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/steady_clock.h"

namespace cadrem {

// More tokens asked for than the bucket can ever hold.
inline constexpr std::string_view kErrTokenBucketBurst = "TOKEN_BUCKET_BURST_EXCEEDED";
// The tokens cannot come before the context's deadline; nothing was taken.
inline constexpr std::string_view kErrTokenBucketDeadline = "TOKEN_BUCKET_DEADLINE_EXCEEDED";

class TokenBucket {
 public:
  // No limit: every take succeeds at once.
  static constexpr double kUnlimited = std::numeric_limits<double>::infinity();

  // `rate` tokens per second (0 or more, or kUnlimited). The clock must outlive the bucket.
  TokenBucket(double rate, uint64_t burst, const SteadyClock& clock);
  TokenBucket(const TokenBucket&) = delete;
  TokenBucket& operator=(const TokenBucket&) = delete;

  // Takes n tokens now, or takes nothing and answers false (also while earlier waiters are in
  // debt, and always for n above the burst).
  bool allow(uint64_t n = 1);

  // Reserves n tokens and waits until they have come. Fails at once, taking nothing, with
  // "TOKEN_BUCKET_BURST_EXCEEDED" for n above the burst, the context's error when it has ended,
  // or "TOKEN_BUCKET_DEADLINE_EXCEEDED" when the wait would outlast the context's deadline.
  // When the context ends during the wait, the reservation is given back (less what later
  // waiters already count on) and the context's error is returned.
  Status wait(const Context& ctx, uint64_t n = 1);

  // What the bucket holds now; negative while waiters are in debt.
  double tokens() const;
  double rate() const { return rate_; }
  uint64_t burst() const { return burst_; }

 private:
  void refill(SteadyTime now);  // mu_ held
  std::chrono::nanoseconds time_for(double tokens) const;

  const double rate_;
  const uint64_t burst_;
  const SteadyClock& clock_;
  mutable std::mutex mu_;
  double tokens_;
  SteadyTime last_;        // when tokens_ was last brought up to date
  SteadyTime last_grant_;  // when the latest reservation comes due
};

}  // namespace cadrem
