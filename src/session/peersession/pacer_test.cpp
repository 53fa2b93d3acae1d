/*
 * Drives the pacer with a hand-moved clock, so that waits end exactly when a test says so. Calls
 * expected to block run on a second thread, and the test watches the clock's entry count to learn
 * that they are waiting before it advances time or closes the pacer.
 */
#include "session/peersession/pacer.h"

#include <gtest/gtest.h>

#include <future>

#include "core/testing.h"
#include "session/peersession/session.h"

namespace cadrem::peersession {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;

Status ok_step() { return ok(); }

TEST(DiagnosticPacer, ASendWaitsOneIntervalAfterThePreviousCompleted) {
  ManualClock clock;
  DiagnosticPacer pacer(Context::background(), clock, 5s);
  int sent = 0;
  auto step = [&]() -> Status {
    ++sent;
    return ok();
  };
  ASSERT_TRUE(pacer.send(Context::background(), nullptr, step));  // the first never waits
  clock.advance(1s);
  // Read before the thread starts, so that its wait is sure to be counted as a new entry.
  const uint64_t entries = clock.entries();
  auto second = std::async(std::launch::async,
                           [&] { return pacer.send(Context::background(), nullptr, step); });
  ASSERT_TRUE(clock.wait_for_entries(entries + 1));
  // The first send completed at 0 s, which makes the second ready at 5 s. This brings the clock to
  // 4.999 s, and the last millisecond below releases it.
  clock.advance(3999ms);
  EXPECT_EQ(second.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(sent, 1);
  clock.advance(1ms);
  ASSERT_TRUE(second.get());
  EXPECT_EQ(sent, 2);

  // A caller whose context ends first sends nothing.
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 2s, clock);
  // The second send completed at 5 s, so the third would be ready at 10 s, but its context ends at
  // 7 s. It need not be waiting before the clock moves: a late start finds the context already
  // ended.
  auto third = std::async(std::launch::async, [&] { return pacer.send(ctx, nullptr, step); });
  clock.advance(2s);
  EXPECT_EQ(code_of(third.get()), kContextDeadlineExceeded);
  EXPECT_EQ(sent, 2);
}

TEST(DiagnosticPacer, AFailedStepDoesNotDelayTheNext) {
  ManualClock clock;
  DiagnosticPacer pacer(Context::background(), clock, 5s);
  EXPECT_EQ(code_of(pacer.receive(nullptr, [] { return Status(fail("STEP_FAILED")); })),
            "STEP_FAILED");
  // The clock never moves in this test, so a ready time set by the failed step would leave this
  // call waiting.
  ASSERT_TRUE(pacer.receive(nullptr, ok_step));  // at once

  // A fresh pacer is needed because the success above has set a ready time on the first one.
  DiagnosticPacer producer(Context::background(), clock, 5s);
  EXPECT_EQ(code_of(producer.send(Context::background(), nullptr,
                                  [] { return Status(fail("STEP_FAILED")); })),
            "STEP_FAILED");
  ASSERT_TRUE(producer.send(Context::background(), nullptr, ok_step));  // at once
}

TEST(DiagnosticPacer, ZeroOrNegativeIntervalsNeverWait) {
  ManualClock clock;
  for (std::chrono::nanoseconds interval : {0ns, -1000000000ns}) {
    DiagnosticPacer pacer(Context::background(), clock, interval);
    for (int i = 0; i < 3; ++i) {
      // With an interval of 0 the ready time equals the current reading, which already counts as
      // reached.
      ASSERT_TRUE(pacer.receive(nullptr, ok_step));
      ASSERT_TRUE(pacer.send(Context::background(), nullptr, ok_step));
    }
  }
}

TEST(DiagnosticPacer, ADeadStreamOrAClosedPacerEndsEveryCall) {
  ManualClock clock;
  DiagnosticPacer pacer(Context::background(), clock, 5s);
  bool live = true;
  auto is_live = [&](SteadyTime) { return live; };
  ASSERT_TRUE(pacer.receive(is_live, ok_step));
  live = false;
  // The next ready time is 5 s away, yet this returns at once, because liveness is checked before
  // the wait.
  EXPECT_EQ(code_of(pacer.receive(is_live, ok_step)), kErrState);
  EXPECT_EQ(code_of(pacer.wait(Context::background(), is_live)), kErrState);
  live = true;

  // Closing wakes a receive that waits for its ready time.
  const uint64_t entries = clock.entries();
  auto waiting = std::async(std::launch::async, [&] { return pacer.receive(is_live, ok_step); });
  ASSERT_TRUE(clock.wait_for_entries(entries + 1));
  pacer.close();
  EXPECT_EQ(code_of(waiting.get()), kErrState);
  EXPECT_EQ(code_of(pacer.send(Context::background(), nullptr, ok_step)), kErrState);
  EXPECT_EQ(code_of(pacer.receive(nullptr, nullptr)), kErrState);
}

}  // namespace
}  // namespace cadrem::peersession
