// Network diagnostics: the state of the peer connection that carries the session (connection
// state, path, the selected pair's candidate types, transport, ICE generation and restarts), sent
// as sealed snapshots bound to one grant and one stream, keyed per record from the 64-byte
// feature root. Unlike device health, a Sender refuses a bad snapshot without closing, and a
// Receiver checks its count and byte budget before it looks at a frame.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret_bytes.h"
#include "core/steady_clock.h"
#include "diagnostics/diagrecord/diagrecord.h"
#include "diagnostics/diagrecord/snapshot_receiver.h"
#include "diagnostics/diagrecord/snapshot_sender.h"
#include "peer/cbor/cbor.h"
#include "records/collabrecord/collabrecord.h"

namespace cadrem::networkdiagnostics {

inline constexpr std::string_view kFeatureName = "network.diagnostics.read.v1";
inline constexpr uint32_t kFeature = 1282;
// Reaches the shared protection as Family::kLabel. It repeats the text of kFeatureName, so a
// change to one does not carry over to the other.
inline constexpr std::string_view kSuiteLabel = "CadremFeature/network.diagnostics.read.v1/E2EE-v1";

// The kind is the first item of an encoded record, so distinct numbers keep a descriptor, a
// snapshot and a frame from being read as one another.
inline constexpr uint32_t kDescriptorRecord = 134;
inline constexpr uint32_t kSnapshotRecord = 135;
inline constexpr uint32_t kFrameRecord = 136;  // the frame and its AAD

// The snapshot validator compares with this value for equality, so it does not work as a mask to
// which further bits can be added.
inline constexpr uint32_t kOperationSet = 1;
// Status starts at 1, which makes a default Values with status 0 invalid rather than an accidental
// complete reading.
inline constexpr uint32_t kStatusComplete = 1;
inline constexpr uint32_t kStatusUnavailable = 2;
// Reasons go with kStatusUnavailable; a complete snapshot must have reason 0. The collector writes
// the statuses and reasons as plain numbers, so a change here must be repeated there.
inline constexpr uint32_t kReasonSourceUnavailable = 1;
inline constexpr uint32_t kReasonSourceInvalid = 2;
// Connection states 1..9: new, negotiating, channel open, validating, direct, directness
// unverified, ICE restarting, failed, closed.
inline constexpr uint32_t kStateDirect = 5;
// The direct, unverified and closed states are named because validate_complete ties each of them
// to a path status of its own.
inline constexpr uint32_t kStateUnverified = 6;
inline constexpr uint32_t kStateClosed = 9;
// Path status: 1 direct, 2 directness unverified, 3 not direct, 4 closed.
inline constexpr uint32_t kPathDirect = 1;
inline constexpr uint32_t kPathUnverified = 2;
// Goes with the states that have no path of their own: 1 to 4, 7 and 8.
inline constexpr uint32_t kPathNotDirect = 3;
inline constexpr uint32_t kPathClosed = 4;
// Both ends of the range are in milliseconds. At the longest spacing of 29,999 ms at most 11
// snapshots fit into the 300-second lifetime, as ten gaps take 299.99 seconds, so the lifetime can
// end a stream long before kMaxSnapshots does.
inline constexpr uint32_t kMinIntervalMs = 1000;
inline constexpr uint32_t kMaxIntervalMs = 29'999;
// Upper bound for the limit that a descriptor or context may ask for; the receiver then counts
// against the context's own maximum_snapshots.
inline constexpr uint32_t kMaxSnapshots = 120;
// Counts 0, 1 and 2 are valid. The collector has its own constant for the same limit and seals a
// higher count as unavailable.
inline constexpr uint32_t kMaxRestartAttempts = 2;
// 512 KiB for the whole stream, counted in frame sizes rather than plaintext. Spread over 120
// snapshots that is about 4,369 bytes a frame, well above the largest ciphertext of 528 bytes.
inline constexpr uint64_t kMaxFeatureBytes = 524'288;
inline constexpr std::chrono::seconds kLifetime{300};

// The codes are views of string literals, which live as long as the program, so they can be kept
// without a copy.
inline constexpr std::string_view kErrRootKeyInvalid = "NETWORK_DIAGNOSTICS_ROOT_KEY_INVALID";
inline constexpr std::string_view kErrSenderClosed = "NETWORK_DIAGNOSTICS_SENDER_CLOSED";
inline constexpr std::string_view kErrReceiverClosed = "NETWORK_DIAGNOSTICS_RECEIVER_CLOSED";
inline constexpr std::string_view kErrIntervalNotElapsed =
    "NETWORK_DIAGNOSTICS_INTERVAL_NOT_ELAPSED";
// A second name for the same text: code that compares with either name matches both.
inline constexpr std::string_view kErrRateLimited = kErrIntervalNotElapsed;
// Reported when a stream has used up its snapshots. kErrSnapshotLimitInvalid below is about a
// limit value that is itself out of range.
inline constexpr std::string_view kErrSnapshotLimit = "NETWORK_DIAGNOSTICS_SNAPSHOT_LIMIT_EXCEEDED";
inline constexpr std::string_view kErrFeatureBytesExceeded =
    "NETWORK_DIAGNOSTICS_FEATURE_BYTES_EXCEEDED";
// This and the idle code are used as a pair, in this order, wherever the lifetime is checked.
inline constexpr std::string_view kErrDurationExceeded = "NETWORK_DIAGNOSTICS_DURATION_EXCEEDED";
inline constexpr std::string_view kErrIdleTimeout = "NETWORK_DIAGNOSTICS_IDLE_TIMEOUT";

// For generation 0 in a Context; the generation in a record's binding has its own code,
// kErrRecordGenerationInvalid.
inline constexpr std::string_view kErrSessionGenerationInvalid =
    "NETWORK_DIAGNOSTICS_SESSION_GENERATION_INVALID";
// For a ReceiverContext whose two directions differ or whose stated one is not valid. A frame with
// the wrong direction falls under kErrDirectionMismatch.
inline constexpr std::string_view kErrProducerDirectionMismatch =
    "NETWORK_DIAGNOSTICS_PRODUCER_DIRECTION_MISMATCH";
inline constexpr std::string_view kErrResourceDescriptorInvalid =
    "NETWORK_DIAGNOSTICS_RESOURCE_DESCRIPTOR_INVALID";
inline constexpr std::string_view kErrSnapshotInvalid = "NETWORK_DIAGNOSTICS_SNAPSHOT_INVALID";
inline constexpr std::string_view kErrFrameInvalid = "NETWORK_DIAGNOSTICS_FRAME_INVALID";
inline constexpr std::string_view kErrVersionMismatch = "NETWORK_DIAGNOSTICS_VERSION_MISMATCH";
inline constexpr std::string_view kErrIdInvalid = "NETWORK_DIAGNOSTICS_ID_INVALID";
// Concerns diagnostics_generation, not the session's generation or the ICE generation.
inline constexpr std::string_view kErrGenerationInvalid = "NETWORK_DIAGNOSTICS_GENERATION_INVALID";
inline constexpr std::string_view kErrDirectionInvalid = "NETWORK_DIAGNOSTICS_DIRECTION_INVALID";
inline constexpr std::string_view kErrOperationSetInvalid =
    "NETWORK_DIAGNOSTICS_OPERATION_SET_INVALID";
inline constexpr std::string_view kErrIntervalInvalid = "NETWORK_DIAGNOSTICS_INTERVAL_INVALID";
inline constexpr std::string_view kErrSnapshotLimitInvalid =
    "NETWORK_DIAGNOSTICS_SNAPSHOT_LIMIT_INVALID";
inline constexpr std::string_view kErrRevisionInvalid = "NETWORK_DIAGNOSTICS_REVISION_INVALID";
inline constexpr std::string_view kErrStatusInvalid = "NETWORK_DIAGNOSTICS_STATUS_INVALID";
inline constexpr std::string_view kErrReasonInvalid = "NETWORK_DIAGNOSTICS_REASON_INVALID";
inline constexpr std::string_view kErrConnectionStateInvalid =
    "NETWORK_DIAGNOSTICS_CONNECTION_STATE_INVALID";
inline constexpr std::string_view kErrPathStatusInvalid = "NETWORK_DIAGNOSTICS_PATH_STATUS_INVALID";
inline constexpr std::string_view kErrCandidateTypeInvalid =
    "NETWORK_DIAGNOSTICS_CANDIDATE_TYPE_INVALID";
inline constexpr std::string_view kErrProtocolInvalid = "NETWORK_DIAGNOSTICS_PROTOCOL_INVALID";
// Comes from decoding alone: validate_snapshot sets no range for the ICE generation of a complete
// snapshot.
inline constexpr std::string_view kErrIceGenerationInvalid =
    "NETWORK_DIAGNOSTICS_ICE_GENERATION_INVALID";
inline constexpr std::string_view kErrRestartAttemptsInvalid =
    "NETWORK_DIAGNOSTICS_RESTART_ATTEMPTS_INVALID";
// Each number is in range by itself, but the two do not belong together, such as state 5 with path
// 3.
inline constexpr std::string_view kErrPathStateMismatch = "NETWORK_DIAGNOSTICS_PATH_STATE_MISMATCH";
// For a candidate type or transport given with a state other than direct.
inline constexpr std::string_view kErrNonDirectMetadataInvalid =
    "NETWORK_DIAGNOSTICS_NON_DIRECT_METADATA_INVALID";
// For a complete snapshot that still carries a reason.
inline constexpr std::string_view kErrCompleteStateInvalid =
    "NETWORK_DIAGNOSTICS_COMPLETE_STATE_INVALID";
// For an unavailable snapshot in which a measured field is not 0.
inline constexpr std::string_view kErrUnavailableStateInvalid =
    "NETWORK_DIAGNOSTICS_UNAVAILABLE_STATE_INVALID";
inline constexpr std::string_view kErrRecordGenerationInvalid =
    "NETWORK_DIAGNOSTICS_RECORD_GENERATION_INVALID";
inline constexpr std::string_view kErrGrantIdInvalid = "NETWORK_DIAGNOSTICS_GRANT_ID_INVALID";
inline constexpr std::string_view kErrLaneIdInvalid = "NETWORK_DIAGNOSTICS_LANE_ID_INVALID";
inline constexpr std::string_view kErrPayloadDigestInvalid =
    "NETWORK_DIAGNOSTICS_PAYLOAD_DIGEST_INVALID";
inline constexpr std::string_view kErrCiphertextLengthInvalid =
    "NETWORK_DIAGNOSTICS_CIPHERTEXT_LENGTH_INVALID";
inline constexpr std::string_view kErrPlaintextTooLarge = "NETWORK_DIAGNOSTICS_PLAINTEXT_TOO_LARGE";
// Also given for an empty frame.
inline constexpr std::string_view kErrFrameTooLarge = "NETWORK_DIAGNOSTICS_FRAME_TOO_LARGE";
inline constexpr std::string_view kErrResourceDescriptorNonCanonical =
    "NETWORK_DIAGNOSTICS_RESOURCE_DESCRIPTOR_NON_CANONICAL";
inline constexpr std::string_view kErrSnapshotNonCanonical =
    "NETWORK_DIAGNOSTICS_SNAPSHOT_NON_CANONICAL";
inline constexpr std::string_view kErrFrameNonCanonical = "NETWORK_DIAGNOSTICS_FRAME_NON_CANONICAL";
inline constexpr std::string_view kErrGenerationMismatch =
    "NETWORK_DIAGNOSTICS_GENERATION_MISMATCH";
inline constexpr std::string_view kErrGrantBindingMismatch =
    "NETWORK_DIAGNOSTICS_GRANT_BINDING_MISMATCH";
inline constexpr std::string_view kErrLaneBindingMismatch =
    "NETWORK_DIAGNOSTICS_LANE_BINDING_MISMATCH";
inline constexpr std::string_view kErrDirectionMismatch = "NETWORK_DIAGNOSTICS_DIRECTION_MISMATCH";
// Header against context, over all five resource fields.
inline constexpr std::string_view kErrResourceBindingMismatch =
    "NETWORK_DIAGNOSTICS_RESOURCE_BINDING_MISMATCH";
// Snapshot against context, over id, generation and operation set. It is also the shared layer's
// general binding code, through kCodes.
inline constexpr std::string_view kErrSnapshotBindingMismatch =
    "NETWORK_DIAGNOSTICS_SNAPSHOT_BINDING_MISMATCH";
inline constexpr std::string_view kErrAuthenticationFailed =
    "NETWORK_DIAGNOSTICS_AUTHENTICATION_FAILED";
inline constexpr std::string_view kErrPayloadDigestMismatch =
    "NETWORK_DIAGNOSTICS_PAYLOAD_DIGEST_MISMATCH";
// The three revision codes are told apart by the receiver's next revision: none left, below it, or
// above it.
inline constexpr std::string_view kErrRevisionExhausted = "NETWORK_DIAGNOSTICS_REVISION_EXHAUSTED";
inline constexpr std::string_view kErrRevisionReplayed = "NETWORK_DIAGNOSTICS_REVISION_REPLAYED";
inline constexpr std::string_view kErrRevisionGap = "NETWORK_DIAGNOSTICS_REVISION_GAP";

//   [134, 1, diagnostics id, diagnostics generation, producer direction, operation set,
//    minimum interval (ms), maximum snapshots]
struct ResourceDescriptor {
  Bytes diagnostics_id{};
  uint32_t diagnostics_generation = 0;
  // Not part of the shared resource fields; the validators take it as a separate argument, which
  // in a Context or Header is the direction.
  uint32_t producer_direction = 0;
  uint32_t operation_set = 0;
  // Valid from 1,000 to 29,999.
  uint32_t minimum_interval_ms = 0;
  uint32_t maximum_snapshots = 0;
  friend bool operator==(const ResourceDescriptor&, const ResourceDescriptor&) = default;
};

// The nine measured fields, in snapshot order.
struct Values {
  // 1 complete, 2 unavailable. It decides which rules apply to the other eight fields.
  uint32_t status = 0;
  // 0 when complete, 1 or 2 when unavailable.
  uint32_t reason_code = 0;
  // 1 to 9 when complete, 0 when unavailable. The path status must fit it.
  uint32_t connection_state = 0;
  uint32_t path_status = 0;
  uint32_t local_candidate_type = 0;  // 0 none, 1 host, 2 srflx, 3 prflx
  // Same codes as the local type. Both are set for a direct connection and both are 0 otherwise.
  uint32_t remote_candidate_type = 0;
  // At most 3, and 0 unless the state is direct. The collector leaves it at 0.
  uint32_t transport_protocol = 0;
  // The generation from the peer's state record, unrelated to diagnostics_generation and to the
  // session's generation.
  uint32_t ice_generation = 0;
  uint32_t restart_attempts = 0;
  // Compares member by member, so a field added later takes part without a change here.
  friend bool operator==(const Values&, const Values&) = default;
};

//   [135, 1, diagnostics id, diagnostics generation, revision, operation set, <the nine values>]
struct Snapshot {
  Bytes diagnostics_id{};
  uint32_t diagnostics_generation = 0;
  // Starts at 1 or above and must equal the revision in the frame's header.
  uint32_t revision = 0;
  uint32_t operation_set = 0;
  // A snapshot fresh from its default state has status 0 and does not validate until these are
  // set.
  Values values{};
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// `direction` is always the producer's.
struct Context {
  // The session's generation; 0 is refused.
  uint32_t generation = 0;
  Bytes grant_id{};
  Bytes lane_id{};
  uint32_t direction = 0;
  // From here on the fields repeat those of the descriptor. A header must carry the same five
  // values to be accepted.
  Bytes diagnostics_id{};
  uint32_t diagnostics_generation = 0;
  uint32_t operation_set = 0;
  uint32_t minimum_interval_ms = 0;
  uint32_t maximum_snapshots = 0;
};

// Holds the producer's direction a second time next to the context, so that a receiver set up with
// the wrong role is refused at validation.
struct ReceiverContext {
  Context context{};
  uint32_t producer_direction = 0;
};

//   [136, 1, generation, grant id, lane id, direction, diagnostics id, diagnostics generation,
//    operation set, minimum interval, maximum snapshots, revision, SHA-256 of the snapshot,
//    ciphertext]                                  (frame; the AAD has the ciphertext's length)
struct Header {
  // Generation, grant id, lane id and direction, in the order of the layout above.
  collabrecord::Binding binding{};
  Bytes diagnostics_id{};
  uint32_t diagnostics_generation = 0;
  uint32_t operation_set = 0;
  uint32_t minimum_interval_ms = 0;
  uint32_t maximum_snapshots = 0;
  uint32_t revision = 0;
  // Must have exactly kDigestSize bytes; make_header leaves it empty.
  Bytes payload_sha256{};
  // Not written by write_header: the frame holds the ciphertext itself, and the length appears in
  // the AAD.
  uint32_t ciphertext_length = 0;  // 16..528
  friend bool operator==(const Header&, const Header&) = default;
};

using EncryptedRecord = collabrecord::Encrypted<Header>;
using KeyMaterial = collabrecord::KeyMaterial;

using SenderState = diagrecord::SnapshotSenderState;

// The table the shared frame protection runs on.
struct Family {
  using Header = networkdiagnostics::Header;
  using Record = Snapshot;
  using Context = networkdiagnostics::Context;
  using ReceiverContext = networkdiagnostics::ReceiverContext;

