/*
 * Checks the byte forms and ranges of descriptors and events, then the rules of a running stream:
 * numbering, source generations, spacing, limits, bindings and key derivation. The record tests
 * call the marshal functions directly. The stream tests build senders and receivers from one
 * fixture with the same root and a clock moved by hand, so a frame sealed at one end opens at the
 * other and time passes only where a test advances it. Results compared through code_of read "ok"
 * on success.
 */
#include "diagnostics/logtail/logtail.h"

#include <gtest/gtest.h>

#include "core/testing.h"
#include "diagnostics/diagrecord/testing/known_answers.h"

namespace cadrem::logtail {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;
using test_support::hex;

// Counts up from the first byte, so seq(0x10, 16) is 0x10 to 0x1f; a run past 0xff would wrap to
// 0x00.
Bytes seq(uint8_t from, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

// The tail, grant and lane ids cover separate ranges (0x00-0x0f, 0x10-0x1f, 0x20-0x2f), so two ids
// swapped in a frame would change its bytes and break the known answer.
const Bytes kId = seq(0x00, 16);
const Bytes kRoot = seq(0x00, 64);
const Bytes kGrant = seq(0x10, 16);
const Bytes kLane = seq(0x20, 16);

// The defaults are the largest count and byte budget a descriptor allows; tests pass smaller ones
// to reach a limit quickly. Source generation 1 is where both ends start.
Context context(uint32_t maximum_events = 256, uint32_t maximum_sealed_bytes = 65'536) {
  return Context{.generation = 1,
                 .grant_id = kGrant,
                 .lane_id = kLane,
                 .direction = 2,
                 .tail_id = kId,
                 .tail_generation = 1,
                 .source_identifier = 1,
                 .field_set = 1,
                 .minimum_interval_ms = 50,
                 .maximum_events = maximum_events,
                 .maximum_sealed_bytes = maximum_sealed_bytes,
                 .source_generation = 1};
}
ReceiverContext receiver_context(Context c = context()) {
  return ReceiverContext{.context = c, .producer_direction = c.direction};
}

const UnsequencedEvent kWarning{.kind = 1, .severity = 2, .component = 2, .event_code = 4};
const UnsequencedEvent kRotation{.kind = 2};
const UnsequencedEvent kDiscard{.kind = 3, .discarded_count = 1};

// The fields set per kind repeat kWarning and kDiscard, so an opened frame can be compared with
// this event by ==.
Event event(uint32_t kind, uint32_t source_generation = 1, uint32_t sequence = 1) {
  Event ev{.tail_id = kId,
           .tail_generation = 1,
           .source_generation = source_generation,
           .sequence = sequence,
           .kind = kind};
  // The comma operators keep all three assignments under the one if; semicolons here would need
  // braces.
  if (kind == 1) ev.severity = 2, ev.component = 2, ev.event_code = 4;
  if (kind == 3) ev.discarded_count = 1;
  return ev;
}

TEST(LogTailRecords, DescriptorBounds) {
  const ResourceDescriptor d{.tail_id = kId,
                             .tail_generation = 1,
                             .producer_direction = 2,
                             .source_identifier = 1,
                             .field_set = 1,
                             .minimum_interval_ms = 50,
                             .maximum_events = 256,
                             .maximum_sealed_bytes = 65'536};
  const Bytes bytes = *marshal_resource_descriptor(d);
  // 8a opens an array of 10 items, 18 89 is record 137 and 50 a 16-byte string. The limits close
  // it: 18 32 is 50 ms, 19 01 00 is 256 events and 1a 00 01 00 00 is 65,536 bytes.
  EXPECT_EQ(bytes, hex("8a 18 89 01 50 000102030405060708090a0b0c0d0e0f 01 02 01 01 18 32 19 01 "
                       "00 1a 00 01 00 00"));
  EXPECT_EQ(*unmarshal_resource_descriptor(bytes), d);
  auto with = [&](auto change) {
    ResourceDescriptor x = d;
    change(x);
    return code_of(marshal_resource_descriptor(x));
  };
  // The interval has a floor but no ceiling short of the 32-bit maximum, while the count and byte
  // limits are bounded on both sides.
  EXPECT_EQ(with([](auto& x) { x.minimum_interval_ms = 49; }), kErrIntervalInvalid);
  EXPECT_EQ(with([](auto& x) { x.minimum_interval_ms = 4'294'967'295; }), "ok");
  EXPECT_EQ(with([](auto& x) { x.maximum_events = 0; }), kErrEventLimitInvalid);
  EXPECT_EQ(with([](auto& x) { x.maximum_events = 257; }), kErrEventLimitInvalid);
  EXPECT_EQ(with([](auto& x) { x.maximum_sealed_bytes = 0; }), kErrByteLimitInvalid);
  EXPECT_EQ(with([](auto& x) { x.maximum_sealed_bytes = 65'537; }), kErrByteLimitInvalid);
  EXPECT_EQ(with([](auto& x) { x.source_identifier = 2; }), kErrSourceIdentifierInvalid);
  EXPECT_EQ(code_of(unmarshal_resource_descriptor({})), kErrResourceDescriptorInvalid);
  // Empty input is reported differently by type: a descriptor as invalid, an event or a frame by
  // its size code.
  EXPECT_EQ(code_of(unmarshal_event({})), kErrPlaintextTooLarge);
  EXPECT_EQ(code_of(unmarshal_encrypted({})), kErrFrameTooLarge);
}

TEST(LogTailRecords, EventsByKind) {
  const Bytes rotation = *marshal_event(event(2));
  const Bytes discarded = *marshal_event(event(3));
  // CBOR array heads: 0x87 is 7 items for a rotation, 0x88 is 8 items for a discard.
  EXPECT_EQ(rotation[0], 0x87);
  EXPECT_EQ(discarded[0], 0x88);
  EXPECT_EQ(*unmarshal_event(rotation), event(2));

  // A record event written with 8 items, and kind 4.
  Bytes short_record = *marshal_event(event(1));
  // The head drops from 10 items to 8, and the two bytes cut off are the component and the event
  // code, one byte each. What remains is well-formed CBOR, so the refusal comes from an item count
  // that does not fit kind 1.
  short_record[0] = 0x88;
  short_record.resize(short_record.size() - 2);
  EXPECT_EQ(code_of(unmarshal_event(short_record)), kErrEventInvalid);
  Bytes kind4 = rotation;
  // The kind is a rotation's last item, so changing the last byte changes only the kind.
  kind4.back() = 4;
  EXPECT_EQ(code_of(unmarshal_event(kind4)), kErrEventKindInvalid);

  // Foreign fields are neither encoded nor checked; they read as 0.
  Event loud = event(2);
  // 5 is above kMaxSeverity, yet the event still encodes, and to the same bytes as a plain
  // rotation.
  loud.severity = 5;
  EXPECT_EQ(*marshal_event(loud), rotation);

  auto with = [](Event ev, auto change) {
    change(ev);
    return code_of(marshal_event(ev));
  };
  EXPECT_EQ(with(event(3), [](auto& e) { e.discarded_count = 0; }), kErrDiscardedCountInvalid);
  EXPECT_EQ(with(event(3), [](auto& e) { e.discarded_count = 257; }), kErrDiscardedCountInvalid);
  EXPECT_EQ(with(event(3), [](auto& e) { e.discarded_count = 256; }), "ok");
  EXPECT_EQ(with(event(1), [](auto& e) { e.severity = 0; }), kErrSeverityInvalid);
  EXPECT_EQ(with(event(1), [](auto& e) { e.component = 6; }), kErrComponentInvalid);
  EXPECT_EQ(with(event(1), [](auto& e) { e.event_code = 9; }), kErrEventCodeInvalid);
}

class LogTailStream : public ::testing::Test {
 protected:
  // Each call starts a fresh stream at sequence 1. The result is dereferenced unchecked, so these
  // helpers suit only contexts that are valid.
  std::unique_ptr<Sender> sender(Context c = context()) {
    return std::move(*new_sender_with_clock_and_sequence(kRoot, receiver_context(c), clock_, 1));
  }
  std::unique_ptr<Receiver> receiver(Context c = context()) {
    return std::move(*new_receiver_with_clock(kRoot, receiver_context(c), clock_));
  }
  ManualClock clock_;
};

TEST_F(LogTailStream, KnownAnswerAndGenerationsAcrossRotations) {
  auto s = sender();
  auto r = receiver();
  auto first = s->seal(kWarning);
  ASSERT_TRUE(first) << first.error().text();
  // Sealing has no random input: the same root, context and event give the same frame, which is
  // why it can be compared whole.
  EXPECT_EQ(*first, hex(diagrecord::testing::kLogFrame));
  EXPECT_EQ(*r->receive(*first), event(1, 1, 1));

  // A rotation carries the generation it opens. From generation 1 the plan gives 2, 2, 3, 3, while
  // the sequence runs on from 2 to 5 across the rotations.
  const UnsequencedEvent plan[] = {kRotation, kWarning, kRotation, kDiscard};
  const Event expected[] = {event(2, 2, 2), event(1, 2, 3), event(2, 3, 4), event(3, 3, 5)};
  for (size_t i = 0; i < 4; ++i) {
    clock_.advance(50ms);
    auto frame = s->seal(plan[i]);
    ASSERT_TRUE(frame) << i;
    EXPECT_EQ(*r->receive(*frame), expected[i]) << i;
  }
  // The receiver does not space events itself.
  auto quick = sender();
  auto quick_r = receiver();
  ASSERT_TRUE(quick_r->receive(*quick->seal(kWarning)));
  // No time has passed since the first event, so the sender refuses. The receiver then accepts the
  // event sent 50 ms later, which shows that the refusal used up no sequence.
  EXPECT_EQ(code_of(quick->seal(kWarning)), kErrRateLimited);
  clock_.advance(50ms);
  ASSERT_TRUE(quick_r->receive(*quick->seal(kWarning)));
}

TEST_F(LogTailStream, SourceGenerationRules) {
  // Frames sealed straight from a context, to forge what a Sender never produces.
  auto forged = [&](Event ev) {
    // The context takes the event's own generation, so the frame is consistent in itself and only
    // the receiver's stream rules can refuse it.
    Context c = context();
    c.source_generation = ev.source_generation;
    return *seal(kRoot, c, ev);
  };
  struct Case {
    Event second;
    std::string_view code;
  };
  // Each case follows an event of generation 1, sequence 1. A plain event may not raise the
  // generation, a rotation must raise it by exactly one, and sequence 3 skips 2.
  const Case cases[] = {
      {event(1, 2, 2), kErrSourceGenerationGap},
      {event(2, 3, 2), kErrSourceGenerationGap},
      {event(2, 1, 2), kErrRotationSourceGenerationInvalid},
      {event(2, 2, 2), "ok"},
      {event(1, 1, 3), kErrSequenceGap},
  };
  for (const Case& c : cases) {
    // A refusal closes the receiver, so each case needs a new one.
    auto r = receiver();
    ASSERT_TRUE(r->receive(forged(event(1))));
    EXPECT_EQ(code_of(r->receive(forged(c.second))), c.code);
  }
  auto r = receiver();
  // A rotation may be the first event of a stream: the start is generation 1 and this one opens 2.
  // The next event falls back to 1 and counts as replayed.
  ASSERT_TRUE(r->receive(forged(event(2, 2, 1))));
  EXPECT_EQ(code_of(r->receive(forged(event(1, 1, 2)))), kErrSourceGenerationReplayed);

  const Bytes frame = forged(event(1));
  r = receiver();
  ASSERT_TRUE(r->receive(frame));
  // The first repeat reports its cause and closes the receiver; from then on only the closed state
  // is reported.
  EXPECT_EQ(code_of(r->receive(frame)), kErrSequenceReplayed);
  EXPECT_EQ(code_of(r->receive(frame)), kErrReceiverClosed);
}

TEST_F(LogTailStream, RefusalsAndLimits) {
  auto s = sender();
  EXPECT_EQ(code_of(s->seal({.kind = 1})), kErrSeverityInvalid);
  auto r = receiver();
  EXPECT_EQ(r->receive(*s->seal(kWarning))->sequence, 1u);  // the refused event left no hole

  s = sender(context(1));
  ASSERT_TRUE(s->seal(kWarning));
  // With the interval elapsed, only the count limit of 1 can refuse the second event.
  clock_.advance(50ms);
  EXPECT_EQ(code_of(s->seal(kWarning)), kErrEventLimit);
  EXPECT_EQ(code_of(s->seal(kWarning)), kErrSenderClosed);

  // A budget of 100 bytes is less than one frame, so even the first event is refused, and the
  // sender closes.
  s = sender(context(256, 100));
  EXPECT_EQ(code_of(s->seal(kWarning)), kErrByteLimit);
  EXPECT_EQ(code_of(s->seal(kWarning)), kErrSenderClosed);
  r = receiver(context(256, 100));
  // The frame also names another budget than the receiver's (65,536 against 100), but the byte
  // limit is the error reported, so it is checked before the resource binding.
  EXPECT_EQ(code_of(r->receive(*sender()->seal(kWarning))), kErrFeatureBytesExceeded);

  s = sender();
  // The idle limit is inclusive: 29,999 ms still passes, 30,000 ms does not.
  clock_.advance(29'999ms);
  EXPECT_TRUE(s->seal(kWarning));
  s = sender();
  clock_.advance(30s);
  EXPECT_EQ(code_of(s->seal(kWarning)), kErrIdleTimeout);

  Context other_lane = context();
  other_lane.lane_id[0] ^= 1;
  Context other_budget = context(256, 60'000);
  const Bytes frame = *sender()->seal(kWarning);
  Bytes flipped = frame;
  // The ciphertext is the frame's last item, so this flips one of its bits and leaves the header
  // readable; the failure is then one of authentication, not of form.
  flipped[flipped.size() - 3] ^= 1;
  EXPECT_EQ(code_of(receiver(other_lane)->receive(frame)), kErrLaneBindingMismatch);
  EXPECT_EQ(code_of(receiver(other_budget)->receive(frame)), kErrResourceBindingMismatch);
  EXPECT_EQ(code_of(receiver()->receive(flipped)), kErrAuthenticationFailed);
  r = receiver();
  // 300 s is past the idle limit as well, and the lifetime is what gets reported.
  clock_.advance(300s);
  EXPECT_EQ(code_of(r->receive(frame)), kErrDurationExceeded);
}

TEST_F(LogTailStream, DerivationBindsSequenceAndGeneration) {
  auto header = unmarshal_encrypted(hex(diagrecord::testing::kLogFrame))->header;
  auto base = derive(kRoot, header);
  EXPECT_EQ(Bytes(base->key.view().begin(), base->key.view().end()),
            hex(diagrecord::testing::kLogKey));
  // Sequence and source generation both feed the derivation, so changing either alone must give
  // other key material.
  Header next = header;
  next.sequence = 2;
  Header rotated = header;
  rotated.source_generation = 2;
  EXPECT_NE(derive(kRoot, next)->key, base->key);
  EXPECT_NE(derive(kRoot, rotated)->nonce, base->nonce);
  EXPECT_EQ(code_of(derive(Bytes(32, 0), header)), kErrRootKeyInvalid);
  EXPECT_EQ(code_of(new_sender_with_clock_and_sequence(kRoot, receiver_context(), clock_, 0)),
            kErrSequenceInvalid);
  // Generation 0 means "any" in a Context, but a stream needs a definite one to start from.
  Context no_generation = context();
  no_generation.source_generation = 0;
  EXPECT_EQ(code_of(new_receiver_with_clock(kRoot, receiver_context(no_generation), clock_)),
            kErrSourceGenerationInvalid);
}

}  // namespace
}  // namespace cadrem::logtail
