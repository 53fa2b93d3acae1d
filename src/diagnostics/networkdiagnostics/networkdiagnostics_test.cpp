/*
 * Pins down the network diagnostics code at three levels: the CBOR records, one sealed frame, and
 * the sender and receiver that carry a stream of frames. The record tests marshal a valid record,
 * alter it one field at a time and expect a particular error code. The frame test compares sealed
 * bytes with a stored answer and opens them again under altered contexts. The stream tests share
 * one manual clock between both ends, so intervals, idle time and lifetime are reached by
 * advancing it rather than by waiting. The helpers at the top build matching contexts and
 * snapshots, and a test overrides just the value it is about.
 */
#include "diagnostics/networkdiagnostics/networkdiagnostics.h"

#include <gtest/gtest.h>

#include "core/testing.h"
#include "diagnostics/devicehealth/devicehealth.h"
#include "diagnostics/diagrecord/testing/known_answers.h"

namespace cadrem::networkdiagnostics {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;
using test_support::hex;

// Counts upwards from `from`, and the cast wraps past 0xff; seq(0x10, 16) yields 10, 11 and so on
// up to 1f.
Bytes seq(uint8_t from, size_t n) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(from + i);
  return b;
}

const Bytes kId = seq(0x00, 16);
const Bytes kRoot = seq(0x00, 64);
const Bytes kGrant = seq(0x10, 16);
const Bytes kLane = seq(0x20, 16);

// The identity, generation and operation set here equal those in snapshot(), so the two fit
// together unless a test changes one. The interval of 5000 ms is why the stream tests advance the
// clock by 5 s between seals.
Context context(uint32_t maximum_snapshots = 12) {
  return Context{.generation = 1,
                 .grant_id = kGrant,
                 .lane_id = kLane,
                 .direction = 2,
                 .diagnostics_id = kId,
                 .diagnostics_generation = 1,
                 .operation_set = 1,
                 .minimum_interval_ms = 5000,
                 .maximum_snapshots = maximum_snapshots};
}
// The producer direction is copied from the context, so a test that changes the direction keeps
// both in agreement.
ReceiverContext receiver_context(Context c = context()) {
  return ReceiverContext{.context = c, .producer_direction = c.direction};
}

// Direct over a host and a server-reflexive candidate, ICE generation 3, one restart.
const Values kDirect{.status = 1,
                     .connection_state = 5,
                     .path_status = 1,
                     .local_candidate_type = 1,
                     .remote_candidate_type = 2,
                     .ice_generation = 3,
                     .restart_attempts = 1};

// Also serves as the expected value of a received frame: a sender started at revision 1 should
// deliver snapshot(v, 1) first.
Snapshot snapshot(Values v, uint32_t revision = 1) {
  return Snapshot{.diagnostics_id = kId,
                  .diagnostics_generation = 1,
                  .revision = revision,
                  .operation_set = 1,
                  .values = v};
}