  static constexpr std::string_view kLabel = kSuiteLabel;
  static constexpr collabrecord::Derivation kDerivation = diagrecord::kDerivation;
  static constexpr size_t kRootSize = diagrecord::kRootSize;
  static constexpr size_t kCiphertextMin = diagrecord::kCiphertextMin;
  static constexpr size_t kCiphertextMax = diagrecord::kCiphertextMax;
  // Goes with the payload_sha256 field of Header, which validate_header requires.
  static constexpr bool kPayloadDigest = true;
  // A change to the fields in write_header and read_header has to be matched in the 14 items here.
  static constexpr cbor::RecordFormat kFrame{
      .kind = kFrameRecord,
      .items = 14,
      .frame_code = kErrFrameInvalid,
      .version_code = kErrVersionMismatch,
      .non_canonical_code = kErrFrameNonCanonical,
      .size_code = kErrFrameTooLarge,
      .max_frame_bytes = diagrecord::kMaxFrameBytes,
      .max_byte_string_bytes = diagrecord::kFrameByteStringLimit,
  };
  // The shared layer reports failures through these, so its errors carry this feature's names.
  // Session and lane problems get one set of codes for malformed values and another for values
  // that differ from the context.
  static constexpr collabrecord::Codes kCodes{
      .generation_invalid = kErrRecordGenerationInvalid,
      .grant_id_invalid = kErrGrantIdInvalid,
      .lane_id_invalid = kErrLaneIdInvalid,
      .direction_invalid = kErrDirectionInvalid,
      .nonzero_generation = true,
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
      .binding_mismatch = kErrSnapshotBindingMismatch,
      .ciphertext_length_invalid = kErrCiphertextLengthInvalid,
      .plaintext_too_large = {},
  };

