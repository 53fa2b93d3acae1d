// Steady time for the stream's receive limits, behind an interface so tests can move it by hand.
#pragma once

#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>

#include "core/clock.h"
#include "core/error.h"
#include "core/waitable.h"

namespace cadrem::screenvideo {

class Timer {
 public:
  virtual ~Timer() = default;
  virtual SteadyTime now() const = 0;
  // Waits until one of `items` is ready (its index, the first ready in list order) or until `until`
  // has come on this timer ("WAIT_TIMEOUT").
  virtual Result<size_t> wait_until(std::initializer_list<const Waitable*> items,
                                    SteadyTime until) const = 0;
};

// std::chrono::steady_clock.
const Timer& steady_timer();

// Stands still until advanced. Waiters wake when their items become ready or when time passes
// their limit.
class ManualTimer final : public Timer {
 public:
  ManualTimer();
  SteadyTime now() const override;
  Result<size_t> wait_until(std::initializer_list<const Waitable*> items,
                            SteadyTime until) const override;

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

}  // namespace cadrem::screenvideo
