#include "peer/rtc/stream_table.h"

#include <gtest/gtest.h>

namespace cadrem::rtc::detail {
namespace {

struct Ch {};

// A stream of our parity that the other side opened is refused: no channel of ours gets it until
// both of its directions are reset, in either order, and then the lowest id of our parity is used.
TEST(StreamTable, ARefusedStreamIsReservedUntilBothDirectionsAreReset) {
  for (bool incoming_first : {true, false}) {
    SCOPED_TRACE(incoming_first ? "incoming first" : "outgoing first");
    StreamTable<Ch> t;
    t.add(0, std::make_shared<Ch>());
    t.refuse(2);
    EXPECT_EQ(t.allocate(true), 4);
    EXPECT_EQ(t.allocate(false), 1);
    EXPECT_FALSE(t.refused_stream_reset(4, true)) << "not a refused stream";
    EXPECT_TRUE(t.refused_stream_reset(2, incoming_first));
    EXPECT_EQ(t.allocate(true), 4) << "one direction reset";
    EXPECT_TRUE(t.refused_stream_reset(2, incoming_first));
    EXPECT_EQ(t.allocate(true), 4) << "the same direction twice";
    EXPECT_TRUE(t.refused_stream_reset(2, !incoming_first));
    EXPECT_EQ(t.allocate(true), 2);
    EXPECT_FALSE(t.refused_stream_reset(2, true)) << "free again";
  }
}

TEST(StreamTable, AStreamIsFreedOnlyByTheChannelHoldingIt) {
  StreamTable<Ch> t;
  auto old_ch = std::make_shared<Ch>(), new_ch = std::make_shared<Ch>();
  t.add(0, old_ch);
  t.add(0, new_ch);  // the stream went to another channel
  t.remove(0, old_ch);
  EXPECT_EQ(t.find(0), new_ch);
  t.remove(0, new_ch);
  EXPECT_EQ(t.find(0), nullptr);
  // Waiting channels count against the limit and leave with the others.
  t.wait(old_ch);
  t.add(1, new_ch);
  EXPECT_EQ(t.size(), 2u);
  EXPECT_EQ(t.clear().size(), 2u);
  EXPECT_EQ(t.size(), 0u);
}

TEST(StreamTable, RunsOutOfIdsOfAParity) {
  StreamTable<Ch> t;
  for (uint16_t s = 1; s < kMaxStreams; s += 2) t.add(s, std::make_shared<Ch>());
  EXPECT_EQ(t.allocate(false), std::nullopt);
  EXPECT_EQ(t.allocate(true), 0);
}

}  // namespace
}  // namespace cadrem::rtc::detail
