// The whiteboard between two sessions on real loopback peers: the initiator asks and writes, the
// joiner approves and watches. Each side's clock moves only when a test moves it.
#include <gtest/gtest.h>

#include <future>

#include "records/whiteboard/whiteboard.h"
#include "session/peersession/session_testing.h"

namespace cadrem::peersession {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;
using webrtcpeer::testing::err;
using webrtcpeer::testing::eventually;
using whiteboard::Operation;
using whiteboard::StateSnapshot;

Operation stroke(uint8_t object, uint32_t base, size_t points = 1, uint32_t width = 3) {
  return {.kind = whiteboard::kKindUpsert,
          .object_id = Bytes(16, object),
          .base_version = base,
          .next_version = base + 1,
          .rgba = 0x7f,
          .width = width,
          .points = std::vector<whiteboard::Point>(points, {.x = 10, .y = 20})};
}

Operation removal(uint8_t object, uint32_t base) {
  return {.kind = whiteboard::kKindDelete,
          .object_id = Bytes(16, object),
          .base_version = base,
          .next_version = base + 1};
}

Operation clearing() { return {.kind = whiteboard::kKindClear}; }

void expect_same(const StateSnapshot& writer, const StateSnapshot& reader) {
  EXPECT_EQ(writer.next_revision, reader.next_revision);
  EXPECT_EQ(writer.mutations_since_snapshot, reader.mutations_since_snapshot);
  EXPECT_EQ(writer.total_points, reader.total_points);
  EXPECT_TRUE(writer.strokes == reader.strokes) << writer.next_revision;
}

class WhiteboardPair : public testing::SessionPair {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(SessionPair::SetUp());
    ASSERT_NO_FATAL_FAILURE(open_both());
  }

