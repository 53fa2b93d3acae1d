/*
 * Waits for items or for a point in time, on the real clock or on one moved by hand. The real
 * clock bounds its waits through wait_any and hands callbacks to one background thread with a heap
 * of deadlines. The manual clock loops in wait_first_ready, with a notifier subscribed both to the
 * items and to the clock; advance moves the time, runs the due callbacks on its caller's thread,
 * then wakes the waiters. Sleeping, on either clock, is waiting on the context alone.
 */
#include "core/steady_clock.h"

#include <condition_variable>
#include <mutex>
#include <queue>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/queue.h"

namespace cadrem {
namespace {

// Under std::greater the heap keeps the smallest entry on top: of two deadlines at 5 s with orders
// 1 and 2, order 1 leaves first.
struct Timed {
  SteadyTime when;
  uint64_t order;  // keeps equal times in the order they were added
  std::function<void()> fn;
  bool operator>(const Timed& o) const { return when != o.when ? when > o.when : order > o.order; }
};
using TimedHeap = std::priority_queue<Timed, std::vector<Timed>, std::greater<>>;

// One process-wide thread fires the real clock's deadlines.
class DeadlineThread {
 public:
  static DeadlineThread& get() {
    static DeadlineThread* t = new DeadlineThread();  // lives for the process; never joined
    return *t;
  }
  void add(SteadyTime when, std::function<void()> fn) {
    {
      std::lock_guard lock(m_);
      heap_.push(Timed{when, ++order_, std::move(fn)});
    }
    // Wakes the thread even if it sleeps towards a later deadline, since the new one may come
    // sooner.
    cv_.notify_one();
  }

