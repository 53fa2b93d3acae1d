// Shared playback: the controlling end's mode, position and rate for one media item, replicated to
// the other end. Operations carry running revisions and a playback version; the Receiver admits
// them strictly in order, against the current version and within the snapshot cadence. Keys come
// from the grant's 64-byte root with a single HMAC-SHA-512 block per record.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "peer/cbor/cbor.h"
#include "records/collabrecord/collabrecord.h"

namespace cadrem::playback {

// The tests resolve this number through featurecap::require_profile and compare kSuiteLabel and
// kMaxFrameBytes with that profile, so a change to one of the three has to keep the others in
// step.
inline constexpr uint32_t kFeature = 1541;
// Goes into the key derivation in front of the AAD, with no length between them. One changed byte
// gives every record another key, so both ends must hold the same label.
inline constexpr std::string_view kSuiteLabel = "CadremFeature/collab.playback.v1/E2EE-v1";

// First array item of each record, which keeps descriptors, operations and frames apart. CBOR
// needs a second byte for values from 24 up, so 128 is written as 18 80.
inline constexpr uint32_t kDescriptorRecord = 128;
inline constexpr uint32_t kOperationRecord = 129;
inline constexpr uint32_t kFrameRecord = 130;  // the frame and its AAD

inline constexpr uint32_t kKindStateChange = 1;
inline constexpr uint32_t kKindSnapshot = 2;

inline constexpr size_t kRootSize = 64;
// Twenty-four hours. The limit itself is allowed; one millisecond more is refused, and so is a
// duration of zero.
inline constexpr uint32_t kMaxDurationMs = 86'400'000;
// Rates count thousandths, so the range runs from 0.25 to 4 with both ends included: 250 and 4000
// pass, 249 and 4001 do not.
inline constexpr uint32_t kMinRateMilli = 250;
inline constexpr uint32_t kMaxRateMilli = 4000;
// An interval of 2 admits two state changes and then nothing but a snapshot. Zero is refused as
// well as 129.
inline constexpr uint32_t kMaxSnapshotInterval = 128;
inline constexpr size_t kMaxDescriptorBytes = 1024;
// Well above what the fields can fill: with a 16-byte id and every integer at its widest, a state
// change takes 51 bytes.
inline constexpr size_t kMaxOperationBytes = 512;
// The AES-GCM tag alone, as an empty plaintext would give.
inline constexpr size_t kMinCiphertext = 16;
// kMaxOperationBytes plus the 16-byte tag, 512 + 16. The two limits have to move together.
inline constexpr size_t kMaxCiphertext = 528;
// With 16-byte ids the items before the ciphertext take at most 140 bytes, so a ciphertext at its
// limit, with its 3-byte head, makes a frame of 671.
inline constexpr size_t kMaxFrameBytes = 1024;

inline constexpr std::string_view kErrResourceDescriptorInvalid =
    "PLAYBACK_RESOURCE_DESCRIPTOR_INVALID";
inline constexpr std::string_view kErrResourceDescriptorNonCanonical =
    "PLAYBACK_RESOURCE_DESCRIPTOR_NON_CANONICAL";
inline constexpr std::string_view kErrVersionMismatch = "PLAYBACK_VERSION_MISMATCH";
inline constexpr std::string_view kErrIdInvalid = "PLAYBACK_ID_INVALID";
inline constexpr std::string_view kErrGenerationInvalid = "PLAYBACK_GENERATION_INVALID";
inline constexpr std::string_view kErrDigestInvalid = "PLAYBACK_DIGEST_INVALID";
inline constexpr std::string_view kErrDurationInvalid = "PLAYBACK_DURATION_INVALID";
inline constexpr std::string_view kErrDirectionInvalid = "PLAYBACK_DIRECTION_INVALID";
inline constexpr std::string_view kErrSnapshotIntervalInvalid =
    "PLAYBACK_SNAPSHOT_INTERVAL_INVALID";
inline constexpr std::string_view kErrOperationInvalid = "PLAYBACK_OPERATION_INVALID";
inline constexpr std::string_view kErrRevisionInvalid = "PLAYBACK_REVISION_INVALID";
inline constexpr std::string_view kErrOperationKindInvalid = "PLAYBACK_OPERATION_KIND_INVALID";
inline constexpr std::string_view kErrBaseVersionInvalid = "PLAYBACK_BASE_VERSION_INVALID";
inline constexpr std::string_view kErrNextVersionInvalid = "PLAYBACK_NEXT_VERSION_INVALID";
inline constexpr std::string_view kErrStateVersionInvalid = "PLAYBACK_STATE_VERSION_INVALID";
inline constexpr std::string_view kErrModeInvalid = "PLAYBACK_MODE_INVALID";
inline constexpr std::string_view kErrPositionInvalid = "PLAYBACK_POSITION_INVALID";
inline constexpr std::string_view kErrRateInvalid = "PLAYBACK_RATE_INVALID";
// The result for a base version of 0xFFFFFFFF, whose successor would wrap to 0.
inline constexpr std::string_view kErrVersionTransitionInvalid =
    "PLAYBACK_VERSION_TRANSITION_INVALID";
inline constexpr std::string_view kErrOperationNonCanonical = "PLAYBACK_OPERATION_NON_CANONICAL";
inline constexpr std::string_view kErrFrameInvalid = "PLAYBACK_FRAME_INVALID";
inline constexpr std::string_view kErrRecordGenerationInvalid =
    "PLAYBACK_RECORD_GENERATION_INVALID";
inline constexpr std::string_view kErrGrantIdInvalid = "PLAYBACK_GRANT_ID_INVALID";
inline constexpr std::string_view kErrLaneIdInvalid = "PLAYBACK_LANE_ID_INVALID";
inline constexpr std::string_view kErrCiphertextLengthInvalid =
    "PLAYBACK_CIPHERTEXT_LENGTH_INVALID";
inline constexpr std::string_view kErrFrameNonCanonical = "PLAYBACK_FRAME_NON_CANONICAL";
inline constexpr std::string_view kErrRootKeyInvalid = "PLAYBACK_ROOT_KEY_INVALID";
inline constexpr std::string_view kErrGenerationMismatch = "PLAYBACK_GENERATION_MISMATCH";
inline constexpr std::string_view kErrGrantBindingMismatch = "PLAYBACK_GRANT_BINDING_MISMATCH";
inline constexpr std::string_view kErrLaneBindingMismatch = "PLAYBACK_LANE_BINDING_MISMATCH";
inline constexpr std::string_view kErrDirectionMismatch = "PLAYBACK_DIRECTION_MISMATCH";
inline constexpr std::string_view kErrResourceBindingMismatch =
    "PLAYBACK_RESOURCE_BINDING_MISMATCH";
inline constexpr std::string_view kErrAuthenticationFailed = "PLAYBACK_AUTHENTICATION_FAILED";
// Differs from a failed authentication: the tag was good, but the plaintext's SHA-256 is not the
// one in the header.
inline constexpr std::string_view kErrPayloadDigestMismatch = "PLAYBACK_PAYLOAD_DIGEST_MISMATCH";
inline constexpr std::string_view kErrOperationBindingMismatch =
    "PLAYBACK_OPERATION_BINDING_MISMATCH";
// Comes from the constructors, when a ReceiverContext disagrees with itself. kErrDirectionMismatch
// is about a frame that does not fit the expected direction.
inline constexpr std::string_view kErrControllerDirectionMismatch =
    "PLAYBACK_CONTROLLER_DIRECTION_MISMATCH";
inline constexpr std::string_view kErrReceiverClosed = "PLAYBACK_RECEIVER_CLOSED";
inline constexpr std::string_view kErrRevisionReplayed = "PLAYBACK_REVISION_REPLAYED";
inline constexpr std::string_view kErrRevisionGap = "PLAYBACK_REVISION_GAP";
// Needs only the kind in the header, so it is decided before a key is derived.
// kErrSnapshotMismatch has to wait for the decrypted version and state.
inline constexpr std::string_view kErrSnapshotRequired = "PLAYBACK_SNAPSHOT_REQUIRED";
inline constexpr std::string_view kErrVersionConflict = "PLAYBACK_VERSION_CONFLICT";
inline constexpr std::string_view kErrSnapshotMismatch = "PLAYBACK_SNAPSHOT_MISMATCH";
inline constexpr std::string_view kErrSenderClosed = "PLAYBACK_SENDER_CLOSED";
inline constexpr std::string_view kErrRevisionExhausted = "PLAYBACK_REVISION_EXHAUSTED";

//   [128, 1, playback id, playback generation, media SHA-256, duration (ms), controller direction,
//    snapshot interval]
struct ResourceDescriptor {
  // Exactly 16 bytes; 15 are refused with kErrIdInvalid.
  Bytes playback_id{};
  // Zero is refused, so a descriptor left at its defaults does not encode.
  uint32_t playback_generation = 0;
  Bytes media_sha256{};
  uint32_t duration_ms = 0;           // 1..86,400,000
  uint32_t controller_direction = 0;  // 1 or 2
  uint32_t snapshot_interval = 0;     // 1..128
  friend bool operator==(const ResourceDescriptor&, const ResourceDescriptor&) = default;
};

// The defaults double as the starting state of a new Receiver and as what a closed one reports.
struct State {
  uint32_t mode = 1;           // 1 or 2
  // The bound is inclusive: for 90,000 ms of media, 90,000 is valid and 90,001 is not.
  uint32_t position_ms = 0;    // at most the duration
  uint32_t rate_milli = 1000;  // 250..4000
  friend bool operator==(const State&, const State&) = default;
};

//   [129, 1, playback id, playback generation, revision, kind, ...]
//     state change  base version, next version, mode, position, rate    (11 items)
//     snapshot      playback version, mode, position, rate              (10 items)
struct Operation {
  Bytes playback_id{};
  uint32_t playback_generation = 0;
  // Starts at 1, since 0 is refused. The Sender overwrites whatever the caller put here.
  uint32_t revision = 0;
  uint32_t kind = 0;
  // For state changes only: the version the change builds on, followed by that version plus one. A
  // snapshot has no place for either on the wire.
  uint32_t base_version = 0;
  uint32_t next_version = 0;
  // For snapshots only: the version whose state is being restated, which the snapshot does not
  // advance. Equality compares this field for state changes too, so leave it at 0 there or a
  // decoded copy will differ.
  uint32_t playback_version = 0;
  State state{};
  friend bool operator==(const Operation&, const Operation&) = default;
};

// Unlike the other families, the context also names the resource and its duration.
struct Context {
  uint32_t generation = 0;
  Bytes grant_id{};
  Bytes lane_id{};         // the feature stream
  uint32_t direction = 0;  // the controller's direction
  Bytes playback_id{};
  uint32_t playback_generation = 0;
  Bytes media_sha256{};
  // Carried by neither the header nor the operation, so each end bounds positions by its own
  // value. With different durations, one end can refuse bytes the other accepts.
  uint32_t duration_ms = 0;
};

// Serves both ends: new_sender takes it as well as new_receiver.
struct ReceiverContext {
  Context context{};
  // Must equal context.direction, or both constructors refuse.
  uint32_t controller_direction = 0;
  uint32_t snapshot_interval = 0;
};

//   [130, 1, generation, grant id, lane id, direction, playback id, playback generation, media
//    SHA-256, revision, kind, SHA-256 of the plaintext, ciphertext]
//                                                 (frame; the AAD has the ciphertext's length)
struct Header {
  uint32_t generation = 0;
  Bytes grant_id{};
  Bytes lane_id{};
  uint32_t direction = 0;
  Bytes playback_id{};
  uint32_t playback_generation = 0;
  Bytes media_sha256{};
  uint32_t revision = 0;
  uint32_t operation_kind = 0;
  // Puts the plaintext into the AAD and so into the key and nonce derived from it. Two different
  // operations under one revision therefore do not share a key.
  Bytes payload_sha256{};
  // Takes the place in the AAD that the ciphertext has in the frame. Up to that last item the two
  // encodings are the same bytes.
  uint32_t ciphertext_length = 0;  // 16..528
  friend bool operator==(const Header&, const Header&) = default;
};

using EncryptedRecord = collabrecord::Encrypted<Header>;

// What a caller sees of a Receiver. After close the counters are 0 and the state is the default,
// and since an open Receiver starts at revision 1, next_revision tells the two apart at the start.
struct StateSnapshot {
  uint32_t next_revision = 0;
  uint32_t playback_version = 0;
  uint32_t mutations_since_snapshot = 0;
  State state{};
};

// The part that an applied operation changes. The next revision is kept outside and handed to
// snapshot and close_receiver separately.
struct ReceiverState {
  uint32_t version = 0;
  // State changes since the last snapshot, which sets this back to 0.
  uint32_t mutations = 0;
  State state{};
};

// The table the shared protection runs on.
struct Family {
  using Header = playback::Header;
  using Record = Operation;
  using Context = playback::Context;
  using ReceiverContext = playback::ReceiverContext;
  using SenderInput = Operation;
  using State = ReceiverState;
  using Snapshot = StateSnapshot;

