// Stream channels: options and labels, then two real loopback peers (open and accept both ways,
// limits, full queues, close reasons) and the fake engine for what real peers can't produce on
// demand (a full send buffer, bad incoming channels and messages, a restart, a channel that
// opens late or never).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <thread>

#include "core/encoding.h"
#include "core/frame_transport.h"
#include "peer/webrtcpeer/peer.h"
#include "peer/webrtcpeer/testing/peer_pair.h"

namespace cadrem::webrtcpeer {
namespace {

using namespace std::chrono_literals;
using testing::code;
using testing::err;
using testing::eventually;
using testing::fresh_id;
using testing::kChannelWait;
using testing::pattern;
using testing::PeerPair;
using testing::PeerPairOptions;

std::string reason(const std::shared_ptr<StreamChannel>& s) {
  auto e = s->err();
  return e ? e->text() : std::string("<open>");
}

// Reads the frames left in a stream's queue until it ends.
std::vector<SecretBytes> drain(StreamChannel& s) {
  std::vector<SecretBytes> out;
  for (;;) {
    auto f = s.incoming_frames().pop_for(kChannelWait);
    if (!f) break;
    out.push_back(std::move(*f));
  }
  return out;
}

TEST(StreamOptions, ResolveFillsDefaultsAndChecksRanges) {
  auto d = resolve_stream_channel_options({});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->max_active, 8);
  EXPECT_EQ(d->max_incoming_frames, 128);
  EXPECT_EQ(d->max_frame_bytes, 16384);
  EXPECT_EQ(d->high_water_bytes, 262144u);
  EXPECT_EQ(d->low_water_bytes, 65536u);

  struct Case {
    StreamChannelOptions o;
    const char* want;  // null: accepted
  } cases[] = {
      {{9, 0, 0, 0, 0}, "STREAM_OPTIONS_ACTIVE_LIMIT_INVALID"},
      {{-1, 0, 0, 0, 0}, "STREAM_OPTIONS_ACTIVE_LIMIT_INVALID"},
      {{0, 129, 0, 0, 0}, "STREAM_OPTIONS_INCOMING_QUEUE_INVALID"},
      {{0, -5, 0, 0, 0}, "STREAM_OPTIONS_INCOMING_QUEUE_INVALID"},
      {{0, 0, 16385, 0, 0}, "STREAM_OPTIONS_FRAME_SIZE_INVALID"},
      {{0, 0, 1000, 1000, 1000}, nullptr},
      {{0, 0, 1000, 999, 500}, "STREAM_OPTIONS_HIGH_WATER_INVALID"},
      {{0, 0, 0, 524289, 0}, "STREAM_OPTIONS_HIGH_WATER_INVALID"},
      {{0, 0, 0, 524288, 524288}, nullptr},
      {{0, 0, 0, 0, 262145}, "STREAM_OPTIONS_LOW_WATER_INVALID"},
      // Checked in order: the first bad field is the one reported.
      {{9, 129, 16385, 1, 0}, "STREAM_OPTIONS_ACTIVE_LIMIT_INVALID"},
  };
  for (const auto& c : cases) {
    auto r = resolve_stream_channel_options(c.o);
    if (c.want) {
      EXPECT_EQ(code(r), c.want) << c.o.max_active << " " << c.o.high_water_bytes;
    } else {
      EXPECT_TRUE(r) << err(r);
    }
  }
}

TEST(StreamOptions, PeerReportsTheStreamErrorBeforeTheControlOne) {
  rtc::testing::FakeEngine engine;
  Options o;
  o.api = std::shared_ptr<rtc::Engine>(&engine, [](rtc::Engine*) {});
  o.stream_channels = StreamChannelOptions{9, 0, 0, 0, 0};
  o.control_channel = ControlChannelOptions{1, 0};
  auto p = Peer::create(
      kRoleInitiator, [](const Context&, const signaling::Signal&) { return ok(); }, o,
      real_steady_clock());
  EXPECT_EQ(code(p), "STREAM_OPTIONS_ACTIVE_LIMIT_INVALID");
}

TEST(StreamLabel, OnlyTheCanonicalFormIsAStreamLabel) {
  Bytes id(16);
  for (size_t i = 0; i < id.size(); ++i) id[i] = static_cast<uint8_t>(0xf0 + i);
  const std::string label = stream_channel_label(id);
  ASSERT_EQ(label.size(), 39u);
  auto back = parse_stream_channel_label(label);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, id);

  const std::string rest = label.substr(17);
  // The last character carries 4 unused bits: 'B' is a canonical 'A' plus one of them.
  std::string trailing = label;
  trailing.back() = trailing.back() == 'A' ? 'B' : static_cast<char>(trailing.back() + 1);
  const std::string bad[] = {
      label + "==",                           // padded
      "cadrem-stream-v1/" + rest.substr(1),   // 21 characters
      "cadrem-stream-v1/+" + rest.substr(1),  // outside the URL-safe alphabet
      trailing,                               // non-zero unused bits
      "cadrem-stream-v2/" + rest,
      "",
  };
  for (const auto& b : bad) EXPECT_FALSE(parse_stream_channel_label(b)) << b;
}

// ---- two real peers on loopback ----

class LoopbackStreams : public ::testing::Test {
 protected:
  PeerPair pair_;
};

