// The shared cursor lane: between two sessions, and against a scripted peer that writes the
// lane control and the datagrams itself.
#include <gtest/gtest.h>

#include <future>

#include "records/peerdatagram/peerdatagram.h"
#include "records/sharedcursor/sharedcursor.h"
#include "session/peersession/session_testing.h"

namespace cadrem::peersession {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;
using webrtcpeer::testing::err;
using webrtcpeer::testing::eventually;

// The sequence of the sample in a session's cursor queue, left there; 0 when there is none.
uint32_t queued_sequence(Session& s) {
  auto e = s.events().try_pop<CursorEvent>();
  if (!e) return 0;
  const uint32_t sequence = e->payload.sequence;
  (void)s.events().try_push(std::move(*e));  // a newer one may have taken the slot meanwhile
  return sequence;
}

Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class CursorPair : public testing::SessionPair {
 protected:
  // The initiator asks for the cursor, the joiner approves, the initiator opens the lane.
  Bytes lane(uint32_t max_bytes = 65'536) {
    return granted_stream([&] { return a_->request_cursor(max_bytes); },
                          [&](const Bytes& g) { return a_->open_cursor_lane(g); });
  }
};

TEST_F(CursorPair, SamplesBothWaysTheNewestOnly) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  const Bytes id = lane();
  ASSERT_FALSE(id.empty());
  auto sent = a_->send_cursor(id, {.x = 7, .y = 9, .visibility = 1});
  ASSERT_TRUE(sent) << err(sent);
  EXPECT_TRUE(*sent);
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 10s, real_steady_clock());
  CancelOnExit end(cancel);
  auto got = b_->events().pop<CursorEvent>(ctx);
  ASSERT_TRUE(got) << err(got);
  EXPECT_EQ(got->stream_id, id);
  EXPECT_EQ(got->payload.sequence, 1u);
  EXPECT_EQ(got->payload.x, 7u);
  EXPECT_EQ(got->payload.y, 9u);
  ASSERT_TRUE(b_->send_cursor(id, {.x = 1, .y = 2, .visibility = 0}));
  got = a_->events().pop<CursorEvent>(ctx);
  ASSERT_TRUE(got) << err(got);
  EXPECT_EQ(got->payload.sequence, 1u);

  // Two before the reader looks: only the later one is queued.
  ASSERT_TRUE(a_->send_cursor(id, {.x = 2, .y = 2, .visibility = 1}));
  ASSERT_TRUE(a_->send_cursor(id, {.x = 3, .y = 3, .visibility = 1}));
  ASSERT_TRUE(eventually([&] { return queued_sequence(*b_) == 3; }));
  EXPECT_EQ(b_->events().count<CursorEvent>(), 1u);
  got = b_->events().pop<CursorEvent>(ctx);
  EXPECT_EQ(got->payload.x, 3u);

  // Refused samples spend nothing.
  EXPECT_EQ(code_of(a_->send_cursor(id, {.x = 65'536, .y = 0, .visibility = 0})),
            sharedcursor::kErrCoordinateInvalid);
  EXPECT_EQ(code_of(a_->send_cursor(id, {.x = 0, .y = 0, .visibility = 2})),
            sharedcursor::kErrVisibilityInvalid);
  EXPECT_EQ(code_of(a_->send_cursor(Bytes(16), {})), kErrState);
  EXPECT_EQ(code_of(a_->send_cursor(Bytes(15), {})), kErrState);
  EXPECT_FALSE(a_->err());
  EXPECT_FALSE(b_->err());
}

// 120 samples a second: the 121st is refused at once and uses no sequence; a dropped sample
// (the channel's buffer full) does use one.
TEST_F(CursorPair, TheSendBucketRefusesWithoutSpendingASequence) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  const Bytes id = lane();
  ASSERT_FALSE(id.empty());
  uint32_t spent = 0;
  for (int i = 0; i < 120; ++i) {
    auto sent = a_->send_cursor(id, {.x = 1, .y = 1, .visibility = 1});
    ASSERT_TRUE(sent) << i << ": " << err(sent);
    ++spent;
  }
  EXPECT_EQ(code_of(a_->send_cursor(id, {})), kErrCursorEventRate);
  initiator_clock_.advance(1s);
  for (;;) {
    auto sent = a_->send_cursor(id, {.x = 5, .y = 5, .visibility = 1});
    ASSERT_TRUE(sent) << err(sent);
    ++spent;
    if (*sent) break;
    std::this_thread::sleep_for(5ms);  // the buffer drains on the stack's own time
  }
  ASSERT_TRUE(eventually([&] { return queued_sequence(*b_) == spent; })) << spent;
  EXPECT_FALSE(a_->err());
  EXPECT_FALSE(b_->err());
}

// A 1,000-byte grant leaves each side 500 bytes: four samples, then the ledger refuses.
TEST_F(CursorPair, TheLedgerRefusesSamplesBeyondTheShare) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  const Bytes id = lane(1000);
  ASSERT_FALSE(id.empty());
  Status refused = ok();
  int sent = 0;
  for (; sent < 10 && refused; ++sent) {
    auto r = a_->send_cursor(id, {.x = 1, .y = 1, .visibility = 1});
    if (!r) refused = std::unexpected(r.error());
  }
  EXPECT_EQ(code_of(refused), featureledger::kErrBudget);
  EXPECT_EQ(sent, 5);
  EXPECT_FALSE(a_->err());
  EXPECT_FALSE(b_->err());
}

