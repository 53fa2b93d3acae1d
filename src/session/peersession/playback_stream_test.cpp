// The playback stream, with the test playing the peer that asks for it and controls the media:
// it seals operations with the records' own playback Sender under the joiner's keying.
#include <gtest/gtest.h>

#include "crypto/crypto.h"
#include "records/keycontext/keycontext.h"
#include "records/playback/playback.h"
#include "session/peersession/session_testing.h"

namespace cadrem::peersession {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;
using webrtcpeer::testing::err;
using webrtcpeer::testing::eventually;

class ScriptedPlayback : public testing::ScriptedJoiner {
 protected:
  // Both peers with the share console's stream options: 4 queued frames a stream.
  webrtcpeer::testing::PeerPairOptions pair_options() const override {
    const webrtcpeer::StreamChannelOptions console{.max_active = 8,
                                                   .max_incoming_frames = 4,
                                                   .max_frame_bytes = 16'384,
                                                   .high_water_bytes = 65'536,
                                                   .low_water_bytes = 16'384};
    webrtcpeer::testing::PeerPairOptions o;
    o.initiator_streams = console;
    o.joiner_streams = console;
    o.datagrams = true;
    return o;
  }

  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScriptedJoiner::SetUp());
    ASSERT_NO_FATAL_FAILURE(open_initiator_with({.generation = 1, .features = {1, 1541}}));
  }

  // The test asks for playback with `controller` in control, the initiator approves, and the
  // test opens the stream.
  void open_playback(uint32_t controller, uint32_t snapshot_interval = 16) {
    const playback::ResourceDescriptor d{.playback_id = random_bytes(16),
                                         .playback_generation = 1,
                                         .media_sha256 = random_bytes(32),
                                         .duration_ms = 600'000,
                                         .controller_direction = controller,
                                         .snapshot_interval = snapshot_interval};
    auto descriptor = playback::marshal_resource_descriptor(d);
    ASSERT_TRUE(descriptor);
    const Bytes grant = granted(playback::kFeature, *descriptor, 65'536);
    ASSERT_FALSE(grant.empty());
    stream_ = random_bytes(16);
    auto [ctx, cancel] = Context::with_timeout(Context::background(), 10s, real_steady_clock());
    CancelOnExit end(cancel);
    channel_ = open_stream(ctx, grant, stream_, playback::kFeature);
    ASSERT_TRUE(channel_);
    ASSERT_TRUE(eventually(
        [&] { return a_->authority().streams == std::vector<std::string>{hex_encode(stream_)}; }));

    // The grant's 64-byte root, derived as the peer does.
    auto info = keycontext::marshal({.scope = keycontext::kScopeGrant,
                                     .generation = 1,
                                     .feature = playback::kFeature,
                                     .grant_id = grant,
                                     .stream_id = {},
                                     .track_id = {},
                                     .direction = 0,
                                     .key_epoch = 0});
    ASSERT_TRUE(info);
    auto root = crypto::hkdf_sha512(root_, attempt_, *info, 64);
    ASSERT_TRUE(root);
    const playback::ReceiverContext rc{.context = {.generation = 1,
                                                   .grant_id = grant,
                                                   .lane_id = stream_,
                                                   .direction = controller,
                                                   .playback_id = d.playback_id,
                                                   .playback_generation = 1,
                                                   .media_sha256 = d.media_sha256,
                                                   .duration_ms = d.duration_ms},
                                       .controller_direction = controller,
                                       .snapshot_interval = snapshot_interval};
    auto sender = playback::new_sender(*root, rc, 1);
    ASSERT_TRUE(sender) << err(sender);
    sender_ = std::move(*sender);
  }

  // A state change from `version` to the next, at `position_ms`.
  void send_change(uint32_t version, uint32_t position_ms) {
    auto frame =
        sender_->seal({.kind = playback::kKindStateChange,
                       .base_version = version,
                       .next_version = version + 1,
                       .state = {.mode = 2, .position_ms = position_ms, .rate_milli = 1000}});
    ASSERT_TRUE(frame) << err(frame);
    send_frame(*frame);
  }
  void send_frame(ByteView frame) {
    ASSERT_TRUE(channel_->send_frame(Context::background(), frame));
  }

  // The revision after the queued state, left in the queue; 0 when there is none.
  uint32_t queued_revision() {
    auto e = a_->events().try_pop<PlaybackEvent>();
    if (!e) return 0;
    const uint32_t next = e->state.next_revision;
    (void)a_->events().try_push(std::move(*e));  // a newer one may have come meanwhile
    return next;
  }

  Bytes stream_;
  std::shared_ptr<webrtcpeer::StreamChannel> channel_;
  std::unique_ptr<playback::Sender> sender_;
};

// Nobody reads the queue: each state replaces the one before, so the ninth costs nothing.
TEST_F(ScriptedPlayback, EachOperationReplacesTheQueuedState) {
  ASSERT_NO_FATAL_FAILURE(open_playback(2));
  for (uint32_t i = 1; i <= 10; ++i) {
    ASSERT_NO_FATAL_FAILURE(send_change(i - 1, i * 1000));
    ASSERT_TRUE(eventually([&] { return queued_revision() == i + 1; })) << i;
    EXPECT_EQ(a_->events().count<PlaybackEvent>(), 1u);
  }
  initiator_clock_.advance(2s);
  auto e = a_->events().try_pop<PlaybackEvent>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->stream_id, stream_);
  EXPECT_EQ(e->state.playback_version, 10u);
  EXPECT_EQ(e->state.mutations_since_snapshot, 10u);
  EXPECT_EQ(e->state.state.position_ms, 10'000u);
  EXPECT_EQ(e->state.state.mode, 2u);

  // 30 s without an event: the sweep closes the stream, and its queued state goes with it.
  ASSERT_NO_FATAL_FAILURE(send_change(10, 11'000));
  ASSERT_TRUE(eventually([&] { return queued_revision() == 12; }));
  initiator_clock_.advance(30s);
  ASSERT_TRUE(eventually([&] { return a_->authority().streams.empty(); }));
  EXPECT_EQ(a_->events().count<PlaybackEvent>(), 0u);
  EXPECT_FALSE(a_->err());
}

TEST_F(ScriptedPlayback, AFrameToTheControllerEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(open_playback(1));
  send_frame(Bytes(100, 7));
  expect_failure(kErrState);
}

// The 1,024-byte bound closes the stream under a larger frame; the session goes on.
TEST_F(ScriptedPlayback, AFrameOverTheBoundClosesTheStream) {
  ASSERT_NO_FATAL_FAILURE(open_playback(2));
  send_frame(Bytes(1025, 7));
  ASSERT_TRUE(eventually([&] { return a_->authority().streams.empty(); }));
  EXPECT_FALSE(a_->err());
}

// 60 frames a second: twice that arriving with no time passing still pass; one more does not.
TEST_F(ScriptedPlayback, TheReceiveBucketHoldsTwiceTheSendersBurst) {
  ASSERT_NO_FATAL_FAILURE(open_playback(2, 128));
  for (uint32_t i = 1; i <= 120; ++i) {
    ASSERT_NO_FATAL_FAILURE(send_change(i - 1, i));
    ASSERT_TRUE(eventually([&] { return queued_revision() == i + 1; })) << i;
  }
  EXPECT_FALSE(a_->err());
  ASSERT_NO_FATAL_FAILURE(send_change(120, 121));
  expect_failure(kErrState);
}

}  // namespace
}  // namespace cadrem::peersession
