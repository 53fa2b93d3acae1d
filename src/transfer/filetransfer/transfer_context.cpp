#include "transfer/filetransfer/transfer_context.h"

#include "core/thread_annotations.h"
#include "transfer/filetransfer/errors.h"

namespace cadrem::filetransfer {

std::shared_ptr<TransferContext> TransferContext::start(const Context& parent,
                                                        std::chrono::nanoseconds initial,
                                                        const SteadyClock& clock) {
  std::shared_ptr<TransferContext> tc(new TransferContext(parent, initial, clock));
  uint64_t g;
  SteadyTime at;
  {
    MutexLock lock(tc->mu_);
    at = tc->last_ + initial;
    g = tc->arm(at);
  }
  tc->schedule(at, g);
  return tc;
}

TransferContext::TransferContext(const Context& parent, std::chrono::nanoseconds initial,
                                 const SteadyClock& clock)
    : clock_(clock), last_(clock.now()), budget_(initial) {
  std::tie(ctx_, cancel_) = Context::with_cancel(parent);
}

TransferContext::~TransferContext() { stop(); }

uint64_t TransferContext::arm(SteadyTime at) {
  armed_at_ = at;
  return ++generation_;
}

void TransferContext::schedule(SteadyTime at, uint64_t g) {
  std::weak_ptr<TransferContext> self = weak_from_this();
  clock_.call_at(at, [self, g] {
    if (auto tc = self.lock()) tc->fire(g);
  });
}

void TransferContext::touch() {
  SteadyTime at;
  uint64_t g;
  {
    MutexLock lock(mu_);
    if (stopped_ || ctx_.done()) return;
    last_ = clock_.now();
    budget_ = kIdleBudget;
    // An armed timer that fires earlier re-arms itself for what is left, so a touch only
    // re-arms when the new end comes before it (the first touch after the initial budget).
    at = last_ + budget_;
    if (at >= armed_at_) return;
    g = arm(at);
  }
  schedule(at, g);
}

void TransferContext::fire(uint64_t generation) {
  SteadyTime at;
  uint64_t g;
  {
    MutexLock lock(mu_);
    if (stopped_ || generation != generation_) return;
    SteadyTime now = clock_.now();
    auto remaining = budget_ - (now - last_);
    if (remaining <= std::chrono::nanoseconds(0)) {
      stopped_ = timed_out_ = true;
      // Under the lock, so a touch can never revive a transfer that has timed out.
      cancel_();
      return;
    }
    at = now + remaining;
    g = arm(at);
  }
  schedule(at, g);
}

void TransferContext::stop() {
  {
    MutexLock lock(mu_);
    stopped_ = true;
    ++generation_;
  }
  cancel_();
}

bool TransferContext::timed_out() const {
  MutexLock lock(mu_);
  return timed_out_;
}

Error transfer_result(const TransferContext& tc, Error err) {
  if (err.is(kContextCanceled) && tc.timed_out()) return Error(kErrTimeout);
  return err;
}

}  // namespace cadrem::filetransfer