TEST_F(LoopbackStreams, OpenAcceptExchangeAndCloseBothWays) {
  ASSERT_NO_FATAL_FAILURE(pair_.connect());
  Canceler cancel;
  auto ctx = testing::bounded(kChannelWait, &cancel);
  CancelOnExit end(cancel);

  struct Dir {
    std::shared_ptr<Peer> opener, acceptor;
  };
  for (auto [opener, acceptor] :
       {Dir{pair_.initiator, pair_.joiner}, Dir{pair_.joiner, pair_.initiator}}) {
    SCOPED_TRACE(opener->role());
    const Bytes id = fresh_id();
    auto a = opener->open_stream_channel(ctx, id);
    ASSERT_TRUE(a) << err(a);
    auto b = acceptor->accept_stream_channel(ctx);
    ASSERT_TRUE(b) << err(b);
    EXPECT_EQ((*b)->stream_id(), id);
    EXPECT_EQ((*a)->label(), (*b)->label());
    EXPECT_FALSE((*a)->accepted());
    EXPECT_TRUE((*b)->accepted());
    EXPECT_EQ(code(opener->open_stream_channel(ctx, id)), "STREAM_DUPLICATE");
    EXPECT_EQ(code(opener->open_stream_channel(ctx, Bytes(15))), "STREAM_ID_INVALID");

    // Frames in order both ways, through the frame transport interface; the limit is exact.
    FrameTransport& there = **a;
    FrameTransport& back = **b;
    const Bytes big = pattern(16384, 1), small = pattern(1, 2);
    ASSERT_TRUE(there.send_frame(ctx, big));
    ASSERT_TRUE(there.send_frame(ctx, small));
    EXPECT_EQ(code(there.send_frame(ctx, pattern(16385, 3))), "STREAM_FRAME_SIZE_INVALID");
    EXPECT_EQ(code(there.send_frame(ctx, Bytes{})), "STREAM_FRAME_SIZE_INVALID");
    ASSERT_TRUE(back.send_frame(ctx, small));
    auto f1 = back.incoming_frames().pop_for(kChannelWait);
    auto f2 = back.incoming_frames().pop_for(kChannelWait);
    auto f3 = there.incoming_frames().pop_for(kChannelWait);
    ASSERT_TRUE(f1 && f2 && f3);
    EXPECT_TRUE(equal_bytes(*f1, big));
    EXPECT_TRUE(equal_bytes(*f2, small));
    EXPECT_TRUE(equal_bytes(*f3, small));
    EXPECT_FALSE((*a)->err());

    // The opener closes: the other side learns "STREAM_CHANNEL_CLOSED" and its close gives none.
    EXPECT_TRUE((*a)->close());
    EXPECT_TRUE((*a)->close());
    EXPECT_EQ(reason(*a), "STREAM_CHANNEL_CLOSED");
    ASSERT_TRUE((*b)->done().wait_for(kChannelWait));
    EXPECT_EQ(reason(*b), "STREAM_CHANNEL_CLOSED");
    EXPECT_TRUE((*b)->close());
    EXPECT_EQ(code((*a)->send_frame(ctx, small)), "STREAM_CHANNEL_CLOSED");
    EXPECT_TRUE((*a)->incoming_frames().closed());

    // The label is free again once the old stream is gone.
    auto again = opener->open_stream_channel(ctx, id);
    ASSERT_TRUE(again) << err(again);
    auto again_b = acceptor->accept_stream_channel(ctx);
    ASSERT_TRUE(again_b) << err(again_b);
    (void)(*again)->close();
  }
}

TEST_F(LoopbackStreams, EightStreamsInAnyMixThenTheNinthIsRefused) {
  ASSERT_NO_FATAL_FAILURE(pair_.connect());
  Canceler cancel;
  auto ctx = testing::bounded(kChannelWait, &cancel);
  CancelOnExit end(cancel);

  std::vector<std::shared_ptr<StreamChannel>> keep;
  for (int i = 0; i < 4; ++i) {
    for (auto* p : {&pair_.initiator, &pair_.joiner}) {
      auto s = (*p)->open_stream_channel(ctx, fresh_id());
      ASSERT_TRUE(s) << err(s);
      keep.push_back(*s);
    }
  }
  for (int i = 0; i < 4; ++i) {
    for (auto* p : {&pair_.initiator, &pair_.joiner}) {
      auto s = (*p)->accept_stream_channel(ctx);
      ASSERT_TRUE(s) << err(s);
      keep.push_back(*s);
    }
  }
  for (auto* p : {&pair_.initiator, &pair_.joiner})
    EXPECT_EQ(code((*p)->open_stream_channel(ctx, fresh_id())), "STREAM_ACTIVE_LIMIT");

  // A closed stream frees its place on both sides.
  ASSERT_TRUE(keep.front()->close());
  ASSERT_TRUE(eventually([&] {
    return std::count_if(keep.begin(), keep.end(), [](auto& s) { return s->err().has_value(); }) ==
           2;
  }));
  auto s = pair_.joiner->open_stream_channel(ctx, fresh_id());
  ASSERT_TRUE(s) << err(s);
  EXPECT_TRUE(pair_.initiator->accept_stream_channel(ctx));
}

TEST_F(LoopbackStreams, AFullReceiveQueueHoldsFramesAndOversizedFramesCloseTheStream) {
  ASSERT_NO_FATAL_FAILURE(pair_.connect());
  Canceler cancel;
  auto ctx = testing::bounded(kChannelWait, &cancel);
  CancelOnExit end(cancel);

  // The receiver bounds a stream before it arrives: 1024 bytes, 4 frames. Ten times the queue
  // sent before anything is read all arrive, in order, and the stream stays open.
  const Bytes id = fresh_id();
  ASSERT_TRUE(pair_.joiner->limit_stream_receive(id, 1024, 4));
  auto a = pair_.initiator->open_stream_channel(ctx, id);
  ASSERT_TRUE(a) << err(a);
  auto b = pair_.joiner->accept_stream_channel(ctx);
  ASSERT_TRUE(b) << err(b);
  constexpr uint32_t kFrames = 40;
  for (uint32_t i = 0; i < kFrames; ++i)
    ASSERT_TRUE((*a)->send_frame(ctx, testing::numbered(1024, i)));
  ASSERT_TRUE(eventually([&] { return (*b)->incoming_frames().size() == 4; }));
  for (uint32_t i = 0; i < kFrames; ++i) {
    auto f = (*b)->incoming_frames().pop_for(kChannelWait);
    ASSERT_TRUE(f) << i << " " << reason(*b);
    EXPECT_TRUE(equal_bytes(*f, testing::numbered(1024, i))) << i;
  }
  EXPECT_FALSE((*b)->err());
  EXPECT_FALSE((*a)->err());

  // Closed while frames wait in the queue and behind it: the queued ones stay readable, then
  // the queue ends, and the sender learns of the close.
  for (uint32_t i = 0; i < 12; ++i) ASSERT_TRUE((*a)->send_frame(ctx, testing::numbered(1024, i)));
  ASSERT_TRUE(eventually([&] { return (*b)->incoming_frames().size() == 4; }));
  ASSERT_TRUE((*b)->close());
  auto left = drain(**b);
  ASSERT_EQ(left.size(), 4u);
  for (uint32_t i = 0; i < 4; ++i) EXPECT_TRUE(equal_bytes(left[i], testing::numbered(1024, i)));
  ASSERT_TRUE((*a)->done().wait_for(kChannelWait));
  EXPECT_EQ(reason(*a), "STREAM_CHANNEL_CLOSED");

  // A frame above the receiver's bound (below the sender's own) closes the stream.
  const Bytes id2 = fresh_id();
  ASSERT_TRUE(pair_.initiator->limit_stream_receive(id2, 1024, 4));
  auto c = pair_.joiner->open_stream_channel(ctx, id2);
  ASSERT_TRUE(c) << err(c);
  auto d = pair_.initiator->accept_stream_channel(ctx);
  ASSERT_TRUE(d) << err(d);
  ASSERT_TRUE((*c)->send_frame(ctx, pattern(1025, 1)));
  ASSERT_TRUE((*d)->done().wait_for(kChannelWait));
  EXPECT_EQ(reason(*d), "STREAM_FRAME_INVALID");
}

