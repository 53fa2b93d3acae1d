#include "core/token_bucket.h"

#include <gtest/gtest.h>

#include <thread>

#include "core/testing.h"

namespace cadrem {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;

TEST(TokenBucket, StartsFullRefillsAtTheRateAndHoldsNoMoreThanTheBurst) {
  ManualClock clock;
  TokenBucket b(2, 4, clock);  // two a second, four at most
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(b.allow()) << i;
  EXPECT_FALSE(b.allow());
  clock.advance(499ms);
  EXPECT_FALSE(b.allow());
  clock.advance(1ms);
  EXPECT_TRUE(b.allow());
  EXPECT_FALSE(b.allow());
  clock.advance(1h);
  EXPECT_DOUBLE_EQ(b.tokens(), 4);
  EXPECT_FALSE(b.allow(5));  // never, whatever is held
  EXPECT_TRUE(b.allow(3));
  EXPECT_FALSE(b.allow(2));  // a refused take takes nothing
  EXPECT_TRUE(b.allow(1));
}

TEST(TokenBucket, WaitFailsAtOnceWhenItCannotEndInTime) {
  ManualClock clock;
  TokenBucket b(1000, 500, clock);
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 100ms, clock);
  EXPECT_EQ(code_of(b.wait(ctx, 501)), kErrTokenBucketBurst);
  EXPECT_TRUE(b.wait(ctx, 500).has_value());  // full at start
  // 200 tokens need 200 ms, beyond the deadline: refused with nothing taken.
  EXPECT_EQ(code_of(b.wait(ctx, 200)), kErrTokenBucketDeadline);
  EXPECT_EQ(b.tokens(), 0);
  // Exactly at the deadline is still in time.
  Status got = fail("UNSET");
  std::thread t([&, ctx = ctx] { got = b.wait(ctx, 100); });
  ASSERT_TRUE(clock.wait_for_entries(1));
  clock.advance(100ms);
  t.join();
  EXPECT_TRUE(got.has_value()) << got.error().text();
  // An ended context fails before anything is taken.
  clock.advance(1s);
  EXPECT_EQ(b.wait(ctx, 1).error().text(), "context deadline exceeded");
  EXPECT_DOUBLE_EQ(b.tokens(), 500);
}

TEST(TokenBucket, WaitersBorrowAndAreServedInOrder) {
  ManualClock clock;
  TokenBucket b(2, 4, clock);
  ASSERT_TRUE(b.allow(4));
  Status first = fail("UNSET"), second = fail("UNSET");
  std::thread t1([&] { first = b.wait(Context(), 4); });  // due in 2 s
  ASSERT_TRUE(clock.wait_for_entries(1));
  std::thread t2([&] { second = b.wait(Context(), 2); });  // after it: due in 3 s
  ASSERT_TRUE(clock.wait_for_entries(2));
  EXPECT_DOUBLE_EQ(b.tokens(), -6);
  // Smaller takers do not jump the queue while the bucket is in debt.
  clock.advance(1s);
  EXPECT_FALSE(b.allow());
  clock.advance(1s);
  t1.join();
  EXPECT_TRUE(first.has_value());
  EXPECT_EQ(clock.waiting(), 1);
  clock.advance(1s);
  t2.join();
  EXPECT_TRUE(second.has_value());
  EXPECT_DOUBLE_EQ(b.tokens(), 0);
}

TEST(TokenBucket, AnAbandonedWaitGivesBackWhatNoLaterWaiterCountsOn) {
  ManualClock clock;
  TokenBucket b(10, 10, clock);
  ASSERT_TRUE(b.allow(10));
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  Status got = fail("UNSET");
  std::thread t([&, ctx = ctx] { got = b.wait(ctx, 5); });
  ASSERT_TRUE(clock.wait_for_entries(1));
  clock.advance(100ms);
  cancel();
  t.join();
  EXPECT_EQ(got.error().text(), "context canceled");
  EXPECT_DOUBLE_EQ(b.tokens(), 1);  // the 1 that came meanwhile; the reservation is back

  // With a later waiter behind it, what that waiter counts on stays taken.
  auto [ctx2, cancel2] = Context::with_cancel(Context::background());
  std::thread a([&, ctx2 = ctx2] { got = b.wait(ctx2, 6); });  // due in 0.5 s
  ASSERT_TRUE(clock.wait_for_entries(2));
  Status behind = fail("UNSET");
  std::thread c([&] { behind = b.wait(Context(), 2); });  // due in 0.7 s
  ASSERT_TRUE(clock.wait_for_entries(3));
  cancel2();
  a.join();
  EXPECT_DOUBLE_EQ(b.tokens(), -3);  // 6 reserved, 2 behind it: 4 given back
  clock.advance(700ms);
  c.join();
  EXPECT_TRUE(behind.has_value());
}

TEST(TokenBucket, UnlimitedAndZeroRates) {
  ManualClock clock;
  TokenBucket open(TokenBucket::kUnlimited, 0, clock);
  EXPECT_TRUE(open.allow(1'000'000));
  EXPECT_TRUE(open.wait(Context(), 1'000'000).has_value());

  TokenBucket once(0, 1, clock);
  EXPECT_TRUE(once.allow());
  clock.advance(1h);
  EXPECT_FALSE(once.allow());
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 1h, clock);
  EXPECT_EQ(code_of(once.wait(ctx, 1)), kErrTokenBucketDeadline);
  // Without a deadline only the context ends the wait.
  auto [open_ended, end] = Context::with_cancel(Context::background());
  Status got = fail("UNSET");
  std::thread t([&, c = open_ended] { got = once.wait(c, 1); });
  end();
  t.join();
  EXPECT_EQ(got.error().text(), "context canceled");
}

}  // namespace
}  // namespace cadrem