 private:
  DeadlineThread() {
    std::thread([this] { run(); }).detach();
  }
  void run() {
    std::unique_lock lock(m_);
    for (;;) {
      if (heap_.empty()) {
        cv_.wait(lock);
        continue;
      }
      // A copy, because add may rearrange the heap while the wait has released the lock.
      auto when = heap_.top().when;
      if (std::chrono::steady_clock::now() < when) {
        cv_.wait_until(lock, when);
        continue;
      }
      // top() is const, but only fn is moved out; the fields the heap compares stay intact for
      // pop.
      auto fn = std::move(const_cast<Timed&>(heap_.top()).fn);
      heap_.pop();
      // Runs unlocked, so that fn may itself add a deadline.
      lock.unlock();
      fn();
      lock.lock();
    }
  }
  std::mutex m_;
  std::condition_variable cv_;
  TimedHeap heap_;
  uint64_t order_ = 0;
};

class RealSteadyClock final : public SteadyClock {
 public:
  SteadyTime now() const override { return std::chrono::steady_clock::now(); }
  Result<size_t> wait_until(std::initializer_list<const Waitable*> items,
                            SteadyTime until) const override {
    // A limit already past becomes a wait of zero, not a negative one.
    auto left = until - now();
    if (left < std::chrono::nanoseconds(0)) left = std::chrono::nanoseconds(0);
    return wait_any(items, std::chrono::duration_cast<std::chrono::nanoseconds>(left));
  }
  void call_at(SteadyTime when, std::function<void()> fn) const override {
    DeadlineThread::get().add(when, std::move(fn));
  }
};

}  // namespace

Result<size_t> wait_first_ready(std::initializer_list<const Waitable*> items,
                                const std::shared_ptr<Notifier>& n,
                                const std::function<bool(uint64_t seen)>& block) {
  std::vector<uint64_t> ids;
  ids.reserve(items.size());
  for (const Waitable* w : items) ids.push_back(w->subscribe(n));
  Result<size_t> out = fail(kWaitTimeout);
  for (bool more = true; more;) {
    // Read before the items are checked: if seen is 4 and an item turns ready just after its
    // check, the notifier moves to 5 and a wait past 4 returns at once.
    const uint64_t seen = n->generation();
    size_t i = 0;
    for (const Waitable* w : items) {
      if (w->ready()) break;
      ++i;
    }
    if (i < items.size()) {
      out = i;
      break;
    }
    more = block(seen);
  }
  size_t k = 0;
  for (const Waitable* w : items) w->unsubscribe(ids[k++]);
  return out;
}

// The context is the only item, so a result means it ended, and the time-out is the successful
// sleep.
Status SteadyClock::sleep_until(const Context& ctx, SteadyTime until) const {
  auto r = wait_until({&ctx}, until);
  if (r) return std::unexpected(*ctx.err());
  return ok();
}

Status SteadyClock::sleep_for(const Context& ctx, std::chrono::nanoseconds d) const {
  return sleep_until(ctx, now() + d);
}

const SteadyClock& real_steady_clock() {
  // Never destroyed: threads that outlive main (usrsctp's timer) still read it while the
  // process exits.
  static const auto* clock = new RealSteadyClock;
  return *clock;
}

struct ManualClock::State {
  mutable std::mutex m;
  std::condition_variable changed;  // time moved or the waiter count changed
  SteadyTime now{std::chrono::hours(1)};
  int waiting = 0;
  uint64_t entries = 0;
  Subscribers subs;  // notifiers of blocked waiters, bumped when time moves
  TimedHeap timed;
  uint64_t order = 0;
};

ManualClock::ManualClock() : s_(std::make_shared<State>()) {}

SteadyTime ManualClock::now() const {
  std::lock_guard lock(s_->m);
  return s_->now;
}

Result<size_t> ManualClock::wait_until(std::initializer_list<const Waitable*> items,
                                       SteadyTime until) const {
  auto n = std::make_shared<Notifier>();
  // Subscribed before entries goes up, so whoever sees the new count and then advances reaches
  // this waiter.
  const uint64_t own = s_->subs.add(n);  // time moving wakes the waiter
  {
    std::lock_guard lock(s_->m);
    ++s_->waiting;
    ++s_->entries;
  }
  s_->changed.notify_all();
  Result<size_t> out = wait_first_ready(items, n, [&](uint64_t seen) {
    // Reached only when no item is ready, so a ready item wins over a limit that has come.
    if (now() >= until) return false;
    n->wait_past(seen, std::nullopt);
    return true;
  });
  s_->subs.remove(own);
  {
    std::lock_guard lock(s_->m);
    --s_->waiting;
  }
  s_->changed.notify_all();
  return out;
}

void ManualClock::call_at(SteadyTime when, std::function<void()> fn) const {
  {
    std::lock_guard lock(s_->m);
    if (when > s_->now) {
      s_->timed.push(Timed{when, ++s_->order, std::move(fn)});
      return;
    }
  }
  // Called without the lock, since fn may read this clock.
  fn();
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  SteadyTime target;
  {
    std::lock_guard lock(s_->m);
    // Time jumps in one step: after advance(10s), callbacks due at 3 s and 7 s both read 10 s.
    s_->now += d;
    target = s_->now;
  }
  // Due deadlines run outside the lock, one at a time, so that what they end may use the clock.
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(s_->m);
      if (s_->timed.empty() || s_->timed.top().when > target) break;
      fn = std::move(const_cast<Timed&>(s_->timed.top()).fn);
      s_->timed.pop();
    }
    fn();
  }
  s_->subs.notify_all();
  s_->changed.notify_all();
}

int ManualClock::waiting() const {
  std::lock_guard lock(s_->m);
  return s_->waiting;
}

uint64_t ManualClock::entries() const {
  std::lock_guard lock(s_->m);
  return s_->entries;
}

// Counts since construction, ended waits included, so a second wait is awaited with n = 2. False
// means the limit passed first.
bool ManualClock::wait_for_entries(uint64_t n, std::chrono::nanoseconds limit) const {
  std::unique_lock lock(s_->m);
  return s_->changed.wait_for(lock, limit, [&] { return s_->entries >= n; });
}

}  // namespace cadrem
