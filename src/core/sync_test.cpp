#include <gtest/gtest.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/queue.h"
#include "core/task_group.h"
#include "core/testing_limits.h"

namespace cadrem {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelPropagatesToChildrenWithTheirTexts) {
  auto [parent, cancel] = Context::with_cancel(Context::background());
  auto [child, child_cancel] = Context::with_timeout(parent, 10s, real_steady_clock());
  EXPECT_FALSE(child.done());
  EXPECT_TRUE(child.can_end());
  EXPECT_FALSE(Context::background().can_end());
  cancel();
  EXPECT_TRUE(child.wait_for(1s));
  EXPECT_EQ(child.err()->text(), "context canceled");
  EXPECT_EQ(parent.err()->text(), "context canceled");
  // A child of an ended parent is born ended.
  auto [late, late_cancel] = Context::with_cancel(parent);
  EXPECT_TRUE(late.done());
}

TEST(Context, DeadlineEndsWithDeadlineExceeded) {
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 20ms, real_steady_clock());
  EXPECT_TRUE(ctx.wait_for(2s));
  EXPECT_EQ(ctx.err()->text(), "context deadline exceeded");
  cancel();  // later cancel keeps the first cause
  EXPECT_EQ(ctx.err()->text(), "context deadline exceeded");
  // A child inherits the earlier deadline of its parent.
  auto [p, pc] = Context::with_timeout(Context::background(), 1s, real_steady_clock());
  auto [c, cc] = Context::with_timeout(p, 1h, real_steady_clock());
  EXPECT_EQ(c.deadline(), p.deadline());
}

