// The bounded worker pool that runs the page's calls: a fixed number of workers over a bounded
// queue, so one page cannot make the program hold more than `pending` calls or run more than
// `workers` at once.
#pragma once

#include <cstddef>

#include "core/queue.h"
#include "core/task_group.h"
#include "core/unique_function.h"

namespace cadrem::shell {

class CallPool {
 public:
  CallPool(size_t workers, size_t pending);
  ~CallPool();
  CallPool(const CallPool&) = delete;
  CallPool& operator=(const CallPool&) = delete;

  // False when the queue is full or the pool has closed; the job is then dropped unrun.
  bool submit(UniqueFunction<void()> job);
  // Stops taking jobs, drops the queued ones and waits for the running ones.
  void close();

 private:
  void work();
  Queue<UniqueFunction<void()>> jobs_;
  TaskGroup workers_;
};

}  // namespace cadrem::shell
