#include "core/steady_clock.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/context.h"
#include "core/queue.h"

namespace cadrem {
namespace {

using namespace std::chrono_literals;

TEST(ManualClock, WaitEndsOnAReadyItemOrWhenTimeReachesTheLimit) {
  ManualClock clock;
  Event a, b;
  Result<size_t> got = fail("UNSET");
  std::thread t([&] { got = clock.wait_for({&a, &b}, 5s); });
  ASSERT_TRUE(clock.wait_for_entries(1));
  b.set();
  t.join();
  EXPECT_EQ(got.value(), 1u);
  EXPECT_EQ(clock.waiting(), 0);

  Event never;
  std::thread t2([&] { got = clock.wait_for({&never}, 5s); });
  ASSERT_TRUE(clock.wait_for_entries(2));
  clock.advance(5s - 1ns);
  EXPECT_EQ(clock.waiting(), 1);
  clock.advance(1ns);
  t2.join();
  EXPECT_EQ(got.error().code(), kWaitTimeout);
}

TEST(ManualClock, DeadlinesExpireWhenTheClockPassesThem) {
  ManualClock clock;
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 10s, clock);
  auto [child, child_cancel] = Context::with_cancel(ctx);
  auto [later, later_cancel] = Context::with_timeout(ctx, 1h, clock);
  EXPECT_EQ(ctx.deadline_clock(), &clock);
  EXPECT_EQ(later.deadline(), ctx.deadline());  // the parent's is earlier
  EXPECT_EQ(child.time_left(), 10s);

  // A reader blocked on the context wakes when the deadline fires inside advance.
  Queue<int> q(1);
  Result<int> popped = fail("UNSET");
  std::thread reader([&, ctx = ctx] { popped = q.pop(ctx); });
  clock.advance(10s - 1ns);
  EXPECT_FALSE(ctx.done());
  EXPECT_EQ(child.time_left(), 1ns);
  clock.advance(1ns);
  reader.join();
  for (const Context* c : {&ctx, &child, &later}) {
    ASSERT_TRUE(c->done());
    EXPECT_EQ(c->err()->text(), "context deadline exceeded");
  }
  EXPECT_EQ(popped.error().text(), "context deadline exceeded");
  EXPECT_EQ(child.time_left(), 0ns);

  // A deadline that has already come ends the context at birth; a cancel keeps its own text.
  auto [past, past_cancel] = Context::with_deadline(Context::background(), clock.now(), clock);
  EXPECT_EQ(past.err()->text(), "context deadline exceeded");
  auto [early, early_cancel] = Context::with_timeout(Context::background(), 1s, clock);
  early_cancel();
  clock.advance(2s);
  EXPECT_EQ(early.err()->text(), "context canceled");
}

TEST(ManualClock, DeadlinesOnTwoClocksStayApart) {
  ManualClock clock;
  auto [real, real_cancel] = Context::with_timeout(Context::background(), 1h, real_steady_clock());
  auto [manual, manual_cancel] = Context::with_timeout(real, 2h, clock);
  // The manual deadline is later in number but on another clock: it is the child's own.
  EXPECT_EQ(manual.deadline_clock(), &clock);
  EXPECT_EQ(manual.time_left(), 2h);
  clock.advance(2h);
  EXPECT_EQ(manual.err()->text(), "context deadline exceeded");
  EXPECT_FALSE(real.done());
  // The parent's end still reaches a child on another clock.
  auto [other, other_cancel] = Context::with_timeout(real, 1h, clock);
  real_cancel();
  EXPECT_EQ(other.err()->text(), "context canceled");
}

TEST(SteadyClock, SleepEndsWithTheTimeOrTheContext) {
  ManualClock clock;
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  Status slept = fail("UNSET");
  std::thread t([&] { slept = clock.sleep_for(ctx, 3s); });
  ASSERT_TRUE(clock.wait_for_entries(1));
  clock.advance(3s);
  t.join();
  EXPECT_TRUE(slept.has_value());

  std::thread t2([&] { slept = clock.sleep_for(ctx, 3s); });
  ASSERT_TRUE(clock.wait_for_entries(2));
  cancel();
  t2.join();
  EXPECT_EQ(slept.error().text(), "context canceled");

  // The real clock sleeps in real time.
  const SteadyTime start = real_steady_clock().now();
  EXPECT_TRUE(real_steady_clock().sleep_for(Context(), 20ms).has_value());
  EXPECT_GE(real_steady_clock().now() - start, 20ms);
}

}  // namespace
}  // namespace cadrem
