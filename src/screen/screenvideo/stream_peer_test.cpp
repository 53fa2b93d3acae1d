// A screen stream over a real payload channel between two real peers on 127.0.0.1. The viewer
// runs the stream's entry point; the test plays the provider with the protocol functions, since
// this build has no capture path.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <mutex>

#include "peer/webrtcpeer/testing/peer_pair.h"
#include "screen/screenvideo/run.h"
#include "screen/screenvideo/test_frames.h"
#include "screen/screenvideo/testing/payload_peers.h"

namespace cadrem::screenvideo {
namespace {

using namespace std::chrono_literals;
using testing::avc_fixture;
using testing::make_frame;
using testing::PayloadPeers;
using webrtcpeer::testing::err;

TEST(StreamOverPeers, HelloFramesStatisticsAndEnd) {
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 40s, real_steady_clock());
  CancelOnExit end(cancel);
  PayloadPeers peers;
  ASSERT_NO_FATAL_FAILURE(peers.connect(ctx));

  std::mutex mu;
  std::vector<Frame> frames;
  std::vector<Stats> stats;
  Event active;
  RunParams rp(real_steady_clock(), system_clock());
  rp.active = [&] { active.set(); };
  rp.frame = [&](const Frame& f) {
    std::lock_guard lock(mu);
    frames.push_back(f);
  };
  rp.stats = [&](const Stats& s) {
    std::lock_guard lock(mu);
    stats.push_back(s);
  };
  auto viewer = std::async(std::launch::async, [&] { return run(ctx, *peers.viewer, rp); });
  // On any early way out the channels close first, so the viewer ends before it is waited for.
  struct CloseFirst {
    PayloadPeers& p;
    ~CloseFirst() { p.close(); }
  } close_first{peers};

  ASSERT_TRUE(negotiate(ctx, *peers.provider, true, false, real_steady_clock()));
  ASSERT_TRUE(active.wait_for(10s));

  // The raw frame of 12,288 bytes goes as two chunks; the codec change before the large H.264
  // frames needs their key frame first.
  Bytes raw(64 * 48 * 4);
  for (size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<uint8_t>(i * 13 + (i >> 8));
  const std::vector<Frame> sent = {
      make_frame(1, kCodecH264, avc_fixture("avc_176x144_key.h264"), 176, 144, true),
      make_frame(2, kCodecH264, avc_fixture("avc_176x144_delta1.h264"), 176, 144, false),
      make_frame(3, kCodecH264, avc_fixture("avc_176x144_delta2.h264"), 176, 144, false),
      make_frame(4, kCodecRaw, raw, 64, 48, true),
      make_frame(5, kCodecH264, avc_fixture("avc_1920x1080_key.h264"), 1920, 1080, true),
      make_frame(6, kCodecH264, avc_fixture("avc_1920x1080_delta.h264"), 1920, 1080, false),
  };
  for (const Frame& f : sent) {
    ASSERT_TRUE(send_frame(ctx, *peers.provider, f)) << f.sequence;
    auto ack = recv(ctx, *peers.provider);
    ASSERT_TRUE(ack) << f.sequence << ": " << err(ack);
    EXPECT_EQ(*ack, ack_message(f.sequence));
  }

  Stats st;
  st.options = default_options();
  st.fps = 30;
  st.mbps = 2.5;
  st.rtt_ms = 4;
  st.jitter_ms = 1;
  st.scale = 1;
  st.backend = "loopback test";
  ASSERT_TRUE(send_control(ctx, *peers.provider, stats_message(st), real_steady_clock()));
  ASSERT_TRUE(send_control(ctx, *peers.provider, as_bytes(kStoppedMessage), real_steady_clock()));
  EXPECT_EQ(viewer.get().text(), kErrStopped);

  std::lock_guard lock(mu);
  ASSERT_EQ(frames.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(frames[i].sequence, sent[i].sequence);
    EXPECT_EQ(frames[i].codec, sent[i].codec) << i;
    EXPECT_EQ(frames[i].key, sent[i].key) << i;
    EXPECT_EQ(frames[i].width, sent[i].width) << i;
    EXPECT_EQ(frames[i].height, sent[i].height) << i;
    EXPECT_EQ(frames[i].data, sent[i].data) << i;
  }
  ASSERT_EQ(stats.size(), 1u);
  EXPECT_EQ(stats[0].fps, 30);
  EXPECT_EQ(stats[0].mbps, 2.5);
  EXPECT_EQ(stats[0].rtt_ms, 4);
  EXPECT_EQ(stats[0].backend, "loopback test");
  EXPECT_EQ(stats[0].options.compression, st.options.compression);
  EXPECT_GT(stats[0].sampled_at, 0);

  // The provider's close ends the viewer's channel and both peers.
  ASSERT_TRUE(peers.provider->close());
  auto gone = peers.viewer->incoming().pop_for(ctx, 15s);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), kQueueClosed);
  EXPECT_TRUE(peers.provider_peer->done().is_set());
  EXPECT_TRUE(peers.viewer_peer->done().wait_for(5s));
}

}  // namespace
}  // namespace cadrem::screenvideo