// A stream whose reader stops is held for it alone: the stream beside it goes on meanwhile, a
// reader back within its hold gets every frame in order, and a stream sent more than its hold
// is closed with its own reason, never cut short while it looks open.
TEST_F(LoopbackStreams, AReaderThatStopsHoldsBackNoOtherStream) {
  ASSERT_NO_FATAL_FAILURE(pair_.connect());
  Canceler cancel;
  auto ctx = testing::bounded(60s, &cancel);
  CancelOnExit end(cancel);
  auto a = pair_.initiator->open_stream_channel(ctx, fresh_id());
  ASSERT_TRUE(a) << err(a);
  auto b = pair_.joiner->accept_stream_channel(ctx);
  ASSERT_TRUE(b) << err(b);
  auto c = pair_.joiner->open_stream_channel(ctx, fresh_id());
  ASSERT_TRUE(c) << err(c);
  auto d = pair_.initiator->accept_stream_channel(ctx);
  ASSERT_TRUE(d) << err(d);
  auto other_goes_on = [&](uint8_t n) {
    if (!(*c)->send_frame(ctx, pattern(20, n))) return false;
    auto f = (*d)->incoming_frames().pop_for(kChannelWait);
    return f && equal_bytes(*f, pattern(20, n));
  };

  // Within the hold: more than the receive queue and the connection's own inbound limit
  // together, while the other stream carries on.
  const uint32_t within = static_cast<uint32_t>(kStreamPausedHold / 16384);
  for (uint32_t i = 0; i < within; ++i) {
    ASSERT_TRUE((*a)->send_frame(ctx, testing::numbered(16384, i))) << i;
  }
  EXPECT_TRUE(other_goes_on(1));
  for (uint32_t i = 0; i < within; ++i) {
    auto f = (*b)->incoming_frames().pop_for(kChannelWait);
    ASSERT_TRUE(f) << i << " of " << within << ": " << reason(*b);
    ASSERT_TRUE(equal_bytes(*f, testing::numbered(16384, i))) << i;
  }
  EXPECT_FALSE((*b)->err());

  // Past it: the stream closes on both sides, the other goes on, and what the reader got before
  // the close is the stream's start, in order.
  constexpr uint32_t kMaxFrames = 4096;  // 64 MiB
  uint32_t sent = 0;
  while (sent < kMaxFrames && (*a)->send_frame(ctx, testing::numbered(16384, sent))) ++sent;
  ASSERT_LT(sent, kMaxFrames);
  ASSERT_TRUE((*b)->done().wait_for(kChannelWait));
  EXPECT_EQ(reason(*b), "STREAM_RECEIVE_HOLD_LIMIT");
  ASSERT_TRUE((*a)->done().wait_for(kChannelWait));
  EXPECT_TRUE(other_goes_on(2));
  uint32_t got = 0;
  while (auto f = (*b)->incoming_frames().pop_for(100ms)) {
    ASSERT_TRUE(equal_bytes(*f, testing::numbered(16384, got))) << got;
    ++got;
  }
  EXPECT_LT(got, sent);
}

TEST_F(LoopbackStreams, ReceiveBoundsAreCheckedAndConsumed) {
  PeerPairOptions o;
  o.joiner_streams = StreamChannelOptions{2, 64, 8192, 0, 0};
  ASSERT_NO_FATAL_FAILURE(pair_.connect(o));
  Canceler cancel;
  auto ctx = testing::bounded(kChannelWait, &cancel);
  CancelOnExit end(cancel);
  Peer& p = *pair_.joiner;

  const Bytes id = fresh_id();
  struct Case {
    int maximum, frames;
    const char* want;
  } invalid[] = {{0, 4, "STREAM_FRAME_BOUND_INVALID"},
                 {8193, 4, "STREAM_FRAME_BOUND_INVALID"},
                 {1024, 0, "STREAM_FRAME_BOUND_INVALID"},
                 {1024, 65, "STREAM_FRAME_BOUND_INVALID"}};
  for (const auto& c : invalid)
    EXPECT_EQ(code(p.limit_stream_receive(id, c.maximum, c.frames)), c.want);
  EXPECT_EQ(code(p.limit_stream_receive(Bytes(17), 1024, 4)), "STREAM_ID_INVALID");

  ASSERT_TRUE(p.limit_stream_receive(id, 8192, 64));
  EXPECT_EQ(code(p.limit_stream_receive(id, 1024, 4)), "STREAM_FRAME_BOUND_DUPLICATE");
  p.forget_stream_frame_limit(id);
  ASSERT_TRUE(p.limit_stream_receive(id, 1024, 4));
  ASSERT_TRUE(p.limit_stream_receive(fresh_id(), 1024, 4));
  EXPECT_EQ(code(p.limit_stream_receive(fresh_id(), 1024, 4)), "STREAM_FRAME_BOUND_LIMIT");

  auto s = p.open_stream_channel(ctx, id);  // takes its bound
  ASSERT_TRUE(s) << err(s);
  EXPECT_EQ(code(p.limit_stream_receive(id, 1024, 4)), "STREAM_FRAME_BOUND_TOO_LATE");
  EXPECT_EQ(code((*s)->send_frame(ctx, pattern(8193, 1))), "STREAM_FRAME_SIZE_INVALID");
  EXPECT_EQ(code((*s)->send_frame(ctx, pattern(1025, 1))), "STREAM_FRAME_SIZE_INVALID");
  EXPECT_TRUE((*s)->send_frame(ctx, pattern(1024, 1)));
}

