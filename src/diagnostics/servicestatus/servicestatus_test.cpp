/*
 * Tests the service status records and the sealed stream that carries them. The record tests
 * marshal descriptors and snapshots, vary their fields and compare the error codes. The stream
 * tests pass frames from a sender to a receiver built from the same root and, mostly, matching
 * contexts. Both read one manual clock, so rate limits are tested by advancing time instead of
 * sleeping.
 */
#include "diagnostics/servicestatus/servicestatus.h"

#include <gtest/gtest.h>

#include "core/testing.h"
#include "diagnostics/diagrecord/testing/known_answers.h"

namespace cadrem::servicestatus {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;
using test_support::hex;

Bytes seq(uint8_t from, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

const Bytes kId = seq(0x00, 16);
const Bytes kRoot = seq(0x00, 64);
const Bytes kGrant = seq(0x10, 16);
const Bytes kLane = seq(0x20, 16);

// What the peer session asks for.
ResourceDescriptor descriptor() {
  return ResourceDescriptor{.status_id = kId,
                            .status_generation = 1,
                            .producer_direction = 2,
                            .service_identifier = 1,
                            .field_set = 1,
                            .minimum_interval_ms = 1000,
                            .maximum_snapshots = 300,
                            .maximum_sealed_bytes = 262'144};
}
// Repeats the descriptor's values, since a sender and its receiver are bound to the same resource;
// only the two budgets vary, so a test can exhaust one quickly.
Context context(uint32_t maximum_snapshots = 300, uint32_t maximum_sealed_bytes = 262'144) {
  return Context{.generation = 1,
                 .grant_id = kGrant,
                 .lane_id = kLane,
                 .direction = 2,
                 .status_id = kId,
                 .status_generation = 1,
                 .service_identifier = 1,
                 .field_set = 1,
                 .minimum_interval_ms = 1000,
                 .maximum_snapshots = maximum_snapshots,
                 .maximum_sealed_bytes = maximum_sealed_bytes};
}
ReceiverContext receiver_context(Context c = context()) {
  return ReceiverContext{.context = c, .producer_direction = c.direction};
}

const Values kRunning{1, 0, 4, 3, 1, 0};

TEST(ServiceStatusRecords, DescriptorBounds) {
  const Bytes bytes = *marshal_resource_descriptor(descriptor());
  // An array of ten items: 18 8c is 140, 19 03 e8 is 1000, 19 01 2c is 300 and 1a 00 04 00 00 is
  // 262'144.
  EXPECT_EQ(bytes, hex("8a 18 8c 01 50 000102030405060708090a0b0c0d0e0f 01 02 01 01 19 03 e8 19 "
                       "01 2c 1a 00 04 00 00"));
  EXPECT_EQ(*unmarshal_resource_descriptor(bytes), descriptor());
  auto with = [](auto change) {
    ResourceDescriptor d = descriptor();
    change(d);
    return code_of(marshal_resource_descriptor(d));
  };
  EXPECT_EQ(with([](auto& d) { d.minimum_interval_ms = 999; }), kErrIntervalInvalid);
  EXPECT_EQ(with([](auto& d) { d.minimum_interval_ms = 60'000; }), "ok");
  EXPECT_EQ(with([](auto& d) { d.minimum_interval_ms = 60'001; }), kErrIntervalInvalid);
  EXPECT_EQ(with([](auto& d) { d.maximum_snapshots = 0; }), kErrSnapshotLimitInvalid);
  EXPECT_EQ(with([](auto& d) { d.maximum_snapshots = 301; }), kErrSnapshotLimitInvalid);
  EXPECT_EQ(with([](auto& d) { d.maximum_sealed_bytes = 0; }), kErrByteLimitInvalid);
  EXPECT_EQ(with([](auto& d) { d.maximum_sealed_bytes = 262'145; }), kErrByteLimitInvalid);
  EXPECT_EQ(with([](auto& d) { d.service_identifier = 2; }), kErrServiceIdentifierInvalid);
  EXPECT_EQ(with([](auto& d) { d.field_set = 3; }), kErrFieldSetInvalid);

  Bytes trailing = bytes;
  trailing.push_back(0);
  Bytes long_type = bytes;  // 140 in a two-byte head
  // Swaps 18 8c for 19 00 8c, the same number in a longer form, which must be refused although its
  // value is right.
  long_type.erase(long_type.begin() + 1, long_type.begin() + 3);
  long_type.insert(long_type.begin() + 1, {0x19, 0x00, 0x8c});
  EXPECT_EQ(code_of(unmarshal_resource_descriptor({})), kErrResourceDescriptorInvalid);
  EXPECT_EQ(code_of(unmarshal_resource_descriptor(trailing)), cbor::kTrailingData);
  EXPECT_EQ(code_of(unmarshal_resource_descriptor(long_type)), kErrResourceDescriptorInvalid);
  EXPECT_EQ(code_of(unmarshal_snapshot({})), kErrPlaintextTooLarge);
}

TEST(ServiceStatusRecords, ValueRules) {
  struct Case {
    Values values;
    std::string_view code;
  };
  // With status 1, a third value of 1 is refused where 4 passes, and the last value passes at 255
  // but not at 256. With status 2, the second value limits the third: 1 goes with 1 and 4 with 7,
  // while 1 with 7 fails.
  const Case cases[] = {
      {kRunning, "ok"},
      {{1, 0, 1, 3, 1, 0}, kErrValuesInvalid},
      {{1, 0, 4, 3, 1, 256}, kErrValuesInvalid},
      {{1, 0, 4, 3, 1, 255}, "ok"},
      {{2, 1, 1, 4, 4, 0}, "ok"},
      {{2, 4, 7, 4, 4, 0}, "ok"},
      {{2, 1, 7, 4, 4, 0}, kErrUnavailableRedactionInvalid},
      {{2, 2, 1, 4, 4, 0}, kErrUnavailableRedactionInvalid},
      {{2, 6, 7, 4, 4, 0}, kErrUnavailableRedactionInvalid},
      {{2, 3, 7, 3, 4, 0}, kErrUnavailableRedactionInvalid},
      {{0, 0, 4, 3, 1, 0}, kErrStatusInvalid},
      {{3, 0, 4, 3, 1, 0}, kErrStatusInvalid},
  };
  for (const Case& c : cases) {
    const Snapshot s{.status_id = kId,
                     .status_generation = 1,
                     .revision = 1,
                     .field_set = 1,
                     .values = c.values};
    auto bytes = marshal_snapshot(s);
    EXPECT_EQ(code_of(bytes), c.code) << c.values.status << "," << c.values.reason_code;
    if (bytes) {
      EXPECT_EQ(*unmarshal_snapshot(*bytes), s);
    }
  }
}

class ServiceStatusStream : public ::testing::Test {
 protected:
  // Starting at revision 1 matches what a fresh receiver expects first; the clock is shared with
  // the receivers, so one advance moves both sides.
  std::unique_ptr<Sender> sender(Context c = context(), uint32_t first = 1) {
    return std::move(*new_sender_with_clock_and_revision(kRoot, c, clock_, first));
  }
  std::unique_ptr<Receiver> receiver(Context c = context()) {
    return std::move(*new_receiver_with_clock(kRoot, receiver_context(c), clock_));
  }
  ManualClock clock_;
};

TEST_F(ServiceStatusStream, KnownAnswerAndRoundTrip) {
  auto s = sender();
  auto frame = s->seal_values(kRunning);
  ASSERT_TRUE(frame) << frame.error().text();
  EXPECT_EQ(*frame, hex(diagrecord::testing::kServiceFrame));
  auto km = derive(kRoot, unmarshal_encrypted(*frame)->header);
  EXPECT_EQ(Bytes(km->nonce.view().begin(), km->nonce.view().end()),
            hex(diagrecord::testing::kServiceNonce));
  auto r = receiver();
  EXPECT_EQ(r->receive(*frame)->values, kRunning);

  clock_.advance(999ms);
  EXPECT_EQ(code_of(s->seal_values(kRunning)), kErrRateLimited);
  clock_.advance(1ms);
  Snapshot foreign{.status_id = Bytes(16, 9), .values = kRunning};
  EXPECT_EQ(code_of(s->seal_snapshot(foreign)), kErrSnapshotBindingMismatch);
  Snapshot early{.revision = 5, .values = kRunning};
  EXPECT_EQ(code_of(s->seal_snapshot(early)), kErrRevisionInvalid);
  // Neither the early call nor the two refused snapshots used up a revision or closed the sender:
  // this seal still yields revision 2.
  auto second = s->seal_values(kRunning);
  ASSERT_TRUE(second);
  EXPECT_EQ(r->receive(*second)->revision, 2u);
}

TEST_F(ServiceStatusStream, BudgetsAndStartingRevision) {
  // One sealed snapshot is at least 148 bytes.
  auto s = sender(context(300, 100));
  EXPECT_EQ(code_of(s->seal_values(kRunning)), kErrFeatureBytesExceeded);
  EXPECT_EQ(s->state(), (SenderState{.closed = true}));

  EXPECT_EQ(code_of(new_sender_with_clock_and_revision(kRoot, context(), clock_, 0)),
            kErrRevisionInvalid);
  // The receiver expects revision 1 first, so a sender starting at 5 leaves a gap; the refused
  // frame is not kept as the current snapshot.
  s = sender(context(), 5);
  auto r = receiver();
  EXPECT_EQ(code_of(r->receive(*s->seal_values(kRunning))), kErrRevisionGap);
  EXPECT_FALSE(r->snapshot());

  // A receiver with a smaller budget than one frame refuses it before decrypting.
  s = sender();
  r = receiver(context(300, 100));
  EXPECT_EQ(code_of(r->receive(*s->seal_values(kRunning))), kErrFeatureBytesExceeded);
}

TEST_F(ServiceStatusStream, ReceiverLimitsComeFirst) {
  auto r = receiver(context(1));
  ASSERT_TRUE(r->receive(*sender(context(1))->seal_values(kRunning)));
  // One byte is no valid frame, yet the limit's code comes back: the spent budget of one snapshot
  // is checked before the frame is read.
  EXPECT_EQ(code_of(r->receive(Bytes{0})), kErrSnapshotLimit);

  const Bytes frame = *sender()->seal_values(kRunning);
  r = receiver();
  ASSERT_TRUE(r->receive(frame));
  // Two seconds is past the 1000 ms interval, so the second delivery is refused for its revision
  // and not for its timing.
  clock_.advance(2s);
  EXPECT_EQ(code_of(r->receive(frame)), kErrRevisionReplayed);

  // Empty and 1025-byte frames get the same code, and a bad size closes the receiver, so even a
  // good frame fails after it.
  for (const Bytes& bad : {Bytes{}, Bytes(1025, 0)}) {
    r = receiver();
    EXPECT_EQ(code_of(r->receive(bad)), kErrFrameTooLarge);
    EXPECT_EQ(code_of(r->receive(frame)), kErrReceiverClosed);
  }
  Bytes flipped = frame;
  flipped[flipped.size() - 1] ^= 1;
  EXPECT_EQ(code_of(receiver()->receive(flipped)), kErrAuthenticationFailed);
  Context wider = context();
  // The receiver's byte limit of 262'000 differs from the 262'144 the sender sealed under, so the
  // frame is refused even though the root and ids match.
  wider.maximum_sealed_bytes = 262'000;
  EXPECT_EQ(code_of(receiver(wider)->receive(*sender()->seal_values(kRunning))),
            kErrResourceBindingMismatch);
  clock_.advance(300s);
  // `r` is still the receiver closed by the loop's last bad frame; another 300 s does not reopen
  // it.
  EXPECT_EQ(code_of(r->receive(frame)), kErrReceiverClosed);
}

}  // namespace
}  // namespace cadrem::servicestatus
