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

// The system refused a thread, a descriptor or memory (a process limit); the detail says which.
inline constexpr std::string_view kErrResourceExhausted = "RESOURCE_EXHAUSTED";

class TaskGroup {
 public:
  TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Starts fn on a thread of its own. A task that ends joins the one that ended before it, so
  // at most one ended thread waits to be joined, however long the group lives. When the system
  // refuses a thread this throws std::system_error, as std::thread does.
  void spawn(UniqueFunction<void()> fn);
  // The same, with the refusal as "RESOURCE_EXHAUSTED": for the edges where a process limit is
  // an answer to give, not a reason to end.
  Status try_spawn(UniqueFunction<void()> fn);

  // Joins every task except the calling one (a task may close its own engine); the caller's own
  // thread is joined later by whoever destroys the group.
  void join();

  // Tasks whose function has not returned yet.
  size_t running() const;

 private:
  // Shared with the tasks: an ending task touches it after its group may be gone.
  struct State;
  const std::shared_ptr<State> s_;
};

// Runs fn and turns what a refused resource throws (a thread, a descriptor, memory: a
// std::system_error or std::bad_alloc) into "RESOURCE_EXHAUSTED"; other exceptions pass.
Status guard_resources(const std::function<Status()>& fn);

// Runs every task on a thread of its own and hands each result to `on_result` on the calling
// thread as that task ends, the first to end first; returns once all have ended. `on_result` is
// where a caller that races tasks cancels the others. A task that cannot get a thread ends at
// once with "RESOURCE_EXHAUSTED".
void race(std::vector<UniqueFunction<Status()>> tasks,
          const std::function<void(size_t index, Status result)>& on_result);

}  // namespace cadrem
