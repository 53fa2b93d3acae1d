// Service status: read-only facts about the one allow-listed local service (whether it could be
// read, lifecycle, start mode, a coarse health verdict, restarts), sent as sealed snapshots bound
// to one grant and one stream, keyed per record from the 64-byte feature root. The stream's byte
// budget comes from the descriptor, and the Receiver tests every limit before it decrypts.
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

namespace cadrem::servicestatus {

inline constexpr std::string_view kFeatureName = "service.status.read.v1";
inline constexpr uint32_t kFeature = 1284;
inline constexpr std::string_view kSuiteLabel = "CadremFeature/service.status.read.v1/E2EE-v1";

// The kind is the first item of each encoded record. Three distinct numbers keep a descriptor, a
// snapshot and a frame from being taken for one another.
inline constexpr uint32_t kDescriptorRecord = 140;
inline constexpr uint32_t kSnapshotRecord = 141;
inline constexpr uint32_t kFrameRecord = 142;  // the frame and its AAD

inline constexpr uint32_t kServiceIdentifier = 1;  // the program's own service
inline constexpr uint32_t kFieldSet = 1;
// The status picks which rules validate_values applies. 0 is neither, so a default Values is
// refused.
inline constexpr uint32_t kStatusAvailable = 1;
inline constexpr uint32_t kStatusUnavailable = 2;
// Reason 1 goes with lifecycle 1, and reasons 2 to 5 go with lifecycle 7. An available status
// requires reason 0.
inline constexpr uint32_t kReasonNotInstalled = 1;
inline constexpr uint32_t kReasonMaxCode = 5;
inline constexpr uint32_t kLifecycleNotInstalled = 1;
inline constexpr uint32_t kLifecycleOther = 7;
// This value and kHealthIndeterminate do two jobs: each is the upper bound for an available
// service and the one value allowed for an unavailable service.
inline constexpr uint32_t kStartupIndeterminate = 4;
inline constexpr uint32_t kHealthIndeterminate = 4;
// A count of 256 is refused, not clamped, so a producer has to cap the number before sending.
inline constexpr uint32_t kMaxRestartCount = 255;
// At this shortest spacing, 300 snapshots span at least 299 seconds, which just fits the 300
// seconds of kLifetime. At 60000 ms the lifetime runs out long before the snapshot limit.
inline constexpr uint32_t kMinIntervalMs = 1000;
inline constexpr uint32_t kMaxIntervalMs = 60'000;
inline constexpr uint32_t kMaxSnapshots = 300;
// Whole sealed frames count against this. Spread over 300 snapshots it leaves 873 bytes a frame on
// average, so larger frames use up the budget before the snapshot limit is reached.
inline constexpr uint32_t kMaxSealedBytes = 262'144;
inline constexpr std::chrono::seconds kLifetime{300};

inline constexpr std::string_view kErrRootKeyInvalid = "SERVICE_STATUS_ROOT_KEY_INVALID";
inline constexpr std::string_view kErrSenderClosed = "SERVICE_STATUS_SENDER_CLOSED";
inline constexpr std::string_view kErrReceiverClosed = "SERVICE_STATUS_RECEIVER_CLOSED";
inline constexpr std::string_view kErrIntervalNotElapsed = "SERVICE_STATUS_INTERVAL_NOT_ELAPSED";
// A second name for the same text, so code that compares the strings cannot tell the two apart.
inline constexpr std::string_view kErrRateLimited = kErrIntervalNotElapsed;
inline constexpr std::string_view kErrSnapshotLimit = "SERVICE_STATUS_SNAPSHOT_LIMIT_EXCEEDED";
inline constexpr std::string_view kErrFeatureBytesExceeded =
    "SERVICE_STATUS_FEATURE_BYTES_EXCEEDED";
inline constexpr std::string_view kErrDurationExceeded = "SERVICE_STATUS_DURATION_EXCEEDED";
inline constexpr std::string_view kErrIdleTimeout = "SERVICE_STATUS_IDLE_TIMEOUT";

// Reports a zero Context::generation. kErrGenerationInvalid is for the status generation, and
// kErrRecordGenerationInvalid is for the one in a frame's binding.
inline constexpr std::string_view kErrSessionGenerationInvalid =
    "SERVICE_STATUS_SESSION_GENERATION_INVALID";
inline constexpr std::string_view kErrProducerDirectionMismatch =
    "SERVICE_STATUS_PRODUCER_DIRECTION_MISMATCH";
inline constexpr std::string_view kErrResourceDescriptorInvalid =
    "SERVICE_STATUS_RESOURCE_DESCRIPTOR_INVALID";
inline constexpr std::string_view kErrSnapshotInvalid = "SERVICE_STATUS_SNAPSHOT_INVALID";
inline constexpr std::string_view kErrFrameInvalid = "SERVICE_STATUS_FRAME_INVALID";
inline constexpr std::string_view kErrVersionMismatch = "SERVICE_STATUS_VERSION_MISMATCH";
inline constexpr std::string_view kErrIdInvalid = "SERVICE_STATUS_ID_INVALID";
inline constexpr std::string_view kErrGenerationInvalid = "SERVICE_STATUS_GENERATION_INVALID";
inline constexpr std::string_view kErrDirectionInvalid = "SERVICE_STATUS_DIRECTION_INVALID";
inline constexpr std::string_view kErrServiceIdentifierInvalid =
    "SERVICE_STATUS_SERVICE_IDENTIFIER_INVALID";
inline constexpr std::string_view kErrFieldSetInvalid = "SERVICE_STATUS_FIELD_SET_INVALID";
inline constexpr std::string_view kErrIntervalInvalid = "SERVICE_STATUS_INTERVAL_INVALID";
inline constexpr std::string_view kErrSnapshotLimitInvalid =
    "SERVICE_STATUS_SNAPSHOT_LIMIT_INVALID";
inline constexpr std::string_view kErrByteLimitInvalid = "SERVICE_STATUS_BYTE_LIMIT_INVALID";
inline constexpr std::string_view kErrRevisionInvalid = "SERVICE_STATUS_REVISION_INVALID";
inline constexpr std::string_view kErrStatusInvalid = "SERVICE_STATUS_STATUS_INVALID";
// From here to kErrRestartCountInvalid, the codes report an item that does not decode as a 32-bit
// number. A decoded value that breaks a rule gets kErrValuesInvalid or
// kErrUnavailableRedactionInvalid.
inline constexpr std::string_view kErrReasonInvalid = "SERVICE_STATUS_REASON_INVALID";
inline constexpr std::string_view kErrLifecycleInvalid = "SERVICE_STATUS_LIFECYCLE_INVALID";
inline constexpr std::string_view kErrStartupModeInvalid = "SERVICE_STATUS_STARTUP_MODE_INVALID";
inline constexpr std::string_view kErrHealthInvalid = "SERVICE_STATUS_HEALTH_INVALID";
inline constexpr std::string_view kErrRestartCountInvalid = "SERVICE_STATUS_RESTART_COUNT_INVALID";
inline constexpr std::string_view kErrValuesInvalid = "SERVICE_STATUS_VALUES_INVALID";
inline constexpr std::string_view kErrUnavailableRedactionInvalid =
    "SERVICE_STATUS_UNAVAILABLE_REDACTION_INVALID";
inline constexpr std::string_view kErrRecordGenerationInvalid =
    "SERVICE_STATUS_RECORD_GENERATION_INVALID";
inline constexpr std::string_view kErrGrantIdInvalid = "SERVICE_STATUS_GRANT_ID_INVALID";
inline constexpr std::string_view kErrLaneIdInvalid = "SERVICE_STATUS_LANE_ID_INVALID";
inline constexpr std::string_view kErrDigestInvalid = "SERVICE_STATUS_DIGEST_INVALID";
inline constexpr std::string_view kErrCiphertextLengthInvalid =
    "SERVICE_STATUS_CIPHERTEXT_LENGTH_INVALID";
inline constexpr std::string_view kErrPlaintextTooLarge = "SERVICE_STATUS_PLAINTEXT_TOO_LARGE";
inline constexpr std::string_view kErrFrameTooLarge = "SERVICE_STATUS_FRAME_TOO_LARGE";
inline constexpr std::string_view kErrResourceDescriptorNonCanonical =
    "SERVICE_STATUS_RESOURCE_DESCRIPTOR_NON_CANONICAL";
inline constexpr std::string_view kErrSnapshotNonCanonical =
    "SERVICE_STATUS_SNAPSHOT_NON_CANONICAL";
inline constexpr std::string_view kErrFrameNonCanonical = "SERVICE_STATUS_FRAME_NON_CANONICAL";
inline constexpr std::string_view kErrSessionGenerationMismatch =
    "SERVICE_STATUS_SESSION_GENERATION_MISMATCH";
inline constexpr std::string_view kErrGrantBindingMismatch =
    "SERVICE_STATUS_GRANT_BINDING_MISMATCH";
inline constexpr std::string_view kErrLaneBindingMismatch = "SERVICE_STATUS_LANE_BINDING_MISMATCH";
inline constexpr std::string_view kErrDirectionMismatch = "SERVICE_STATUS_DIRECTION_MISMATCH";
// For header fields that differ from the context. kErrSnapshotBindingMismatch covers the id,
// generation and field set inside the snapshot itself.
inline constexpr std::string_view kErrResourceBindingMismatch =
    "SERVICE_STATUS_RESOURCE_BINDING_MISMATCH";
inline constexpr std::string_view kErrSnapshotBindingMismatch =
    "SERVICE_STATUS_SNAPSHOT_BINDING_MISMATCH";
inline constexpr std::string_view kErrAuthenticationFailed = "SERVICE_STATUS_AUTHENTICATION_FAILED";
inline constexpr std::string_view kErrPayloadDigestMismatch =
    "SERVICE_STATUS_PAYLOAD_DIGEST_MISMATCH";
inline constexpr std::string_view kErrRevisionExhausted = "SERVICE_STATUS_REVISION_EXHAUSTED";
inline constexpr std::string_view kErrRevisionReplayed = "SERVICE_STATUS_REVISION_REPLAYED";
inline constexpr std::string_view kErrRevisionGap = "SERVICE_STATUS_REVISION_GAP";

//   [140, 1, status id, status generation, producer direction, service identifier, field set,
//    minimum interval (ms), maximum snapshots, maximum sealed bytes]
struct ResourceDescriptor {
  // A default descriptor does not validate, because a generation, interval or limit of 0 is
  // refused. A forgotten one of these therefore shows up as an error when marshalling.
  Bytes status_id{};
  uint32_t status_generation = 0;
  uint32_t producer_direction = 0;
  uint32_t service_identifier = 0;
  uint32_t field_set = 0;
  // Tested on the receiver's own clock when a frame arrives, since the frame carries no time of
  // its own.
  uint32_t minimum_interval_ms = 0;
  uint32_t maximum_snapshots = 0;
  uint32_t maximum_sealed_bytes = 0;
  friend bool operator==(const ResourceDescriptor&, const ResourceDescriptor&) = default;
};

// The rules tie the six fields together. Going from status 1 to 2 also forces a nonzero reason,
// start mode and health of 4, no restarts, and the lifecycle that belongs to the reason.
struct Values {
  uint32_t status = 0;
  uint32_t reason_code = 0;
  uint32_t lifecycle = 0;
  uint32_t startup_mode = 0;
  uint32_t health = 0;
  uint32_t restart_count = 0;
  friend bool operator==(const Values&, const Values&) = default;
};

//   [141, 1, status id, status generation, revision, field set, <the six values>]
struct Snapshot {
  Bytes status_id{};
  uint32_t status_generation = 0;
  // Starts at 0, which validation refuses. The sending side passes the stream's revision to
  // Family::prepare, which fills it in.
  uint32_t revision = 0;
  uint32_t field_set = 0;
  Values values{};
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The terms both ends must hold alike for one stream: the session, grant and lane it runs in, and
// the resource with its limits. The receiver compares each frame header with its own copy.
struct Context {
  uint32_t generation = 0;
  Bytes grant_id{};
  Bytes lane_id{};
  uint32_t direction = 0;  // the producer's
  Bytes status_id{};
  uint32_t status_generation = 0;
  uint32_t service_identifier = 0;
  uint32_t field_set = 0;
  uint32_t minimum_interval_ms = 0;
  uint32_t maximum_snapshots = 0;
  uint32_t maximum_sealed_bytes = 0;
};

// The producer's direction is given here a second time and must equal context.direction, so a
// context built for the opposite direction is refused.
struct ReceiverContext {
  Context context{};
  uint32_t producer_direction = 0;
};

//   [142, 1, generation, grant id, lane id, direction, status id, status generation, service
//    identifier, field set, minimum interval, maximum snapshots, maximum sealed bytes, revision,
//    SHA-256 of the snapshot, ciphertext]         (frame; the AAD has the ciphertext's length)
struct Header {
  // Holds the session generation, grant id, lane id and direction. The seven fields after it
  // mirror those of Context.
  collabrecord::Binding binding{};
  Bytes status_id{};
  uint32_t status_generation = 0;
  uint32_t service_identifier = 0;
  uint32_t field_set = 0;
  uint32_t minimum_interval_ms = 0;
  uint32_t maximum_snapshots = 0;
  uint32_t maximum_sealed_bytes = 0;
  uint32_t revision = 0;
  Bytes payload_sha256{};
  // Neither written by write_header nor filled by read_header, so it stays 0 until set elsewhere.
  // validate_header wants it between kCiphertextMin and kCiphertextMax, both inclusive.
  uint32_t ciphertext_length = 0;
  friend bool operator==(const Header&, const Header&) = default;
};

using EncryptedRecord = collabrecord::Encrypted<Header>;
using KeyMaterial = collabrecord::KeyMaterial;

using SenderState = diagrecord::SnapshotSenderState;

// The feature's half of the shared templates. The engine, the sender and the receiver take this
// type as a parameter and reach its formats, codes and checks through static members. It holds no
// data of a stream; that is passed in as a context or a state object.
struct Family {
  using Header = servicestatus::Header;
  using Record = Snapshot;
  using Context = servicestatus::Context;
  using ReceiverContext = servicestatus::ReceiverContext;

