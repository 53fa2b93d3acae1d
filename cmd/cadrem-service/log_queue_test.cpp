#include "log_queue.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

namespace cadrem::service {
namespace {

// A sink that does not take its lines holds up nobody: what does not fit is dropped, counted,
// and said once the sink takes lines again.
TEST(LogQueue, StalledSinkCostsLinesOnly) {
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> got;
  LogQueue q(
      [&](const std::string& line) {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return open; });
        got.push_back(line);
      },
      1000);
  for (int i = 0; i < 100; ++i) q.push(std::string(99, 'a') + std::to_string(i % 10));
  const uint64_t dropped = q.dropped();
  EXPECT_GE(dropped, 89u);  // 1,000 bytes hold ten lines; one more may be with the sink
  {
    std::lock_guard lock(m);
    open = true;
  }
  cv.notify_all();
  q.stop();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back(), "log: " + std::to_string(dropped) + " lines dropped");
  EXPECT_EQ(got.size(), 100 - dropped + 1);

  q.push("after stop");  // dropped, never blocks
  EXPECT_EQ(q.dropped(), dropped + 1);
}

}  // namespace
}  // namespace cadrem::service
