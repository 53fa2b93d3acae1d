/*
 * Runs submitted jobs on a fixed set of tasks that all loop on one bounded queue until it closes.
 */
#include "desktop/shell/pool.h"

namespace cadrem::shell {

CallPool::CallPool(size_t workers, size_t pending) : jobs_(pending) {
  for (size_t i = 0; i < workers; ++i) workers_.spawn([this] { work(); });
}

CallPool::~CallPool() { close(); }

bool CallPool::submit(UniqueFunction<void()> job) { return jobs_.try_push(std::move(job)); }

void CallPool::work() {
  Context background;
  while (auto job = jobs_.pop(background)) (*job)();
}

void CallPool::close() {
  // Closed first, so no new job arrives behind the drain.
  jobs_.close();
  while (jobs_.try_pop()) {
  }
  workers_.join();
}

}  // namespace cadrem::shell
