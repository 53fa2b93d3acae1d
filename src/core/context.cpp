/*
 * Implements a tree of cancellable states. Ending a state records its error once, wakes waiters,
 * detaches it from its parent and then runs its hooks; a child is ended by such a hook on its
 * parent. Each state has its own mutex, and hooks run with none of these locks held, so they may
 * call back into a context. Deadlines end a state through a callback on their clock, or through
 * the parent when the deadline is inherited.
 */
#include "core/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace cadrem {

// `m` guards the fields that change after creation. `err` goes from empty to set once and never
// back, and no hook is added after that.
struct Context::State {
  std::mutex m;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<SteadyTime> deadline;
  const SteadyClock* clock = nullptr;  // the clock of the deadline
  // Strong upwards, while the parent's hook holds the child weakly, so the two never keep each
  // other alive.
  std::shared_ptr<State> parent;
  uint64_t parent_hook = 0;
  // Ids only grow, so the ordered map runs hooks in the order they were registered.
  std::map<uint64_t, std::function<void()>> hooks;
  // Incremented before use, so the first id is 1 and 0 can mean "no hook".
  uint64_t next_hook = 0;
  // The hook the ending thread is running, so that withdrawing it can wait for it to finish.
  uint64_t running_hook = 0;
  std::thread::id running_thread;
  std::condition_variable hook_done;
};

struct AfterFunc::Handle {
  std::weak_ptr<Context::State> state;
  uint64_t id = 0;
};

namespace {

// Ends `s` with `e` unless it has already ended; runs its hooks outside the lock, one at a time,
// each still registered while it runs so that AfterFunc::stop can wait for it.
void finish(const std::shared_ptr<Context::State>& s, const Error& e) {
  // A snapshot of the ids is enough: registration checks `err` under the same lock, so nothing can
  // join once it is set.
  std::vector<uint64_t> ids;
  std::shared_ptr<Context::State> parent;
  uint64_t parent_hook = 0;
  {
    std::lock_guard lock(s->m);
    if (s->err) return;
    s->err = e;
    for (const auto& [id, fn] : s->hooks) ids.push_back(id);
    // Taken out here but used only after this lock is released, so the child's lock is never held
    // while taking the parent's.
    parent = std::move(s->parent);
    parent_hook = s->parent_hook;
  }
  s->cv.notify_all();
  // Detach from the parent so a long-lived parent does not collect dead children.
  if (parent) {
    std::lock_guard lock(parent->m);
    parent->hooks.erase(parent_hook);
  }
  for (uint64_t id : ids) {
    std::function<void()> fn;
    {
      std::lock_guard lock(s->m);
      auto it = s->hooks.find(id);
      if (it == s->hooks.end()) continue;  // withdrawn meanwhile
      // Moved out of the map so the callable survives if its entry is erased while it runs, as
      // happens when an ending child detaches itself from its parent.
      fn = std::move(it->second);
      // Set under the lock that found the hook, so stop() either withdraws it in time or sees it
      // running.
      s->running_hook = id;
      s->running_thread = std::this_thread::get_id();
    }
    fn();
    {
      std::lock_guard lock(s->m);
      s->hooks.erase(id);
      s->running_hook = 0;
    }
    s->hook_done.notify_all();
  }
}

std::shared_ptr<Context::State> make_child(const std::shared_ptr<Context::State>& parent,
                                           std::optional<SteadyTime> deadline,
                                           const SteadyClock* clock) {
  auto s = std::make_shared<Context::State>();
  std::optional<Error> inherited;
  bool own_deadline = deadline.has_value();
  if (parent) {
    // Held from reading the parent's error until the hook is in place; otherwise the parent could
    // end in between and the child would never hear of it.
    std::unique_lock lock(parent->m);
    // Times on two clocks do not compare; the parent's end still reaches the child through
    // its hook.
    if (parent->deadline &&
        (!deadline || (parent->clock == clock && *parent->deadline < *deadline))) {
      // With a parent ending in 5 s and a child asking for 10 s on the same clock, the child takes
      // the 5 s and sets no timer of its own.
      deadline = parent->deadline;
      clock = parent->clock;
      own_deadline = false;
    }
    if (parent->err) {
      inherited = parent->err;
    } else {
      std::weak_ptr<Context::State> weak = s;
      uint64_t id = ++parent->next_hook;
      std::weak_ptr<Context::State> weak_parent = parent;
      parent->hooks.emplace(id, [weak, weak_parent] {
        auto child = weak.lock();
        if (!child) return;
        // The parent's error is set before its hooks run.
        std::optional<Error> e;
        if (auto p = weak_parent.lock()) {
          std::lock_guard pl(p->m);
          e = p->err;
        }
        // Passes on the parent's own error, so a parent's expired deadline is not reported by the
        // child as a cancellation.
        finish(child, e ? *e : Error(kContextCanceled));
      });
      // Still under the parent's lock, which the parent needs before it can run the hook, so
      // finish() finds both fields set.
      s->parent = parent;
      s->parent_hook = id;
    }
  }
  s->deadline = deadline;
  s->clock = deadline ? clock : nullptr;
  if (inherited) {
    s->err = inherited;
    return s;
  }
  if (deadline) {
    // A deadline already reached ends the child before it is returned, even an inherited one whose
    // parent has not ended yet.
    if (clock->now() >= *deadline) {
      finish(s, Error(kContextDeadlineExceeded));
    } else if (own_deadline) {  // an inherited one ends the child through the parent's hook
      std::weak_ptr<Context::State> weak = s;
      // The weak reference keeps a pending timer from holding the state alive. If the context was
      // cancelled first, finish() sees its error and does nothing.
      clock->call_at(*deadline, [weak] {
        if (auto live = weak.lock()) finish(live, Error(kContextDeadlineExceeded));
      });
    }
  }
  return s;
}

}  // namespace

