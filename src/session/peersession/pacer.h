// Spacing of a diagnostic stream by its minimum interval. The producer pacer holds a send back
// until one interval after the previous send completed and lets one send of the stream run at a
// time; the receive pacer holds a received frame back until one interval after the previous one
// was accepted, rather than hand it early to a Receiver that would refuse it. Both stop with
// "V2_SESSION_STATE_INVALID" once the stream is no longer live, the clock runs backwards or the
// pacer is closed; a failed step never delays the next attempt.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "core/context.h"
#include "core/error.h"
#include "core/steady_clock.h"
#include "core/thread_annotations.h"

namespace cadrem::peersession {

class DiagnosticPacer {
 public:
  using Live = std::function<bool(SteadyTime)>;
  using Step = std::function<Status()>;

  // A negative interval counts as 0. The pacer ends with `parent`.
  DiagnosticPacer(const Context& parent, const SteadyClock& clock,
                  std::chrono::nanoseconds interval);
  ~DiagnosticPacer() { close(); }
  DiagnosticPacer(const DiagnosticPacer&) = delete;
  DiagnosticPacer& operator=(const DiagnosticPacer&) = delete;

  // Receiving: waits for the ready time, runs the step, and on success sets the next ready time.
  Status receive(const Live& live, const Step& step);
  // Producing: wait, step, complete, with no other send of the stream in between. The caller's
  // context bounds the wait.
  Status send(const Context& ctx, const Live& live, const Step& step);
  Status wait(const Context& ctx, const Live& live);
  Status complete();
  // Wakes a call in progress, which fails; every later call fails.
  void close() { cancel_(); }

 private:
  // The clock reading, refused when it runs backwards.
  Result<SteadyTime> observe_locked() REQUIRES(mu_);
  Status wait_locked(const Context* ctx, const Live& live) REQUIRES(mu_);

  const SteadyClock& clock_;
  const std::chrono::nanoseconds interval_;
  Context ctx_;
  Canceler cancel_;
  Mutex send_mu_ ACQUIRED_BEFORE(mu_);  // one send at a time, its wait and completion inside
  Mutex mu_;
  std::optional<SteadyTime> ready_at_ GUARDED_BY(mu_);
  std::optional<SteadyTime> last_observed_ GUARDED_BY(mu_);
};

}  // namespace cadrem::peersession