  static constexpr std::string_view kLabel = kSuiteLabel;
  static constexpr collabrecord::Derivation kDerivation = diagrecord::kDerivation;
  static constexpr size_t kRootSize = diagrecord::kRootSize;
  static constexpr size_t kCiphertextMin = diagrecord::kCiphertextMin;
  static constexpr size_t kCiphertextMax = diagrecord::kCiphertextMax;
  static constexpr bool kPayloadDigest = true;
  // The 16 items are the kind and version, four binding fields, the nine header fields that
  // write_header adds and the ciphertext. A new header field changes this count as well.
  static constexpr cbor::RecordFormat kFrame{
      .kind = kFrameRecord,
      .items = 16,
      .frame_code = kErrFrameInvalid,
      .version_code = kErrVersionMismatch,
      .non_canonical_code = kErrFrameNonCanonical,
      .size_code = kErrFrameTooLarge,
      .max_frame_bytes = diagrecord::kMaxFrameBytes,
      .max_byte_string_bytes = diagrecord::kFrameByteStringLimit,
  };
  // Family::receive returns the exhausted, replayed and gap codes by their own names and not
  // through this table, so a change to one here must be matched there.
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
      .generation_mismatch = kErrSessionGenerationMismatch,
      .grant_mismatch = kErrGrantBindingMismatch,
      .lane_mismatch = kErrLaneBindingMismatch,
      .direction_mismatch = kErrDirectionMismatch,
      .authentication_failed = kErrAuthenticationFailed,
      .payload_digest_mismatch = kErrPayloadDigestMismatch,
      .binding_mismatch = kErrSnapshotBindingMismatch,
      .ciphertext_length_invalid = kErrCiphertextLengthInvalid,
      .plaintext_too_large = {},
  };

