// The payload channel over two real peers on 127.0.0.1: the control channel as its transport,
// the largest messages both ways, and closing the channel closing the peer.
#include <gtest/gtest.h>

#include <future>

#include "peer/payload/channel.h"
#include "peer/rtc/engine.h"
#include "peer/webrtcpeer/peer.h"
#include "peer/webrtcpeer/peer_test_util.h"

namespace cadrem::payload {
namespace {

using namespace std::chrono_literals;
using webrtcpeer::Peer;
using webrtcpeer::testing::err;
using webrtcpeer::testing::numbered;
using webrtcpeer::testing::SignalPump;

TEST(PayloadOverPeers, CarriesTheLargestMessagesAndClosesThePeer) {
  SignalPump to_joiner, to_initiator;
  rtc::EngineConfig ec;
  ec.loopback_only = true;
  auto e1 = rtc::make_engine(ec);
  auto e2 = rtc::make_engine(ec);
  ASSERT_TRUE(e1 && e2);
  webrtcpeer::Options o;
  o.ice_servers = std::vector<std::string>{};
  o.api = *e1;
  auto a = Peer::create(webrtcpeer::kRoleInitiator, to_joiner.sender(), o);
  o.api = *e2;
  auto b = Peer::create(webrtcpeer::kRoleJoiner, to_initiator.sender(), o);
  ASSERT_TRUE(a && b);
  std::shared_ptr<Peer> pa = *a, pb = *b;
  to_joiner.start(pb);
  to_initiator.start(pa);

  auto [ctx, cancel] = Context::with_timeout(Context::background(), 20s);
  CancelOnExit end(cancel);
  ASSERT_TRUE(pa->start(ctx));
  for (auto* p : {&pa, &pb}) {
    auto w = (*p)->wait_direct(ctx, 0);
    ASSERT_TRUE(w.status) << err(w.status);
  }

  auto secret = random_secret(32);
  auto fb = std::async(std::launch::async,
                       [&] { return Channel::open(ctx, pb, secret.view(), kRoleJoiner); });
  auto ca = Channel::open(ctx, pa, secret.view(), kRoleInitiator);
  auto cb = fb.get();
  ASSERT_TRUE(ca) << err(ca);
  ASSERT_TRUE(cb) << err(cb);

  constexpr uint32_t kCount = 200;
  auto sender = std::async(std::launch::async, [&] {
    for (uint32_t i = 0; i < kCount; ++i) {
      if (auto r = (*ca)->send(ctx, numbered(kMaxPlaintext, i)); !r) return r;
    }
    return Status{};
  });
  for (uint32_t i = 0; i < kCount; ++i) {
    auto m = (*cb)->incoming().pop_for(ctx, 10s);
    ASSERT_TRUE(m) << i << ": " << err(m);
    ASSERT_TRUE(equal_bytes(m->view(), numbered(kMaxPlaintext, i))) << i;
  }
  ASSERT_TRUE(sender.get());
  ASSERT_TRUE((*cb)->send(ctx, numbered(kMaxPlaintext, 7)));
  auto back = (*ca)->incoming().pop_for(ctx, 10s);
  ASSERT_TRUE(back) << err(back);
  EXPECT_TRUE(equal_bytes(back->view(), numbered(kMaxPlaintext, 7)));
  EXPECT_EQ(webrtcpeer::testing::code((*ca)->send(ctx, Bytes(kMaxPlaintext + 1, 1))),
            kErrPlaintextSize);

  // Closing the channel closes its peer; the other side's channel ends with its peer.
  ASSERT_TRUE((*ca)->close());
  EXPECT_TRUE(pa->done().is_set());
  EXPECT_EQ(pa->state().kind, webrtcpeer::kStateClosed);
  auto gone = (*cb)->incoming().pop_for(ctx, 15s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), kQueueClosed);
  EXPECT_TRUE(pb->done().is_set());

  to_joiner.stop();
  to_initiator.stop();
  (void)pb->close();
}

}  // namespace
}  // namespace cadrem::payload
