// The frame-arrived signal and the window observer of one capture: an event thread on a connection
// of its own that turns damage into arrived frames and the window's structure and state changes
// into a change counter.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

#include "core/task_group.h"

namespace cadrem::capturemodule {

class Watch {
 public:
  // `window` 0 watches the root for damage only. Null when the server cannot be reached or the
  // thread does not become ready within 2 s.
  static std::unique_ptr<Watch> start(uint32_t window);
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Waits until a frame has arrived or `until` has come; returns how many arrived (at most 3),
  // taking them all.
  int take_frames(std::chrono::steady_clock::time_point until);
  // Counts one frame as arrived, as a (re)started capture delivers its first frame at once.
  void arm_first();

  uint64_t changes() const { return changes_.load(); }
  bool cloaked() const { return cloaked_.load(); }
  bool closed() const { return closed_.load(); }
  bool ended() const { return ended_.load(); }

 private:
  Watch() = default;
  void run(uint32_t window);
  void arrived();

  std::mutex m_;
  std::condition_variable cv_;
  int pending_ = 0;
  bool ready_ = false;
  bool setup_failed_ = false;
  std::atomic<uint64_t> changes_{0};
  std::atomic<bool> cloaked_{false};
  std::atomic<bool> closed_{false};
  std::atomic<bool> ended_{false};
  int wake_fd_ = -1;
  TaskGroup thread_;
};

}  // namespace cadrem::capturemodule