  // The encoding goes by position, so this and read_header must keep the same order of items.
  static void write_header(cbor::Encoder& e, const Header& h);
  static Result<Header> read_header(cbor::Decoder& d);
  static Status validate_header(const Header& h);
  static Result<Bytes> marshal_record(const Snapshot& s, const Context& c);
  static Result<Snapshot> unmarshal_record(ByteView plaintext, const Context& c);
  static Header make_header(const Context& c, const Snapshot& s);
  // Comparing the revision is enough here. bind_snapshot ties the snapshot's id, generation and
  // field set to the context, and bind_resource does the same for the header. A header at revision
  // 7 over a snapshot at 6 gives false.
  static bool record_matches(const Snapshot& s, const Header& h) {
    return s.revision == h.revision;
  }
  static Status bind_resource(const Header& h, const Context& c);
  static Status validate_open(ByteView root, const Context& c);

  // The Sender's.
  using Values = servicestatus::Values;
  static constexpr std::chrono::seconds kLifetime = servicestatus::kLifetime;
  static constexpr bool kRefusalCloses = false;
  // Uses the same codes as the receiving side for the shared limits, so a caller sees one text at
  // either end. The lifetime pair goes by position: duration first, then idle.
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
  static Status prepare(Snapshot& s, const Context& c, uint32_t revision);
  static uint64_t budget(const Context& c);
  // The id is the snapshot's only byte string; the other fields are plain integers.
  static void wipe_id(Snapshot& s) { secure_wipe(s.status_id); }
  static void wipe_context(Context& c);