TEST(Context, AfterFuncRunsOnceAndCanBeWithdrawn) {
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  std::atomic<int> ran{0}, withdrawn{0};
  ctx.after_func([&] { ++ran; });
  auto w = ctx.after_func([&] { ++withdrawn; });
  EXPECT_TRUE(w.stop());
  cancel();
  cancel();
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(withdrawn, 0);
  EXPECT_FALSE(w.stop());
  // Registered after the end: runs at once.
  ctx.after_func([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

TEST(Context, WithdrawingARunningHookWaitsForIt) {
  // A queue may be freed as soon as pop returns, even while the context that woke it is ending.
  for (int i = 0; i < 200; ++i) {
    auto q = std::make_unique<Queue<int>>(1);
    auto [ctx, cancel] = Context::with_cancel(Context::background());
    std::thread t([&, c = cancel] { c(); });
    q->try_push(1);
    (void)q->pop(ctx);
    q.reset();
    t.join();
  }
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  std::atomic<bool> entered{false}, finished{false};
  AfterFunc slow = ctx.after_func([&] {
    entered = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  std::thread t([&, c = cancel] { c(); });
  while (!entered) std::this_thread::yield();
  EXPECT_FALSE(slow.stop());
  EXPECT_TRUE(finished);
  t.join();
}

TEST(Queue, BoundedClosableAndDrainedAfterClose) {
  Queue<int> q(2);
  EXPECT_TRUE(q.try_push(1));
  EXPECT_TRUE(q.try_push(2));
  EXPECT_FALSE(q.try_push(3));  // full: never blocks the sender
  q.close();
  EXPECT_FALSE(q.try_push(4));
  EXPECT_EQ(*q.pop(Context()), 1);
  EXPECT_EQ(*q.pop(Context()), 2);
  EXPECT_EQ(q.pop(Context()).error().code(), kQueueClosed);
}

TEST(Queue, TakeHookRunsAfterEveryPopThatTookAnItem) {
  Queue<int> q(2);
  int taken = 0;
  size_t left_at_hook = 99;
  q.set_on_take([&] {
    ++taken;
    left_at_hook = q.size();  // the queue's lock is free by now
  });
  ASSERT_TRUE(q.try_push(1));
  ASSERT_TRUE(q.try_push(2));
  EXPECT_TRUE(q.try_pop());
  EXPECT_EQ(left_at_hook, 1u);
  EXPECT_TRUE(q.pop(Context()));
  EXPECT_EQ(taken, 2);
  EXPECT_EQ(left_at_hook, 0u);
  EXPECT_FALSE(q.try_pop());
  EXPECT_FALSE(q.pop_for(std::chrono::milliseconds(1)));
  EXPECT_EQ(taken, 2);
}

// The push hook takes what arrives on the pushing thread, with the queue's lock free; it runs
// after the close too, and clearing it waits for a call in progress.
TEST(Queue, PushHookRunsOnThePushingThreadUntilCleared) {
  Queue<int> q(4);
  std::vector<int> took;
  std::thread::id ran_on;
  q.set_on_push([&] {
    ran_on = std::this_thread::get_id();
    while (auto v = q.try_pop()) took.push_back(*v);
  });
  ASSERT_TRUE(q.try_push(1));
  ASSERT_TRUE(q.push(Context(), 2));
  EXPECT_EQ(took, (std::vector<int>{1, 2}));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(q.size(), 0u);

  Event inside, release;
  std::atomic<bool> cleared{false};
  q.set_on_push([&] {
    inside.set();
    ASSERT_TRUE(release.wait_for(10s));
    EXPECT_FALSE(cleared.load()) << "cleared while the hook ran";
  });
  std::thread pusher([&] { ASSERT_TRUE(q.try_push(3)); });
  ASSERT_TRUE(inside.wait_for(10s));
  std::thread clearer([&] {
    q.set_on_push(nullptr);
    cleared = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(cleared.load());
  release.set();
  pusher.join();
  clearer.join();
  EXPECT_TRUE(q.try_push(4));  // no hook any more
  EXPECT_EQ(q.size(), 2u);

  int closes = 0;
  q.set_on_push([&] { closes += q.closed() ? 1 : 0; });
  q.close();
  EXPECT_EQ(closes, 1);
}

// A reader that polls before it sleeps still gets every item in order, the close, and its
// time-out on time.
TEST(Queue, APollingReaderMissesNothing) {
  Queue<int> q(8);
  q.set_spin(100us);
  constexpr int kItems = 2000;
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) {
      ASSERT_TRUE(q.push(Context(), i));
      if (i % 100 == 0) std::this_thread::sleep_for(300us);  // past the poll now and then
    }
  });
  for (int i = 0; i < kItems; ++i) {
    auto v = q.pop_for(5s);
    ASSERT_TRUE(v) << i;
    ASSERT_EQ(*v, i);
  }
  producer.join();
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(q.pop_for(20us).error().code(), kWaitTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50ms);
  std::thread closer([&] {
    std::this_thread::sleep_for(20us);
    q.close();
  });
  EXPECT_EQ(q.pop_for(5s).error().code(), kQueueClosed);
  closer.join();
}

TEST(Queue, PopAndPushWakeOnContextEnd) {
  Queue<int> q(1);
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 30ms, real_steady_clock());
  EXPECT_EQ(q.pop(ctx).error().text(), "context deadline exceeded");
  ASSERT_TRUE(q.try_push(1));
  auto [ctx2, cancel2] = Context::with_cancel(Context::background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    cancel2();
  });
  EXPECT_EQ(q.push(ctx2, 2).error().text(), "context canceled");
  t.join();
  EXPECT_EQ(q.pop_for(10ms).value(), 1);
  EXPECT_EQ(q.pop_for(10ms).error().code(), kWaitTimeout);
}

TEST(Queue, PushWaitsForRoom) {
  Queue<int> q(1);
  ASSERT_TRUE(q.try_push(1));
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    (void)q.try_pop();
  });
  EXPECT_TRUE(q.push(Context(), 2));
  t.join();
  EXPECT_EQ(*q.try_pop(), 2);
}

// A waiter that returns may destroy the signal or queue at once; the side that woke it must
// not touch it afterwards (AddressSanitizer sees the use after free otherwise).
TEST(Queue, WokenWaiterMayDestroyAtOnce) {
  for (int i = 0; i < 300; ++i) {
    auto event = std::make_unique<Event>();
    std::thread setter([e = event.get()] { e->set(); });
    while (!event->wait_for(1ms)) {
    }
    event.reset();
    setter.join();

    auto queue = std::make_unique<Queue<int>>(1);
    std::thread pusher([q = queue.get()] { q->try_push(1); });
    while (!queue->try_pop()) std::this_thread::yield();
    queue.reset();
    pusher.join();
  }
}

