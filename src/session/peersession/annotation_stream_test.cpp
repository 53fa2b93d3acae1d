// The annotation stream between two sessions: the initiator asks for a surface, the joiner
// approves, and both draw.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "records/annotation/annotation.h"
#include "session/peersession/session_testing.h"

namespace cadrem::peersession {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;
using webrtcpeer::testing::err;
using webrtcpeer::testing::eventually;

const Bytes kSurface(16, 0x5C);

annotation::Event begin(uint8_t stroke, uint32_t x = 10, uint32_t y = 20) {
  return {.stroke_id = Bytes(16, stroke),
          .kind = annotation::kKindBegin,
          .width = 4,
          .rgba = 0x00FF00FF,
          .point = {x, y}};
}
annotation::Event append(uint8_t stroke, size_t points) {
  annotation::Event e{.stroke_id = Bytes(16, stroke), .kind = annotation::kKindAppend};
  for (size_t i = 0; i < points; ++i) e.points.push_back({uint32_t(i), 65'535});
  return e;
}
annotation::Event end(uint8_t stroke) {
  return {.stroke_id = Bytes(16, stroke), .kind = annotation::kKindEnd};
}

class AnnotationPair : public testing::SessionPair {
 protected:
  // The initiator asks for the surface, the joiner approves, the initiator opens the stream.
  Bytes stream(uint32_t max_bytes = 65'536) {
    return granted_stream(
        [&] {
          return a_->request_annotation({.surface_id = kSurface, .surface_generation = 3},
                                        max_bytes);
        },
        [&](const Bytes& g) { return a_->open_annotation_stream(g); });
  }

  static std::optional<AnnotationEvent> next(Session& s) {
    auto [ctx, cancel] = Context::with_timeout(Context::background(), 10s, real_steady_clock());
    CancelOnExit end(cancel);
    auto e = s.events().pop<AnnotationEvent>(ctx);
    if (!e) return std::nullopt;
    return std::move(*e);
  }

  // Waits for `done`. The joiner's clock stands still, so a publication that found its queue
  // full would wait for it forever: whenever one waits, the clock moves by one retry (counted).
  bool until(const std::function<bool()>& done) {
    return eventually(
        [&] {
          if (done()) return true;
          if (joiner_clock_.waiting() > joiner_waiters_) {
            joiner_clock_.advance(kPublishRetry);
            ++nudges_;
          }
          return false;
        },
        20s);
  }

  int joiner_waiters_ = 0;  // the joiner's own waits on its clock while nothing is published
  int nudges_ = 0;
};

TEST_F(AnnotationPair, StrokesBothWaysOnlyThePeersArePublished) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  const Bytes id = stream();
  ASSERT_FALSE(id.empty());

  // The caller's surface and sequence play no part: the first frame carries sequence 1 and the
  // stream's surface, or the peer would refuse it.
  annotation::Event first = begin(1);
  first.surface_id = Bytes(16, 0xEE);
  first.surface_generation = 9;
  first.sequence = 77;
  ASSERT_TRUE(a_->send_annotation(id, first));
  auto got = next(*b_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->stream_id, id);
  EXPECT_EQ(got->state.next_sequence, 2u);
  ASSERT_EQ(got->state.active.size(), 1u);
  EXPECT_EQ(got->state.active[0].points, (std::vector<annotation::Point>{{10, 20}}));
  EXPECT_EQ(got->state.active[0].rgba, 0x00FF00FFu);

  ASSERT_TRUE(b_->send_annotation(id, begin(1, 5, 6)));  // the same id: another side's stroke
  got = next(*a_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->state.next_sequence, 2u);
  EXPECT_EQ(got->state.active[0].points, (std::vector<annotation::Point>{{5, 6}}));

  // Local edits the own view refuses come back with the record's code; nothing is spent or sent.
  const std::pair<annotation::Event, std::string_view> refused[] = {
      {append(2, 1), annotation::kErrStrokeNotActive},
      {begin(1), annotation::kErrStrokeIdReused},
      {{.stroke_id = Bytes(16, 1), .kind = annotation::kKindUndo},
       annotation::kErrStrokeNotCompleted},
      {append(1, 25), annotation::kErrPointsInvalid},
      {{.kind = 9}, annotation::kErrEventKindInvalid},
  };
  for (const auto& [event, code] : refused) {
    EXPECT_EQ(code_of(a_->send_annotation(id, event)), code);
  }
  ASSERT_TRUE(a_->send_annotation(id, append(1, 3)));
  ASSERT_TRUE(a_->send_annotation(id, end(1)));
  ASSERT_TRUE(eventually([&] { return b_->events().count<AnnotationEvent>() == 2; }));
  (void)next(*b_);
  got = next(*b_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->state.next_sequence, 4u);
  EXPECT_TRUE(got->state.active.empty());
  ASSERT_EQ(got->state.completed.size(), 1u);
  EXPECT_EQ(got->state.completed[0].points.size(), 4u);
  EXPECT_EQ(got->state.total_points, 4u);

  // Own strokes never reach the own queue.
  EXPECT_EQ(a_->events().count<AnnotationEvent>(), 0u);
  EXPECT_EQ(code_of(a_->send_annotation(Bytes(16, 1), end(1))), kErrState);
  EXPECT_EQ(code_of(a_->send_annotation(Bytes(15, 1), end(1))), kErrState);
  EXPECT_FALSE(a_->err());
  EXPECT_FALSE(b_->err());
}

// The request's own checks.
TEST_F(AnnotationPair, RequestRefusals) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  EXPECT_EQ(code_of(a_->request_annotation({.surface_id = kSurface, .surface_generation = 1}, 0)),
            kErrState);
  EXPECT_EQ(
      code_of(a_->request_annotation({.surface_id = kSurface, .surface_generation = 1}, 65'537)),
      kErrState);
  EXPECT_EQ(
      code_of(a_->request_annotation({.surface_id = Bytes(15, 1), .surface_generation = 1}, 100)),
      annotation::kErrSurfaceIdInvalid);
  EXPECT_EQ(code_of(a_->request_annotation({.surface_id = kSurface, .surface_generation = 0}, 100)),
            annotation::kErrSurfaceGenerationInvalid);
  EXPECT_FALSE(a_->err());
}

// Drains a session's annotation queue on its own thread, keeping the newest next sequence.
class Drainer {
 public:
  explicit Drainer(Session& s) : stop_(Context::with_cancel(Context::background())) {
    thread_ = std::thread([this, &s] {
      while (auto e = s.events().pop<AnnotationEvent>(stop_.first))
        last_.store(e->state.next_sequence);
    });
  }
  ~Drainer() {
    stop_.second();
    thread_.join();
  }
  uint32_t last() const { return last_.load(); }

 private:
  std::pair<Context, Canceler> stop_;
  std::atomic<uint32_t> last_{0};
  std::thread thread_;
};

// A send waiting for its rate token holds the operation lock: another command fails at once and
// the waiting send goes on. Frames bunched at twice the sender's burst pass the peer's receive
// bucket; one more ends the peer's session.
TEST_F(AnnotationPair, BusySendsAndTheReceiveBurst) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  const Bytes id = stream();
  ASSERT_FALSE(id.empty());
  joiner_waiters_ = joiner_clock_.waiting();
  Drainer drained(*b_);
  const annotation::Event clear{.kind = annotation::kKindClear};
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(a_->send_annotation(id, clear)) << i;
  const int waiters = initiator_clock_.waiting();
  auto waiting = std::async(std::launch::async, [&] { return a_->send_annotation(id, clear); });
  ASSERT_TRUE(eventually([&] { return initiator_clock_.waiting() > waiters; }));
  EXPECT_EQ(code_of(a_->send_annotation(id, clear)), kErrState);
  EXPECT_EQ(code_of(a_->request_message(100)), kErrState);
  initiator_clock_.advance(1s);
  auto sent = waiting.get();
  ASSERT_TRUE(sent) << err(sent);
  for (int i = 0; i < 59; ++i) ASSERT_TRUE(a_->send_annotation(id, clear)) << i;
  ASSERT_TRUE(until([&] { return drained.last() == 121; })) << drained.last();
  EXPECT_FALSE(b_->err());
  // Each retry refilled 0.6 tokens: far from the 60 that a bucket of the sender's burst would
  // have needed for these 120.
  EXPECT_LT(nudges_, 50);

  // Once the bucket is empty (and what the retries refilled is spent) the next frame ends the
  // peer's session.
  initiator_clock_.advance(1s);
  int extra = 0;
  while (!b_->done().is_set() && extra < 40) {
    if (!a_->send_annotation(id, clear)) break;
    ++extra;
    (void)until([&] { return b_->done().is_set() || drained.last() == uint32_t(121 + extra); });
  }
  ASSERT_TRUE(b_->done().wait_for(10s));
  EXPECT_LE(extra, 1 + nudges_ * 6 / 10 + 1);
  ASSERT_TRUE(b_->err());
  EXPECT_TRUE(b_->err()->is(kErrState)) << b_->err()->text();
}

// The frame as the records package writes it, for the sequence it goes out with.
size_t frame_length(annotation::Event e, uint32_t sequence) {
  e.surface_id = kSurface;
  e.surface_generation = 3;
  e.sequence = sequence;
  const auto length = static_cast<uint32_t>(annotation::marshal_event(e)->size() + 16);
  return annotation::marshal_encrypted({.header = {.generation = 1,
                                                   .grant_id = Bytes(16),
                                                   .lane_id = Bytes(16),
                                                   .direction = 1,
                                                   .surface_id = kSurface,
                                                   .surface_generation = 3,
                                                   .sequence = sequence,
                                                   .event_kind = e.kind,
                                                   .ciphertext_length = length},
                                        .ciphertext = Bytes(length, 0),
                                        .aad = {}})
      ->size();
}

// Half of a 65,536-byte grant is this side's: the send that would pass 32,768 bytes is refused
// before anything is sealed, and the session goes on.
TEST_F(AnnotationPair, TheSendersShareOfTheBudget) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  const Bytes id = stream(65'536);
  ASSERT_FALSE(id.empty());
  joiner_waiters_ = joiner_clock_.waiting();
  Drainer drained(*b_);
  ASSERT_TRUE(a_->send_annotation(id, begin(1)));
  size_t total = frame_length(begin(1), 1);
  uint32_t sequence = 2;
  for (;; ++sequence) {
    if (sequence % 50 == 0) {
      initiator_clock_.advance(1s);
      joiner_clock_.advance(1s);
    }
    auto sent = a_->send_annotation(id, append(1, 24));
    if (!sent) {
      EXPECT_EQ(code_of(sent), featureledger::kErrBudget);
      break;
    }
    total += frame_length(append(1, 24), sequence);
    ASSERT_LE(total, 32'768u);
    ASSERT_TRUE(until([&] { return drained.last() == sequence + 1; })) << sequence;
  }
  EXPECT_GT(total + frame_length(append(1, 24), sequence), 32'768u);
  ASSERT_TRUE(until([&] { return drained.last() == sequence; })) << drained.last();
  EXPECT_FALSE(a_->err());
  EXPECT_FALSE(b_->err());
}

// The ninth publication nobody reads gives up after 2 s and ends the reader's session.
TEST_F(AnnotationPair, AnUnreadQueueEndsTheSession) {
  ASSERT_NO_FATAL_FAILURE(open_both());
  const Bytes id = stream();
  ASSERT_FALSE(id.empty());
  for (int i = 0; i < 9; ++i) ASSERT_TRUE(a_->send_annotation(id, {.kind = 5})) << i;
  ASSERT_TRUE(eventually([&] { return b_->events().count<AnnotationEvent>() == 8; }));
  ASSERT_TRUE(eventually([&] {
    joiner_clock_.advance(100ms);
    return b_->done().is_set();
  }));
  ASSERT_TRUE(b_->err());
  EXPECT_TRUE(b_->err()->is(kErrAnnotationConsumerTimeout)) << b_->err()->text();
}

}  // namespace
}  // namespace cadrem::peersession
