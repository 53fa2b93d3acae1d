/*
 * Pins down device health behaviour through its public functions: the exact bytes of both records,
 * the sealed frame, and the error code each refusal gives. The small builders at the top describe
 * one matching set of descriptor, context and snapshots, so a test changes one value and expects
 * the code for that value. The record tests need no state. The stream tests run senders and
 * receivers on a manual clock, where spacing, idle time and lifetime depend on how far the test
 * has advanced it.
 */
#include "diagnostics/devicehealth/devicehealth.h"

#include <gtest/gtest.h>

#include "core/testing.h"
#include "diagnostics/diagrecord/testing/known_answers.h"

namespace cadrem::devicehealth {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;
using test_support::hex;

// Counts up from the first value, wrapping at 256 through the cast. With 0x10 and 16 it gives 10,
// 11 and so on to 1f, so the grant, lane and health ids differ in each byte and a swapped field
// shows up in the known frames.
Bytes seq(uint8_t from, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

const Bytes kId = seq(0x00, 16);
// The root is 64 bytes long. Tests that pass 32 bytes expect kErrRootKeyInvalid whatever the
// content.
const Bytes kRoot = seq(0x00, 64);
const Bytes kGrant = seq(0x10, 16);
const Bytes kLane = seq(0x20, 16);

// Holds the same id, generation, direction, field set, interval and limit as context(). Its
// encoding is spelled out in kDescriptorBytes, so a change to a value here must be made there too.
ResourceDescriptor descriptor() {
  return ResourceDescriptor{.health_id = kId,
                            .health_generation = 1,
                            .producer_direction = 2,
                            .field_set = 1,
                            .minimum_interval_ms = 5000,
                            .maximum_snapshots = 12};
}

// The snapshot limit is a parameter because one test needs a stream of a single snapshot and
// another needs 600, so that the lifetime ends it before the count does.
Context context(uint32_t maximum_snapshots = 12) {
  return Context{.generation = 1,
                 .grant_id = kGrant,
                 .lane_id = kLane,
                 .direction = 2,
                 .health_id = kId,
                 .health_generation = 1,
                 .field_set = 1,
                 .minimum_interval_ms = 5000,
                 .maximum_snapshots = maximum_snapshots};
}
// The producer direction follows the context, since creating a receiver with two different
// directions is refused.
ReceiverContext receiver_context(Context c = context()) {
  return ReceiverContext{.context = c, .producer_direction = c.direction};
}

Snapshot available(uint32_t revision = 1) {
  return Snapshot{.health_id = kId,
                  .health_generation = 1,
                  .revision = revision,
                  .field_set = 1,
                  .status = 1,
                  .os_family = 1,
                  .architecture = 1,
                  .logical_cpu_count = 8,
                  .memory_total_mib = 16'128,
                  .memory_available_mib = 6'144,
                  .uptime_minutes = 1440};
}
// Measured values are left at their defaults, which the encoding below shows as six trailing
// zeros. Filling one in makes the record invalid.
Snapshot unavailable(uint32_t revision = 2) {
  return Snapshot{.health_id = kId,
                  .health_generation = 1,
                  .revision = revision,
                  .field_set = 1,
                  .status = 2,
                  .reason_code = 1};
}
// What a collector hands over: no identity, no revision.
Snapshot measured() {
  Snapshot s = available();
  // An empty id and zero numbers mean "not set", and the sender fills them in. A value that is set
  // must match the stream or the sender refuses it and closes.
  s.health_id.clear();
  s.health_generation = s.field_set = s.revision = 0;
  return s;
}

// An array of 8: type 131 (18 83), version 1, a 16-byte id, generation 1, direction 2, field set
// 1, interval 5000 (19 13 88) and limit 12 (0c).
const Bytes kDescriptorBytes =
    hex("88 18 83 01 50 000102030405060708090a0b0c0d0e0f 01 02 01 19 13 88 0c");
// An array of 14: type 132, version, id, generation, revision, field set, status and reason, then
// the measurements. Those read 8 processors, 0x3f00 = 16,128 MiB in total, 0x1800 = 6,144 MiB
// available and 0x05a0 = 1,440 minutes.
const Bytes kAvailableBytes = hex(
    "8e 18 84 01 50 000102030405060708090a0b0c0d0e0f 01 01 01 01 00 01 01 08 19 3f 00 19 18 00 19 "
    "05 a0");
const Bytes kUnavailableBytes =
    hex("8e 18 84 01 50 000102030405060708090a0b0c0d0e0f 01 02 01 02 01 00 00 00 00 00 00");

// Encoding and decoding are compared against fixed bytes separately, so a matching mistake in both
// directions can't hide behind a round trip.
TEST(DeviceHealthRecords, ExamplesAreByteExactAndRoundTrip) {
  EXPECT_EQ(*marshal_resource_descriptor(descriptor()), kDescriptorBytes);
  EXPECT_EQ(*unmarshal_resource_descriptor(kDescriptorBytes), descriptor());
  EXPECT_EQ(*marshal_snapshot(available()), kAvailableBytes);
  EXPECT_EQ(*unmarshal_snapshot(kAvailableBytes), available());
  EXPECT_EQ(*marshal_snapshot(unavailable()), kUnavailableBytes);
  EXPECT_EQ(*unmarshal_snapshot(kUnavailableBytes), unavailable());
}

TEST(DeviceHealthRecords, DescriptorRefusals) {
  // Applies one change to a fresh valid descriptor and returns the resulting code, so changes
  // don't add up between lines.
  auto with = [](auto change) {
    ResourceDescriptor d = descriptor();
    change(d);
    return code_of(marshal_resource_descriptor(d));
  };
  // Accepted intervals run from 1,000 to 29,999 ms. At 30,000 the spacing would end just when the
  // stream's 30-second idle limit does, leaving no moment to send a second snapshot.
  EXPECT_EQ(with([](auto& d) { d.minimum_interval_ms = 999; }), kErrIntervalInvalid);
  EXPECT_EQ(with([](auto& d) { d.minimum_interval_ms = 1000; }), "ok");
  EXPECT_EQ(with([](auto& d) { d.minimum_interval_ms = 29'999; }), "ok");
  EXPECT_EQ(with([](auto& d) { d.minimum_interval_ms = 30'000; }), kErrIntervalInvalid);
  // Limits from 1 to 600 pass. At the shortest interval of one second, 600 snapshots fill the ten
  // minutes a stream may live.
  EXPECT_EQ(with([](auto& d) { d.maximum_snapshots = 0; }), kErrSnapshotLimitInvalid);
  EXPECT_EQ(with([](auto& d) { d.maximum_snapshots = 600; }), "ok");
  EXPECT_EQ(with([](auto& d) { d.maximum_snapshots = 601; }), kErrSnapshotLimitInvalid);
  EXPECT_EQ(with([](auto& d) { d.field_set = 2; }), kErrFieldSetInvalid);
  EXPECT_EQ(with([](auto& d) { d.producer_direction = 3; }), kErrDirectionInvalid);
  EXPECT_EQ(with([](auto& d) { d.health_id.pop_back(); }), kErrIdInvalid);

  struct Case {
    Bytes input;
    std::string_view code;
  };
  Bytes trailing = kDescriptorBytes;
  trailing.push_back(0);
  // Bytes 1 and 2 (18 83) become 19 00 83. The number is still 131, but it isn't in its shortest
  // form, so the decoder refuses it as a wrong type.
  Bytes long_type = kDescriptorBytes;  // 131 in a two-byte head
  long_type.erase(long_type.begin() + 1, long_type.begin() + 3);
  long_type.insert(long_type.begin() + 1, {0x19, 0x00, 0x83});
  Bytes long_interval = kDescriptorBytes;  // 12 snapshots written as 0x18 0x0c
  long_interval.back() = 0x18;
  long_interval.push_back(0x0c);
  // The codes also show the order of checks. The array size, type and version are judged as they
  // are read, so 88 18 83 02 reports the version although the rest of the record is absent. A head
  // of 98 41 announces 65 items and is refused as too large before the item count is compared with
  // 8.
  const Case cases[] = {
      {{}, cbor::kTruncatedOrOversized},
      {Bytes(1025, 0x88), cbor::kTruncatedOrOversized},
      {trailing, cbor::kTrailingData},
      {long_type, kErrResourceDescriptorInvalid},
      {long_interval, kErrSnapshotLimitInvalid},
      {hex("87 18 83 01"), kErrResourceDescriptorInvalid},
      {hex("88 18 83 02"), kErrVersionMismatch},
      {hex("98 41"), cbor::kArrayTooLarge},
      {kAvailableBytes, kErrResourceDescriptorInvalid},
  };
  for (const Case& c : cases) EXPECT_EQ(code_of(unmarshal_resource_descriptor(c.input)), c.code);
}

TEST(DeviceHealthRecords, SnapshotRules) {
  // Takes the snapshot by value, so the two base records below stay unchanged from one line to the
  // next.
  auto with = [](Snapshot s, auto change) {
    change(s);
    return code_of(marshal_snapshot(s));
  };
  const Snapshot a = available();
  const Snapshot u = unavailable();
  // 300 isn't a multiple of 256. The largest accepted total is 16,777,216 MiB, and 16,777,472 is
  // one step of 256 above it.
  EXPECT_EQ(with(a, [](auto& s) { s.memory_total_mib = 300; }), kErrMemoryTotalInvalid);
  EXPECT_EQ(with(a, [](auto& s) { s.memory_total_mib = 256, s.memory_available_mib = 0; }), "ok");
  EXPECT_EQ(with(a, [](auto& s) { s.memory_total_mib = 16'777'216; }), "ok");
  EXPECT_EQ(with(a, [](auto& s) { s.memory_total_mib = 16'777'472; }), kErrMemoryTotalInvalid);
  // 16,384 is a whole step of 256 but exceeds the total of 16,128. The 100 on the next line is
  // below the total but not a whole step.
  EXPECT_EQ(with(a, [](auto& s) { s.memory_available_mib = 16'384; }), kErrMemoryAvailableInvalid);
  EXPECT_EQ(with(a, [](auto& s) { s.memory_available_mib = 100; }), kErrMemoryAvailableInvalid);
  EXPECT_EQ(with(a, [](auto& s) { s.uptime_minutes = 0; }), "ok");
  // The largest 32-bit value is still valid, so uptime has no upper limit besides its type.
  EXPECT_EQ(with(a, [](auto& s) { s.uptime_minutes = 4'294'967'295; }), "ok");
  EXPECT_EQ(with(a, [](auto& s) { s.reason_code = 1; }), kErrReasonInvalid);
  EXPECT_EQ(with(a, [](auto& s) { s.os_family = 5; }), kErrOsFamilyInvalid);
  EXPECT_EQ(with(a, [](auto& s) { s.architecture = 0; }), kErrArchitectureInvalid);
  EXPECT_EQ(with(a, [](auto& s) { s.logical_cpu_count = 1025; }), kErrCpuCountInvalid);
  EXPECT_EQ(with(a, [](auto& s) { s.status = 3; }), kErrStatusInvalid);
  // A snapshot with status 2 must not carry measurements and must give a reason, while status 1
  // must have reason 0.
  EXPECT_EQ(with(u, [](auto& s) { s.uptime_minutes = 5; }), kErrUnavailableRedactionInvalid);
  EXPECT_EQ(with(u, [](auto& s) { s.reason_code = 0; }), kErrReasonInvalid);
  EXPECT_EQ(with(u, [](auto& s) { s.reason_code = 2; }), "ok");

  Bytes long_cpu = kAvailableBytes;  // 8 processors written as 0x18 0x08
  // Index 28 follows from the layout: 5 bytes up to the id's head, 16 id bytes, then seven
  // one-byte values at 21 to 27. The 08 there becomes 18 08, the same number in a longer form.
  long_cpu[28] = 0x18;
  long_cpu.insert(long_cpu.begin() + 29, 0x08);
  EXPECT_EQ(code_of(unmarshal_snapshot(long_cpu)), kErrCpuCountInvalid);
  EXPECT_EQ(code_of(unmarshal_snapshot(Bytes(513, 0x8e))), cbor::kTruncatedOrOversized);
}

// Compares the frame, key and nonce with fixed values, so a change to the derivation or the header
// layout fails here even if sealing and opening still agree with each other.
TEST(DeviceHealthFrame, KnownAnswer) {
  const Bytes expected = hex(diagrecord::testing::kHealthFrame);
  auto frame = seal(kRoot, context(), available());
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(*frame, expected);

  auto record = unmarshal_encrypted(*frame);
  ASSERT_TRUE(record);
  auto km = derive(kRoot, record->header);
  ASSERT_TRUE(km);
  EXPECT_EQ(Bytes(km->key.view().begin(), km->key.view().end()),
            hex(diagrecord::testing::kHealthKey));
  EXPECT_EQ(Bytes(km->nonce.view().begin(), km->nonce.view().end()),
            hex(diagrecord::testing::kHealthNonce));
  EXPECT_EQ(*open(kRoot, context(), *frame), available());

  // Only the revision differs, yet both key and nonce change, because the derivation takes the
  // header as input. Two snapshots of a stream therefore don't share a key and nonce.
  Header other = record->header;
  other.revision = 2;
  auto km2 = derive(kRoot, other);
  EXPECT_NE(km2->key, km->key);
  EXPECT_NE(km2->nonce, km->nonce);
  EXPECT_EQ(code_of(derive(Bytes(32, 1), record->header)), kErrRootKeyInvalid);
}

TEST(DeviceHealthFrame, OpenRefusals) {
  const Bytes frame = *seal(kRoot, context(), available());
  Context other_lane = context();
  // A single changed bit is enough, and each kind of difference has its own code: lane, session
  // generation, or the described resource.
  other_lane.lane_id[0] ^= 1;
  Context other_interval = context();
  other_interval.minimum_interval_ms = 6000;
  Context other_generation = context();
  other_generation.generation = 2;
  Bytes flipped = frame;
  // The altered byte leaves a frame that still decodes with a matching header, so the change is
  // only found when the content is authenticated.
  flipped[flipped.size() - 20] ^= 1;
  EXPECT_EQ(code_of(open(kRoot, other_lane, frame)), kErrLaneBindingMismatch);
  EXPECT_EQ(code_of(open(kRoot, other_interval, frame)), kErrResourceBindingMismatch);
  EXPECT_EQ(code_of(open(kRoot, other_generation, frame)), kErrSessionGenerationMismatch);
  EXPECT_EQ(code_of(open(kRoot, context(), flipped)), kErrAuthenticationFailed);
  EXPECT_EQ(code_of(open(Bytes(32, 0), context(), frame)), kErrRootKeyInvalid);
  // An empty frame gets the same code as one that is too long. The plain snapshot two lines below
  // has an acceptable size but isn't an encrypted frame.
  EXPECT_EQ(code_of(unmarshal_encrypted({})), kErrFrameTooLarge);
  EXPECT_EQ(code_of(unmarshal_encrypted(Bytes(1025, 0x8e))), kErrFrameTooLarge);
  EXPECT_EQ(code_of(unmarshal_encrypted(kAvailableBytes)), kErrFrameInvalid);
  Bytes trailing = frame;
  trailing.push_back(0);
  EXPECT_EQ(code_of(unmarshal_encrypted(trailing)), cbor::kTrailingData);
}

// Sender and receiver read the same manual clock, which moves only when a test advances it.
// GoogleTest builds a new fixture for each test, so time doesn't carry over between tests, but it
// does between streams created within one.
class DeviceHealthStream : public ::testing::Test {
 protected:
  std::unique_ptr<Sender> sender(Context c = context()) {
    return std::move(*new_sender_with_clock(kRoot, c, clock_));
  }
  std::unique_ptr<Receiver> receiver(Context c = context()) {
    return std::move(*new_receiver_with_clock(kRoot, receiver_context(c), clock_));
  }
  ManualClock clock_;
};

TEST_F(DeviceHealthStream, SenderFillsIdentityAndKeepsSpacing) {
  auto s = sender();
  auto r = receiver();
  auto first = s->seal(measured());
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*r->receive(*first), available(1));
  // The first snapshot may go at once. The next must wait the full 5,000 ms: 4,999 is refused, and
  // one millisecond more is accepted.
  clock_.advance(4999ms);
  EXPECT_EQ(code_of(s->seal(measured())), kErrIntervalNotElapsed);
  clock_.advance(1ms);
  auto second = s->seal(measured());
  ASSERT_TRUE(second);
  // The early attempt used up no revision, since the next accepted snapshot is number 2. This
  // refusal also leaves the sender open, unlike those in the next test.
  EXPECT_EQ(r->receive(*second)->revision, 2u);
  EXPECT_EQ(r->snapshot()->revision, 2u);
  // The byte count is the sum of the two sealed frames; the refused attempt adds nothing.
  EXPECT_EQ(s->state(), (SenderState{.next_revision = 3,
                                     .snapshot_count = 2,
                                     .feature_bytes = first->size() + second->size()}));
}

TEST_F(DeviceHealthStream, SenderClosesOnEveryOtherFailure) {
  Snapshot foreign = measured();
  // The id has the right length but names another device, so it is the comparison with the stream
  // that fails, not the format check.
  foreign.health_id = Bytes(16, 0xEE);
  auto s = sender();
  EXPECT_EQ(code_of(s->seal(foreign)), kErrSnapshotBindingMismatch);
  EXPECT_EQ(code_of(s->seal(measured())), kErrSenderClosed);

  Snapshot early = measured();
  // A revision of 0 is filled in by the sender. A set one must be the next in line, which is 1
  // here.
  early.revision = 5;
  s = sender();
  EXPECT_EQ(code_of(s->seal(early)), kErrRevisionInvalid);
  EXPECT_TRUE(s->state().closed);

  s = sender(context(1));
  ASSERT_TRUE(s->seal(measured()));
  // Ten seconds exceed the 5-second interval, so the refusal can only come from the limit of one
  // snapshot.
  clock_.advance(10s);
  EXPECT_EQ(code_of(s->seal(measured())), kErrSnapshotLimit);
  EXPECT_EQ(code_of(s->seal(measured())), kErrSenderClosed);
  // Closing resets the counters, so the earlier accepted snapshot no longer shows in the state.
  EXPECT_EQ(s->state(), (SenderState{.closed = true}));
}

TEST_F(DeviceHealthStream, IdleAndLifetimeLimits) {
  auto s = sender();
  clock_.advance(29'999ms);
  EXPECT_TRUE(s->seal(measured()));
  // A new sender starts its idle time at its creation, not at zero on the shared clock. The 30
  // seconds are thus counted from here, and reaching the limit exactly is already too late.
  s = sender();
  clock_.advance(30s);
  EXPECT_EQ(code_of(s->seal(measured())), kErrIdleTimeout);

  // The higher snapshot limit is needed because the default of 12 would stop the stream long
  // before its lifetime ends.
  s = sender(context(600));
  auto r = receiver(context(600));
  for (int i = 0; i < 40; ++i) {  // 40 snapshots 15 s apart keep it from idling
    auto f = s->seal(measured());
    ASSERT_TRUE(f) << i;
    ASSERT_TRUE(r->receive(*f)) << i;
    clock_.advance(15s);
  }
  // 40 steps of 15 s make 600 s, the full lifetime, while the last activity is only 15 s old.
  EXPECT_EQ(code_of(s->seal(measured())), kErrDurationExceeded);
  // The single byte isn't a valid frame, yet the answer is the lifetime code, so the receiver
  // checks time before it decodes.
  EXPECT_EQ(code_of(r->receive(Bytes{1})), kErrDurationExceeded);
}

TEST_F(DeviceHealthStream, ReceiverClosesOnAnyRefusal) {
  auto s = sender();
  // Both frames are sealed once and given to several receivers. That works because each receiver
  // has the same root and context and starts at revision 1.
  const Bytes first = *s->seal(measured());
  clock_.advance(5s);
  const Bytes second = *s->seal(measured());

  auto r = receiver();
  // Frame 2 arrives first, so revision 1 is missing. The receiver closes at once, and even the
  // frame it had been waiting for is then refused.
  EXPECT_EQ(code_of(r->receive(second)), kErrRevisionGap);
  EXPECT_EQ(code_of(r->receive(first)), kErrReceiverClosed);
  EXPECT_FALSE(r->snapshot());

  r = receiver();
  ASSERT_TRUE(r->receive(first));
  // Waiting out the interval leaves the repeated revision as the only fault.
  clock_.advance(5s);
  EXPECT_EQ(code_of(r->receive(first)), kErrRevisionReplayed);

  // Sealed far enough apart, but arriving 1 s apart on the receiver's clock.
  r = receiver();
  ASSERT_TRUE(r->receive(first));
  clock_.advance(1s);
  EXPECT_EQ(code_of(r->receive(second)), kErrIntervalNotElapsed);
  // A receiver closes on an interval that is too short, whereas a sender stays open after the same
  // code.
  EXPECT_EQ(code_of(r->receive(second)), kErrReceiverClosed);

  for (const Bytes& bad : {Bytes{}, Bytes(1025, 0)}) {
    r = receiver();
    EXPECT_EQ(code_of(r->receive(bad)), kErrFrameTooLarge);
  }
  Context other_lane = context();
  other_lane.lane_id[15] ^= 1;
  r = receiver(other_lane);
  EXPECT_EQ(code_of(r->receive(first)), kErrLaneBindingMismatch);
}

TEST(DeviceHealthStreamSetup, ContextChecks) {
  Context c = context();
  c.generation = 0;
  EXPECT_EQ(code_of(new_sender_with_clock(kRoot, c, real_steady_clock())),
            kErrSessionGenerationInvalid);
  EXPECT_EQ(code_of(new_sender_with_clock(Bytes(32, 0), context(), real_steady_clock())),
            kErrRootKeyInvalid);
  // The context says direction 2 and the producer says 1. Each is a valid direction by itself; the
  // disagreement is what is refused.
  ReceiverContext rc = receiver_context();
  rc.producer_direction = 1;
  EXPECT_EQ(code_of(new_receiver_with_clock(kRoot, rc, real_steady_clock())),
            kErrProducerDirectionMismatch);
}

}  // namespace
}  // namespace cadrem::devicehealth
