/*
 * Checks the playback records at two levels: the encodings and sealed frames against hand-written
 * CBOR and a reference key derivation, and the stateful Sender and Receiver by feeding them frames
 * in sequence. Shared fixtures fix the root, the ids and the duration, and small helpers build
 * operations that vary only in what a case is about. Refusals are compared by exact code, so the
 * order of the checks is partly under test too. Because sealing is deterministic, frames for a
 * Receiver can be made at any revision without a Sender. Within a test the order of calls matters,
 * since an accepted frame changes what the next one is judged against.
 */
#include "records/playback/playback.h"

#include <gtest/gtest.h>

#include <string>

#include "core/encoding.h"
#include "crypto/crypto.h"
#include "records/collabrecord/testing/reference.h"
#include "records/featurecap/profiles.h"
#include "core/testing.h"

namespace cadrem::playback {
namespace {

using test_support::code_of;

using collabrecord::testing::concat;
using collabrecord::testing::reference_gcm_open;
using collabrecord::testing::reference_key;

// Spaces are dropped so that literals can be grouped by field. The result is dereferenced
// unchecked, so pass well-formed hex only.
Bytes hx(std::string s) {
  std::erase(s, ' ');
  return *hex_decode(s);
}

// Sixty-four distinct bytes, from 1 to 63 * 3 + 1 = 190, so nothing wraps in the cast and a
// misplaced part of the root gives another key.
const Bytes kRoot = [] {
  Bytes r(64);
  for (size_t i = 0; i < r.size(); ++i) r[i] = static_cast<uint8_t>(i * 3 + 1);
  return r;
}();
// Each id has its own fill byte, so two fields swapped in an encoding would show up in the byte
// comparisons.
const Bytes kGrant(16, 0x11);
const Bytes kLane(16, 0x22);
const Bytes kPlayback(16, 0x66);
const Bytes kMedia(32, 0xAB);
constexpr uint32_t kDuration = 90'000;

Context context(uint32_t direction = 1) {
  return Context{.generation = 4,
                 .grant_id = kGrant,
                 .lane_id = kLane,
                 .direction = direction,
                 .playback_id = kPlayback,
                 .playback_generation = 1,
                 .media_sha256 = kMedia,
                 .duration_ms = kDuration};
}
// Both directions are 1 here, as the constructors require. The lifecycle test breaks that on
// purpose.
ReceiverContext receiver_context(uint32_t interval = 8) {
  return ReceiverContext{
      .context = context(), .controller_direction = 1, .snapshot_interval = interval};
}

// Identity and revision stay unset for bound or the Sender to fill in. A base of 0xFFFFFFFF wraps
// next_version to 0, which the bounds test relies on.
Operation change(uint32_t base, State s) {
  return Operation{
      .kind = kKindStateChange, .base_version = base, .next_version = base + 1, .state = s};
}
Operation snapshot_op(uint32_t version, State s) {
  return Operation{.kind = kKindSnapshot, .playback_version = version, .state = s};
}
// Fills in by hand what the Sender would stamp, for operations that go straight to seal or
// marshal_operation.
Operation bound(Operation op, uint32_t revision) {
  op.playback_id = kPlayback;
  op.playback_generation = 1;
  op.revision = revision;
  return op;
}
// The operation must be valid, because the result is dereferenced. Another root or context still
// gives a well-formed frame, which is how the tests get frames that a Receiver has to refuse.
Bytes frame(Operation op, uint32_t revision, ByteView root = kRoot, Context c = context()) {
  return *seal(root, c, bound(std::move(op), revision));
}

const State kPlaying{2, 1500, 1000};

TEST(PlaybackFrame, LabelAndLimitFollowTheFeatureProfile) {
  auto profile = featurecap::require_profile(kFeature);
  ASSERT_TRUE(profile);
  EXPECT_EQ(kSuiteLabel, profile->feature_key_label + "/E2EE-v1");
  EXPECT_EQ(profile->maximum_frame_or_datagram_bytes, kMaxFrameBytes);
}

TEST(PlaybackFrame, ByteExactAadFrameAndOneBlockKey) {
  const Operation op = bound(change(0, kPlaying), 1);
  const Bytes plaintext = *marshal_operation(op, kDuration);
  // Read in order: 8b opens 11 items, 18 81 is 129, 01 the version and 50 the head of a 16-byte
  // string. After the id come generation 1, revision 1, kind 1, base 0, next 1, mode 2, 05dc =
  // 1500 and 03e8 = 1000.
  EXPECT_EQ(plaintext, concat({hx("8b18810150"), kPlayback, hx("010101 00 01 02 1905dc 1903e8")}));
  const crypto::Digest256 digest = crypto::sha256(plaintext);
  // The plaintext is 33 bytes, so this is 49, or 0x31. Being above 23 it needs a length byte of
  // its own, hence the 0x18 and 0x58 heads below.
  const uint32_t ct_len = static_cast<uint32_t>(plaintext.size() + 16);
  // Everything up to and including the plaintext digest, which the AAD and the frame have in
  // common.
  const Bytes prefix =
      concat({hx("8d1882010450"), kGrant, hx("50"), kLane, hx("0150"), kPlayback, hx("01 5820"),
              kMedia, hx("0101 5820"), Bytes(digest.begin(), digest.end())});
  const Header h{.generation = 4,
                 .grant_id = kGrant,
                 .lane_id = kLane,
                 .direction = 1,
                 .playback_id = kPlayback,
                 .playback_generation = 1,
                 .media_sha256 = kMedia,
                 .revision = 1,
                 .operation_kind = kKindStateChange,
                 .payload_sha256 = Bytes(digest.begin(), digest.end()),
                 .ciphertext_length = ct_len};
  const Bytes aad = *marshal_aad(h);
  // The AAD ends with the number 49 as an integer; the frame ends with a byte string of that
  // length.
  EXPECT_EQ(aad, concat({prefix, Bytes{0x18, uint8_t(ct_len)}}));

  const Bytes f = frame(change(0, kPlaying), 1);
  EXPECT_EQ(Bytes(f.begin(), f.begin() + prefix.size() + 2),
            concat({prefix, Bytes{0x58, uint8_t(ct_len)}}));
  // One HKDF-Expand-SHA-512 block with info = label || AAD: no length prefix.
  const auto key = reference_key(kRoot, concat({as_bytes(kSuiteLabel), aad}));
  // The ciphertext is the last item, so the final ct_len bytes of the frame are exactly it.
  EXPECT_EQ(reference_gcm_open(key.key, key.nonce, Bytes(f.end() - ct_len, f.end()), aad),
            plaintext);
  EXPECT_EQ(frame(change(0, kPlaying), 1), f);
  auto decoded = unmarshal_encrypted(f);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->header, h);
  // The AAD is not sent. The decoder has to arrive at the same bytes from the header, or the tag
  // could not verify.
  EXPECT_EQ(decoded->aad, aad);
  EXPECT_EQ(*open(kRoot, context(), f), op);
}

TEST(PlaybackFrame, OpenRefusals) {
  const Bytes f = frame(change(0, kPlaying), 1);
  Context c = context();
  c.media_sha256[0] ^= 1;
  // Refused on the binding: another root shows that no key is derived first.
  EXPECT_EQ(code_of(open(kRoot, c, frame(change(0, kPlaying), 1, Bytes(64, 9)))),
            kErrResourceBindingMismatch);
  c = context();
  // Id and media digest still match, so the playback generation alone is enough to refuse.
  c.playback_generation = 2;
  EXPECT_EQ(code_of(open(kRoot, c, f)), kErrResourceBindingMismatch);
  EXPECT_EQ(code_of(open(kRoot, context(2), f)), kErrDirectionMismatch);
  c = context();
  c.lane_id[0] ^= 1;
  EXPECT_EQ(code_of(open(kRoot, c, f)), kErrLaneBindingMismatch);
  c = context();
  // The expected context is validated too, not just compared with the frame.
  c.duration_ms = 0;
  EXPECT_EQ(code_of(open(kRoot, c, f)), kErrDurationInvalid);
  EXPECT_EQ(code_of(open(Bytes(32, 1), context(), f)), kErrRootKeyInvalid);
  Bytes damaged = f;
  // Lies inside the ciphertext item, so the frame still decodes and its header still matches; only
  // the tag check can notice.
  damaged[damaged.size() - 5] ^= 0x10;
  EXPECT_EQ(code_of(open(kRoot, context(), damaged)), kErrAuthenticationFailed);

  // Authenticates, but the digest in the header is not the plaintext's.
  const Bytes plaintext = *marshal_operation(bound(change(0, kPlaying), 1), kDuration);
  Header h = unmarshal_encrypted(f)->header;
  // Changed before the AAD and key are computed, so the tag fits the false header and the digest
  // comparison is the only check left to fail.
  h.payload_sha256 = Bytes(32, 0);
  const Bytes aad = *marshal_aad(h);
  const auto key = reference_key(kRoot, concat({as_bytes(kSuiteLabel), aad}));
  auto gcm = *crypto::AesGcm::create(key.key);
  const Bytes forged = *marshal_encrypted({h, *gcm.seal(key.nonce, plaintext, aad), {}});
  EXPECT_EQ(code_of(open(kRoot, context(), forged)), kErrPayloadDigestMismatch);
}

TEST(PlaybackFrame, DecodeRefusals) {
  const Bytes f = frame(change(0, kPlaying), 1);
  Bytes long_generation = f;
  // Offset 4 holds the generation, after 8d, 18 82 and 01. It is rewritten as 18 04, the same
  // value in a longer form than CBOR's shortest, and the refusal carries the field's own code.
  long_generation.erase(long_generation.begin() + 4);
  long_generation.insert(long_generation.begin() + 4, {0x18, 0x04});
  Bytes trailing = f;
  trailing.push_back(0);
  Bytes short_array = f;
  // Announces 12 items while 13 follow.
  short_array[0] = 0x8C;
  EXPECT_EQ(code_of(unmarshal_encrypted({})), cbor::kTruncatedOrOversized);
  // One byte over kMaxFrameBytes, so the length is refused whatever the content.
  EXPECT_EQ(code_of(unmarshal_encrypted(Bytes(1025, 0x8D))), cbor::kTruncatedOrOversized);
  EXPECT_EQ(code_of(unmarshal_encrypted(long_generation)), kErrRecordGenerationInvalid);
  EXPECT_EQ(code_of(unmarshal_encrypted(trailing)), cbor::kTrailingData);
  EXPECT_EQ(code_of(unmarshal_encrypted(short_array)), kErrFrameInvalid);
  Header h = unmarshal_encrypted(f)->header;
  h.media_sha256.pop_back();
  EXPECT_EQ(code_of(marshal_aad(h)), kErrDigestInvalid);
  h = unmarshal_encrypted(f)->header;
  // One above the largest ciphertext, 512 + 16.
  h.ciphertext_length = 529;
  EXPECT_EQ(code_of(marshal_aad(h)), kErrCiphertextLengthInvalid);
}

TEST(PlaybackOperation, BoundsAndRefusals) {
  const struct {
    const char* name;
    Operation op;
    std::string_view code;
  } cases[] = {
      {"position at the duration", bound(change(0, {1, kDuration, 1000}), 1), "ok"},
      {"position past the duration", bound(change(0, {1, kDuration + 1, 1000}), 1),
       kErrPositionInvalid},
      {"rate 250", bound(change(0, {1, 0, 250}), 1), "ok"},
      {"rate 4000", bound(change(0, {1, 0, 4000}), 1), "ok"},
      {"rate 249", bound(change(0, {1, 0, 249}), 1), kErrRateInvalid},
      {"rate 4001", bound(change(0, {1, 0, 4001}), 1), kErrRateInvalid},
      {"mode 0", bound(change(0, {0, 0, 1000}), 1), kErrModeInvalid},
      {"mode 3", bound(snapshot_op(0, {3, 0, 1000}), 1), kErrModeInvalid},
      {"base at the largest value", bound(change(0xFFFFFFFF, kPlaying), 1),
       kErrVersionTransitionInvalid},
      {"revision 0", bound(change(0, kPlaying), 0), kErrRevisionInvalid},
      {"kind 3", bound(Operation{.kind = 3, .state = kPlaying}, 1), kErrOperationKindInvalid},
  };
  // An operation that encodes must also decode to an equal one, which includes the fields its kind
  // does not use.
  for (const auto& c : cases) {
    auto bytes = marshal_operation(c.op, kDuration);
    EXPECT_EQ(code_of(bytes), c.code) << c.name;
    if (bytes) {
      EXPECT_EQ(*unmarshal_operation(*bytes, kDuration), c.op) << c.name;
    }
  }
  // The position, 1500, is past a duration of 0 as well, yet the duration's code is the one
  // expected: it is checked first.
  EXPECT_EQ(code_of(marshal_operation(bound(change(0, kPlaying), 1), 0)), kErrDurationInvalid);
  // The duration is the reader's: the same bytes fail against a shorter media item.
  const Bytes at_end = *marshal_operation(bound(change(0, {1, kDuration, 1000}), 1), kDuration);
  EXPECT_EQ(code_of(unmarshal_operation(at_end, kDuration - 1)), kErrPositionInvalid);

  // Writes the items by hand, because marshal_operation would not produce a count that disagrees
  // with the kind. Six items come before the tail, so a tail of five belongs with 11 and a tail of
  // four with 10.
  auto raw = [](uint32_t items, uint32_t kind, std::initializer_list<uint32_t> tail) {
    cbor::Encoder e;
    e.array(items).uint(129).uint(1).bytes(kPlayback).uint(1).uint(1).uint(kind);
    for (uint32_t v : tail) e.uint(v);
    return *e.output();
  };
  // The accepted baseline, which shows that the refusals after it come from the changed count or
  // kind.
  EXPECT_EQ(code_of(unmarshal_operation(raw(11, 1, {0, 1, 1, 0, 1000}), kDuration)), "ok");
  EXPECT_EQ(code_of(unmarshal_operation(raw(10, 1, {0, 1, 1, 0}), kDuration)),
            kErrOperationInvalid);
  EXPECT_EQ(code_of(unmarshal_operation(raw(11, 2, {0, 1, 1, 0, 1000}), kDuration)),
            kErrOperationInvalid);
  // Ten items would suit a snapshot, so the unknown kind is what gets reported.
  EXPECT_EQ(code_of(unmarshal_operation(raw(10, 3, {0, 1, 0, 1000}), kDuration)),
            kErrOperationKindInvalid);
  EXPECT_EQ(code_of(unmarshal_operation({}, kDuration)), cbor::kTruncatedOrOversized);
  EXPECT_EQ(code_of(unmarshal_operation(Bytes(513, 0x8B), kDuration)), cbor::kTruncatedOrOversized);
}

TEST(PlaybackDescriptor, CodecAndRefusals) {
  const ResourceDescriptor d{kPlayback, 1, kMedia, kDuration, 2, 4};
  const Bytes bytes = *marshal_resource_descriptor(d);
  // 90,000 is 0x15f90, too large for two bytes, so it is written as 1a with four.
  EXPECT_EQ(bytes,
            concat({hx("88188001 50"), kPlayback, hx("01 5820"), kMedia, hx("1a00015f90 02 04")}));
  EXPECT_EQ(*unmarshal_resource_descriptor(bytes), d);
  const struct {
    ResourceDescriptor d;
    std::string_view code;
  } cases[] = {
      {{Bytes(15, 0), 1, kMedia, kDuration, 1, 1}, kErrIdInvalid},
      {{kPlayback, 0, kMedia, kDuration, 1, 1}, kErrGenerationInvalid},
      {{kPlayback, 1, Bytes(31, 0), kDuration, 1, 1}, kErrDigestInvalid},
      {{kPlayback, 1, kMedia, 0, 1, 1}, kErrDurationInvalid},
      {{kPlayback, 1, kMedia, kMaxDurationMs + 1, 1, 1}, kErrDurationInvalid},
      {{kPlayback, 1, kMedia, kMaxDurationMs, 3, 1}, kErrDirectionInvalid},
      {{kPlayback, 1, kMedia, kDuration, 1, 129}, kErrSnapshotIntervalInvalid},
  };
  // Each row breaks one field. The row at kMaxDurationMs fails on its direction of 3, not on the
  // duration, so the maximum itself is accepted.
  for (const auto& c : cases) EXPECT_EQ(code_of(marshal_resource_descriptor(c.d)), c.code);
  Bytes seven = bytes;
  seven[0] = 0x87;
  EXPECT_EQ(code_of(unmarshal_resource_descriptor(seven)), kErrResourceDescriptorInvalid);
  EXPECT_EQ(code_of(unmarshal_resource_descriptor(Bytes(1025, 0x88))), cbor::kTruncatedOrOversized);
}

TEST(PlaybackReceiver, StateChangesInOrder) {
  auto r = std::move(*new_receiver(kRoot, receiver_context()));
  StateSnapshot s = r->snapshot();
  EXPECT_EQ(s.next_revision, 1u);
  EXPECT_EQ(s.playback_version, 0u);
  EXPECT_EQ(s.mutations_since_snapshot, 0u);
  EXPECT_EQ(s.state, (State{1, 0, 1000}));

  const Bytes f1 = frame(change(0, kPlaying), 1);
  auto applied = r->receive(f1);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->state, kPlaying);
  s = r->snapshot();
  EXPECT_EQ(s.next_revision, 2u);
  EXPECT_EQ(s.playback_version, 1u);
  EXPECT_EQ(s.mutations_since_snapshot, 1u);
  EXPECT_EQ(s.state, kPlaying);