TEST(WaitAny, ReturnsTheReadyOne) {
  Queue<int> a(1), b(1);
  Event e;
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  EXPECT_EQ(wait_any({&a, &b, &ctx}, 10ms).error().code(), kWaitTimeout);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    b.try_push(7);
  });
  EXPECT_EQ(*wait_any({&a, &b, &ctx}), 1u);
  t.join();
  cancel();
  EXPECT_EQ(*wait_any({&a, &e, &ctx}), 2u);
  e.set();
  EXPECT_EQ(*wait_any({&a, &e}), 1u);
  EXPECT_TRUE(e.wait(ctx));  // set wins over an ended context
}

TEST(TaskGroup, JoinsEveryTaskAndToleratesJoinFromATask) {
  std::atomic<int> n{0};
  {
    TaskGroup g;
    for (int i = 0; i < 8; ++i) g.spawn([&] { ++n; });
    g.spawn([&] { g.join(); });  // must not deadlock on itself
    g.join();
  }
  EXPECT_EQ(n, 8);
}

TEST(TaskGroup, TakesAMoveOnlyTask) {
  auto owned = std::make_unique<int>(7);
  std::atomic<int> seen{0};
  TaskGroup g;
  g.spawn([&seen, p = std::move(owned)] { seen = *p; });
  g.join();
  EXPECT_EQ(seen, 7);
}

// A group that lives long, as a manager's does: the threads of ended tasks must not pile up until
// its next spawn. Each unjoined thread keeps its stack mapped.
TEST(TaskGroup, EndedTasksAreJoinedWithoutAnotherSpawn) {
  constexpr int kTasks = 64;
  TaskGroup g;
  Event release;
  std::atomic<int> started{0};
  const size_t before = test_support::process_figures().vm_kb;
  for (int i = 0; i < kTasks; ++i)
    g.spawn([&] {
      ++started;
      release.wait();
    });
  while (started < kTasks) std::this_thread::sleep_for(1ms);
  const size_t stacks = test_support::process_figures().vm_kb - before;
  release.set();
  while (g.running() > 0) std::this_thread::sleep_for(1ms);
  size_t left = stacks;
  for (int i = 0; i < 2000 && left > stacks / 2; ++i) {
    std::this_thread::sleep_for(1ms);
    const size_t now = test_support::process_figures().vm_kb;
    left = now > before ? now - before : 0;
  }
  EXPECT_LE(left, stacks / 2) << "of " << stacks << " kB of stacks";
}

// Under a thread limit a refused thread is an error and the process goes on; race() reports
// the task it could not start.
TEST(TaskGroup, ARefusedThreadIsAnError) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const std::string why = test_support::enter_own_user_namespace();
    if (!why.empty()) {
      std::fprintf(stderr, "%s\n", why.c_str());
      ::_exit(2);
    }
    if (!test_support::set_soft_limit(RLIMIT_NPROC, 6)) ::_exit(3);
    Event release;
    int code = 0;
    {
      TaskGroup g;
      Status refused = ok();
      int spawned = 0;
      while (refused && spawned < 64) {
        refused = g.try_spawn([&] { release.wait(); });
        if (refused) ++spawned;
      }
      if (refused || !refused.error().is(kErrResourceExhausted) || spawned == 0) code = 4;
      std::vector<UniqueFunction<Status()>> tasks;
      tasks.push_back([]() -> Status { return ok(); });
      std::string raced;
      race(std::move(tasks), [&](size_t, Status r) { raced = r ? "ok" : r.error().code(); });
      if (raced != kErrResourceExhausted) code = 5;
      release.set();
      g.join();
      if (!g.try_spawn([] {})) code = 6;  // the threads came back
    }
    ::_exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "no user namespace here (see its error above)";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Race, HandsOverResultsInTheOrderTheTasksEnd) {
  Event second_may_end;
  std::vector<size_t> order;
  std::vector<std::string> texts;
  std::vector<UniqueFunction<Status()>> tasks;
  tasks.push_back([&]() -> Status {
    second_may_end.wait();
    return fail("FIRST_LATE");
  });
  tasks.push_back([]() -> Status { return ok(); });
  race(std::move(tasks), [&](size_t i, Status r) {
    order.push_back(i);
    texts.push_back(r ? "ok" : r.error().text());
    // The caller reacts to the first result while the other task still runs.
    second_may_end.set();
  });
  EXPECT_EQ(order, (std::vector<size_t>{1, 0}));
  EXPECT_EQ(texts, (std::vector<std::string>{"ok", "FIRST_LATE"}));
}

}  // namespace
}  // namespace cadrem