bool AfterFunc::stop() {
  if (!h_) return false;
  auto s = h_->state.lock();
  if (!s) return false;
  std::unique_lock lock(s->m);
  if (s->running_hook == h_->id) {
    // Running on the ending thread: wait until it has returned, unless this is that thread.
    if (s->running_thread != std::this_thread::get_id())
      s->hook_done.wait(lock, [&] { return s->running_hook != h_->id; });
    return false;
  }
  // Erases one entry if the hook had not started, and none if it has run or was already withdrawn.
  // finish() skips ids it no longer finds.
  return s->hooks.erase(h_->id) > 0;
}

std::pair<Context, Canceler> Context::with_cancel(const Context& parent) {
  // No deadline of its own, but make_child still takes over the parent's.
  auto s = make_child(parent.state_, std::nullopt, nullptr);
  return {Context(s), Canceler(s)};
}

std::pair<Context, Canceler> Context::with_deadline(const Context& parent, SteadyTime deadline,
                                                    const SteadyClock& clock) {
  auto s = make_child(parent.state_, deadline, &clock);
  return {Context(s), Canceler(s)};
}

std::pair<Context, Canceler> Context::with_timeout(const Context& parent,
                                                   std::chrono::nanoseconds timeout,
                                                   const SteadyClock& clock) {
  return with_deadline(parent, clock.now() + timeout, clock);
}

bool Context::done() const {
  if (!state_) return false;
  std::lock_guard lock(state_->m);
  return state_->err.has_value();
}

std::optional<Error> Context::err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->m);
  return state_->err;
}

Status Context::check() const {
  if (auto e = err()) return std::unexpected(*e);
  return {};
}

std::optional<SteadyTime> Context::deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->m);
  return state_->deadline;
}

const SteadyClock* Context::deadline_clock() const {
  if (!state_) return nullptr;
  std::lock_guard lock(state_->m);
  return state_->clock;
}