TEST_F(LoopbackStreams, ClosingThePeerEndsEveryStream) {
  ASSERT_NO_FATAL_FAILURE(pair_.connect());
  Canceler cancel;
  auto ctx = testing::bounded(kChannelWait, &cancel);
  CancelOnExit end(cancel);
  auto a = pair_.initiator->open_stream_channel(ctx, fresh_id());
  ASSERT_TRUE(a) << err(a);
  auto b = pair_.joiner->accept_stream_channel(ctx);
  ASSERT_TRUE(b) << err(b);
  ASSERT_TRUE((*a)->send_frame(ctx, pattern(10, 1)));
  ASSERT_TRUE((*b)->incoming_frames().pop_for(kChannelWait));

  std::atomic<bool> accept_ended{false};
  std::string accept_err;
  std::thread acceptor([&] {
    accept_err = err(pair_.initiator->accept_stream_channel(ctx));
    accept_ended = true;
  });
  ASSERT_TRUE(pair_.initiator->close());
  acceptor.join();
  EXPECT_EQ(accept_err, "WEBRTC_CLOSED");
  EXPECT_EQ(reason(*a), "WEBRTC_CLOSED");
  EXPECT_EQ(code((*a)->send_frame(ctx, pattern(10, 1))), "STREAM_CHANNEL_CLOSED");
  EXPECT_EQ(code(pair_.initiator->open_stream_channel(ctx, fresh_id())), "WEBRTC_CLOSED");
  EXPECT_EQ(code(pair_.initiator->limit_stream_receive(fresh_id(), 10, 1)),
            "STREAM_FRAME_BOUND_INVALID");
  EXPECT_TRUE(pair_.initiator->incoming_stream_channels()->closed());
  // The other side loses the stream (with its own close, or with its failing peer).
  ASSERT_TRUE((*b)->done().wait_for(kChannelWait));
}

TEST(StreamPeer, DisabledOrNotDirectPeersRefuse) {
  rtc::testing::FakeEngine engine;
  Options o;
  o.api = std::shared_ptr<rtc::Engine>(&engine, [](rtc::Engine*) {});
  auto send = [](const Context&, const signaling::Signal&) { return ok(); };
  auto off = Peer::create(kRoleInitiator, send, o, real_steady_clock());
  ASSERT_TRUE(off) << err(off);
  Context ctx;
  EXPECT_EQ(code((*off)->open_stream_channel(ctx, fresh_id())), "STREAM_CHANNELS_DISABLED");
  EXPECT_EQ(code((*off)->accept_stream_channel(ctx)), "STREAM_CHANNELS_DISABLED");
  EXPECT_EQ((*off)->incoming_stream_channels(), nullptr);
  EXPECT_EQ(code((*off)->limit_stream_receive(fresh_id(), 10, 1)), "STREAM_FRAME_BOUND_INVALID");

  o.stream_channels = StreamChannelOptions{};
  auto fresh = Peer::create(kRoleInitiator, send, o, real_steady_clock());
  ASSERT_TRUE(fresh) << err(fresh);
  EXPECT_EQ(code((*fresh)->open_stream_channel(ctx, fresh_id())), "STREAM_PATH_NOT_DIRECT");
  auto [done_ctx, cancel] = Context::with_cancel(ctx);
  cancel();
  EXPECT_EQ(err((*fresh)->open_stream_channel(done_ctx, fresh_id())), "context canceled");
  (void)(*off)->close();
  (void)(*fresh)->close();
}

// ---- the fake engine ----

class FakeStreams : public ::testing::Test {
 protected:
  void connect(rtc::testing::FakeScript script = {}) {
    PeerPairOptions o;
    o.fake = true;
    o.script = std::move(script);
    ASSERT_NO_FATAL_FAILURE(pair_.connect(o));
  }
  // An open stream pair: the initiator's end and the joiner's.
  std::pair<std::shared_ptr<StreamChannel>, std::shared_ptr<StreamChannel>> open_pair(
      const Context& ctx) {
    auto a = pair_.initiator->open_stream_channel(ctx, fresh_id());
    auto b = pair_.joiner->accept_stream_channel(ctx);
    EXPECT_TRUE(a && b) << err(a) << " " << err(b);
    if (!a || !b) return {};
    return {*a, *b};
  }
  PeerPair pair_;
};

