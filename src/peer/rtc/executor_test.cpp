// The connection executor's two threads and its duty: tasks one at a time and in order whoever
// runs them, the duty kept up beside a task that blocks, and an end from inside a task.
#include "peer/rtc/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "core/queue.h"

namespace cadrem::rtc::detail {
namespace {

using namespace std::chrono_literals;

// An executor with its two threads and a duty that turns until it should yield, posting what
// `on_turn` gives it.
class Lent {
 public:
  explicit Lent(std::function<void(Executor&, int turn)> on_turn) : on_turn_(std::move(on_turn)) {
    exec_.set_duty(
        [this](const Executor::Yield& yield) {
          while (!yield()) {
            const int turn = ++turns_;
            {
              std::lock_guard lock(m_);
              duty_threads_.insert(std::this_thread::get_id());
            }
            if (on_turn_) on_turn_(exec_, turn);
            std::this_thread::sleep_for(50us);
          }
        },
        [] {});
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { exec_.run(); });
  }
  ~Lent() { finish(); }
  void finish() {
    exec_.end_duty();
    exec_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
  }
  Executor& exec() { return exec_; }
  int turns() const { return turns_.load(); }
  std::set<std::thread::id> duty_threads() {
    std::lock_guard lock(m_);
    return duty_threads_;
  }
  void clear_duty_threads() {
    std::lock_guard lock(m_);
    duty_threads_.clear();
  }

 private:
  std::function<void(Executor&, int)> on_turn_;
  Executor exec_;
  std::atomic<int> turns_{0};
  std::mutex m_;
  std::set<std::thread::id> duty_threads_;
  std::vector<std::thread> threads_;
};

bool eventually(const std::function<bool()>& pred) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!pred() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  return pred();
}

TEST(RtcExecutor, ATaskThatBlocksLeavesTheDutyToTheOtherThread) {
  Event entered, release;
  std::atomic<std::thread::id> task_thread{};
  Lent lent([&](Executor& e, int turn) {
    if (turn != 3) return;
    e.post([&] {
      task_thread = std::this_thread::get_id();
      entered.set();
      ASSERT_TRUE(release.wait_for(10s));
    });
  });
  ASSERT_TRUE(entered.wait_for(10s));
  // The duty goes on while the task blocks, on the thread that is not running it.
  const int at = lent.turns();
  EXPECT_TRUE(eventually([&] { return lent.turns() > at + 20; })) << "the duty stalled";
  // Turns counted from after the clear, as a turn may have begun before it.
  lent.clear_duty_threads();
  const int cleared = lent.turns();
  EXPECT_TRUE(eventually([&] { return lent.turns() > cleared + 20; }));
  const auto on_duty = lent.duty_threads();
  EXPECT_EQ(on_duty.size(), 1u);
  EXPECT_EQ(on_duty.count(task_thread.load()), 0u);
  release.set();
  lent.exec().flush();
}

TEST(RtcExecutor, TasksRunOneAtATimeAndInOrderWhoeverRunsThem) {
  std::atomic<int> inside{0};
  std::mutex m;
  std::vector<int> from_duty, from_outside;
  auto task = [&](std::vector<int>& into, int n) {
    return [&, n] {
      EXPECT_EQ(inside.fetch_add(1), 0) << "two tasks at once";
      {
        std::lock_guard lock(m);
        into.push_back(n);
      }
      if (n % 50 == 0) std::this_thread::sleep_for(3ms);  // now and then past the stall
      inside.fetch_sub(1);
    };
  };
  constexpr int kEach = 400;
  std::atomic<int> posted{0};
  // Only the thread on duty posts these.
  Lent lent([&](Executor& e, int) {
    if (posted.load() < kEach) e.post(task(from_duty, posted++));
  });
  for (int i = 0; i < kEach; ++i) {
    lent.exec().post(task(from_outside, i));
    if (i % 16 == 0) std::this_thread::sleep_for(100us);
  }
  ASSERT_TRUE(eventually([&] { return posted.load() == kEach; }));
  lent.exec().flush();
  std::lock_guard lock(m);
  ASSERT_EQ(from_duty.size(), size_t(kEach));
  ASSERT_EQ(from_outside.size(), size_t(kEach));
  for (int i = 0; i < kEach; ++i) {
    EXPECT_EQ(from_duty[i], i);
    EXPECT_EQ(from_outside[i], i);
  }
}

// A task may end the duty and stop its own executor (a connection closed from its callback);
// both threads then end, the running one once its run is over.
TEST(RtcExecutor, EndsFromInsideATask) {
  Event ran;
  Lent lent([](Executor&, int) {});
  ASSERT_TRUE(eventually([&] { return lent.turns() > 0; }));
  lent.exec().post([&] {
    lent.exec().end_duty();
    lent.exec().stop();
    ran.set();
  });
  ASSERT_TRUE(ran.wait_for(10s));
  lent.finish();  // joins both threads
  const int turns = lent.turns();
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(lent.turns(), turns) << "the duty went on after its end";
}

}  // namespace
}  // namespace cadrem::rtc::detail
