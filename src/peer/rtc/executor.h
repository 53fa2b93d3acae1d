// The serial executor every peer connection delivers its events through: one task at a time, in
// the order posted, with no stack lock held, on threads of its own.
//
// A connection's executor also lends its threads to the connection's receive loop (its duty).
// When a batch of datagrams gives the thread on duty tasks and no thread runs tasks, that thread
// leaves the duty and runs them itself: a message reaches its callback on the thread that read
// it, without waking another thread first. The other thread watches meanwhile, waking at the
// stall interval while tasks ran lately, and takes up the duty when a run lasts longer than
// that, so a callback that blocks never stalls the transport for more than about one interval.
// In a burst the duty hands what it posts to the other thread instead (hand_off_posts), so that
// reading and callbacks go on side by side, as on two threads of their own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

#include "core/steady_clock.h"
#include "core/thread_annotations.h"

namespace cadrem::rtc::detail {

// How long a run of tasks may keep the duty waiting before the other thread takes it up.
inline constexpr std::chrono::milliseconds kDutyStall{2};
// How long after the last run the other thread goes on watching (a thread that sleeps without a
// time-out must be woken by the next run, which is what the watching spares).
inline constexpr std::chrono::seconds kWatchLinger{1};

class Executor {
 public:
  // Runs the duty on the calling thread until `yield` says so: tasks wait for a thread, or the
  // duty ended (and its `interrupt` made a blocked duty look).
  using Yield = std::function<bool()>;
  using Duty = std::function<void(const Yield& yield)>;

  void post(std::function<void()> fn) {
    {
      MutexLock lock(m_);
      if (stopping_) return;
      q_.push_back(std::move(fn));
      ++posted_;
      queued_.store(q_.size());
      if (running_) return;
      if (t_on_duty == this) {
        // The thread on duty looks for tasks after each turn of its loop, unless they go to the
        // other thread.
        if (!hand_off_) return;
        handed_off_.store(true);
      }
    }
    work_cv_.notify_one();
  }
  // The thread on duty only: while set (in a burst), the tasks it posts wake the other thread,
  // which runs them while the duty goes on; while clear, it runs them itself after its turn.
  void hand_off_posts(bool on) { hand_off_ = on; }
  // No more posts; run() returns once what is queued has run. The duty ends too.
  void stop() {
    {
      MutexLock lock(m_);
      stopping_ = true;
      end_duty_locked();
    }
    work_cv_.notify_all();
  }
  // Waits until everything posted before the call has run (not from the executor's thread).
  void flush() {
    MutexLock lock(m_);
    const uint64_t target = posted_;
    done_cv_.wait(lock.native(), [&]() REQUIRES(m_) {
      return done_ >= target || (stopping_ && q_.empty() && !running_);
    });
  }

  // Lends the threads that run() to `duty` (two of them must, or the duty would keep the only
  // one from tasks). Once.
  void set_duty(Duty duty, std::function<void()> interrupt) {
    {
      MutexLock lock(m_);
      if (duty_ended_) return;
      duty_ = std::move(duty);
      interrupt_ = std::move(interrupt);
    }
    work_cv_.notify_all();
  }
  // The duty ends for good: waits until no thread performs it (a task may call it; the thread on
  // duty itself does not wait).
  void end_duty() {
    MutexLock lock(m_);
    end_duty_locked();
    if (t_on_duty == this) return;
    done_cv_.wait(lock.native(), [&]() REQUIRES(m_) { return !duty_on_; });
    duty_ = nullptr;
    interrupt_ = nullptr;
  }

  void run() {
    MutexLock lock(m_);
    for (;;) {
      if (!running_ && !q_.empty()) {
        run_tasks();
        continue;
      }
      if (duty_ && !duty_on_ && !duty_ended_ && (!running_ || stalled_locked())) {
        perform_duty();
        continue;
      }
      // A thread that runs tasks runs what is queued to its end, and one on duty leaves it for
      // good: neither is waited for (either may be the one that joins this thread).
      if (stopping_ && (q_.empty() || running_)) {
        work_cv_.notify_all();
        done_cv_.notify_all();
        return;
      }
      if (duty_ && !duty_ended_ && clock_.now() - last_run_ < kWatchLinger) {
        ++watching_;
        work_cv_.wait_for(lock.native(), kDutyStall);
        --watching_;
      } else {
        work_cv_.wait(lock.native());
      }
    }
  }

 private:
  bool stalled_locked() const REQUIRES(m_) {
    return running_ && clock_.now() - run_since_ >= kDutyStall;
  }

  void run_tasks() REQUIRES(m_) {
    running_ = true;
    running_flag_.store(true);
    handed_off_.store(false);
    run_since_ = last_run_ = clock_.now();
    // The duty waits for this thread: the other one must watch, in case a task blocks.
    const bool wake_watcher = duty_ && !duty_on_ && !duty_ended_ && watching_ == 0;
    if (wake_watcher) work_cv_.notify_one();
    while (!q_.empty()) {
      std::function<void()> fn = std::move(q_.front());
      q_.pop_front();
      queued_.store(q_.size());
      {
        MutexUnlock out(m_);
        fn();
        fn = nullptr;
      }
      ++done_;
    }
    running_ = false;
    running_flag_.store(false);
    last_run_ = clock_.now();
    done_cv_.notify_all();
  }

  void perform_duty() REQUIRES(m_) {
    duty_on_ = true;
    const Duty duty = duty_;
    {
      MutexUnlock out(m_);
      t_on_duty = this;
      duty([this] {
        return ended_flag_.load() ||
               (queued_.load() > 0 && !running_flag_.load() && !handed_off_.load());
      });
      t_on_duty = nullptr;
    }
    duty_on_ = false;
    done_cv_.notify_all();
  }

  void end_duty_locked() REQUIRES(m_) {
    if (duty_ended_) return;
    duty_ended_ = true;
    ended_flag_.store(true);
    if (duty_on_ && interrupt_) interrupt_();
  }

  // The executor whose duty this thread performs, if any.
  static inline thread_local const Executor* t_on_duty = nullptr;

  // Stalls are the threads' own, in real time, whatever clock the connection's time-outs follow.
  const SteadyClock& clock_ = real_steady_clock();
  Mutex m_;
  std::condition_variable work_cv_;  // the executor's own threads
  std::condition_variable done_cv_;  // flush() and end_duty()
  std::deque<std::function<void()>> q_;
  uint64_t posted_ GUARDED_BY(m_) = 0;
  uint64_t done_ GUARDED_BY(m_) = 0;  // posted tasks that have run
  bool running_ GUARDED_BY(m_) = false;
  bool stopping_ GUARDED_BY(m_) = false;
  SteadyTime run_since_ GUARDED_BY(m_){};  // when the current run of tasks began
  SteadyTime last_run_ GUARDED_BY(m_){};   // when the last one began or ended
  int watching_ GUARDED_BY(m_) = 0;        // threads waiting with the stall interval
  Duty duty_ GUARDED_BY(m_);
  std::function<void()> interrupt_;
  bool duty_on_ GUARDED_BY(m_) = false;  // a thread performs the duty
  bool duty_ended_ GUARDED_BY(m_) = false;
  // What the thread on duty reads without the lock: queued tasks, whether a thread runs them, and
  // the duty's end.
  std::atomic<size_t> queued_{0};
  std::atomic<bool> running_flag_{false};
  std::atomic<bool> ended_flag_{false};
  // The thread on duty's: whether its posts go to the other thread, and whether one waits for it.
  bool hand_off_ = false;
  std::atomic<bool> handed_off_{false};
};

}  // namespace cadrem::rtc::detail