  // The writer and the reader must keep the same field order; neither touches ciphertext_length.
  static void write_header(cbor::Encoder& e, const Header& h);
  static Result<Header> read_header(cbor::Decoder& d);
  static Status validate_header(const Header& h);
  static Result<Bytes> marshal_record(const Snapshot& s, const Context& c);
  static Result<Snapshot> unmarshal_record(ByteView plaintext, const Context& c);
  static Header make_header(const Context& c, const Snapshot& s);
  // Comparing the revision is enough here, because the other shared fields are compared with the
  // context on both sides: by bind_resource for the header and by bind_snapshot for the snapshot.
  static bool record_matches(const Snapshot& s, const Header& h) {
    return s.revision == h.revision;
  }
  static Status bind_resource(const Header& h, const Context& c);
  static Status validate_open(ByteView root, const Context& c);

  // The Sender's.
  using Values = networkdiagnostics::Values;
  // The qualifier is needed, as the plain name would refer to the member being defined.
  static constexpr std::chrono::seconds kLifetime = networkdiagnostics::kLifetime;
  static constexpr bool kRefusalCloses = false;
  // Parallel to kCodes for the sender's own refusals; the two share the closed, exhausted and
  // invalid-revision texts with the receiving side's checks where the same constant is used.
  static constexpr diagrecord::SenderCodes kSenderCodes{
      .closed = kErrSenderClosed,
      .snapshot_limit = kErrSnapshotLimit,
      .interval_not_elapsed = kErrIntervalNotElapsed,
      .revision_exhausted = kErrRevisionExhausted,
      .revision_invalid = kErrRevisionInvalid,
      .feature_bytes_exceeded = kErrFeatureBytesExceeded,
      .lifetime = {kErrDurationExceeded, kErrIdleTimeout},
  };
  static Status validate_context(const Context& c);
  // Changes the snapshot in place, so s has its final identity and revision when this succeeds.
  static Status prepare(Snapshot& s, const Context& c, uint32_t revision);
  static uint64_t budget(const Context& c);
  static void wipe_id(Snapshot& s) { secure_wipe(s.diagnostics_id); }
  static void wipe_context(Context& c);

