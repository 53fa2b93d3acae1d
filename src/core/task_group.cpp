#include "core/task_group.h"

#include <utility>

#include "core/queue.h"

namespace cadrem {

void TaskGroup::spawn(UniqueFunction<void()> fn) {
  std::vector<Task> reaped;
  {
    std::lock_guard lock(m_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->finished->load()) {
        reaped.push_back(std::move(*it));
        it = tasks_.erase(it);
      } else {
        ++it;
      }
    }
    auto finished = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([fn = std::move(fn), finished]() mutable {
                            fn();
                            finished->store(true);
                          }),
                          finished});
  }
  for (auto& t : reaped) t.thread.join();
}

void TaskGroup::join() {
  const auto self = std::this_thread::get_id();
  for (;;) {
    std::vector<Task> taken;
    {
      std::lock_guard lock(m_);
      for (auto it = tasks_.begin(); it != tasks_.end();) {
        if (it->thread.get_id() != self) {
          taken.push_back(std::move(*it));
          it = tasks_.erase(it);
        } else {
          ++it;
        }
      }
    }
    if (taken.empty()) break;
    for (auto& t : taken) t.thread.join();
  }
}

TaskGroup::~TaskGroup() {
  join();
  // Destroyed on one of its own threads: that thread cannot join itself.
  std::lock_guard lock(m_);
  for (auto& t : tasks_)
    if (t.thread.joinable()) t.thread.detach();
}

size_t TaskGroup::running() const {
  std::lock_guard lock(m_);
  size_t n = 0;
  for (const auto& t : tasks_) n += t.finished->load() ? 0 : 1;
  return n;
}

void race(std::vector<UniqueFunction<Status()>> tasks,
          const std::function<void(size_t index, Status result)>& on_result) {
  struct Ended {
    size_t index;
    Status result;
  };
  // Room for every result, so no task ever waits to report.
  Queue<Ended> ended(tasks.size());
  TaskGroup group;
  for (size_t i = 0; i < tasks.size(); ++i) {
    group.spawn([&ended, i, fn = std::move(tasks[i])]() mutable {
      const bool queued = ended.try_push(Ended{i, fn()});
      (void)queued;  // cannot fail: the queue holds one result per task
    });
  }
  for (size_t left = tasks.size(); left > 0; --left) {
    auto e = ended.pop(Context());
    if (!e) break;  // not reached: the queue is never closed
    on_result(e->index, std::move(e->result));
  }
  group.join();
}

}  // namespace cadrem