  static constexpr std::string_view kLabel = kSuiteLabel;
  static constexpr collabrecord::Derivation kDerivation = collabrecord::Derivation::kOneBlock;
  // Needs the namespace in front: an unqualified name here would refer to the member being
  // declared.
  static constexpr size_t kRootSize = playback::kRootSize;
  static constexpr size_t kCiphertextMin = kMinCiphertext;
  static constexpr size_t kCiphertextMax = kMaxCiphertext;
  static constexpr bool kPayloadDigest = true;
  // The revision moves on only after a frame exists, so an operation refused for its rate leaves
  // its number to the next one.
  static constexpr bool kAdvanceBeforeSeal = false;
  // Thirteen items are the kind, the version and eleven header fields, the last one replaced by
  // the ciphertext. That is the longest byte string in a frame, so its limit serves for all of
  // them.
  static constexpr cbor::RecordFormat kFrame{
      .kind = kFrameRecord,
      .items = 13,
      .frame_code = kErrFrameInvalid,
      .version_code = kErrVersionMismatch,
      .non_canonical_code = kErrFrameNonCanonical,
      .size_code = {},
      .max_frame_bytes = kMaxFrameBytes,
      .max_byte_string_bytes = kMaxCiphertext,
  };
  static constexpr collabrecord::Codes kCodes{
      .generation_invalid = kErrRecordGenerationInvalid,
      .grant_id_invalid = kErrGrantIdInvalid,
      .lane_id_invalid = kErrLaneIdInvalid,
      .direction_invalid = kErrDirectionInvalid,
      .root_key_invalid = kErrRootKeyInvalid,
      .sender_closed = kErrSenderClosed,
      .receiver_closed = kErrReceiverClosed,
      .exhausted = kErrRevisionExhausted,
      .replayed = kErrRevisionReplayed,
      .gap = kErrRevisionGap,
      .generation_mismatch = kErrGenerationMismatch,
      .grant_mismatch = kErrGrantBindingMismatch,
      .lane_mismatch = kErrLaneBindingMismatch,
      .direction_mismatch = kErrDirectionMismatch,
      .authentication_failed = kErrAuthenticationFailed,
      .payload_digest_mismatch = kErrPayloadDigestMismatch,
      .binding_mismatch = kErrOperationBindingMismatch,
      .ciphertext_length_invalid = kErrCiphertextLengthInvalid,
      .plaintext_too_large = {},
  };

