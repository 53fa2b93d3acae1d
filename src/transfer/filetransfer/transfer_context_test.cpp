/*
 * Checks when a transfer's budget runs out, using a manual clock so that minutes pass without
 * waiting. The budget tests stop one second before the expected end and then step onto it, which
 * pins the exact moment.
 */
#include "transfer/filetransfer/transfer_context.h"

#include <gtest/gtest.h>

#include "transfer/filetransfer/errors.h"

namespace cadrem::filetransfer {
namespace {

using std::chrono::seconds;

TEST(TransferContext, IdleBudgetAfterTheFirstActivity) {
  ManualClock clock;
  auto tc = TransferContext::start(Context(), kInitialBudget, clock);
  clock.advance(seconds(10));
  // Moves the end forward from 900 s to 130 s, the case in which touch itself must re-arm the
  // timer.
  tc->touch();
  clock.advance(seconds(119));
  EXPECT_FALSE(tc->context().done());
  clock.advance(seconds(1));  // 130 s: 120 s after the last activity
  EXPECT_TRUE(tc->context().done());
  EXPECT_TRUE(tc->timed_out());
  EXPECT_EQ(transfer_result(*tc, *tc->context().err()).code(), kErrTimeout);
  tc->touch();  // too late: nothing revives it
  EXPECT_TRUE(tc->context().done());
}

TEST(TransferContext, ActivityMovesTheEnd) {
  ManualClock clock;
  auto tc = TransferContext::start(Context(), kInitialBudget, clock);
  // The touches run to 1000 s, past the initial 900 s, so the end is then 1120 s. The touch at 200
  // s leaves the timer armed for 220 s; when that fires, it re-arms for 320 s.
  for (int i = 0; i < 10; ++i) {
    clock.advance(seconds(100));
    tc->touch();
  }
  EXPECT_FALSE(tc->context().done());
  clock.advance(seconds(119));
  EXPECT_FALSE(tc->context().done());
  clock.advance(seconds(1));
  EXPECT_TRUE(tc->timed_out());
}

TEST(TransferContext, InitialBudgetWithoutActivity) {
  ManualClock clock;
  auto tc = TransferContext::start(Context(), kInitialBudget, clock);
  clock.advance(seconds(899));
  EXPECT_FALSE(tc->context().done());
  clock.advance(seconds(1));
  EXPECT_TRUE(tc->timed_out());
}

TEST(TransferContext, StopIsAPlainCancellation) {
  ManualClock clock;
  auto tc = TransferContext::start(Context(), kInitialBudget, clock);
  tc->stop();
  ASSERT_TRUE(tc->context().done());
  EXPECT_FALSE(tc->timed_out());
  Error e = transfer_result(*tc, *tc->context().err());
  EXPECT_EQ(e.code(), kContextCanceled);
  // Passes the 900 s at which the first timer was due; after stop it must not turn the
  // cancellation into a timeout.
  clock.advance(seconds(1000));
  EXPECT_FALSE(tc->timed_out());

  // Other errors pass unchanged; the parent's end ends the transfer too.
  EXPECT_EQ(transfer_result(*tc, Error(kErrDigestMismatch)).code(), kErrDigestMismatch);
  auto [parent, cancel] = Context::with_cancel(Context());
  auto child = TransferContext::start(parent, kInitialBudget, clock);
  cancel();
  EXPECT_TRUE(child->context().done());
  EXPECT_FALSE(child->timed_out());
}

}  // namespace
}  // namespace cadrem::filetransfer