  // Revision 1 is spent and 2 is expected, so the same frame again is a replay, while revision 3
  // on the next line is a gap.
  EXPECT_EQ(code_of(r->receive(f1)), kErrRevisionReplayed);
  EXPECT_EQ(code_of(r->receive(frame(change(1, kPlaying), 3))), kErrRevisionGap);
  // The revision is right, but the change builds on version 0 and the Receiver is already at 1.
  EXPECT_EQ(code_of(r->receive(frame(change(0, {1, 2, 1000}), 2))), kErrVersionConflict);
  EXPECT_EQ(code_of(r->receive(frame(change(1, kPlaying), 2, kRoot, context(2)))),
            kErrDirectionMismatch);
  // Four refusals have moved nothing, so revision 2 is still open for the valid change further
  // down.
  s = r->snapshot();
  EXPECT_EQ(s.next_revision, 2u);
  EXPECT_EQ(s.playback_version, 1u);
  EXPECT_EQ(s.state, kPlaying);
  EXPECT_EQ(code_of(r->receive(frame(change(1, {1, 3000, 2000}), 2))), "ok");
  EXPECT_EQ(r->snapshot().state, (State{1, 3000, 2000}));
}

// With an interval of 2, two changes use up the allowance and the third frame has to be a
// snapshot.
TEST(PlaybackReceiver, SnapshotCadence) {
  auto r = std::move(*new_receiver(kRoot, receiver_context(2)));
  ASSERT_EQ(code_of(r->receive(frame(change(0, kPlaying), 1))), "ok");
  ASSERT_EQ(code_of(r->receive(frame(change(1, {2, 2000, 1000}), 2))), "ok");
  // Checked before any key is derived.
  EXPECT_EQ(code_of(r->receive(frame(change(2, kPlaying), 3, Bytes(64, 9)))), kErrSnapshotRequired);
  // A snapshot confirms the state and cannot alter it: 2001 against a held 2000 is refused, and so
  // is the right state under version 1 when the Receiver is at 2.
  EXPECT_EQ(code_of(r->receive(frame(snapshot_op(2, {2, 2001, 1000}), 3))), kErrSnapshotMismatch);
  EXPECT_EQ(code_of(r->receive(frame(snapshot_op(1, {2, 2000, 1000}), 3))), kErrSnapshotMismatch);
  EXPECT_EQ(code_of(r->receive(frame(snapshot_op(2, {2, 2000, 1000}), 3))), "ok");
  EXPECT_EQ(r->snapshot().mutations_since_snapshot, 0u);
  // The snapshot clears the count but leaves the version, so the next change still builds on 2.
  EXPECT_EQ(r->snapshot().playback_version, 2u);
  EXPECT_EQ(code_of(r->receive(frame(change(2, kPlaying), 4))), "ok");
}

