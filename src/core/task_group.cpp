#include "core/task_group.h"

#include <new>
#include <system_error>
#include <utility>

#include "core/queue.h"

namespace cadrem {

struct TaskGroup::State {
  std::mutex m;
  std::vector<std::thread> tasks;  // their functions run, or they are about to hand over
  std::thread ended;               // the last task that ended; the next one to end joins it
  std::atomic<size_t> running{0};
};

TaskGroup::TaskGroup() : s_(std::make_shared<State>()) {}

void TaskGroup::spawn(UniqueFunction<void()> fn) {
  std::lock_guard lock(s_->m);
  // Room first: a thread that started must always find its place.
  s_->tasks.reserve(s_->tasks.size() + 1);
  ++s_->running;
  try {
    s_->tasks.emplace_back([s = s_, fn = std::move(fn)]() mutable {
      fn();
      fn = nullptr;  // what the task captured goes before it counts as ended
      --s->running;
      std::thread previous;
      {
        std::lock_guard lock(s->m);
        const auto self = std::this_thread::get_id();
        for (auto it = s->tasks.begin(); it != s->tasks.end(); ++it) {
          if (it->get_id() != self) continue;
          previous = std::exchange(s->ended, std::move(*it));
          s->tasks.erase(it);
          break;
        }
      }
      // Not found: join() has taken this thread and joins it itself.
      if (previous.joinable()) previous.join();
    });
  } catch (...) {
    --s_->running;
    throw;
  }
}

Status TaskGroup::try_spawn(UniqueFunction<void()> fn) {
  return guard_resources([&]() -> Status {
    spawn(std::move(fn));
    return ok();
  });
}

void TaskGroup::join() {
  const auto self = std::this_thread::get_id();
  for (;;) {
    std::vector<std::thread> taken;
    {
      std::lock_guard lock(s_->m);
      for (auto it = s_->tasks.begin(); it != s_->tasks.end();) {
        if (it->get_id() != self) {
          taken.push_back(std::move(*it));
          it = s_->tasks.erase(it);
        } else {
          ++it;
        }
      }
      if (s_->ended.joinable()) taken.push_back(std::move(s_->ended));
    }
    if (taken.empty()) break;
    for (auto& t : taken) t.join();
  }
}

TaskGroup::~TaskGroup() {
  join();
  // Destroyed on one of its own threads: that thread cannot join itself.
  std::lock_guard lock(s_->m);
  for (auto& t : s_->tasks)
    if (t.joinable()) t.detach();
  s_->tasks.clear();
}

size_t TaskGroup::running() const { return s_->running.load(); }

Status guard_resources(const std::function<Status()>& fn) {
  try {
    return fn();
  } catch (const std::system_error& e) {
    return fail(kErrResourceExhausted, e.what());
  } catch (const std::bad_alloc& e) {
    return fail(kErrResourceExhausted, e.what());
  }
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
    Status spawned = group.try_spawn([&ended, i, fn = std::move(tasks[i])]() mutable {
      const bool queued = ended.try_push(Ended{i, fn()});
      (void)queued;  // cannot fail: the queue holds one result per task
    });
    if (!spawned) {
      const bool queued = ended.try_push(Ended{i, std::move(spawned)});
      (void)queued;  // as above
    }
  }
  for (size_t left = tasks.size(); left > 0; --left) {
    auto e = ended.pop(Context());
    if (!e) break;  // not reached: the queue is never closed
    on_result(e->index, std::move(e->result));
  }
  group.join();
}

}  // namespace cadrem
