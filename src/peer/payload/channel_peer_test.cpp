// The payload channel over two real peers on 127.0.0.1: the control channel as its transport,
// the largest messages both ways, and closing the channel closing the peer.
#include <gtest/gtest.h>

#include <future>

#include "peer/payload/channel.h"
#include "peer/webrtcpeer/peer.h"
#include "peer/webrtcpeer/testing/peer_pair.h"

namespace cadrem::payload {
namespace {

using namespace std::chrono_literals;
using webrtcpeer::testing::err;

TEST(PayloadOverPeers, CarriesTheLargestMessagesAndClosesThePeer) {
  webrtcpeer::testing::PeerPair pair;
  ASSERT_NO_FATAL_FAILURE(pair.connect());
  auto pa = pair.initiator, pb = pair.joiner;
  // One 20-second deadline covers both handshakes, the sends and the waits, so a stuck step fails
  // the test instead of hanging it.
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 20s, real_steady_clock());
  CancelOnExit end(cancel);

  auto secret = random_secret(32);
  // An open returns only once the other side has answered its hello, so the joiner needs its own
  // thread while the initiator opens on this one.
  auto fb = std::async(std::launch::async, [&] {
    return Channel::open(ctx, pb, secret.view(), kRoleJoiner, system_entropy(),
                         real_steady_clock());
  });
  auto ca =
      Channel::open(ctx, pa, secret.view(), kRoleInitiator, system_entropy(), real_steady_clock());
  auto cb = fb.get();
  ASSERT_TRUE(ca) << err(ca);
  ASSERT_TRUE(cb) << err(cb);

  // More than the 128 messages the incoming queue holds, so the sends run on another thread while
  // this one drains them. If an assertion below returns early, the destructor of `sender` still
  // waits for that thread, at the latest until the deadline of `ctx`.
  constexpr uint32_t kCount = 200;
  auto sender = std::async(std::launch::async, [&] {
    for (uint32_t i = 0; i < kCount; ++i) {
      if (auto r = (*ca)->send(ctx, webrtcpeer::testing::numbered(kMaxPlaintext, i)); !r) return r;
    }
    return Status{};
  });
  for (uint32_t i = 0; i < kCount; ++i) {
    auto m = (*cb)->incoming().pop_for(ctx, 10s);
    ASSERT_TRUE(m) << i << ": " << err(m);
    // Comparing with message `i` checks the order as well as the content.
    ASSERT_TRUE(equal_bytes(m->view(), webrtcpeer::testing::numbered(kMaxPlaintext, i))) << i;
  }
  ASSERT_TRUE(sender.get());
  ASSERT_TRUE((*cb)->send(ctx, webrtcpeer::testing::numbered(kMaxPlaintext, 7)));
  auto back = (*ca)->incoming().pop_for(ctx, 10s);
  ASSERT_TRUE(back) << err(back);
  EXPECT_TRUE(equal_bytes(back->view(), webrtcpeer::testing::numbered(kMaxPlaintext, 7)));
  EXPECT_EQ(webrtcpeer::testing::code((*ca)->send(ctx, Bytes(kMaxPlaintext + 1, 1))),
            kErrPlaintextSize);

  // Closing the channel closes its peer; the other side's channel ends with its peer.
  ASSERT_TRUE((*ca)->close());
  EXPECT_TRUE(pa->done().is_set());
  EXPECT_EQ(pa->state().kind, webrtcpeer::StateKind::kClosed);
  // Nobody calls close on this side, so the pop waits for the peer's end to arrive; a time-out
  // would give another code than `kQueueClosed`.
  auto gone = (*cb)->incoming().pop_for(ctx, 15s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), kQueueClosed);
  EXPECT_TRUE(pb->done().is_set());
}

}  // namespace
}  // namespace cadrem::payload
