/*
 * Checks when pipe calls return and with what, running those that must block on a second task.
 * Short waits that have to time out show a write still blocked, while the five-second waits only
 * bound how long a wake-up may take.
 */
#include "core/pipe.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/queue.h"
#include "core/steady_clock.h"
#include "core/task_group.h"

namespace cadrem {
namespace {

using namespace std::chrono_literals;

// Folds one read of at most 64 bytes into a string: the bytes on success, the error's text in
// angle brackets, and an empty string at the end of input.
std::string read_some(Pipe::ReadEnd& r, const Context& ctx = Context()) {
  uint8_t buf[64];
  auto n = r.read(ctx, buf);
  if (!n) return "<" + n.error().text() + ">";
  return std::string(reinterpret_cast<const char*>(buf), *n);
}

TEST(Pipe, WriteReturnsOnlyOnceTheReaderTookEverything) {
  Pipe pipe;
  auto r = pipe.reader();
  auto w = pipe.writer();
  Event wrote;
  Status result = ok();
  TaskGroup g;
  g.spawn([&] {
    result = w->write("hello\n");
    wrote.set();
  });
  EXPECT_FALSE(wrote.wait_for(50ms));
  uint8_t part[3];
  // Takes three of the six bytes, which leaves "lo\n" pending and the writer asleep.
  ASSERT_EQ(r->read(Context(), part).value_or(0), 3u);
  EXPECT_FALSE(wrote.wait_for(20ms));  // half taken: still blocked
  EXPECT_EQ(read_some(*r), "lo\n");
  EXPECT_TRUE(wrote.wait_for(5s));
  g.join();
  EXPECT_TRUE(result);
}

TEST(Pipe, ClosingEitherEndFailsAWaitingWrite) {
  for (bool close_reader : {true, false}) {
    SCOPED_TRACE(close_reader ? "read end" : "write end");
    Pipe pipe;
    auto r = pipe.reader();
    auto w = pipe.writer();
    Status result = ok();
    Event wrote;
    TaskGroup g;
    g.spawn([&] {
      result = w->write("never read\n");
      wrote.set();
    });
    EXPECT_FALSE(wrote.wait_for(30ms));
    if (close_reader) {
      r->close();
    } else {
      w->close();
    }
    EXPECT_TRUE(wrote.wait_for(5s));
    // The task writes `result`, so it is read only after the join.
    g.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code(), kErrPipeClosed);
    // And every later write fails at once.
    auto again = w->write("x");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code(), kErrPipeClosed);
  }
}

TEST(Pipe, ReaderSeesTheEndTheWriterGave) {
  Pipe pipe;
  auto r = pipe.reader();
  auto w = pipe.writer();
  w->close();
  EXPECT_EQ(read_some(*r), "");  // end of input
  Pipe failing;
  auto fr = failing.reader();
  failing.writer()->close(Error("WRITER_FAILED"));
  EXPECT_EQ(read_some(*fr), "<WRITER_FAILED>");
  fr->close();
  EXPECT_EQ(read_some(*fr), "<PIPE_CLOSED>");
}

TEST(Pipe, ReadEndsWithItsContext) {
  ManualClock clock;
  auto [ctx, cancel] = Context::with_timeout(Context(), 2s, clock);
  Pipe pipe;
  auto r = pipe.reader();
  std::string got;
  TaskGroup g;
  g.spawn([&] { got = read_some(*r, ctx); });
  // The clock may move before or after the read begins to wait: the wait checks the context before
  // it sleeps, so either order ends it.
  clock.advance(2s);
  g.join();
  EXPECT_EQ(got, "<context deadline exceeded>");
}

}  // namespace
}  // namespace cadrem
