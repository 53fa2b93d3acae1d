/*
 * Provides two clocks behind one Timer interface: the steady clock, and a manual one that moves
 * only when a test advances it. A manual wait subscribes one notifier to its items and to the
 * clock, then rechecks both after each wake. Tests use the waiter and entry counts to learn that a
 * wait has begun before they move time.
 */
#include "screen/screenvideo/timer.h"

#include <condition_variable>
#include <vector>

#include "core/queue.h"

namespace cadrem::screenvideo {
namespace {

class SteadyTimer final : public Timer {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  Result<size_t> wait_until(std::initializer_list<const Waitable*> items,
                            SteadyTime until) const override {
    auto left = until - now();
    // A deadline already past becomes a zero wait, so the items are still polled.
    if (left < std::chrono::nanoseconds(0)) left = std::chrono::nanoseconds(0);
    return wait_any(items, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
  }
};

}  // namespace

const Timer& steady_timer() {
  static const SteadyTimer timer;
  return timer;
}

struct ManualTimer::State {
  mutable std::mutex m;
  std::condition_variable changed;  // time moved or the waiter count changed
  // Starts above zero, so a test can subtract up to an hour without going negative.
  SteadyTime now{std::chrono::hours(1)};
  int waiting = 0;
  uint64_t entries = 0;
  Subscribers subs;  // notifiers of blocked waiters, bumped when time moves
};

ManualTimer::ManualTimer() : s_(std::make_shared<State>()) {}

SteadyTime ManualTimer::now() const {
  std::lock_guard lock(s_->m);
  return s_->now;
}

Result<size_t> ManualTimer::wait_until(std::initializer_list<const Waitable*> items,
                                       SteadyTime until) const {
  auto n = std::make_shared<Notifier>();
  std::vector<uint64_t> ids;
  ids.reserve(items.size());
  for (const Waitable* w : items) ids.push_back(w->subscribe(n));
  // Subscribed before the entry is counted: a test that sees the count rise can call advance() and
  // be sure this waiter is notified.
  uint64_t own = s_->subs.add(n);
  {
    std::lock_guard lock(s_->m);
    ++s_->waiting;
    ++s_->entries;
  }
  s_->changed.notify_all();

  Result<size_t> out = fail(kWaitTimeout);
  while (true) {
    // Read before the checks. A change that comes after them moves the generation past `seen`, so
    // wait_past() returns at once and no wake is lost.
    uint64_t seen = n->generation();
    size_t i = 0;
    bool found = false;
    for (const Waitable* w : items) {
      if (w->ready()) {
        out = i;
        found = true;
        break;
      }
      ++i;
    }
    // A ready item wins over a reached deadline, and the first ready one in list order is
    // returned.
    if (found || now() >= until) break;
    // Has no real-time limit. Waiting for now + 5 ms, advance(3 ms) wakes the loop and it blocks
    // again; a further 2 ms ends it with kWaitTimeout.
    n->wait_past(seen, std::nullopt);
  }

  s_->subs.remove(own);
  size_t k = 0;
  for (const Waitable* w : items) w->unsubscribe(ids[k++]);
  {
    std::lock_guard lock(s_->m);
    --s_->waiting;
  }
  s_->changed.notify_all();
  return out;
}

void ManualTimer::advance(std::chrono::nanoseconds d) {
  {
    std::lock_guard lock(s_->m);
    s_->now += d;
  }
  // Time has moved and the lock is released by now, so woken waiters can read the new time through
  // now().
  s_->subs.notify_all();
  s_->changed.notify_all();
}

int ManualTimer::waiting() const {
  std::lock_guard lock(s_->m);
  return s_->waiting;
}

uint64_t ManualTimer::entries() const {
  std::lock_guard lock(s_->m);
  return s_->entries;
}

// `limit` is real time, not manual time. Entries only grow, so a wait that has already ended still
// counts, unlike with waiting().
bool ManualTimer::wait_for_entries(uint64_t n, std::chrono::nanoseconds limit) const {
  std::unique_lock lock(s_->m);
  return s_->changed.wait_for(lock, limit, [&] { return s_->entries >= n; });
}

}  // namespace cadrem::screenvideo