std::optional<std::chrono::nanoseconds> Context::time_left() const {
  if (!state_) return std::nullopt;
  std::optional<SteadyTime> d;
  const SteadyClock* c;
  {
    std::lock_guard lock(state_->m);
    d = state_->deadline;
    c = state_->clock;
  }
  if (!d) return std::nullopt;
  // The clock is read after the lock is released, and a passed deadline gives zero, never a
  // negative time.
  return std::max<std::chrono::nanoseconds>(*d - c->now(), std::chrono::nanoseconds(0));
}

std::optional<SteadyTime> Context::deadline_on(const SteadyClock& clock) const {
  if (!state_) return std::nullopt;
  std::optional<SteadyTime> d;
  const SteadyClock* c;
  {
    std::lock_guard lock(state_->m);
    d = state_->deadline;
    c = state_->clock;
  }
  // On the same clock the deadline is returned as it is, even when past. Otherwise the time left
  // is carried over: 3 s left becomes now plus 3 s on `clock`.
  if (!d || c == &clock) return d;
  return clock.now() +
         std::max<std::chrono::nanoseconds>(*d - c->now(), std::chrono::nanoseconds(0));
}

void Context::wait() const {
  if (!state_) {
    // Waiting on a context that can never end would block for ever; callers must not.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock lock(state_->m);
  state_->cv.wait(lock, [&] { return state_->err.has_value(); });
}

bool Context::wait_for(std::chrono::nanoseconds timeout) const {
  // Measured on the real steady clock, whatever clock the context's deadline uses.
  return wait_until(std::chrono::steady_clock::now() + timeout);
}

bool Context::wait_until(SteadyTime t) const {
  if (!state_) {
    std::this_thread::sleep_until(t);
    return false;
  }
  std::unique_lock lock(state_->m);
  // The condition is tested before waiting and again at the timeout, so a context that has already
  // ended gives true at once.
  return state_->cv.wait_until(lock, t, [&] { return state_->err.has_value(); });
}

AfterFunc Context::after_func(std::function<void()> fn) const {
  AfterFunc af;
  if (!state_) return af;
  {
    std::unique_lock lock(state_->m);
    // Testing and registering under one lock means fn is either registered before the end or run
    // below, never missed or run twice.
    if (!state_->err) {
      uint64_t id = ++state_->next_hook;
      state_->hooks.emplace(id, std::move(fn));
      af.h_ = std::make_shared<AfterFunc::Handle>();
      af.h_->state = state_;
      af.h_->id = id;
      return af;
    }
  }
  // The lock is released by now, so fn may use this context. The empty handle returned makes
  // stop() give false.
  fn();
  return af;
}

uint64_t Context::subscribe(std::shared_ptr<Notifier> n) const {
  if (!state_) return 0;
  std::unique_lock lock(state_->m);
  uint64_t id = ++state_->next_hook;
  if (state_->err) {
    // Released first, because the notifier may call back into this context. The id returned
    // matches no hook, so unsubscribing it later is harmless.
    lock.unlock();
    n->notify();
    return id;
  }
  state_->hooks.emplace(id, [n] { n->notify(); });
  return id;
}

void Context::unsubscribe(uint64_t id) const {
  if (!state_ || id == 0) return;
  std::unique_lock lock(state_->m);
  // On the ending thread itself waiting would deadlock, so that case goes on to the erase, which
  // finish() tolerates.
  if (state_->running_hook == id && state_->running_thread != std::this_thread::get_id()) {
    state_->hook_done.wait(lock, [&] { return state_->running_hook != id; });
    return;
  }
  state_->hooks.erase(id);
}

void Canceler::operator()() const {
  // Repeated calls change nothing, since finish() keeps the first error; a default canceler has no
  // state and does nothing.
  if (state_) finish(state_, Error(kContextCanceled));
}

}  // namespace cadrem