TEST_F(CursorPair, AnIdleLaneClosesAfterFifteenSeconds) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  const Bytes id = lane();
  ASSERT_FALSE(id.empty());
  initiator_clock_.advance(15s);
  joiner_clock_.advance(15s);
  ASSERT_TRUE(eventually([&] { return a_->authority().streams.empty(); }));
  ASSERT_TRUE(eventually([&] { return b_->authority().streams.empty(); }));
  EXPECT_EQ(code_of(a_->send_cursor(id, {})), kErrState);
  EXPECT_FALSE(a_->err());
  EXPECT_FALSE(b_->err());
}

class CursorWithoutDatagrams : public testing::SessionPair {
 protected:
  webrtcpeer::testing::PeerPairOptions pair_options() const override {
    return {.session_v2 = true};
  }
};

TEST_F(CursorWithoutDatagrams, IsNeitherAdvertisedNorOffered) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  EXPECT_FALSE(a_->remote_features().contains(sharedcursor::kFeature));
  EXPECT_FALSE(b_->remote_features().contains(sharedcursor::kFeature));
  EXPECT_EQ(code_of(a_->request_cursor(65'536)), kErrState);
  auto descriptor = sharedcursor::marshal_surface_descriptor(
      {.surface_id = Bytes(16, 1), .surface_generation = 1});
  ASSERT_TRUE(descriptor);
  EXPECT_EQ(code_of(a_->request_feature(sharedcursor::kFeature, *descriptor, 100)), kErrState);
  EXPECT_EQ(code_of(a_->open_cursor_lane(Bytes(16))), kErrState);
  EXPECT_EQ(code_of(a_->send_cursor(Bytes(16), {})), kErrState);
  EXPECT_FALSE(a_->err());
}

// The test plays the joiner's side of the lane: its control records, its datagram channel and
// its samples, sealed with the joiner's keying.
class ScriptedCursor : public testing::ScriptedJoiner {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ScriptedJoiner::SetUp());
    ASSERT_NO_FATAL_FAILURE(open_initiator_with({.generation = 1, .features = {1, 1538}}));
  }

  // The initiator asks for the cursor and the test grants it.
  Bytes grant_cursor() {
    auto request = a_->request_cursor(65'536);
    EXPECT_TRUE(request) << err(request);
    auto r = featurecap::unmarshal_request(next());
    EXPECT_TRUE(r) << err(r);
    if (!r) return {};
    auto d = sharedcursor::unmarshal_surface_descriptor(r->resource_descriptor);
    EXPECT_TRUE(d) << err(d);
    surface_ = d ? *d : sharedcursor::SurfaceDescriptor{};
    const Bytes grant = random_bytes(16);
    auto g = featurecap::marshal_grant({.generation = 1,
                                        .request_id = r->request_id,
                                        .grant_id = grant,
                                        .feature = sharedcursor::kFeature,
                                        .resource_descriptor = r->resource_descriptor,
                                        .valid_for_ms = r->requested_duration_ms,
                                        .max_streams = 1,
                                        .max_bytes = r->max_bytes});
    EXPECT_TRUE(g);
    send(*g);
    EXPECT_TRUE(eventually([&] { return a_->received_grants().size() == 1; }));
    return grant;
  }

  // The test asks the initiator for the cursor and it approves; gives the grant.
  Bytes granted_cursor() {
    surface_ = {.surface_id = random_bytes(16), .surface_generation = 1};
    auto descriptor = sharedcursor::marshal_surface_descriptor(surface_);
    EXPECT_TRUE(descriptor);
    return descriptor ? granted(sharedcursor::kFeature, *descriptor, 65'536) : Bytes{};
  }

  void send_lane_control(uint32_t kind, ByteView grant, ByteView lane, uint32_t reason = 0) {
    auto c = peerdatagram::marshal({.kind = kind,
                                    .generation = 1,
                                    .grant_id = Bytes(grant.begin(), grant.end()),
                                    .lane_id = Bytes(lane.begin(), lane.end()),
                                    .feature = kind == peerdatagram::kKindOpen ? 1538u : 0u,
                                    .reason_code = reason});
    ASSERT_TRUE(c) << err(c);
    send(*c);
  }

  // The initiator opens a lane on `grant`, the test accepts it and takes the channel; gives the
  // lane open as sent.
  Bytes open_lane(ByteView grant) {
    auto opening = std::async(std::launch::async, [&] { return a_->open_cursor_lane(grant); });
    const Bytes open = next();
    auto c = peerdatagram::unmarshal(open);
    EXPECT_TRUE(c) << err(c);
    if (!c) return open;
    send_lane_control(peerdatagram::kKindAccept, grant, c->lane_id);
    auto [ctx, cancel] = Context::with_timeout(Context::background(), 10s, real_steady_clock());
    CancelOnExit end(cancel);
    auto channel = pair_.joiner->accept_datagram_channel(ctx);
    EXPECT_TRUE(channel) << err(channel);
    auto lane = opening.get();
    EXPECT_TRUE(lane) << err(lane);
    if (!channel || !lane) return open;
    EXPECT_EQ(*lane, c->lane_id);
    channel_ = *channel;
    lane_ = *lane;
    grant_ = Bytes(grant.begin(), grant.end());
    return open;
  }

  // This side's binding, for sealing (direction 2) or opening the initiator's (direction 1).
  sharedcursor::ReceiverContext binding(uint32_t direction) const {
    return {
        .context = {.generation = 1, .grant_id = grant_, .lane_id = lane_, .direction = direction},
        .surface_id = surface_.surface_id,
        .surface_generation = surface_.surface_generation};
  }

  Bytes sample(uint32_t sequence, uint32_t x = 1) {
    auto sender = sharedcursor::new_sender(root_, binding(2), sequence);
    EXPECT_TRUE(sender) << err(sender);
    auto sealed = (*sender)->seal({.x = x, .y = 1, .visibility = 1});
    EXPECT_TRUE(sealed) << err(sealed);
    return sealed ? *sealed : Bytes{};
  }

  // Sends one datagram, waiting out the channel's back-pressure.
  void send_datagram(ByteView datagram) {
    for (;;) {
      Status s = channel_->send_guarded(
          Context::background(), datagram,
          [](const webrtcpeer::DatagramChannel::SendAction& send) { return send(); });
      if (s) return;
      ASSERT_TRUE(s.error().is(webrtcpeer::kErrDatagramBackpressure)) << s.error().text();
      std::this_thread::sleep_for(1ms);
    }
  }

  sharedcursor::SurfaceDescriptor surface_;
  std::shared_ptr<webrtcpeer::DatagramChannel> channel_;
  Bytes lane_;
};

TEST_F(ScriptedCursor, TheRequesterOpensALaneAndKeepsTheNewestSample) {
  const Bytes grant = grant_cursor();
  const Bytes open = open_lane(grant);
  ASSERT_FALSE(lane_.empty());
  // [112, 1, 1, grant id, lane id, 1538]
  EXPECT_EQ(open, concat({Bytes{0x86, 0x18, 0x70, 0x01, 0x01, 0x50}, grant, Bytes{0x50}, lane_,
                          Bytes{0x19, 0x06, 0x02}}));
  EXPECT_TRUE(eventually(
      [&] { return a_->authority().streams == std::vector<std::string>{hex_encode(lane_)}; }));

  auto [ctx, cancel] = Context::with_timeout(Context::background(), 10s, real_steady_clock());
  CancelOnExit end(cancel);
  ASSERT_NO_FATAL_FAILURE(send_datagram(sample(5, 50)));
  auto got = a_->events().pop<CursorEvent>(ctx);
  ASSERT_TRUE(got) << err(got);
  EXPECT_EQ(got->payload.sequence, 5u);
  EXPECT_EQ(got->payload.x, 50u);
  // An older sequence is dropped without a word; the next newer one is queued.
  ASSERT_NO_FATAL_FAILURE(send_datagram(sample(3, 30)));
  ASSERT_NO_FATAL_FAILURE(send_datagram(sample(6, 60)));
  got = a_->events().pop<CursorEvent>(ctx);
  ASSERT_TRUE(got) << err(got);
  EXPECT_EQ(got->payload.x, 60u);

  ASSERT_TRUE(a_->send_cursor(lane_, {.x = 10, .y = 20, .visibility = 1}));
  auto datagram = channel_->incoming_frames().pop(ctx);
  ASSERT_TRUE(datagram) << err(datagram);
  auto receiver = sharedcursor::new_receiver(root_, binding(1));
  ASSERT_TRUE(receiver);
  auto delivered = (*receiver)->receive(datagram->bytes.view());
  ASSERT_TRUE(delivered) << err(delivered);
  EXPECT_EQ(delivered->result, sharedcursor::kAccepted);
  EXPECT_EQ(delivered->payload.sequence, 1u);
  EXPECT_EQ(delivered->payload.x, 10u);
  EXPECT_FALSE(a_->err());
}

// The receive bucket allows twice the sender's burst of 120 with no time passing; one more ends
// the session.
TEST_F(ScriptedCursor, ABurstOfTwiceTheSendersPassesAndOneMoreEndsTheSession) {
  (void)open_lane(grant_cursor());
  ASSERT_FALSE(lane_.empty());
  for (uint32_t s = 1; s <= 240; ++s) ASSERT_NO_FATAL_FAILURE(send_datagram(sample(s)));
  ASSERT_TRUE(eventually([&] { return queued_sequence(*a_) == 240; }));
  EXPECT_FALSE(a_->err());
  ASSERT_NO_FATAL_FAILURE(send_datagram(sample(241)));
  expect_failure(kErrCursorReceiveRate);
}

TEST_F(ScriptedCursor, NoAnswerWithinTwoSecondsEndsTheRequester) {
  const Bytes grant = grant_cursor();
  const int before = initiator_clock_.waiting();
  auto opening = std::async(std::launch::async, [&] { return a_->open_cursor_lane(grant); });
  ASSERT_TRUE(peerdatagram::unmarshal(next()));
  ASSERT_TRUE(eventually([&] { return initiator_clock_.waiting() > before; }));
  initiator_clock_.advance(1999ms);
  EXPECT_EQ(opening.wait_for(100ms), std::future_status::timeout);
  initiator_clock_.advance(1ms);
  EXPECT_EQ(code_of(opening.get()), kContextDeadlineExceeded);
  expect_failure(kContextDeadlineExceeded);
}

// A reject ends the opening and not the session; a reject for a lane closed since is ignored,
// one for a lane never seen is not.
TEST_F(ScriptedCursor, RejectsOfKnownAndUnknownLanes) {
  const Bytes grant = grant_cursor();
  auto opening = std::async(std::launch::async, [&] { return a_->open_cursor_lane(grant); });
  auto open = peerdatagram::unmarshal(next());
  ASSERT_TRUE(open);
  EXPECT_EQ(code_of(a_->request_cursor(100)), kErrState);  // the open holds the operation
  send_lane_control(peerdatagram::kKindRefuse, {}, open->lane_id, kRejectTooManyStreams);
  EXPECT_EQ(code_of(opening.get()), kErrState);
  EXPECT_TRUE(a_->authority().streams.empty());
  send_lane_control(peerdatagram::kKindRefuse, {}, open->lane_id, kRejectIdUsed);
  send_lane_control(peerdatagram::kKindEnd, {}, open->lane_id, 9);
  // A request behind them shows they were read and passed.
  auto r = featurecap::marshal_request({.generation = 1,
                                        .request_id = random_bytes(16),
                                        .feature = 1,
                                        .resource_descriptor = {},
                                        .requested_duration_ms = 60'000,
                                        .max_streams = 1,
                                        .max_bytes = 100});
  ASSERT_TRUE(r);
  send(*r);
  ASSERT_TRUE(eventually([&] { return a_->pending_requests().size() == 1; }));
  EXPECT_FALSE(a_->err());
  send_lane_control(peerdatagram::kKindRefuse, {}, random_bytes(16), 1);
  expect_failure(kErrState);
}

TEST_F(ScriptedCursor, TheGranterAcceptsOnceAndRejectsWithItsReasons) {
  const Bytes grant = granted_cursor();
  const Bytes lane = random_bytes(16);
  send_lane_control(peerdatagram::kKindOpen, grant, lane);
  // [113, 1, 1, grant id, lane id]
  EXPECT_EQ(next(), concat({Bytes{0x85, 0x18, 0x71, 0x01, 0x01, 0x50}, grant, Bytes{0x50}, lane}));
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 10s, real_steady_clock());
  CancelOnExit end(cancel);
  auto channel = pair_.joiner->open_datagram_channel(ctx, lane);
  ASSERT_TRUE(channel) << err(channel);
  ASSERT_TRUE(eventually(
      [&] { return a_->authority().streams == std::vector<std::string>{hex_encode(lane)}; }));
  ASSERT_TRUE(eventually([&] {
    auto sent = a_->send_cursor(lane, {.x = 4, .y = 4, .visibility = 1});
    return sent && *sent;  // the granter's end of the channel may still be opening
  }));
  ASSERT_TRUE((*channel)->incoming_frames().pop(ctx));

  // The same identifier again: reason 2, [114, 1, 1, lane id, 2].
  send_lane_control(peerdatagram::kKindOpen, grant, lane);
  EXPECT_EQ(next(), concat({Bytes{0x85, 0x18, 0x72, 0x01, 0x01, 0x50}, lane, Bytes{0x02}}));
  // Seven message streams beside the lane fill the table: reason 1.
  Bytes stream;
  for (int i = 0; i < 7; ++i) {
    stream = random_bytes(16);
    send_stream_control(peerstream::kKindOpen, granted(), stream);
    ASSERT_EQ(next_stream_control().kind, peerstream::kKindAccept) << i;
  }
  send_lane_control(peerdatagram::kKindOpen, grant, random_bytes(16));
  auto reject = peerdatagram::unmarshal(next());
  ASSERT_TRUE(reject);
  EXPECT_EQ(reject->kind, peerdatagram::kKindRefuse);
  EXPECT_EQ(reject->reason_code, kRejectTooManyStreams);
  EXPECT_FALSE(a_->err());
  // Room again, and a second lane on a grant of one stream.
  send_stream_control(peerstream::kKindEnd, {}, stream);
  send_lane_control(peerdatagram::kKindOpen, grant, random_bytes(16));
  expect_failure(featureledger::kErrAuthority);
}

// A lane is no feature stream: neither a stream accept nor a stream channel is taken for one.
TEST_F(ScriptedCursor, AStreamAcceptForALaneEndsTheSession) {
  const Bytes grant = grant_cursor();
  auto opening = std::async(std::launch::async, [&] { return a_->open_cursor_lane(grant); });
  auto open = peerdatagram::unmarshal(next());
  ASSERT_TRUE(open);
  send_stream_control(peerstream::kKindAccept, grant, open->lane_id);
  expect_failure(kErrState);
  EXPECT_FALSE(opening.get());
}

TEST_F(ScriptedCursor, AStreamChannelForALaneEndsTheSession) {
  const Bytes grant = granted_cursor();
  const Bytes lane = random_bytes(16);
  send_lane_control(peerdatagram::kKindOpen, grant, lane);
  ASSERT_TRUE(peerdatagram::unmarshal(next()));
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 10s, real_steady_clock());
  CancelOnExit end(cancel);
  auto channel = pair_.joiner->open_stream_channel(ctx, lane);
  if (channel) (void)(*channel)->send_frame(ctx, Bytes(10, 1));  // may be closed already
  expect_failure(kErrState);
}

TEST_F(ScriptedCursor, AChannelForNoLaneEndsTheSession) {
  auto [ctx, cancel] = Context::with_timeout(Context::background(), 10s, real_steady_clock());
  CancelOnExit end(cancel);
  (void)pair_.joiner->open_datagram_channel(ctx, random_bytes(16));  // closed by the session
  expect_failure(kErrState);
}

}  // namespace
}  // namespace cadrem::peersession