TEST_F(FakeStreams, ASenderFacingAFullBufferWaitsForTheLowWaterEvent) {
  rtc::testing::FakeScript script;
  script.hold_sends = true;  // sent bytes stay buffered until the test releases them
  ASSERT_NO_FATAL_FAILURE(connect(script));
  Canceler cancel;
  auto ctx = testing::bounded(kChannelWait, &cancel);
  CancelOnExit end(cancel);
  auto ab = open_pair(ctx);
  auto a = ab.first, b = ab.second;
  ASSERT_TRUE(a && b);
  auto ch = pair_.fake_channel(true, a->label());
  ASSERT_TRUE(ch);
  const Bytes frame = pattern(100, 1);

  // Completes once the buffer drains to the low mark.
  ch->set_buffered_amount(262144);
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(a->send_frame(ctx, frame));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent);
  EXPECT_EQ(ch->sent().size(), 0u);
  ch->set_buffered_amount(65536);
  sender.join();
  EXPECT_EQ(ch->sent().size(), 1u);

  // Each way a waiting send can end, with nothing sent.
  struct Case {
    const char* name;
    std::function<void()> end_it;
    const char* want;
  };
  std::atomic<bool> refuse{false};
  StreamChannel::Authorize authorize = [&]() -> Status {
    if (refuse) return fail("TEST_NOT_ALLOWED");
    return ok();
  };
  Canceler send_cancel;
  Case cases[] = {
      {"authorize withdrawn",
       [&] {
         refuse = true;
         ch->set_buffered_amount(0);
       },
       "TEST_NOT_ALLOWED"},
      {"context", [&] { send_cancel(); }, "context canceled"},
      {"stream closed", [&] { (void)a->close(); }, "STREAM_CHANNEL_CLOSED"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ch->set_buffered_amount(262144);
    auto made = Context::with_cancel(ctx);
    Context send_ctx = made.first;
    send_cancel = made.second;
    const size_t before = ch->sent().size();
    std::string got;
    std::thread t([&] { got = err(a->send_frame(send_ctx, frame, {authorize, {}, {}})); });
    std::this_thread::sleep_for(30ms);
    c.end_it();
    t.join();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(ch->sent().size(), before);
    ch->set_buffered_amount(262144);  // the next case starts above the low mark
    refuse = false;
  }
}

TEST_F(FakeStreams, AWaitingSenderEndsWhenThePeerCloses) {
  rtc::testing::FakeScript script;
  script.hold_sends = true;
  ASSERT_NO_FATAL_FAILURE(connect(script));
  Canceler cancel;
  auto ctx = testing::bounded(kChannelWait, &cancel);
  CancelOnExit end(cancel);
  auto ab = open_pair(ctx);
  auto a = ab.first, b = ab.second;
  ASSERT_TRUE(a && b);
  auto ch = pair_.fake_channel(true, a->label());
  ASSERT_TRUE(ch);
  ch->set_buffered_amount(262144);
  const uint64_t reads = ch->buffered_amount_reads();
  std::string got;
  std::thread t([&] { got = err(a->send_frame(ctx, pattern(10, 1))); });
  // The sender looks at the buffer twice before it waits (a close during its first look may
  // find the path gone instead): once it has, it is waiting, or about to with the close seen.
  EXPECT_TRUE(eventually([&] { return ch->buffered_amount_reads() >= reads + 2; }));
  (void)pair_.initiator->close();
  t.join();
  // The peer's done signal or the stream's close, whichever the sender saw first.
  EXPECT_TRUE(got == "WEBRTC_CLOSED" || got == "STREAM_CHANNEL_CLOSED") << got;
  EXPECT_EQ(reason(a), "WEBRTC_CLOSED");
  EXPECT_EQ(ch->sent().size(), 0u);
}

TEST_F(FakeStreams, GuardAndChargeDecideTheHandOver) {
  ASSERT_NO_FATAL_FAILURE(connect());
  Canceler cancel;
  auto ctx = testing::bounded(kChannelWait, &cancel);
  CancelOnExit end(cancel);
  auto ab = open_pair(ctx);
  auto a = ab.first, b = ab.second;
  ASSERT_TRUE(a && b);
  auto ch = pair_.fake_channel(true, a->label());
  ASSERT_TRUE(ch);
  const Bytes frame = pattern(10, 1);
  StreamChannel::Authorize yes = [] { return ok(); };
  int charges = 0;
  StreamChannel::Authorize charge = [&]() -> Status {
    ++charges;
    return ok();
  };
  StreamChannel::Guard run = [](const StreamChannel::SendAction& act) { return act(); };
  StreamChannel::Guard skip = [](const StreamChannel::SendAction&) -> Status {
    return fail("TEST_SESSION_GONE");
  };

  // No permission test, or a charge without a guard to make it in.
  EXPECT_EQ(code(a->send_frame(ctx, frame, {nullptr, run, charge})), "STREAM_AUTHORITY_REQUIRED");
  EXPECT_EQ(code(a->send_frame(ctx, frame, {yes, nullptr, charge})), "STREAM_AUTHORITY_REQUIRED");

  EXPECT_EQ(code(a->send_frame(ctx, frame, {yes, skip, charge})), "TEST_SESSION_GONE");
  EXPECT_EQ(charges, 0);
  EXPECT_EQ(code(a->send_frame(ctx, frame, {yes, run, [] { return fail("TEST_BUDGET"); }})),
            "TEST_BUDGET");
  EXPECT_EQ(ch->sent().size(), 0u);

  EXPECT_TRUE(a->send_frame(ctx, frame, {yes, run, charge}));
  EXPECT_TRUE(a->send_frame(ctx, frame, {yes, run, {}}));
  EXPECT_EQ(charges, 1);
  EXPECT_EQ(ch->sent().size(), 2u);
}