  // The Receiver's.
  static Status validate_receiver_context(const ReceiverContext& c);
  // Changes the receiver's state only at its end, through accept, once the frame has been
  // decrypted and all checks have passed.
  static Result<Snapshot> receive(diagrecord::ReceiverState<Family>& s, ByteView frame);
};

Result<Bytes> marshal_resource_descriptor(const ResourceDescriptor& d);
Result<ResourceDescriptor> unmarshal_resource_descriptor(ByteView data);
Result<Bytes> marshal_snapshot(const Snapshot& s);
Result<Snapshot> unmarshal_snapshot(ByteView data);
Result<Bytes> marshal_aad(const Header& h);
Result<Bytes> marshal_encrypted(const EncryptedRecord& r);
Result<EncryptedRecord> unmarshal_encrypted(ByteView frame);
Result<KeyMaterial> derive(ByteView root, const Header& h);
// Works without a Sender, so the caller supplies the revision in s and must count it up by one
// each time for a Receiver to accept the frames in turn.
Result<Bytes> seal(ByteView root, const Context& c, const Snapshot& s);
Result<Snapshot> open(ByteView root, const Context& c, ByteView frame);

// Refuses a snapshot that does not bind or validate without closing.
using Sender = diagrecord::SnapshotSender<Family>;

using Receiver = diagrecord::SnapshotReceiver<Family>;

// The clock outlives the stream. The first revision must not be 0.
inline Result<std::unique_ptr<Sender>> new_sender_with_revision(ByteView root, const Context& c,
                                                                const SteadyClock& clock,
                                                                uint32_t first_revision) {
  return Sender::create(root, c, clock, first_revision);
}
inline Result<std::unique_ptr<Sender>> new_sender_with_clock(ByteView root, const Context& c,
                                                             const SteadyClock& clock) {
  // Starts at 1, the lowest valid revision.
  return new_sender_with_revision(root, c, clock, 1);
}
inline Result<std::unique_ptr<Receiver>> new_receiver_with_clock(ByteView root,
                                                                 const ReceiverContext& c,
                                                                 const SteadyClock& clock) {
  // The receiver asks this clock for the time of each frame that has passed the revision check, so
  // the clock must stay alive as long as the receiver.
  return Receiver::create(root, c, clock);
}

}  // namespace cadrem::networkdiagnostics

// Keeps the files that include this header from instantiating the two templates themselves; they
// link to the definitions in networkdiagnostics.cpp.
extern template class cadrem::diagrecord::SnapshotSender<cadrem::networkdiagnostics::Family>;
extern template class cadrem::diagrecord::SnapshotReceiver<cadrem::networkdiagnostics::Family>;