TEST(PlaybackSender, SealsInOrderAndSpendsOnlyOnSuccess) {
  auto sender = std::move(*new_sender(kRoot, receiver_context(), 1));
  auto receiver = std::move(*new_receiver(kRoot, receiver_context()));
  Operation op = change(0, kPlaying);
  op.playback_id = Bytes(16, 0xEE);  // the Sender's own identity and revision win
  op.revision = 77;
  auto f1 = sender->seal(op);
  ASSERT_TRUE(f1) << f1.error().text();
  // Equal to a frame sealed with the right id and revision 1, so neither the foreign id nor the 77
  // got through.
  EXPECT_EQ(*f1, frame(change(0, kPlaying), 1));
  EXPECT_EQ(code_of(receiver->receive(*f1)), "ok");

  EXPECT_EQ(code_of(sender->seal(change(1, {1, 0, 249}))), kErrRateInvalid);
  EXPECT_EQ(code_of(sender->seal(change(1, {1, kDuration + 1, 1000}))), kErrPositionInvalid);
  // Sent after one change although the interval is 8: a snapshot may come before it is due. It
  // takes revision 2, so the two refused operations above spent nothing.
  auto f2 = sender->seal(snapshot_op(1, kPlaying));
  ASSERT_TRUE(f2);
  EXPECT_EQ(unmarshal_encrypted(*f2)->header.revision, 2u);
  EXPECT_EQ(code_of(receiver->receive(*f2)), "ok");
  EXPECT_EQ(receiver->snapshot().next_revision, 3u);

  sender->close();
  sender->close();
  EXPECT_EQ(code_of(sender->seal(change(1, kPlaying))), kErrSenderClosed);

  // The largest revision can still be used once. After it the Sender reports exhaustion instead of
  // wrapping to 0.
  auto last = std::move(*new_sender(kRoot, receiver_context(), 0xFFFFFFFF));
  auto f = last->seal(change(0, kPlaying));
  ASSERT_TRUE(f);
  EXPECT_EQ(unmarshal_encrypted(*f)->header.revision, 0xFFFFFFFFu);
  EXPECT_EQ(code_of(last->seal(change(0, kPlaying))), kErrRevisionExhausted);
}