// The charge runs after the last check of the send state and right before the hand-over, so a
// close made there is one that came under a send: the caller gets the stream's close, never the
// stack's refusal of a channel that is no longer open.
TEST_F(FakeStreams, AChannelClosedUnderASendReportsTheStreamsClose) {
  ASSERT_NO_FATAL_FAILURE(connect());
  Canceler cancel;
  auto ctx = testing::bounded(kChannelWait, &cancel);
  CancelOnExit end(cancel);
  struct Case {
    const char* name;
    std::function<void(rtc::testing::FakeDataChannel&)> close;
    // The connection's close also fails the peer, which its stream may learn first.
    std::set<std::string> sends;
    std::set<std::string> reasons;
  } cases[] = {
      {"the other side closes it",
       [](auto& ch) { ch.inject_close(); },
       {"STREAM_CHANNEL_CLOSED"},
       {"STREAM_CHANNEL_CLOSED"}},
      {"the connection closes it",
       [&](auto&) { (void)pair_.fake_pc(true)->close(); },
       {"STREAM_CHANNEL_CLOSED", "WEBRTC_CLOSED"},
       {"STREAM_CHANNEL_CLOSED", "PEER_CONNECTION_CLOSED"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ab = open_pair(ctx);
    auto a = ab.first;
    ASSERT_TRUE(a && ab.second);
    auto ch = pair_.fake_channel(true, a->label());
    ASSERT_TRUE(ch);
    StreamChannel::Guard run = [](const StreamChannel::SendAction& act) { return act(); };
    StreamChannel::Authorize close_now = [&]() -> Status {
      c.close(*ch);
      return ok();
    };
    const std::string got =
        err(a->send_frame(ctx, pattern(10, 1), {[] { return ok(); }, run, close_now}));
    EXPECT_TRUE(c.sends.contains(got)) << got;
    EXPECT_TRUE(ch->sent().empty());
    ASSERT_TRUE(a->done().wait_for(kChannelWait));
    EXPECT_TRUE(c.reasons.contains(reason(a))) << reason(a);
  }
}

// A session closes a stream under its own lock while a guarded send waits for that lock inside
// the stream's send lock: marking must not wait for the send, the send must not write, and the
// data channel is closed later with no lock held, by either second step.
TEST_F(FakeStreams, ATwoStepCloseUnderTheGuardsLockNeverWaitsForTheSend) {
  ASSERT_NO_FATAL_FAILURE(connect());
  Canceler cancel;
  auto ctx = testing::bounded(kChannelWait, &cancel);
  CancelOnExit end(cancel);
  const Error why("TEST_GRANT_REVOKED");
  for (const bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "finished by close()" : "finished by finish_close()");
    const Bytes id = fresh_id();
    auto a = pair_.initiator->open_stream_channel(ctx, id);
    auto b = pair_.joiner->accept_stream_channel(ctx);
    ASSERT_TRUE(a && b) << err(a) << " " << err(b);
    auto ch = pair_.fake_channel(true, (*a)->label());
    ASSERT_TRUE(ch);
    ASSERT_TRUE((*b)->send_frame(ctx, pattern(5, 1)));
    ASSERT_TRUE(eventually([&] { return (*a)->incoming_frames().size() == 1; }));

    std::mutex session_mu;
    Event in_guard;
    StreamChannel::Guard guard = [&](const StreamChannel::SendAction& act) {
      in_guard.set();
      std::lock_guard lock(session_mu);
      return act();
    };
    std::unique_lock session(session_mu);
    std::string sent;
    std::thread sender([&] {
      sent = err(
          (*a)->send_frame(ctx, pattern(10, 2), {[] { return ok(); }, guard, [] { return ok(); }}));
    });
    ASSERT_TRUE(in_guard.wait_for(kChannelWait));
    EXPECT_TRUE((*a)->mark_closed(why));
    EXPECT_FALSE((*a)->mark_closed(Error("TEST_LATER")));
    EXPECT_EQ(reason(*a), "TEST_GRANT_REVOKED");
    EXPECT_EQ(code((*a)->send_frame(ctx, pattern(1, 3))), "STREAM_CHANNEL_CLOSED");
    EXPECT_TRUE((*a)->incoming_frames().closed());
    EXPECT_EQ(drain(**a).size(), 1u);  // what had arrived stays readable
    // The peer has forgotten the stream, though its data channel is still open.
    EXPECT_TRUE(pair_.initiator->limit_stream_receive(id, 10, 1));
    pair_.initiator->forget_stream_frame_limit(id);
    EXPECT_EQ(ch->state(), rtc::DataChannelState::kOpen);
    session.unlock();
    sender.join();
    EXPECT_EQ(sent, "STREAM_CHANNEL_CLOSED");
    EXPECT_TRUE(ch->sent().empty());

    EXPECT_TRUE(by_close ? (*a)->close() : (*a)->finish_close());
    EXPECT_TRUE((*a)->close());
    EXPECT_TRUE((*a)->finish_close());
    EXPECT_EQ(reason(*a), "TEST_GRANT_REVOKED");
    EXPECT_EQ(ch->state(), rtc::DataChannelState::kClosed);
    ASSERT_TRUE((*b)->done().wait_for(kChannelWait));
    EXPECT_EQ(reason(*b), "STREAM_CHANNEL_CLOSED");
  }
}

TEST_F(FakeStreams, BadReceivedMessagesCloseTheStream) {
  ASSERT_NO_FATAL_FAILURE(connect());
  Canceler cancel;
  auto ctx = testing::bounded(kChannelWait, &cancel);
  CancelOnExit end(cancel);
  const rtc::Message bad[] = {
      {Bytes{'t', 'e', 'x', 't'}, true},
      {Bytes{}, false},
      {Bytes(16385, 1), false},
  };
  for (const auto& m : bad) {
    auto ab = open_pair(ctx);
    auto a = ab.first, b = ab.second;
    ASSERT_TRUE(a && b);
    auto ch = pair_.fake_channel(false, b->label());
    ASSERT_TRUE(ch);
    ch->inject_message(m);
    ASSERT_TRUE(b->done().wait_for(kChannelWait));
    EXPECT_EQ(reason(b), "STREAM_FRAME_INVALID");
    EXPECT_TRUE(a->done().wait_for(kChannelWait));
  }
}

TEST_F(FakeStreams, IncomingChannelsBreakingTheRulesAreClosed) {
  ASSERT_NO_FATAL_FAILURE(connect());
  const std::string good = stream_channel_label(fresh_id());
  rtc::DataChannelInit reliable;
  rtc::DataChannelInit unordered;
  unordered.ordered = false;
  rtc::DataChannelInit retransmits;
  retransmits.max_retransmits = 3;
  rtc::DataChannelInit lifetime;
  lifetime.max_packet_lifetime = 100;
  rtc::DataChannelInit subprotocol;
  subprotocol.protocol = "x";
  std::string trailing = stream_channel_label(fresh_id());
  trailing.back() = trailing.back() == 'A' ? 'B' : static_cast<char>(trailing.back() + 1);
  struct Case {
    std::string label;
    rtc::DataChannelInit init;
  } cases[] = {
      {good, unordered},
      {stream_channel_label(fresh_id()), retransmits},
      {stream_channel_label(fresh_id()), lifetime},
      {stream_channel_label(fresh_id()), subprotocol},
      {good + "==", reliable},
      {trailing, reliable},
      {"cadrem-stream-v1/short", reliable},
      {"something-else", reliable},
  };
  auto pc = pair_.fake_pc(false);
  std::vector<std::shared_ptr<rtc::testing::FakeDataChannel>> injected;
  for (auto& c : cases) injected.push_back(pc->inject_data_channel(c.label, c.init));
  pc->flush();
  for (size_t i = 0; i < injected.size(); ++i)
    EXPECT_EQ(injected[i]->state(), rtc::DataChannelState::kClosed) << cases[i].label;
  EXPECT_EQ(pair_.joiner->incoming_stream_channels()->size(), 0u);

  // A valid one is admitted and reaches the accept queue.
  auto ok_ch = pc->inject_data_channel(stream_channel_label(fresh_id()), reliable);
  Canceler cancel;
  auto ctx = testing::bounded(kChannelWait, &cancel);
  CancelOnExit end(cancel);
  auto s = pair_.joiner->accept_stream_channel(ctx);
  ASSERT_TRUE(s) << err(s);
  EXPECT_EQ(ok_ch->state(), rtc::DataChannelState::kOpen);
}

TEST_F(FakeStreams, AStackThatRefusesTheChannelLeavesNoReservation) {
  PeerPairOptions o;
  o.fake = true;
  o.initiator_streams = StreamChannelOptions{1, 0, 0, 0, 0};
  ASSERT_NO_FATAL_FAILURE(pair_.connect(o));
  Canceler cancel;
  auto ctx = testing::bounded(kChannelWait, &cancel);
  CancelOnExit end(cancel);
  auto pc = pair_.fake_pc(true);
  auto script = pc->script();
  script.failures.emplace(rtc::testing::FakeStep::kCreateDataChannel, Error(rtc::kErrInjected));
  pc->set_script(script);
  const Bytes id = fresh_id();
  auto r = pair_.initiator->open_stream_channel(ctx, id);
  EXPECT_EQ(err(r), "STREAM_CHANNEL_CREATE_FAILED: RTC_INJECTED_FAILURE");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(rtc::kErrInjected));
  script.failures.clear();
  pc->set_script(script);
  // The one place is free again, and so is the identifier.
  auto again = pair_.initiator->open_stream_channel(ctx, id);
  EXPECT_TRUE(again) << err(again);
}

