/*
 * Checks expiry, unchanged times on a repeated insert, and eviction at capacity, with times passed
 * in by hand instead of a running clock.
 */
#include "session/peersession/seen_ids.h"

#include <gtest/gtest.h>

namespace cadrem::peersession {
namespace {

using namespace std::chrono_literals;

// Two bytes keep numbers above 255 distinct: 999 becomes 231 and 3.
Bytes id(int n) {
  Bytes b(16, 0);
  b[0] = static_cast<uint8_t>(n);
  b[1] = static_cast<uint8_t>(n >> 8);
  return b;
}

TEST(SeenIds, ExpiryAndTheOldestGoingFirst) {
  SeenIds s;
  const SteadyTime t0 = SteadyTime{} + 100s;
  s.remember(id(1), t0 + 30s, t0);
  EXPECT_TRUE(s.has(id(1), t0 + 29s));
  s.remember(id(1), t0 + 90s, t0 + 1s);  // a live entry keeps its times
  EXPECT_FALSE(s.has(id(1), t0 + 30s));
  EXPECT_EQ(s.size(), 0u);  // the expired entry found was removed

  // Insertion times lie one second apart, which makes id(0) the earliest.
  for (int i = 0; i < 256; ++i) s.remember(id(i), t0 + 1h, t0 + std::chrono::seconds(i));
  EXPECT_EQ(s.size(), 256u);
  s.remember(id(999), t0 + 1h, t0 + 300s);
  EXPECT_EQ(s.size(), 256u);
  EXPECT_FALSE(s.has(id(0), t0 + 300s));
  EXPECT_TRUE(s.has(id(1), t0 + 300s));
  EXPECT_TRUE(s.has(id(999), t0 + 300s));
  s.prune(t0 + 1h);
  EXPECT_EQ(s.size(), 0u);
}

}  // namespace
}  // namespace cadrem::peersession
