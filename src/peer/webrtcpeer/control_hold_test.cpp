// A full control-channel queue holds back that channel alone: the connection's other channels
// and events go on, and once the reader drains, every held frame arrives in order.
#include <gtest/gtest.h>

#include "core/bytes.h"
#include "peer/webrtcpeer/peer.h"
#include "peer/webrtcpeer/testing/peer_pair.h"

namespace cadrem::webrtcpeer {
namespace {

using namespace std::chrono_literals;
using testing::err;
using testing::fresh_id;
using testing::PeerPair;

Bytes numbered(uint32_t i) {
  ByteWriter w;
  w.u32(i);
  Bytes b = w.take();
  b.resize(1024, 0x5a);
  return b;
}

TEST(ControlHold, AFullQueueStallsNothingElseAndLosesNothing) {
  PeerPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.connect());
  Canceler cancel;
  auto ctx = testing::bounded(20s, &cancel);
  CancelOnExit end(cancel);

  // Well past the joiner's 128-frame queue, which nobody reads yet.
  constexpr uint32_t kFrames = 3 * kIncomingFrameCapacity;
  for (uint32_t i = 0; i < kFrames; ++i) ASSERT_TRUE(pair.initiator->send_frame(ctx, numbered(i)));
  ASSERT_TRUE(testing::eventually(
      [&] { return pair.joiner->incoming_frames().size() == kIncomingFrameCapacity; }));

  // A new channel still opens and carries frames both ways meanwhile.
  auto opened = pair.initiator->open_stream_channel(ctx, fresh_id());
  ASSERT_TRUE(opened) << err(opened);
  auto accepted = pair.joiner->accept_stream_channel(ctx);
  ASSERT_TRUE(accepted) << err(accepted);
  ASSERT_TRUE((*opened)->send_frame(ctx, numbered(7)));
  auto there = (*accepted)->incoming_frames().pop(ctx);
  ASSERT_TRUE(there) << err(there);
  ASSERT_TRUE((*accepted)->send_frame(ctx, numbered(8)));
  ASSERT_TRUE((*opened)->incoming_frames().pop(ctx));

  for (uint32_t i = 0; i < kFrames; ++i) {
    auto f = pair.joiner->incoming_frames().pop(ctx);
    ASSERT_TRUE(f) << i << ": " << err(f);
    ASSERT_TRUE(equal_bytes(*f, numbered(i))) << "frame " << i;
  }
  EXPECT_EQ(pair.joiner->incoming_frames().size(), 0u);
}

}  // namespace
}  // namespace cadrem::webrtcpeer
