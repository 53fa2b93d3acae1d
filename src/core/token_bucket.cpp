/*
 * Limits work to a rate by letting callers borrow: wait() takes its tokens at once, even if the
 * balance drops below zero, and then sleeps until the refill has covered the debt. Later callers
 * start from that debt, so their due times fall behind the earlier ones. allow() draws on the same
 * balance but never borrows. Refilling is computed from the clock on use, under the mutex, while
 * sleeping happens outside it.
 */
#include "core/token_bucket.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/ignore.h"
#include "core/queue.h"

namespace cadrem {
namespace {

constexpr double kNanosInSecond = 1e9;
// Longer waits are treated as this long, so that times on the clock cannot overflow.
constexpr std::chrono::nanoseconds kLongestWait = std::chrono::hours(24 * 365 * 100);

}  // namespace

TokenBucket::TokenBucket(double rate, uint64_t burst, const SteadyClock& clock)
    : rate_(rate > 0 ? rate : 0),  // also refuses NaN
      burst_(burst),
      clock_(clock),
      tokens_(static_cast<double>(burst)),
      last_(clock.now()),
      last_grant_(last_) {}

// The caller holds mu_. A time at or before last_ changes nothing, so no interval is counted
// twice.
void TokenBucket::refill(SteadyTime now) {
  if (now <= last_) return;
  const double elapsed = static_cast<double>((now - last_).count());
  tokens_ = std::min(static_cast<double>(burst_), tokens_ + elapsed * rate_ / kNanosInSecond);
  last_ = now;
}

// Needs a rate above 0 when tokens is positive. Rounds up so that the tokens are really there when
// the time comes: 3 tokens at 10 a second take 300ms.
std::chrono::nanoseconds TokenBucket::time_for(double tokens) const {
  if (tokens <= 0) return std::chrono::nanoseconds(0);
  const double ns = std::ceil(tokens / rate_ * kNanosInSecond);
  if (!(ns < static_cast<double>(kLongestWait.count()))) return kLongestWait;
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

bool TokenBucket::allow(uint64_t n) {
  if (rate_ == kUnlimited) return true;
  if (n > burst_) return false;
  std::lock_guard lock(mu_);
  refill(clock_.now());
  if (tokens_ < static_cast<double>(n)) return false;
  tokens_ -= static_cast<double>(n);
  return true;
}

Status TokenBucket::wait(const Context& ctx, uint64_t n) {
  if (rate_ != kUnlimited && n > burst_) {
    return fail(kErrTokenBucketBurst,
                std::to_string(n) + " tokens, burst " + std::to_string(burst_));
  }
  // Comes before the shortcuts, so an ended context fails even an unlimited or zero-token wait.
  CADREM_TRY(ctx.check());
  if (rate_ == kUnlimited || n == 0) return ok();

  const std::optional<std::chrono::nanoseconds> left = ctx.time_left();
  SteadyTime due;
  {
    std::lock_guard lock(mu_);
    const SteadyTime now = clock_.now();
    refill(now);
    const double after = tokens_ - static_cast<double>(n);
    if (after >= 0) {
      tokens_ = after;
      return ok();
    }
    if (rate_ == 0) {
      // The tokens never come: only the context can end the wait.
      if (left) return fail(kErrTokenBucketDeadline);
    } else {
      const std::chrono::nanoseconds delay = time_for(-after);
      // Refused before anything is taken, so the balance stays as it was for others.
      if (left && delay > *left) return fail(kErrTokenBucketDeadline);
      tokens_ = after;
      due = now + delay;
      last_grant_ = due;
    }
  }
  if (rate_ == 0) {
    ignore_result(wait_any({&ctx}),
                  "whichever ended the wait, what follows looks at the state again");
    return std::unexpected(*ctx.err());
  }

  if (!clock_.wait_until({&ctx}, due)) return ok();  // the time came

  // The context ended; at a deadline equal to the due time the tokens are still ours. Else
  // give back what no later reservation counts on yet.
  std::lock_guard lock(mu_);
  const SteadyTime now = clock_.now();
  if (due <= now) return ok();
  {
    // Tokens that reservations made after this one rely on. At 10 a second, with the last grant
    // 200ms after due, that is 2, so a wait for 5 returns 3.
    const double later = rate_ * static_cast<double>((last_grant_ - due).count()) / kNanosInSecond;
    const double back = static_cast<double>(n) - later;
    if (back > 0) {
      refill(now);
      tokens_ = std::min(static_cast<double>(burst_), tokens_ + back);
      if (last_grant_ == due) last_grant_ = due - time_for(static_cast<double>(n));
    }
  }
  return std::unexpected(*ctx.err());
}

// Works out the refill without storing it. The result is negative while reservations are still
// being paid off.
double TokenBucket::tokens() const {
  std::lock_guard lock(mu_);
  const SteadyTime now = clock_.now();
  if (now <= last_) return tokens_;
  const double elapsed = static_cast<double>((now - last_).count());
  return std::min(static_cast<double>(burst_), tokens_ + elapsed * rate_ / kNanosInSecond);
}

}  // namespace cadrem