TEST_F(FakeStreams, ARemoteStreamBeyondTheActiveLimitIsClosed) {
  PeerPairOptions o;
  o.fake = true;
  o.joiner_streams = StreamChannelOptions{1, 0, 0, 0, 0};
  ASSERT_NO_FATAL_FAILURE(pair_.connect(o));
  auto pc = pair_.fake_pc(false);
  rtc::DataChannelInit reliable;
  auto first = pc->inject_data_channel(stream_channel_label(fresh_id()), reliable);
  auto second = pc->inject_data_channel(stream_channel_label(fresh_id()), reliable);
  pc->flush();
  EXPECT_EQ(first->state(), rtc::DataChannelState::kOpen);
  EXPECT_EQ(second->state(), rtc::DataChannelState::kClosed);
  Canceler cancel;
  auto ctx = testing::bounded(kChannelWait, &cancel);
  CancelOnExit end(cancel);
  EXPECT_EQ(code(pair_.joiner->open_stream_channel(ctx, fresh_id())), "STREAM_ACTIVE_LIMIT");
}

TEST_F(FakeStreams, AnAcceptQueueFullOfClosedStreamsRefusesTheNextOnOpen) {
  PeerPairOptions o;
  o.fake = true;
  o.joiner_streams = StreamChannelOptions{2, 0, 0, 0, 0};
  ASSERT_NO_FATAL_FAILURE(pair_.connect(o));
  auto pc = pair_.fake_pc(false);
  rtc::DataChannelInit reliable;
  auto first = pc->inject_data_channel(stream_channel_label(fresh_id()), reliable);
  auto second = pc->inject_data_channel(stream_channel_label(fresh_id()), reliable);
  pc->flush();
  ASSERT_EQ(pair_.joiner->incoming_stream_channels()->size(), 2u);
  first->inject_close();
  second->inject_close();
  pc->flush();
  // The closed ones keep their places in the queue but no longer count as registered.
  auto third = pc->inject_data_channel(stream_channel_label(fresh_id()), reliable);
  pc->flush();
  EXPECT_EQ(third->state(), rtc::DataChannelState::kClosed);
  Canceler cancel;
  auto ctx = testing::bounded(kChannelWait, &cancel);
  CancelOnExit end(cancel);
  // Nothing stands registered: the joiner may still open its own.
  auto own = pair_.joiner->open_stream_channel(ctx, fresh_id());
  EXPECT_TRUE(own) << err(own);
  Canceler short_cancel;
  auto short_ctx = testing::bounded(100ms, &short_cancel);
  EXPECT_EQ(err(pair_.joiner->accept_stream_channel(short_ctx)), "context deadline exceeded");
}

TEST_F(FakeStreams, ARestartClosesStreamsAndTheyMayBeOpenedAgain) {
  ASSERT_NO_FATAL_FAILURE(connect());
  Canceler cancel;
  auto ctx = testing::bounded(kChannelWait, &cancel);
  CancelOnExit end(cancel);
  const Bytes id = fresh_id();
  auto a = pair_.initiator->open_stream_channel(ctx, id);
  ASSERT_TRUE(a) << err(a);
  auto b = pair_.joiner->accept_stream_channel(ctx);
  ASSERT_TRUE(b) << err(b);
  ASSERT_TRUE(pair_.initiator->restart(ctx, "TEST_RESTART"));
  EXPECT_EQ(reason(*a), "ICE_RESTARTING");
  // The other side closes it on the offer, unless the initiator's close reached it first.
  ASSERT_TRUE((*b)->done().wait_for(kChannelWait));
  EXPECT_TRUE(reason(*b) == "ICE_RESTARTING" || reason(*b) == "STREAM_CHANNEL_CLOSED")
      << reason(*b);
  for (auto* p : {&pair_.initiator, &pair_.joiner}) {
    auto w = (*p)->wait_direct(ctx, 1);
    ASSERT_TRUE(w.status) << err(w.status);
  }
  auto again = pair_.initiator->open_stream_channel(ctx, id);
  ASSERT_TRUE(again) << err(again);
  EXPECT_TRUE(pair_.joiner->accept_stream_channel(ctx));
}

