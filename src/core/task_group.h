// Owns the threads an engine starts and joins them when the engine closes. No detached threads.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.h"
#include "core/unique_function.h"

namespace cadrem {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Starts fn on a thread of its own. Finished threads are reaped here.
  void spawn(UniqueFunction<void()> fn);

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

// Runs every task on a thread of its own and hands each result to `on_result` on the calling
// thread as that task ends, the first to end first; returns once all have ended. `on_result` is
// where a caller that races tasks cancels the others.
void race(std::vector<UniqueFunction<Status()>> tasks,
          const std::function<void(size_t index, Status result)>& on_result);

}  // namespace cadrem