  static void write_header(cbor::Encoder& e, const Header& h);
  static Result<Header> read_header(cbor::Decoder& d);
  static Status validate_header(const Header& h);
  // The context is there for the duration, which bounds the position.
  static Result<Bytes> marshal_record(const Operation& op, const Context& c);
  static Result<Operation> unmarshal_record(ByteView plaintext, const Context& c);
  static Header make_header(const Context& c, const Operation& op);
  // Revision and kind travel twice, in the header and inside the sealed operation. This compares
  // the copies once the operation is decrypted.
  static bool record_matches(const Operation& op, const Header& h);
  static uint32_t sequence(const Header& h) { return h.revision; }
  static Status bind_resource(const Header& h, const Context& c);
  static Status validate_open(ByteView root, const Context& c);

  static Status validate_sender(ByteView root, const ReceiverContext& c, uint32_t first);
  static Operation stamp(const ReceiverContext& c, Operation op, uint32_t revision);
  // Zero cannot be mistaken for a usable revision, because new_sender refuses to start there.
  static void close_sender(ReceiverContext&, uint32_t& next) { next = 0; }

  static Status validate_receiver(ByteView root, const ReceiverContext& c);
  static Status check_resource(const Header&, const ReceiverContext&) { return ok(); }
  // Sees the header but no plaintext, and cannot change the state. That makes it fit to run before
  // key derivation.
  static Status admit(const ReceiverState& s, const ReceiverContext& c, const Header& h);
  // Versions and states are known only after decryption, so a version conflict or a snapshot
  // mismatch is found here. A refusal must leave the state as it was.
  static Status apply(ReceiverState& s, const ReceiverContext&, const Operation& op);
  static StateSnapshot snapshot(const ReceiverState& s, uint32_t next);
  static void close_receiver(ReceiverState& s, ReceiverContext&, uint32_t& next);
};

using Sender = collabrecord::Sender<Family>;
using Receiver = collabrecord::Receiver<Family>;

Result<Bytes> marshal_resource_descriptor(const ResourceDescriptor& d);
Result<ResourceDescriptor> unmarshal_resource_descriptor(ByteView data);
// The position is bounded by the media's duration, which the caller's context supplies.
Result<Bytes> marshal_operation(const Operation& op, uint32_t duration_ms);
Result<Operation> unmarshal_operation(ByteView data, uint32_t duration_ms);

Result<Bytes> marshal_aad(const Header& h);
Result<Bytes> marshal_encrypted(const EncryptedRecord& r);
Result<EncryptedRecord> unmarshal_encrypted(ByteView frame);
// Deterministic: the same root, context and operation give the same frame. The media digest of
// the header comes from the context.
Result<Bytes> seal(ByteView root, const Context& c, const Operation& op);
Result<Operation> open(ByteView root, const Context& expected, ByteView frame);

// The Sender replaces the operation's playback identity and revision with its own; only a frame
// that was produced spends a revision.
Result<std::unique_ptr<Sender>> new_sender(ByteView root, const ReceiverContext& c,
                                           uint32_t first_revision);
// Takes no first revision: a new Receiver expects revision 1, so frames from a Sender started at 5
// would be a gap.
Result<std::unique_ptr<Receiver>> new_receiver(ByteView root, const ReceiverContext& c);

}  // namespace cadrem::playback

// Keeps each including file from instantiating the template itself, so exactly one source file
// must hold the explicit instantiation. The Receiver below follows the same rule.
extern template class cadrem::collabrecord::Sender<cadrem::playback::Family>;
extern template class cadrem::collabrecord::Receiver<cadrem::playback::Family>;