TEST(NetworkDiagnosticsRecords, DescriptorBoundsAndBytes) {
  const ResourceDescriptor d{.diagnostics_id = kId,
                             .diagnostics_generation = 1,
                             .producer_direction = 2,
                             .operation_set = 1,
                             .minimum_interval_ms = 5000,
                             .maximum_snapshots = 12};
  // 0x88 opens an array of eight items, 0x50 a string of 16 bytes, and 19 13 88 is the interval,
  // 0x1388 = 5000. Comparing in both directions fixes the order and the shortest-form integers of
  // the encoding.
  const Bytes bytes = hex("88 18 86 01 50 000102030405060708090a0b0c0d0e0f 01 02 01 19 13 88 0c");
  EXPECT_EQ(*marshal_resource_descriptor(d), bytes);
  EXPECT_EQ(*unmarshal_resource_descriptor(bytes), d);
  // Each call starts from a fresh copy of the valid descriptor, so a refusal can only come from
  // the one field that was changed.
  auto with = [&](auto change) {
    ResourceDescriptor x = d;
    change(x);
    return code_of(marshal_resource_descriptor(x));
  };
  EXPECT_EQ(with([](auto& x) { x.minimum_interval_ms = 999; }), kErrIntervalInvalid);
  // The upper bound is exclusive: 29,999 passes and 30,000 does not. 30 s is also the idle time at
  // which LimitsClose sees a sender time out.
  EXPECT_EQ(with([](auto& x) { x.minimum_interval_ms = 30'000; }), kErrIntervalInvalid);
  EXPECT_EQ(with([](auto& x) { x.minimum_interval_ms = 29'999; }), "ok");
  EXPECT_EQ(with([](auto& x) { x.maximum_snapshots = 0; }), kErrSnapshotLimitInvalid);
  EXPECT_EQ(with([](auto& x) { x.maximum_snapshots = 121; }), kErrSnapshotLimitInvalid);
  EXPECT_EQ(with([](auto& x) { x.maximum_snapshots = 120; }), "ok");
  EXPECT_EQ(with([](auto& x) { x.operation_set = 0; }), kErrOperationSetInvalid);
  EXPECT_EQ(with([](auto& x) { x.operation_set = 3; }), kErrOperationSetInvalid);
  // A complete record followed by one more byte is refused, not read as far as it makes sense.
  Bytes trailing = bytes;
  trailing.push_back(1);
  EXPECT_EQ(code_of(unmarshal_resource_descriptor(trailing)), cbor::kTrailingData);
}

TEST(NetworkDiagnosticsRecords, SnapshotRules) {
  struct Case {
    const char* name;
    Values values;
    std::string_view code;
  };
  auto direct = [](auto change) {
    Values v = kDirect;
    change(v);
    return v;
  };
  const Values unavailable{.status = 2, .reason_code = 2};
  auto down = [&](auto change) {
    Values v = unavailable;
    change(v);
    return v;
  };
  const Values validating{.status = 1, .connection_state = 4, .path_status = 3};
  // The codes also fix the order of the checks. Three restarts on an unavailable snapshot report
  // the restart range, while ICE generation 1, in range by itself, reports the unavailable state.
  // Likewise connection state 10 with path 3 reports the state, not a mismatch of the pair. The
  // positional rows list status, reason, connection state and path status first, then the
  // candidate types.
  const Case cases[] = {
      {"direct", kDirect, "ok"},
      {"direct, transport 3", direct([](auto& v) { v.transport_protocol = 3; }), "ok"},
      {"direct, path 3", direct([](auto& v) { v.path_status = 3; }), kErrPathStateMismatch},
      {"direct, local none", direct([](auto& v) { v.local_candidate_type = 0; }),
       kErrCandidateTypeInvalid},
      {"direct, local 4", direct([](auto& v) { v.local_candidate_type = 4; }),
       kErrCandidateTypeInvalid},
      {"direct, transport 4", direct([](auto& v) { v.transport_protocol = 4; }),
       kErrProtocolInvalid},
      {"direct, reason 1", direct([](auto& v) { v.reason_code = 1; }), kErrCompleteStateInvalid},
      {"direct, top ICE generation", direct([](auto& v) { v.ice_generation = 4'294'967'295; }),
       "ok"},
      {"validating", validating, "ok"},
      {"validating with a host", {1, 0, 4, 3, 1, 0, 0, 0, 0}, kErrNonDirectMetadataInvalid},
      {"closed, path 3", {1, 0, 9, 3, 0, 0, 0, 0, 0}, kErrPathStateMismatch},
      {"closed, path 4", {1, 0, 9, 4, 0, 0, 0, 0, 0}, "ok"},
      {"state 0", {1, 0, 0, 3, 0, 0, 0, 0, 0}, kErrConnectionStateInvalid},
      {"state 10", {1, 0, 10, 3, 0, 0, 0, 0, 0}, kErrConnectionStateInvalid},
      {"path 0", {1, 0, 4, 0, 0, 0, 0, 0, 0}, kErrPathStatusInvalid},
      {"path 5", {1, 0, 4, 5, 0, 0, 0, 0, 0}, kErrPathStatusInvalid},
      {"unavailable", unavailable, "ok"},
      {"unavailable, ICE 1", down([](auto& v) { v.ice_generation = 1; }),
       kErrUnavailableStateInvalid},
      {"unavailable, reason 0", down([](auto& v) { v.reason_code = 0; }), kErrReasonInvalid},
      {"unavailable, reason 3", down([](auto& v) { v.reason_code = 3; }), kErrReasonInvalid},
      {"unavailable, 3 restarts", down([](auto& v) { v.restart_attempts = 3; }),
       kErrRestartAttemptsInvalid},
      {"status 0", down([](auto& v) { v.status = 0; }), kErrStatusInvalid},
      {"status 3", down([](auto& v) { v.status = 3; }), kErrStatusInvalid},
  };
  for (const Case& c : cases) {
    auto bytes = marshal_snapshot(snapshot(c.values));
    EXPECT_EQ(code_of(bytes), c.code) << c.name;
    // Only accepted values have bytes to decode; they must come back unchanged.
    if (bytes) {
      EXPECT_EQ(*unmarshal_snapshot(*bytes), snapshot(c.values)) << c.name;
    }
  }
  // Empty input shares the error code of oversized input, so callers can't tell the two apart by
  // code.
  EXPECT_EQ(code_of(unmarshal_snapshot({})), kErrPlaintextTooLarge);
  EXPECT_EQ(code_of(unmarshal_snapshot(Bytes(513, 0x8f))), kErrPlaintextTooLarge);
}

TEST(NetworkDiagnosticsFrame, KnownAnswerAndForeignFrames) {
  const Bytes expected = hex(diagrecord::testing::kNetworkFrame);
  // The comparison works only because sealing is deterministic: the same root, context and
  // snapshot must give the same bytes.
  EXPECT_EQ(*seal(kRoot, context(), snapshot(kDirect)), expected);
  auto record = unmarshal_encrypted(expected);
  ASSERT_TRUE(record);
  // The key comes from the root and the frame's own header, so this checks the derivation apart
  // from the encryption.
  auto km = derive(kRoot, record->header);
  EXPECT_EQ(Bytes(km->key.view().begin(), km->key.view().end()),
            hex(diagrecord::testing::kNetworkKey));
  EXPECT_EQ(*open(kRoot, context(), expected), snapshot(kDirect));

  EXPECT_EQ(code_of(unmarshal_encrypted(hex(diagrecord::testing::kHealthFrame))), kErrFrameInvalid);
  Context other = context();
  other.generation = 7;
  EXPECT_EQ(code_of(open(kRoot, other, expected)), kErrGenerationMismatch);
  other = context();
  // The snapshot limit is bound into the frame: 13 instead of 12 is enough to refuse it. Both ends
  // must therefore agree on it, which is why later tests pass the same count to sender() and
  // receiver().
  other.maximum_snapshots = 13;
  EXPECT_EQ(code_of(open(kRoot, other, expected)), kErrResourceBindingMismatch);
}

// GoogleTest builds a new fixture for each test, so the clock starts afresh there, but within a
// test it runs on across replaced senders and receivers.
class NetworkDiagnosticsStream : public ::testing::Test {
 protected:
  std::unique_ptr<Sender> sender(Context c = context(), uint32_t first = 1) {
    return std::move(*new_sender_with_revision(kRoot, c, clock_, first));
  }
  std::unique_ptr<Receiver> receiver(Context c = context()) {
    return std::move(*new_receiver_with_clock(kRoot, receiver_context(c), clock_));
  }
  ManualClock clock_;
};

TEST_F(NetworkDiagnosticsStream, RefusedSnapshotsLeaveTheSenderOpen) {
  auto s = sender();
  Snapshot foreign{.diagnostics_id = Bytes(16, 0xEE), .values = kDirect};
  EXPECT_EQ(code_of(s->seal_snapshot(foreign)), kErrSnapshotBindingMismatch);
  // The sender expects revision 1 here. The identity is left unset, and the refusal still names
  // the revision and not the binding.
  Snapshot early{.revision = 5, .values = kDirect};
  EXPECT_EQ(code_of(s->seal_snapshot(early)), kErrRevisionInvalid);
  EXPECT_EQ(code_of(s->seal_values(Values{.status = 9})), kErrStatusInvalid);
  auto r = receiver();
  auto first = s->seal_values(kDirect);
  ASSERT_TRUE(first);
  // The frame carries revision 1, so the three refusals before it used up no revision.
  EXPECT_EQ(*r->receive(*first), snapshot(kDirect, 1));

  clock_.advance(4999ms);
  EXPECT_EQ(code_of(s->seal_values(kDirect)), kErrRateLimited);
  // 4999 + 1 = 5000 ms, so the interval counts as elapsed at exactly its length, and the refused
  // attempt did not restart it.
  clock_.advance(1ms);
  EXPECT_EQ(s->seal_values(kDirect).has_value(), true);
  EXPECT_EQ(s->state().next_revision, 3u);
  EXPECT_EQ(s->state().accepted_snapshots, 2u);

  EXPECT_EQ(code_of(new_sender_with_revision(kRoot, context(), clock_, 0)), kErrRevisionInvalid);
  EXPECT_EQ(code_of(new_sender_with_clock(Bytes(32, 0), context(), real_steady_clock())),
            kErrRootKeyInvalid);
}

TEST_F(NetworkDiagnosticsStream, LimitsClose) {
  auto s = sender(context(1));
  ASSERT_TRUE(s->seal_values(kDirect));
  // Lets the interval pass, so that the count of one is what refuses the next seal.
  clock_.advance(5s);
  EXPECT_EQ(code_of(s->seal_values(kDirect)), kErrSnapshotLimit);
  EXPECT_EQ(code_of(s->seal_values(kDirect)), kErrSenderClosed);
  // Closing also resets the counters: apart from `closed`, the state equals a default one.
  EXPECT_EQ(s->state(), (SenderState{.closed = true}));

  s = sender();
  // The clock already stands at 5 s, so idle time must run from the new sender's creation.
  clock_.advance(29'999ms);
  EXPECT_TRUE(s->seal_values(kDirect));
  s = sender();
  clock_.advance(30s);
  EXPECT_EQ(code_of(s->seal_values(kDirect)), kErrIdleTimeout);

  // A wrapped counter closes only once the interval lets the seal through.
  s = sender(context(), 4'294'967'295);
  // 4,294,967,295 is the largest uint32_t, so this seal takes the last revision and the next one
  // would wrap to 0.
  ASSERT_TRUE(s->seal_values(kDirect));
  EXPECT_EQ(code_of(s->seal_values(kDirect)), kErrIntervalNotElapsed);
  clock_.advance(5s);
  EXPECT_EQ(code_of(s->seal_values(kDirect)), kErrRevisionExhausted);
  EXPECT_TRUE(s->state().closed);
}

TEST_F(NetworkDiagnosticsStream, ReceiverOrder) {
  auto s = sender(context(120));
  const Bytes first = *s->seal_values(kDirect);
  clock_.advance(5s);
  const Bytes second = *s->seal_values(kDirect);

  // The revision is checked before the lifetime.
  auto r = receiver(context(120));
  ASSERT_TRUE(r->receive(first));
  clock_.advance(300s);
  EXPECT_EQ(code_of(r->receive(first)), kErrRevisionReplayed);
  // A new receiver has seen no revision, so the same frame passes the replay check and meets the
  // lifetime.
  r = receiver(context(120));
  clock_.advance(300s);
  EXPECT_EQ(code_of(r->receive(first)), kErrDurationExceeded);

  // At its count a receiver refuses even garbage with the limit, without decoding it.
  auto one = receiver(context(1));
  auto s1 = sender(context(1));
  ASSERT_TRUE(one->receive(*s1->seal_values(kDirect)));
  EXPECT_EQ(code_of(one->receive(Bytes{0xFF})), kErrSnapshotLimit);
  EXPECT_EQ(code_of(one->receive(Bytes{0xFF})), kErrReceiverClosed);
  // A closed receiver gives up the snapshot it had accepted before.
  EXPECT_FALSE(one->snapshot());

  r = receiver(context(120));
  // Revision 2 arrives where 1 is due. Unlike a sender's refusal of a bad snapshot, this closes
  // the stream, so the frame that was due is refused too.
  EXPECT_EQ(code_of(r->receive(second)), kErrRevisionGap);
  EXPECT_EQ(code_of(r->receive(first)), kErrReceiverClosed);
}

}  // namespace
}  // namespace cadrem::networkdiagnostics
