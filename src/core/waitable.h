// Readiness notification shared by queues, one-shot signals and contexts, so that one task can
// wait on several of them at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "core/clock.h"

namespace cadrem {

// A wake-up counter a waiter blocks on; anything it subscribed to bumps it.
class Notifier {
 public:
  void notify() {
    {
      std::lock_guard lock(m_);
      ++gen_;
    }
    cv_.notify_all();
  }
  uint64_t generation() {
    std::lock_guard lock(m_);
    return gen_;
  }
  // Waits until the counter moves past `seen`; false when `until` passed first.
  bool wait_past(uint64_t seen, std::optional<SteadyTime> until) {
    std::unique_lock lock(m_);
    auto moved = [&] { return gen_ != seen; };
    if (!until) {
      cv_.wait(lock, moved);
      return true;
    }
    return cv_.wait_until(lock, *until, moved);
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  uint64_t gen_ = 0;
};

class Waitable {
 public:
  virtual ~Waitable() = default;
  // Ready means a wait on it would return at once (an item, a set signal, an ended context, a
  // closed queue).
  virtual bool ready() const = 0;
  virtual uint64_t subscribe(std::shared_ptr<Notifier> n) const = 0;
  virtual void unsubscribe(uint64_t id) const = 0;
};

// The subscriber list a Waitable keeps.
class Subscribers {
 public:
  uint64_t add(std::shared_ptr<Notifier> n) {
    std::lock_guard lock(m_);
    subs_.emplace(++next_, std::move(n));
    return next_;
  }
  void remove(uint64_t id) {
    std::lock_guard lock(m_);
    subs_.erase(id);
  }
  void notify_all() {
    std::lock_guard lock(m_);
    for (auto& [id, n] : subs_) n->notify();
  }

 private:
  std::mutex m_;
  std::map<uint64_t, std::shared_ptr<Notifier>> subs_;
  uint64_t next_ = 0;
};

}  // namespace cadrem
