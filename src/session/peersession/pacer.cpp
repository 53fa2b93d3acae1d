/*
 * Holds each diagnostic step back until a ready time, which a successful step moves to one
 * interval past its end. Receiving keeps mu_ through the wait and the step, while sending keeps
 * send_mu_ throughout and takes mu_ only to wait and to complete, so its step runs without mu_.
 * Closing only cancels the pacer's context, which lets it wake a waiter that holds mu_.
 */
#include "session/peersession/pacer.h"

#include <algorithm>

#include "core/ignore.h"
#include "core/thread_annotations.h"
#include "session/peersession/session.h"

namespace cadrem::peersession {

DiagnosticPacer::DiagnosticPacer(const Context& parent, const SteadyClock& clock,
                                 std::chrono::nanoseconds interval)
    : clock_(clock), interval_(std::max(interval, std::chrono::nanoseconds::zero())) {
  auto [ctx, cancel] = Context::with_cancel(parent);
  ctx_ = ctx;
  cancel_ = cancel;
}

Result<SteadyTime> DiagnosticPacer::observe_locked() {
  const SteadyTime now = clock_.now();
  if (last_observed_ && now < *last_observed_) return fail(kErrState);
  last_observed_ = now;
  return now;
}

// Until the ready time; the caller's context (when given) ends the wait with its own error.
Status DiagnosticPacer::wait_locked(const Context* ctx, const Live& live) {
  for (;;) {
    if (ctx && ctx->done()) return std::unexpected(*ctx->err());
    if (ctx_.done()) return fail(kErrState);
    CADREM_ASSIGN(const SteadyTime now, observe_locked());
    if (live && !live(now)) return fail(kErrState);
    // No ready time exists before the first success, so the first step goes ahead at once.
    if (!ready_at_ || now >= *ready_at_) return ok();
    const SteadyTime until = *ready_at_;
    if (ctx) {
      ignore_result(clock_.wait_until({&ctx_, ctx}, until),
                    "whichever ended the wait, what follows looks at the state again");
    } else {
      ignore_result(clock_.wait_until({&ctx_}, until),
                    "whichever ended the wait, what follows looks at the state again");
    }
    if (ctx_.done()) return fail(kErrState);
    if (ctx && ctx->done()) return std::unexpected(*ctx->err());
    CADREM_ASSIGN(const SteadyTime woke, observe_locked());
    // Neither context has ended, so a wake before the ready time means the clock cannot be relied
    // on.
    if (woke < until) return fail(kErrState);
  }
}

Status DiagnosticPacer::receive(const Live& live, const Step& step) {
  if (!step) return fail(kErrState);
  MutexLock lock(mu_);
  CADREM_TRY(wait_locked(nullptr, live));
  if (ctx_.done()) return fail(kErrState);
  CADREM_TRY(step());
  const SteadyTime after = clock_.now();
  // The step may have taken long, so everything is checked again. A failure here leaves the ready
  // time as it was, although the step has run.
  if (ctx_.done() || (live && !live(after)) || (last_observed_ && after < *last_observed_)) {
    return fail(kErrState);
  }
  last_observed_ = after;
  // The interval counts from the end of the step: with 5 s, a step that ends at 7 s makes the next
  // one ready at 12 s.
  ready_at_ = after + interval_;
  return ok();
}

Status DiagnosticPacer::wait(const Context& ctx, const Live& live) {
  MutexLock lock(mu_);
  return wait_locked(&ctx, live);
}

Status DiagnosticPacer::complete() {
  MutexLock lock(mu_);
  if (ctx_.done()) return fail(kErrState);
  CADREM_ASSIGN(const SteadyTime now, observe_locked());
  ready_at_ = now + interval_;
  return ok();
}

Status DiagnosticPacer::send(const Context& ctx, const Live& live, const Step& step) {
  if (!step) return fail(kErrState);
  MutexLock lock(send_mu_);
  CADREM_TRY(wait(ctx, live));
  CADREM_TRY(step());
  return complete();
}

}  // namespace cadrem::peersession