  // The Receiver's.
  static Status validate_receiver_context(const ReceiverContext& c);
  // Frames must be passed in revision order, because one that comes too soon is refused as a gap
  // and is not kept for later.
  static Result<Snapshot> receive(diagrecord::ReceiverState<Family>& s, ByteView frame);
};

// The value rules of a snapshot: "SERVICE_STATUS_VALUES_INVALID" or the redaction's code.
Status validate_values(const Values& v);
// This and marshal_snapshot validate before they encode, so a record that breaks a rule yields an
// error and no bytes. The matching readers are given the same validators.
Result<Bytes> marshal_resource_descriptor(const ResourceDescriptor& d);
Result<ResourceDescriptor> unmarshal_resource_descriptor(ByteView data);
Result<Bytes> marshal_snapshot(const Snapshot& s);
Result<Snapshot> unmarshal_snapshot(ByteView data);
Result<Bytes> marshal_aad(const Header& h);
Result<Bytes> marshal_encrypted(const EncryptedRecord& r);
Result<EncryptedRecord> unmarshal_encrypted(ByteView frame);
Result<KeyMaterial> derive(ByteView root, const Header& h);
// Opening is the Receiver's alone: it checks every limit first.
Result<Bytes> seal(ByteView root, const Context& c, const Snapshot& s);

// Refuses a snapshot that does not bind or validate without closing.
using Sender = diagrecord::SnapshotSender<Family>;

using Receiver = diagrecord::SnapshotReceiver<Family>;

// The clock outlives the stream. The first revision must not be 0.
inline Result<std::unique_ptr<Sender>> new_sender_with_clock_and_revision(ByteView root,
                                                                          const Context& c,
                                                                          const SteadyClock& clock,
                                                                          uint32_t first_revision) {
  // A stream may start at a revision other than 1. Starting at 4294967295 leaves room for a single
  // record, since no higher value fits the 32-bit field.
  return Sender::create(root, c, clock, first_revision);
}
inline Result<std::unique_ptr<Receiver>> new_receiver_with_clock(ByteView root,
                                                                 const ReceiverContext& c,
                                                                 const SteadyClock& clock) {
  return Receiver::create(root, c, clock);
}

}  // namespace cadrem::servicestatus

// Keeps files that include this header from instantiating the two classes themselves. They link
// against the instantiations in the source file.
extern template class cadrem::diagrecord::SnapshotSender<cadrem::servicestatus::Family>;
extern template class cadrem::diagrecord::SnapshotReceiver<cadrem::servicestatus::Family>;
