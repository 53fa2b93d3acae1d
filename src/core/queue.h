// A bounded, closable queue between tasks. After close, what is queued is still delivered; then
// pops fail with "QUEUE_CLOSED". "Never blocks the sender" means try_push.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/waitable.h"

namespace cadrem {

inline constexpr std::string_view kQueueClosed = "QUEUE_CLOSED";

template <typename T>
class Queue final : public Waitable {
 public:
  explicit Queue(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // False when the queue is full or closed; the value is then dropped.
  bool try_push(T v) {
    bool hook = false;
    {
      std::lock_guard lock(m_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
      note_ready_locked();
      wake_readers();
      hook = has_on_push_;
    }
    if (hook) run_on_push();
    return true;
  }

  // Waits for room. Fails with the context's error or "QUEUE_CLOSED".
  Status push(const Context& ctx, T v) {
    auto hook = ctx.after_func([this] { wake_all(); });
    bool on_push = false;
    {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_ || ctx.done(); });
      if (closed_) {
        lock.unlock();
        hook.stop();
        return fail(kQueueClosed);
      }
      if (items_.size() >= capacity_) {
        lock.unlock();
        hook.stop();
        return std::unexpected(*ctx.err());
      }
      items_.push_back(std::move(v));
      note_ready_locked();
      wake_readers();
      on_push = has_on_push_;
    }
    hook.stop();
    if (on_push) run_on_push();
    return {};
  }

