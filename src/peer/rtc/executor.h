// The serial executor every peer connection delivers its events through: one task at a time, in
// the order posted, on a thread of its own, with no stack lock held.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace cadrem::rtc::detail {

class Executor {
 public:
  void post(std::function<void()> fn) {
    {
      std::lock_guard lock(m_);
      if (stopping_) return;
      q_.push_back(std::move(fn));
      ++posted_;
    }
    cv_.notify_all();
  }
  // No more posts; run() returns once what is queued has run.
  void stop() {
    {
      std::lock_guard lock(m_);
      stopping_ = true;
    }
    cv_.notify_all();
  }
  // Waits until everything posted before the call has run (not from the executor's thread).
  void flush() {
    std::unique_lock lock(m_);
    const uint64_t target = posted_;
    cv_.wait(lock, [&] { return done_ >= target || (stopping_ && q_.empty() && !running_); });
  }
  void run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock lock(m_);
        cv_.wait(lock, [&] { return stopping_ || !q_.empty(); });
        if (q_.empty()) {
          cv_.notify_all();
          return;
        }
        fn = std::move(q_.front());
        q_.pop_front();
        running_ = true;
      }
      fn();
      fn = nullptr;
      {
        std::lock_guard lock(m_);
        ++done_;
        running_ = false;
      }
      cv_.notify_all();
    }
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
  uint64_t posted_ = 0;
  uint64_t done_ = 0;  // posted tasks that have run
  bool running_ = false;
  bool stopping_ = false;
};

}  // namespace cadrem::rtc::detail