TEST(PlaybackLifecycle, ConstructorsAndClose) {
  ReceiverContext c = receiver_context();
  // The context's own direction stays 1, so the two no longer agree.
  c.controller_direction = 2;
  EXPECT_EQ(code_of(new_receiver(kRoot, c)), kErrControllerDirectionMismatch);
  EXPECT_EQ(code_of(new_sender(kRoot, c, 1)), kErrControllerDirectionMismatch);
  EXPECT_EQ(code_of(new_receiver(Bytes(32, 1), receiver_context())), kErrRootKeyInvalid);
  EXPECT_EQ(code_of(new_sender(Bytes(32, 1), receiver_context(), 1)), kErrRootKeyInvalid);
  EXPECT_EQ(code_of(new_sender(kRoot, receiver_context(), 0)), kErrRevisionInvalid);
  EXPECT_EQ(code_of(new_receiver(kRoot, receiver_context(0))), kErrSnapshotIntervalInvalid);
  c = receiver_context();
  // Two faults at once: the grant id's code is expected, so it is checked before the duration.
  c.context.grant_id.clear();
  c.context.duration_ms = 0;
  EXPECT_EQ(code_of(new_receiver(kRoot, c)), kErrGrantIdInvalid);

  auto r = std::move(*new_receiver(kRoot, receiver_context()));
  ASSERT_EQ(code_of(r->receive(frame(change(0, kPlaying), 1))), "ok");
  r->close();
  // Closing a second time must do no harm.
  r->close();
  EXPECT_EQ(code_of(r->receive(frame(change(1, kPlaying), 2))), kErrReceiverClosed);
  // Still callable after close, but nothing of the applied change remains: the counters are 0 and
  // the state is back at its defaults.
  const StateSnapshot s = r->snapshot();
  EXPECT_EQ(s.next_revision, 0u);
  EXPECT_EQ(s.playback_version, 0u);
  EXPECT_EQ(s.mutations_since_snapshot, 0u);
  EXPECT_EQ(s.state, (State{1, 0, 1000}));
}

}  // namespace
}  // namespace cadrem::playback