TEST_F(FakeStreams, AFailedPeerClosesStreamsWithItsReason) {
  ASSERT_NO_FATAL_FAILURE(connect());
  Canceler cancel;
  auto ctx = testing::bounded(kChannelWait, &cancel);
  CancelOnExit end(cancel);
  auto ab = open_pair(ctx);
  auto a = ab.first, b = ab.second;
  ASSERT_TRUE(a && b);
  pair_.fake_pc(true)->set_connection_state(rtc::PeerConnectionState::kFailed);
  ASSERT_TRUE(a->done().wait_for(kChannelWait));
  EXPECT_EQ(reason(a), "PEER_CONNECTION_FAILED");
  EXPECT_EQ(code(pair_.initiator->open_stream_channel(ctx, fresh_id())), "WEBRTC_CLOSED");
  EXPECT_EQ(code(pair_.initiator->accept_stream_channel(ctx)), "WEBRTC_CLOSED");
}

// ---- one peer on the fake engine, the test playing the other side ----

// With no fake peer behind the connection, a data channel opens only when the test opens it.
class LoneStreams : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.stream_channels = default_stream_channel_options();
    ASSERT_NO_FATAL_FAILURE(lone_.connect(o));
    peer_ = lone_.peer;
  }
  void TearDown() override {
    if (peer_) (void)peer_->close();
  }

  std::shared_ptr<rtc::testing::FakePeerConnection> pc() { return lone_.pc(); }
  std::vector<std::shared_ptr<rtc::testing::FakeDataChannel>> made(const std::string& label) {
    return lone_.made(label);
  }
  // An open whose data channel the other side accepts.
  Result<std::shared_ptr<StreamChannel>> open_accepted(const Context& ctx, const Bytes& id) {
    const std::string label = stream_channel_label(id);
    const size_t before = made(label).size();
    Result<std::shared_ptr<StreamChannel>> r = fail("TEST_NOT_RUN");
    std::thread t([&] { r = peer_->open_stream_channel(ctx, id); });
    if (eventually([&] { return made(label).size() > before; })) made(label).back()->inject_open();
    t.join();
    return r;
  }

  testing::LonePeer lone_;  // declared first: outlives the peer
  std::shared_ptr<Peer> peer_;
};

TEST_F(LoneStreams, AChannelThatOpensOffTheDirectPathClosesItsStream) {
  Canceler cancel;
  auto ctx = testing::bounded(kChannelWait, &cancel);
  CancelOnExit end(cancel);
  const Bytes id = fresh_id();
  const std::string label = stream_channel_label(id);
  std::string got;
  std::thread opener([&] { got = err(peer_->open_stream_channel(ctx, id)); });
  // Admitted, not only made: the stream sets its low-water mark as it attaches.
  const bool created = eventually([&] {
    auto m = made(label);
    return m.size() == 1 && m.front()->buffered_amount_low_threshold() > 0;
  });
  // A new selected pair that can't be confirmed: the peer re-checks its path, streams stay.
  pc()->set_selected_pair(rtc::CandidatePair{});
  const bool rechecking = eventually([&] { return peer_->state().kind == StateKind::kValidating; });
  if (created) made(label).front()->inject_open();
  opener.join();
  ASSERT_TRUE(created && rechecking);
  EXPECT_EQ(got, "STREAM_BEFORE_DIRECT");
  EXPECT_TRUE(
      eventually([&] { return made(label).front()->state() == rtc::DataChannelState::kClosed; }));

  // Direct again: the identifier is free.
  pc()->set_selected_pair(rtc::testing::FakeScript::host_pair());
  auto w = peer_->wait_direct(ctx, 0);
  ASSERT_TRUE(w.status) << err(w.status);
  auto s = open_accepted(ctx, id);
  ASSERT_TRUE(s) << err(s);
  EXPECT_FALSE((*s)->err());
}

TEST_F(LoneStreams, AnAbortedOpenClosesItsChannelAndLeavesNothingBehind) {
  const Bytes id = fresh_id();
  const std::string label = stream_channel_label(id);
  // The other side never answers: the caller's deadline ends the wait ...
  {
    Canceler c;
    auto short_ctx = testing::bounded(100ms, &c);
    CancelOnExit end(c);
    EXPECT_EQ(err(peer_->open_stream_channel(short_ctx, id)), "context deadline exceeded");
  }
  // ... or its cancel; the same identifier is not refused as a duplicate.
  {
    auto made_ctx = Context::with_cancel(Context::background());
    Context c = made_ctx.first;
    Canceler stop = made_ctx.second;
    std::string got;
    std::thread opener([&] { got = err(peer_->open_stream_channel(c, id)); });
    EXPECT_TRUE(eventually([&] { return made(label).size() == 2; }));
    stop();
    opener.join();
    EXPECT_EQ(got, "context canceled");
  }
  auto chans = made(label);
  ASSERT_EQ(chans.size(), 2u);
  for (auto& ch : chans)
    EXPECT_TRUE(eventually([&] { return ch->state() == rtc::DataChannelState::kClosed; }));

  Canceler cancel;
  auto ctx = testing::bounded(kChannelWait, &cancel);
  CancelOnExit end(cancel);
  auto s = open_accepted(ctx, id);
  ASSERT_TRUE(s) << err(s);
  EXPECT_FALSE((*s)->err());

  // The peer's close ends a waiting open too.
  const Bytes other = fresh_id();
  std::string got;
  std::thread opener([&] { got = err(peer_->open_stream_channel(ctx, other)); });
  EXPECT_TRUE(eventually([&] { return made(stream_channel_label(other)).size() == 1; }));
  (void)peer_->close();
  opener.join();
  EXPECT_EQ(got, "WEBRTC_CLOSED");
}

}  // namespace
}  // namespace cadrem::webrtcpeer