  // The initiator asks for the board and writes; the joiner approves it and reads.
  void open_board() {
    auto request = a_->request_whiteboard();
    ASSERT_TRUE(request) << err(request);
    ASSERT_TRUE(eventually([&] { return b_->pending_requests().size() == 1; }));
    const featurecap::Request r = b_->pending_requests().front();
    EXPECT_EQ(r.feature, whiteboard::kFeature);
    EXPECT_EQ(r.max_bytes, 65'536u);
    EXPECT_EQ(r.requested_duration_ms, 60'000u);
    auto d = whiteboard::unmarshal_resource_descriptor(r.resource_descriptor);
    ASSERT_TRUE(d) << err(d);
    EXPECT_EQ(d->writer_direction, a_->direction());
    EXPECT_EQ(d->snapshot_interval, 32u);
    EXPECT_EQ(d->board_generation, 1u);
    auto grant = b_->approve_request(*request);
    ASSERT_TRUE(grant) << err(grant);
    ASSERT_TRUE(eventually([&] { return a_->received_grants().size() == 1; }));
    auto stream = a_->open_whiteboard_stream(*grant);
    ASSERT_TRUE(stream) << err(stream);
    board_ = *stream;
    const auto listed = std::vector<std::string>{hex_encode(board_)};
    ASSERT_TRUE(eventually([&] { return b_->authority().streams == listed; }));
  }

  // The next state each side published, which must be the same board; gives the writer's.
  StateSnapshot next_states() {
    auto mine = a_->events().try_pop<WhiteboardEvent>();  // published before the send returned
    auto [ctx, cancel] = Context::with_timeout(Context::background(), 10s, real_steady_clock());
    CancelOnExit end(cancel);
    auto theirs = b_->events().pop<WhiteboardEvent>(ctx);
    EXPECT_TRUE(mine);
    EXPECT_TRUE(theirs) << err(theirs);
    if (!mine || !theirs) return {};
    EXPECT_EQ(mine->stream_id, board_);
    EXPECT_EQ(theirs->stream_id, board_);
    expect_same(mine->state, theirs->state);
    return mine->state;
  }

  // Sends one operation that no snapshot precedes; gives the writer's board after it.
  StateSnapshot apply(const Operation& op) {
    auto sent = a_->send_whiteboard(board_, op);
    EXPECT_TRUE(sent) << err(sent);
    return next_states();
  }

  // Every state both sides published since the last look, the reader's up to the writer's
  // last; gives that last one, equal on both.
  StateSnapshot settle() {
    std::optional<WhiteboardEvent> mine;
    while (auto e = a_->events().try_pop<WhiteboardEvent>()) mine = std::move(e);
    EXPECT_TRUE(mine);
    if (!mine) return {};
    auto [ctx, cancel] = Context::with_timeout(Context::background(), 10s, real_steady_clock());
    CancelOnExit end(cancel);
    for (;;) {
      auto theirs = b_->events().pop<WhiteboardEvent>(ctx);
      EXPECT_TRUE(theirs) << err(theirs);
      if (!theirs) return {};
      if (theirs->state.next_revision < mine->state.next_revision) continue;
      expect_same(mine->state, theirs->state);
      return mine->state;
    }
  }

  // A second of both clocks: the writer's and the reader's buckets refill.
  void tick() {
    initiator_clock_.advance(1s);
    joiner_clock_.advance(1s);
  }

  void expect_alive() {
    EXPECT_FALSE(a_->err());
    EXPECT_FALSE(b_->err());
    EXPECT_EQ(a_->authority().streams, std::vector<std::string>{hex_encode(board_)});
  }

  Bytes board_;
};

// 32 mutations, then the 33rd goes after a snapshot of every object; whatever the caller put in
// the board fields is replaced. Only the writer may send.
TEST_F(WhiteboardPair, TheThirtyThirdMutationFollowsASnapshot) {
  ASSERT_NO_FATAL_FAILURE(open_board());
  EXPECT_EQ(code_of(b_->send_whiteboard(board_, stroke(1, 0))), kErrState);

  Operation foreign = stroke(1, 0);
  foreign.board_id = Bytes(16, 0xee);
  foreign.board_generation = 9;
  foreign.revision = 77;
  StateSnapshot s = apply(foreign);
  EXPECT_EQ(s.next_revision, 2u);
  for (uint8_t i = 2; i <= 30; ++i) s = apply(stroke(i, 0, i % 4 + 1));
  s = apply(stroke(5, 1, 2));  // replaced
  s = apply(removal(7, 1));
  EXPECT_EQ(s.mutations_since_snapshot, 32u);
  EXPECT_EQ(s.strokes.size(), 29u);
  const auto before = s.strokes;

  // Refused on its own: neither it nor the snapshot goes.
  EXPECT_EQ(code_of(a_->send_whiteboard(board_, stroke(40, 0, 1, 0))),
            whiteboard::kErrWidthInvalid);
  EXPECT_EQ(a_->events().count<WhiteboardEvent>(), 0u);

  ASSERT_TRUE(a_->send_whiteboard(board_, stroke(31, 0)));
  const StateSnapshot snapshot = next_states();
  EXPECT_EQ(snapshot.next_revision, 34u);
  EXPECT_EQ(snapshot.mutations_since_snapshot, 0u);
  EXPECT_TRUE(snapshot.strokes == before);
  s = next_states();
  EXPECT_EQ(s.next_revision, 35u);
  EXPECT_EQ(s.mutations_since_snapshot, 1u);
  EXPECT_EQ(s.strokes.size(), 30u);
  expect_alive();
}

// What the record's rules or the board refuse never leaves: the session goes on and the next
// operation takes the revision the refused one would have had.
TEST_F(WhiteboardPair, RefusedOperationsSendNothing) {
  ASSERT_NO_FATAL_FAILURE(open_board());
  StateSnapshot s = apply(stroke(1, 0));
  s = apply(stroke(2, 0));
  s = apply(removal(2, 1));
  Operation far = stroke(3, 0);
  far.points[0].x = 65'536;
  const struct {
    const char* name;
    Operation op;
    std::string_view code;
  } cases[] = {
      {"33 points", stroke(3, 0, 33), whiteboard::kErrPointsInvalid},
      {"width 0", stroke(3, 0, 1, 0), whiteboard::kErrWidthInvalid},
      {"coordinate 65536", far, whiteboard::kErrCoordinateInvalid},
      {"version skip",
       [] {
         Operation op = stroke(3, 0);
         op.next_version = 2;
         return op;
       }(),
       whiteboard::kErrVersionTransitionInvalid},
      {"stale base", stroke(1, 0), whiteboard::kErrObjectVersionConflict},
      {"base ahead", stroke(1, 4), whiteboard::kErrObjectVersionConflict},
      {"new over a tombstone", stroke(2, 0), whiteboard::kErrObjectVersionConflict},
      {"removing a tombstone", removal(2, 2), whiteboard::kErrObjectVersionConflict},
      {"removing the unknown", removal(9, 1), whiteboard::kErrObjectVersionConflict},
      {"unknown kind", {.kind = 5}, whiteboard::kErrOperationKindInvalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(code_of(a_->send_whiteboard(board_, c.op)), c.code) << c.name;
    EXPECT_EQ(a_->events().count<WhiteboardEvent>(), 0u) << c.name;
  }
  expect_alive();
  const uint32_t next = s.next_revision;
  s = apply(stroke(1, 1, 32));
  EXPECT_EQ(s.next_revision, next + 1);
  EXPECT_EQ(s.total_points, 32u);
}

// A removed object keeps its place among the 64 until a clear; after one, 64 new objects fit.
TEST_F(WhiteboardPair, TheSixtyFifthObjectCountsRemovedOnes) {
  ASSERT_NO_FATAL_FAILURE(open_board());
  StateSnapshot s;
  for (uint8_t i = 1; i <= 64; ++i) {
    if (i % 40 == 0) tick();
    ASSERT_TRUE(a_->send_whiteboard(board_, stroke(i, 0)));
    if (i == 33) s = next_states();  // the snapshot before it
    s = next_states();
  }
  EXPECT_EQ(s.strokes.size(), 64u);
  ASSERT_TRUE(a_->send_whiteboard(board_, removal(64, 1)));  // a snapshot is due first
  s = next_states();
  s = next_states();
  EXPECT_EQ(s.strokes.size(), 63u);
  EXPECT_EQ(s.mutations_since_snapshot, 1u);

  EXPECT_EQ(code_of(a_->send_whiteboard(board_, stroke(65, 0))),
            whiteboard::kErrObjectLimitExceeded);
  EXPECT_EQ(a_->events().count<WhiteboardEvent>(), 0u);
  expect_alive();

  s = apply(clearing());
  EXPECT_TRUE(s.strokes.empty());
  tick();
  for (uint8_t i = 101; i <= 164; ++i) {
    if (i == 141) tick();
    ASSERT_TRUE(a_->send_whiteboard(board_, stroke(i, 0)));
    if (i == 131 || i == 163) s = next_states();  // the clear counts: 2 + 30 mutations
    s = next_states();
  }
  EXPECT_EQ(s.strokes.size(), 64u);
  EXPECT_EQ(code_of(a_->send_whiteboard(board_, stroke(165, 0))),
            whiteboard::kErrObjectLimitExceeded);
  expect_alive();
}

// The writer sends at most 60 a second; 120 arriving with no time passing at the reader are
// still taken there, and the 121st ends the reader's session.
TEST_F(WhiteboardPair, TheReaderTakesTwiceTheWritersBurst) {
  ASSERT_NO_FATAL_FAILURE(open_board());
  // One object replaced again and again: 117 strokes and the 3 snapshots between them.
  StateSnapshot s;
  for (uint32_t version = 0; version < 117; ++version) {
    if (version == 50 || version == 100) initiator_clock_.advance(1s);
    ASSERT_TRUE(a_->send_whiteboard(board_, stroke(1, version)));
    s = settle();
  }
  EXPECT_EQ(s.next_revision, 121u);
  expect_alive();
  ASSERT_TRUE(a_->send_whiteboard(board_, stroke(1, 117)));
  ASSERT_TRUE(b_->done().wait_for(10s));
  ASSERT_TRUE(b_->err());
  EXPECT_TRUE(b_->err()->is(kErrState)) << b_->err()->text();
}

// At the grant's expiry both sides close the stream; what was queued is still read.
TEST_F(WhiteboardPair, QueuedStatesOutliveTheStream) {
  ASSERT_NO_FATAL_FAILURE(open_board());
  ASSERT_TRUE(a_->send_whiteboard(board_, stroke(1, 0)));
  ASSERT_TRUE(a_->send_whiteboard(board_, stroke(2, 0)));
  ASSERT_TRUE(eventually([&] { return b_->events().count<WhiteboardEvent>() == 2; }));
  initiator_clock_.advance(60s);
  joiner_clock_.advance(60s);
  // Until the sweep has run, the expired grant refuses the bytes instead.
  EXPECT_TRUE(
      eventually([&] { return code_of(a_->send_whiteboard(board_, stroke(3, 0))) == kErrState; }));
  EXPECT_TRUE(a_->authority().streams.empty());
  EXPECT_TRUE(b_->authority().streams.empty());
  for (uint32_t revision : {2u, 3u}) {
    auto mine = a_->events().try_pop<WhiteboardEvent>();
    auto theirs = b_->events().try_pop<WhiteboardEvent>();
    ASSERT_TRUE(mine && theirs) << revision;
    EXPECT_EQ(mine->state.next_revision, revision);
    expect_same(mine->state, theirs->state);
  }
  EXPECT_FALSE(a_->err());
  EXPECT_FALSE(b_->err());
}

// Nobody reads the writer's states: the 9th send gives the time-out to the caller, the operation
// stands on both boards and the session goes on.
TEST_F(WhiteboardPair, TheWritersPublicationTimeOutGoesToTheCaller) {
  ASSERT_NO_FATAL_FAILURE(open_board());
  auto drain_reader = [&](uint32_t next_revision) {
    auto [ctx, cancel] = Context::with_timeout(Context::background(), 10s, real_steady_clock());
    CancelOnExit end(cancel);
    auto e = b_->events().pop<WhiteboardEvent>(ctx);
    ASSERT_TRUE(e) << err(e);
    EXPECT_EQ(e->state.next_revision, next_revision);
  };
  for (uint8_t i = 1; i <= 8; ++i) {
    ASSERT_TRUE(a_->send_whiteboard(board_, stroke(i, 0)));
    ASSERT_NO_FATAL_FAILURE(drain_reader(i + 1));
  }
  const int waiting = initiator_clock_.waiting();
  auto ninth =
      std::async(std::launch::async, [&] { return a_->send_whiteboard(board_, stroke(9, 0)); });
  ASSERT_NO_FATAL_FAILURE(drain_reader(10));
  ASSERT_TRUE(eventually([&] { return initiator_clock_.waiting() > waiting; }));
  initiator_clock_.advance(2s);
  ASSERT_EQ(ninth.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(code_of(ninth.get()), kErrWhiteboardConsumerTimeout);
  expect_alive();

  for (uint32_t revision = 2; revision <= 9; ++revision) {
    auto e = a_->events().try_pop<WhiteboardEvent>();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->state.next_revision, revision);
  }
  const StateSnapshot s = apply(stroke(10, 0));
  EXPECT_EQ(s.next_revision, 11u);
  EXPECT_EQ(s.strokes.size(), 10u);
}

}  // namespace
}  // namespace cadrem::peersession
