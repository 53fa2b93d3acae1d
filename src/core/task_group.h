// Owns the threads an engine starts and joins them when the engine closes. No detached threads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace cadrem {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Starts fn on a thread of its own. Finished threads are reaped here.
  void spawn(std::function<void()> fn);

  // Joins every task except the calling one (a task may close its own engine); the caller's own
  // thread is joined later by whoever destroys the group.
  void join();

  size_t running() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  mutable std::mutex m_;
  std::vector<Task> tasks_;
};

}  // namespace cadrem