  std::optional<T> try_pop() {
    std::optional<T> out;
    {
      std::lock_guard lock(m_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      note_ready_locked();
      cv_.notify_all();  // room for a waiting pusher
    }
    if (on_take_) on_take_();
    return out;
  }

  // Runs after every pop that took an item, on the popping thread with no lock of the queue held:
  // for a producer that stops filling a full queue and goes on once the reader makes room. Set
  // before the queue is shared.
  void set_on_take(std::function<void()> fn) { on_take_ = std::move(fn); }

  // Runs after every push and after the close, on that thread with no lock of the queue held:
  // for a reader that takes what arrives on the producer's thread rather than waking a thread
  // of its own to take it. The queue must outlive its producers' pushes (its producer owns it).
  // An empty function clears it; clearing waits for a call in progress, so a hook never runs
  // after its owner cleared it (never clear, or push here, from inside the hook).
  void set_on_push(std::function<void()> fn) {
    std::lock_guard hook_lock(on_push_mu_);
    {
      std::lock_guard lock(m_);
      has_on_push_ = fn != nullptr;
    }
    on_push_ = std::move(fn);
  }

  // A reader that has to wait polls for up to `most` first: a thread that sleeps is woken tens of
  // microseconds late (more on a virtual machine), which a reader whose items follow that fast
  // is spared. A poll that ends without an item makes the next readers sleep at once, twice as
  // many each time up to 64, so one whose items come later polls seldom. Set before the queue is
  // shared; zero (the default) never polls.
  void set_spin(std::chrono::nanoseconds most) { spin_ns_ = most.count(); }

  // Waits for an item. Fails with the context's error or, once closed and drained, "QUEUE_CLOSED".
  Result<T> pop(const Context& ctx) { return pop_until(ctx, std::nullopt); }

  // As pop, with a time-out that fails with "WAIT_TIMEOUT".
  Result<T> pop_for(const Context& ctx, std::chrono::nanoseconds timeout) {
    return pop_until(ctx, std::chrono::steady_clock::now() + timeout);
  }
  Result<T> pop_for(std::chrono::nanoseconds timeout) { return pop_for(Context(), timeout); }

  void close() {
    bool hook = false;
    {
      std::lock_guard lock(m_);
      if (closed_) return;
      closed_ = true;
      note_ready_locked();
      wake_readers();
      hook = has_on_push_;
    }
    if (hook) run_on_push();
  }
  bool closed() const {
    std::lock_guard lock(m_);
    return closed_;
  }
  size_t size() const {
    std::lock_guard lock(m_);
    return items_.size();
  }
  size_t capacity() const { return capacity_; }

  bool ready() const override {
    std::lock_guard lock(m_);
    return closed_ || !items_.empty();
  }
  uint64_t subscribe(std::shared_ptr<Notifier> n) const override { return subs_.add(std::move(n)); }
  void unsubscribe(uint64_t id) const override { subs_.remove(id); }

 private:
  Result<T> pop_until(const Context& ctx, std::optional<SteadyTime> until) {
    if (spin_ns_ > 0 && !ready_.load(std::memory_order_acquire)) poll_for_item(until);
    auto hook = ctx.after_func([this] { wake_all(); });
    std::optional<T> out;
    bool timed_out = false;
    {
      std::unique_lock lock(m_);
      auto pred = [&] { return !items_.empty() || closed_ || ctx.done(); };
      if (until) {
        timed_out = !cv_.wait_until(lock, *until, pred);
      } else {
        cv_.wait(lock, pred);
      }
      if (!items_.empty()) {
        out.emplace(std::move(items_.front()));
        items_.pop_front();
        note_ready_locked();
        cv_.notify_all();  // room for a waiting pusher
      }
    }
    hook.stop();
    if (out) {
      if (on_take_) on_take_();
      return std::move(*out);
    }
    if (closed()) return fail(kQueueClosed);
    if (auto e = ctx.err()) return std::unexpected(*e);
    (void)timed_out;
    return fail(kWaitTimeout);
  }

  // Wakes are sent with m_ held: a waiter that returns may destroy the queue at once, so
  // nothing of it may be touched once m_ is released.
  void wake_readers() {
    cv_.notify_all();
    subs_.notify_all();
  }
  void wake_all() {
    std::lock_guard lock(m_);
    wake_readers();
  }
  void run_on_push() {
    std::lock_guard lock(on_push_mu_);
    if (on_push_) on_push_();
  }
  void note_ready_locked() { ready_.store(closed_ || !items_.empty(), std::memory_order_release); }
  // The poll of set_spin(): until an item (or the close) comes, the time is up, or a poll that
  // came to nothing lately says to sleep at once.
  void poll_for_item(std::optional<SteadyTime> deadline) {
    if (int skip = poll_skip_.load(std::memory_order_relaxed); skip > 0) {
      poll_skip_.store(skip - 1, std::memory_order_relaxed);
      return;
    }
    auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(spin_ns_);
    if (deadline) until = std::min(until, *deadline);
    do {
      for (int i = 0; i < 16; ++i) {
        if (ready_.load(std::memory_order_acquire)) {
          poll_backoff_.store(0, std::memory_order_relaxed);
          return;
        }
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
      }
    } while (std::chrono::steady_clock::now() < until);
    const int backoff =
        std::min(64, std::max(1, 2 * poll_backoff_.load(std::memory_order_relaxed)));
    poll_backoff_.store(backoff, std::memory_order_relaxed);
    poll_skip_.store(backoff, std::memory_order_relaxed);
  }

  const size_t capacity_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> items_;
  bool closed_ = false;
  mutable Subscribers subs_;
  std::function<void()> on_take_;
  int64_t spin_ns_ = 0;
  std::atomic<bool> ready_{false};  // closed or not empty, for the poll
  // Waits that sleep at once after a poll that came to nothing, and how many the next one makes.
  std::atomic<int> poll_skip_{0};
  std::atomic<int> poll_backoff_{0};
  // Read under m_, so that a push into a queue without the hook touches nothing of it after.
  bool has_on_push_ = false;
  std::mutex on_push_mu_;  // held while the hook runs and while it is replaced
  std::function<void()> on_push_;
};

// A one-shot signal: once set, it stays set.
class Event final : public Waitable {
 public:
  void set() {
    {
      std::lock_guard lock(m_);
      if (set_) return;
      set_ = true;
      // With m_ held: a waiter that sees set_ may destroy the event as soon as m_ is free.
      cv_.notify_all();
      subs_.notify_all();
    }
  }
  bool is_set() const {
    std::lock_guard lock(m_);
    return set_;
  }
  // True when set within the timeout.
  bool wait_for(std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, timeout, [&] { return set_; });
  }
  void wait() const {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return set_; });
  }
  // Waits until set, or fails with the context's error.
  Status wait(const Context& ctx) const {
    auto hook = ctx.after_func([this] {
      std::lock_guard lock(m_);
      cv_.notify_all();
    });
    bool got;
    {
      std::unique_lock lock(m_);
      cv_.wait(lock, [&] { return set_ || ctx.done(); });
      got = set_;
    }
    hook.stop();
    if (got) return {};
    return std::unexpected(*ctx.err());
  }

  bool ready() const override { return is_set(); }
  uint64_t subscribe(std::shared_ptr<Notifier> n) const override { return subs_.add(std::move(n)); }
  void unsubscribe(uint64_t id) const override { subs_.remove(id); }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  bool set_ = false;
  mutable Subscribers subs_;
};

// Waits until one of `items` is ready and returns its index (the first ready one in list order).
// Fails with "WAIT_TIMEOUT" when `timeout` passes first. Contexts may be among the items.
Result<size_t> wait_any(std::initializer_list<const Waitable*> items,
                        std::optional<std::chrono::nanoseconds> timeout = std::nullopt);

}  // namespace cadrem
