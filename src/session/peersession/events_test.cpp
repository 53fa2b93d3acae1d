/*
 * Checks the event queue through its public templates: order and bounds first, then purging and
 * replacement, then blocking, cancellation and close. Each test builds its own queue, and within a
 * test the steps depend on what earlier ones left queued. The helpers give streams 16-byte ids
 * filled with one number, so id(1) and id(2) differ while two calls with the same number match.
 */
#include "session/peersession/events.h"

#include <gtest/gtest.h>

#include <future>

#include "core/testing.h"

namespace cadrem::peersession {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;

Bytes id(uint8_t b) { return Bytes(16, b); }

Message message(uint8_t stream, std::string text) { return Message{id(stream), std::move(text)}; }

CursorEvent cursor(uint8_t lane, uint32_t sequence) {
  CursorEvent e{id(lane), {}};
  e.payload.sequence = sequence;
  e.payload.surface_id = id(9);
  return e;
}

TEST(EventQueue, OneOrderAcrossKindsAndABoundPerKind) {
  EventQueue q;
  ASSERT_TRUE(q.try_push(message(1, "first")));
  ASSERT_TRUE(q.try_push(cursor(2, 7)));
  ASSERT_TRUE(q.try_push(message(1, "second")));
  // The cursor's one place is taken; messages still have room.
  EXPECT_FALSE(q.try_push(cursor(3, 8)));
  // Two messages are already queued, so i from 2 to 15 adds fourteen and reaches the bound of 16.
  for (int i = 2; i < 16; ++i) ASSERT_TRUE(q.try_push(message(1, std::to_string(i)))) << i;
  EXPECT_FALSE(q.try_push(message(1, "seventeenth")));
  EXPECT_EQ(q.count<Message>(), 16u);
  EXPECT_EQ(q.count<CursorEvent>(), 1u);

  // A reader of one kind leaves the others in their places.
  auto c = q.try_pop<CursorEvent>();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->payload.sequence, 7u);
  EXPECT_FALSE(q.try_pop<HealthEvent>());
  auto first = q.try_pop();
  ASSERT_TRUE(first);
  ASSERT_TRUE(std::holds_alternative<Message>(*first));
  EXPECT_EQ(std::get<Message>(*first).text, "first");
  EXPECT_TRUE(q.try_push(cursor(3, 8)));
}

TEST(EventQueue, PurgeAndLatestWinsKeepTheNewEventWhole) {
  EventQueue q;
  ASSERT_TRUE(q.try_push(message(1, "a")));
  ASSERT_TRUE(q.try_push(message(2, "b")));
  ASSERT_TRUE(q.try_push(message(1, "c")));
  // Takes "a" and "c" out from around "b", so the count must fall from 3 to 1.
  q.purge<Message>(id(1));
  q.purge<CursorEvent>(id(2));  // another kind: nothing of it goes
  EXPECT_EQ(q.count<Message>(), 1u);
  EXPECT_EQ(q.try_pop<Message>()->text, "b");

  // The kind is full with another lane's sample: that one gives way, the new one arrives intact.
  q.offer_latest(cursor(1, 1));
  q.offer_latest(cursor(2, 2));
  EXPECT_EQ(q.count<CursorEvent>(), 1u);
  auto got = q.try_pop<CursorEvent>();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->stream_id, id(2));
  EXPECT_EQ(got->payload.sequence, 2u);
  EXPECT_EQ(got->payload.surface_id, id(9));

  // One state per playback stream, in the order of the newest.
  q.offer_latest(PlaybackEvent{id(1), {}});
  q.offer_latest(PlaybackEvent{id(2), {}});
  q.offer_latest(PlaybackEvent{id(1), {}});
  EXPECT_EQ(q.count<PlaybackEvent>(), 2u);
  // The second offer for stream 1 removed its older state and went to the back, so stream 2 is now
  // the oldest.
  EXPECT_EQ(q.try_pop<PlaybackEvent>()->stream_id, id(2));
}

TEST(EventQueue, WaitersWakeAndCloseDeliversWhatIsLeft) {
  EventQueue q;
  auto waiter = std::async(std::launch::async, [&] { return q.pop<HealthEvent>(Context()); });
  ASSERT_TRUE(q.try_push(message(1, "not for it")));
  // The message may wake this waiter, but its predicate looks only at the HealthEvent count, so it
  // must go on waiting.
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  ASSERT_TRUE(q.try_push(HealthEvent{id(3), {}}));
  auto health = waiter.get();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->stream_id, id(3));

  auto [ctx, cancel] = Context::with_cancel(Context());
  auto cancelled = std::async(std::launch::async, [&] { return q.pop<LogEvent>(ctx); });
  // Works whichever comes first, the cancel or the wait: the predicate tests ctx.done() before
  // sleeping.
  cancel();
  auto ended = cancelled.get();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().text(), "context canceled");

  q.close();
  EXPECT_TRUE(q.ready());
  EXPECT_FALSE(q.try_push(message(1, "late")));
  // The message pushed before the health event is still there, since pops of one kind passed it
  // by.
  auto left = q.pop(Context());
  ASSERT_TRUE(left);
  EXPECT_EQ(std::get<Message>(*left).text, "not for it");
  EXPECT_EQ(code_of(q.pop(Context())), "QUEUE_CLOSED");
  EXPECT_EQ(code_of(q.pop<Message>(Context())), "QUEUE_CLOSED");
}

}  // namespace
}  // namespace cadrem::peersession
