// A session over a real link: both devices meet through a cadrem-service the test starts and
// connect over WebRTC on loopback, without datagram channels.
#include "peer/nativepairing/testing/link.h"

#include <gtest/gtest.h>

#include <future>

#include "core/random.h"
#include "peer/nativepairing/keys.h"
#include "peer/webrtcpeer/testing/peer_pair.h"
#include "session/peersession/session.h"

namespace cadrem::peersession {
namespace {

using namespace std::chrono_literals;
using nativepairing::testing::text_of;
using webrtcpeer::testing::eventually;

// Pairing comes first, then a secure channel on each peer, then a session on top of that, and each
// layer is handed objects from the one below. Every layer is asserted before the next dereferences
// it.
TEST(SessionOverALink, TenFeaturesAndAMessageEachWay) {
  service::testing::ServiceChild service;
  ASSERT_TRUE(service.running());
  auto keys = nativepairing::load_keys(Context(), service.origin());
  ASSERT_TRUE(keys) << text_of(keys);
  auto config = [&] {
    auto c = nativepairing::testing::loopback_config(service, *keys);
    c.peer_base.peer_session_v2 = true;
    c.peer_base.stream_channels = webrtcpeer::default_stream_channel_options();
    return c;
  };
  // One 60-second limit covers the connection, both opens and the event pops below, so a peer that
  // never answers fails the test instead of hanging it.
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 60s, real_steady_clock());
  CancelOnExit end(cancel);
  const auto secret = random_secret(32);
  auto [creator, joiner] = nativepairing::testing::connect_both(ctx, &nativepairing::connect,
                                                                config(), config(), secret.view());
  ASSERT_TRUE(creator) << text_of(creator);
  ASSERT_TRUE(joiner) << text_of(joiner);
  const auto& pi = (*creator)->peer();
  const auto& pj = (*joiner)->peer();

  // Both sides must be given the same bytes here, so one secret is drawn and viewed twice.
  const auto export_secret = random_secret(32);
  // The joiner opens on its own thread so that both opens are in progress at once. Called in turn
  // on one thread, the first could wait for a peer that has not started.
  auto secure_j = std::async(std::launch::async, [&] {
    return payload::Channel::open_peer_session_v2(ctx, pj, export_secret.view(),
                                                  webrtcpeer::kRoleJoiner, system_entropy(),
                                                  real_steady_clock());
  });
  auto secure_i = payload::Channel::open_peer_session_v2(ctx, pi, export_secret.view(),
                                                         webrtcpeer::kRoleInitiator,
                                                         system_entropy(), real_steady_clock());
  auto sj = secure_j.get();
  ASSERT_TRUE(secure_i) << text_of(secure_i);
  ASSERT_TRUE(sj) << text_of(sj);

  auto opening_j = std::async(std::launch::async, [&] {
    return Session::open_with_options(
        ctx, pj, *sj, webrtcpeer::kRoleJoiner,
        {.log_catalog = {}, .clock = &real_steady_clock(), .entropy = &system_entropy()});
  });
  auto a = Session::open_with_options(
      ctx, pi, *secure_i, webrtcpeer::kRoleInitiator,
      {.log_catalog = {}, .clock = &real_steady_clock(), .entropy = &system_entropy()});
  auto b = opening_j.get();
  ASSERT_TRUE(a) << text_of(a);
  ASSERT_TRUE(b) << text_of(b);
  // The sets are compared whole, so an extra feature fails the test just as a missing one does.
  // 1538 is not among them, and the request below is refused for it.
  const std::set<uint32_t> ten{1, 1281, 1282, 1283, 1284, 1285, 1537, 1539, 1540, 1541};
  EXPECT_EQ((*a)->remote_features(), ten);
  EXPECT_EQ((*b)->remote_features(), ten);
  // Without datagram channels there are no cursor lanes to ask for.
  EXPECT_EQ(text_of((*a)->request_feature(1538, {}, 100)), kErrState);

  // The identifier a gets back is the one b approves, and the grant b returns is the one a opens
  // its stream with. Each step first polls until the other side has seen the previous one, because
  // the control messages cross the link asynchronously.
  auto request = (*a)->request_message(16'384);
  ASSERT_TRUE(request) << text_of(request);
  ASSERT_TRUE(eventually([&] { return (*b)->pending_requests().size() == 1; }, 10s));
  auto grant = (*b)->approve_request(*request);
  ASSERT_TRUE(grant) << text_of(grant);
  ASSERT_TRUE(eventually([&] { return (*a)->received_grants().size() == 1; }, 10s));
  auto stream = (*a)->open_message_stream(*grant);
  ASSERT_TRUE(stream) << text_of(stream);
  // b sends on this stream as well, so it must list the stream before the two sends below.
  ASSERT_TRUE(eventually([&] { return !(*b)->authority().streams.empty(); }, 10s));
  ASSERT_TRUE((*a)->send_message(*stream, "to the joiner"));
  ASSERT_TRUE((*b)->send_message(*stream, "to the initiator"));
  auto got_b = (*b)->events().pop<Message>(ctx);
  auto got_a = (*a)->events().pop<Message>(ctx);
  ASSERT_TRUE(got_b && got_a);
  EXPECT_EQ(got_b->text, "to the joiner");
  EXPECT_EQ(got_b->stream_id, *stream);
  EXPECT_EQ(got_a->text, "to the initiator");

  EXPECT_FALSE((*a)->close());
  // b has to finish before its error and event queue are read. A close by a reaches b as
  // kErrControlClosed, not as a silent end.
  ASSERT_TRUE((*b)->done().wait_for(10s));
  EXPECT_TRUE((*b)->err() && (*b)->err()->is(kErrControlClosed));
  EXPECT_TRUE((*b)->events().closed());
  (void)(*creator)->close();
  (void)(*joiner)->close();
}

}  // namespace
}  // namespace cadrem::peersession
