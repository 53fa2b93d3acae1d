// A transfer's activity clock: a generous budget until the first sign of activity, then an idle
// budget renewed by every report. Running out cancels the transfer, and the cancellation is
// told apart from the user's by transfer_result.
#pragma once

#include <chrono>
#include <memory>

#include "core/context.h"
#include "core/error.h"
#include "core/steady_clock.h"
#include "core/thread_annotations.h"

namespace cadrem::filetransfer {

inline constexpr auto kInitialBudget = std::chrono::seconds(900);
inline constexpr auto kIdleBudget = std::chrono::seconds(120);

class TransferContext : public std::enable_shared_from_this<TransferContext> {
 public:
  // A child of `parent` that ends when `initial` passes without activity, then `kIdleBudget`
  // after the last activity, or on stop().
  static std::shared_ptr<TransferContext> start(const Context& parent,
                                                std::chrono::nanoseconds initial,
                                                const SteadyClock& clock);
  ~TransferContext();

  const Context& context() const { return ctx_; }
  // Records activity; nothing once the transfer stopped or ended.
  void touch();
  // Ends the transfer with an ordinary cancellation.
  void stop();
  // The budget ran out (the context then ended with it).
  bool timed_out() const;

 private:
  TransferContext(const Context& parent, std::chrono::nanoseconds initial,
                  const SteadyClock& clock);
  // Records the new end and returns its generation; schedule (without mu_, as a manual clock may
  // run the timer at once) sets the clock to fire it.
  uint64_t arm(SteadyTime at) REQUIRES(mu_);
  void schedule(SteadyTime at, uint64_t generation) EXCLUDES(mu_);
  void fire(uint64_t generation);

  const SteadyClock& clock_;
  Context ctx_;
  Canceler cancel_;
  mutable Mutex mu_;
  SteadyTime last_ GUARDED_BY(mu_);
  std::chrono::nanoseconds budget_ GUARDED_BY(mu_);
  SteadyTime armed_at_ GUARDED_BY(mu_){};
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  bool stopped_ GUARDED_BY(mu_) = false;
  bool timed_out_ GUARDED_BY(mu_) = false;
};

// "FILE_TRANSFER_TIMEOUT" for a cancellation that the budget caused; anything else unchanged.
Error transfer_result(const TransferContext& tc, Error err);

}  // namespace cadrem::filetransfer
