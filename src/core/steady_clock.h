// Steady time behind an interface, so that deadlines, budgets and periodic ticks can be driven by
// hand in tests. Everything that waits for a bound of time waits on a SteadyClock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/waitable.h"

namespace cadrem {

class Context;

inline constexpr std::string_view kWaitTimeout = "WAIT_TIMEOUT";

// The loop under every wait on several items: subscribes `n` to them and returns the index of
// the first ready one, or "WAIT_TIMEOUT" once `block(seen)` answers false. `block` waits on `n`
// past `seen` (a wake-up of any item, or of whatever else `n` is subscribed to) and answers
// whether to look again.
Result<size_t> wait_first_ready(std::initializer_list<const Waitable*> items,
                                const std::shared_ptr<Notifier>& n,
                                const std::function<bool(uint64_t seen)>& block);

class SteadyClock {
 public:
  virtual ~SteadyClock() = default;
  virtual SteadyTime now() const = 0;
  // Waits until one of `items` is ready (its index, the first ready in list order) or until
  // `until` has come on this clock ("WAIT_TIMEOUT").
  virtual Result<size_t> wait_until(std::initializer_list<const Waitable*> items,
                                    SteadyTime until) const = 0;
  // Runs `fn` once this clock has reached `when`: on the clock's own thread (the real clock) or
  // inside advance (a manual clock); at once, on this thread, when `when` has already come on a
  // manual clock. Keep fn short and non-blocking: it delays every later one.
  virtual void call_at(SteadyTime when, std::function<void()> fn) const = 0;

  Result<size_t> wait_for(std::initializer_list<const Waitable*> items,
                          std::chrono::nanoseconds d) const {
    return wait_until(items, now() + d);
  }
  // Returns once `until` has come, or with the context's error when it ends first.
  Status sleep_until(const Context& ctx, SteadyTime until) const;
  Status sleep_for(const Context& ctx, std::chrono::nanoseconds d) const;
};

// std::chrono::steady_clock. Deadlines on it are fired by one process-wide thread.
const SteadyClock& real_steady_clock();

// Stands still until advanced. Waiters wake when their items become ready or when time passes
// their limit; deadlines (call_at) that time passes run inside advance, in time order. The
// clock must outlive the contexts that have a deadline on it.
class ManualClock final : public SteadyClock {
 public:
  ManualClock();
  SteadyTime now() const override;
  Result<size_t> wait_until(std::initializer_list<const Waitable*> items,
                            SteadyTime until) const override;
  void call_at(SteadyTime when, std::function<void()> fn) const override;

  void advance(std::chrono::nanoseconds d);
  // How many calls are blocked in wait_until right now.
  int waiting() const;
  // How many calls to wait_until have begun so far; a waiter reads its limit before it begins.
  uint64_t entries() const;
  // Blocks (in real time, at most `limit`) until `n` calls have begun.
  bool wait_for_entries(uint64_t n,
                        std::chrono::nanoseconds limit = std::chrono::seconds(10)) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

}  // namespace cadrem
