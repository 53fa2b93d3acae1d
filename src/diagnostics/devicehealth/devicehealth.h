// Device health: a small fixed set of coarse facts about the producing device (operating-system
// family, architecture, logical processors, memory in 256-MiB steps, uptime in minutes), sent as
// sealed snapshots bound to one grant and one stream. Each snapshot's key and nonce come from the
// 64-byte feature root and the whole header, so no nonce state is kept between records.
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

namespace cadrem::devicehealth {

inline constexpr std::string_view kFeatureName = "device.health.read.v1";
// Reaches the shared protection as Family::kLabel. It spells out the feature name again, so
// changing one constant does not change the other.
inline constexpr std::string_view kSuiteLabel = "CadremFeature/device.health.read.v1/E2EE-v1";

// First element of each encoded record. The three values differ, so the kind tells a descriptor, a
// snapshot and a frame apart.
inline constexpr uint32_t kDescriptorRecord = 131;
inline constexpr uint32_t kSnapshotRecord = 132;
inline constexpr uint32_t kFrameRecord = 133;  // the frame and its AAD

inline constexpr uint32_t kFieldSet = 1;
// Zero is no status, so a Snapshot whose status was never set fails validation.
inline constexpr uint32_t kStatusAvailable = 1;
inline constexpr uint32_t kStatusUnavailable = 2;
// Reasons go with the unavailable status only; an available snapshot must carry 0.
inline constexpr uint32_t kReasonSourceUnavailable = 1;
inline constexpr uint32_t kReasonSourceInvalid = 2;
inline constexpr uint32_t kMinIntervalMs = 1000;
inline constexpr uint32_t kMaxIntervalMs = 29'999;
// At the shortest interval of 1000 ms, 600 snapshots span 599 seconds from first to last, just
// within kLifetime.
inline constexpr uint32_t kMaxSnapshots = 600;
inline constexpr uint32_t kMaxCpuCount = 1024;
inline constexpr uint32_t kMemoryStepMiB = 256;
// 16 TiB, or 65,536 steps of 256 MiB. It is itself a whole step, so the largest allowed total also
// passes the step check.
inline constexpr uint32_t kMaxMemoryMiB = 16'777'216;
// Counted in whole frames as received, not in plaintext. Spread over 600 snapshots it allows about
// 1,747 bytes a frame.
inline constexpr uint64_t kMaxFeatureBytes = 1'048'576;
// Shared by both ends of the stream; the receiver tests it against its start time before it looks
// at a frame.
inline constexpr std::chrono::seconds kLifetime{600};

inline constexpr std::string_view kErrRootKeyInvalid = "DEVICE_HEALTH_ROOT_KEY_INVALID";
inline constexpr std::string_view kErrSenderClosed = "DEVICE_HEALTH_SENDER_CLOSED";
inline constexpr std::string_view kErrReceiverClosed = "DEVICE_HEALTH_RECEIVER_CLOSED";
inline constexpr std::string_view kErrIntervalNotElapsed = "DEVICE_HEALTH_INTERVAL_NOT_ELAPSED";
// Refuses one snapshot too many on a running stream, whereas kErrSnapshotLimitInvalid refuses a
// descriptor, context or header whose maximum is itself out of range.
inline constexpr std::string_view kErrSnapshotLimit = "DEVICE_HEALTH_SNAPSHOT_LIMIT_EXCEEDED";
inline constexpr std::string_view kErrFeatureBytesExceeded = "DEVICE_HEALTH_FEATURE_BYTES_EXCEEDED";
inline constexpr std::string_view kErrDurationExceeded = "DEVICE_HEALTH_DURATION_EXCEEDED";
inline constexpr std::string_view kErrIdleTimeout = "DEVICE_HEALTH_IDLE_TIMEOUT";

// For a context's own generation being 0. kErrGenerationInvalid concerns the health generation,
// and kErrRecordGenerationInvalid the generation in a frame's binding.
inline constexpr std::string_view kErrSessionGenerationInvalid =
    "DEVICE_HEALTH_SESSION_GENERATION_INVALID";
inline constexpr std::string_view kErrProducerDirectionMismatch =
    "DEVICE_HEALTH_PRODUCER_DIRECTION_MISMATCH";
inline constexpr std::string_view kErrResourceDescriptorInvalid =
    "DEVICE_HEALTH_RESOURCE_DESCRIPTOR_INVALID";
inline constexpr std::string_view kErrSnapshotInvalid = "DEVICE_HEALTH_SNAPSHOT_INVALID";
inline constexpr std::string_view kErrFrameInvalid = "DEVICE_HEALTH_FRAME_INVALID";
inline constexpr std::string_view kErrVersionMismatch = "DEVICE_HEALTH_VERSION_MISMATCH";
inline constexpr std::string_view kErrIdInvalid = "DEVICE_HEALTH_ID_INVALID";
inline constexpr std::string_view kErrGenerationInvalid = "DEVICE_HEALTH_GENERATION_INVALID";
inline constexpr std::string_view kErrDirectionInvalid = "DEVICE_HEALTH_DIRECTION_INVALID";
inline constexpr std::string_view kErrFieldSetInvalid = "DEVICE_HEALTH_FIELD_SET_INVALID";
inline constexpr std::string_view kErrIntervalInvalid = "DEVICE_HEALTH_INTERVAL_INVALID";
inline constexpr std::string_view kErrSnapshotLimitInvalid = "DEVICE_HEALTH_SNAPSHOT_LIMIT_INVALID";
inline constexpr std::string_view kErrRevisionInvalid = "DEVICE_HEALTH_REVISION_INVALID";
inline constexpr std::string_view kErrStatusInvalid = "DEVICE_HEALTH_STATUS_INVALID";
inline constexpr std::string_view kErrReasonInvalid = "DEVICE_HEALTH_REASON_INVALID";
inline constexpr std::string_view kErrOsFamilyInvalid = "DEVICE_HEALTH_OS_FAMILY_INVALID";
inline constexpr std::string_view kErrArchitectureInvalid = "DEVICE_HEALTH_ARCHITECTURE_INVALID";
inline constexpr std::string_view kErrCpuCountInvalid = "DEVICE_HEALTH_CPU_COUNT_INVALID";
inline constexpr std::string_view kErrMemoryTotalInvalid = "DEVICE_HEALTH_MEMORY_TOTAL_INVALID";
inline constexpr std::string_view kErrMemoryAvailableInvalid =
    "DEVICE_HEALTH_MEMORY_AVAILABLE_INVALID";
// Arises in decoding, when the uptime cannot be read as a uint32; validate_snapshot sets no bound
// on it.
inline constexpr std::string_view kErrUptimeInvalid = "DEVICE_HEALTH_UPTIME_INVALID";
// An unavailable snapshot carried a measurement other than 0.
inline constexpr std::string_view kErrUnavailableRedactionInvalid =
    "DEVICE_HEALTH_UNAVAILABLE_REDACTION_INVALID";
inline constexpr std::string_view kErrRecordGenerationInvalid =
    "DEVICE_HEALTH_RECORD_GENERATION_INVALID";
inline constexpr std::string_view kErrGrantIdInvalid = "DEVICE_HEALTH_GRANT_ID_INVALID";
inline constexpr std::string_view kErrLaneIdInvalid = "DEVICE_HEALTH_LANE_ID_INVALID";
inline constexpr std::string_view kErrPayloadDigestInvalid = "DEVICE_HEALTH_PAYLOAD_DIGEST_INVALID";
inline constexpr std::string_view kErrCiphertextLengthInvalid =
    "DEVICE_HEALTH_CIPHERTEXT_LENGTH_INVALID";
// Family::receive also returns this for an empty frame.
inline constexpr std::string_view kErrFrameTooLarge = "DEVICE_HEALTH_FRAME_TOO_LARGE";
inline constexpr std::string_view kErrResourceDescriptorNonCanonical =
    "DEVICE_HEALTH_RESOURCE_DESCRIPTOR_NON_CANONICAL";
inline constexpr std::string_view kErrSnapshotNonCanonical = "DEVICE_HEALTH_SNAPSHOT_NON_CANONICAL";
inline constexpr std::string_view kErrFrameNonCanonical = "DEVICE_HEALTH_FRAME_NON_CANONICAL";
inline constexpr std::string_view kErrSessionGenerationMismatch =
    "DEVICE_HEALTH_SESSION_GENERATION_MISMATCH";
inline constexpr std::string_view kErrGrantBindingMismatch = "DEVICE_HEALTH_GRANT_BINDING_MISMATCH";
inline constexpr std::string_view kErrLaneBindingMismatch = "DEVICE_HEALTH_LANE_BINDING_MISMATCH";
inline constexpr std::string_view kErrDirectionMismatch = "DEVICE_HEALTH_DIRECTION_MISMATCH";
// The frame header disagrees with the context about the resource. kErrSnapshotBindingMismatch is
// the same disagreement found in the snapshot itself.
inline constexpr std::string_view kErrResourceBindingMismatch =
    "DEVICE_HEALTH_RESOURCE_BINDING_MISMATCH";
inline constexpr std::string_view kErrSnapshotBindingMismatch =
    "DEVICE_HEALTH_SNAPSHOT_BINDING_MISMATCH";
inline constexpr std::string_view kErrAuthenticationFailed = "DEVICE_HEALTH_AUTHENTICATION_FAILED";
inline constexpr std::string_view kErrPayloadDigestMismatch =
    "DEVICE_HEALTH_PAYLOAD_DIGEST_MISMATCH";
// No revision is left to expect; the receiver detects this by its next revision being 0.
inline constexpr std::string_view kErrRevisionExhausted = "DEVICE_HEALTH_REVISION_EXHAUSTED";
inline constexpr std::string_view kErrRevisionReplayed = "DEVICE_HEALTH_REVISION_REPLAYED";
inline constexpr std::string_view kErrRevisionGap = "DEVICE_HEALTH_REVISION_GAP";

//   [131, 1, health id, health generation, producer direction, field set, minimum interval (ms),
//    maximum snapshots]
struct ResourceDescriptor {
  // The five resource fields here have the same names in Context and Header, which lets one helper
  // in devicehealth.cpp serve all three types.
  Bytes health_id{};
  uint32_t health_generation = 0;
  uint32_t producer_direction = 0;
  uint32_t field_set = 0;
  uint32_t minimum_interval_ms = 0;
  uint32_t maximum_snapshots = 0;
  friend bool operator==(const ResourceDescriptor&, const ResourceDescriptor&) = default;
};

//   [132, 1, health id, health generation, revision, field set, status, reason, os family,
//    architecture, logical cpus, memory total (MiB), memory available (MiB), uptime (minutes)]
// The reason travels after the status; here it is the last field.
struct Snapshot {
  // A caller of the Sender may leave the identity fields empty and have them taken from the
  // context. Everywhere else they must be set, as validate_snapshot refuses an id of the wrong
  // size.
  Bytes health_id{};
  uint32_t health_generation = 0;
  // Starts at 1 on a stream; 0 means not yet numbered and is refused by validate_snapshot.
  uint32_t revision = 0;
  uint32_t field_set = 0;
  uint32_t status = 0;
  // 1 to 4 when available and 0 when unavailable.
  uint32_t os_family = 0;
  // 1 to 3 when available and 0 when unavailable.
  uint32_t architecture = 0;
  uint32_t logical_cpu_count = 0;
  uint32_t memory_total_mib = 0;
  // A multiple of 256 no larger than memory_total_mib. It may be 0 in an available snapshot too,
  // so status has to be read first to know whether it is a measurement.
  uint32_t memory_available_mib = 0;
  uint32_t uptime_minutes = 0;
  uint32_t reason_code = 0;
  // Compares the revision as well, so two equal readings sent one after the other are not equal
  // snapshots.
  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// `direction` is always the producer's.
struct Context {
  // Must not be 0.
  uint32_t generation = 0;
  Bytes grant_id{};
  Bytes lane_id{};
  uint32_t direction = 0;
  Bytes health_id{};
  uint32_t health_generation = 0;
  uint32_t field_set = 0;
  // Both this and maximum_snapshots are part of every header, so two ends configured with
  // different limits fail the binding check.
  uint32_t minimum_interval_ms = 0;
  uint32_t maximum_snapshots = 0;
};

struct ReceiverContext {
  Context context{};
  // Must equal context.direction, or validate_receiver_context refuses the whole context.
  uint32_t producer_direction = 0;
};

//   [133, 1, generation, grant id, lane id, direction, health id, health generation, field set,
//    minimum interval, maximum snapshots, revision, SHA-256 of the snapshot, ciphertext]
//                                                 (frame; the AAD has the ciphertext's length)
struct Header {
  collabrecord::Binding binding{};
  Bytes health_id{};
  uint32_t health_generation = 0;
  uint32_t field_set = 0;
  uint32_t minimum_interval_ms = 0;
  uint32_t maximum_snapshots = 0;
  // Has to match the revision inside the sealed snapshot. Being outside the ciphertext, it lets
  // the receiver refuse a replay or a gap before opening the frame.
  uint32_t revision = 0;
  Bytes payload_sha256{};
  uint32_t ciphertext_length = 0;  // 16..528
  friend bool operator==(const Header&, const Header&) = default;
};

using EncryptedRecord = collabrecord::Encrypted<Header>;
using KeyMaterial = collabrecord::KeyMaterial;

// A plain copy of the shared sender's counters made by Family::sender_state; changing it does not
// affect the sender.
struct SenderState {
  uint32_t next_revision = 0;
  uint32_t snapshot_count = 0;
  uint64_t feature_bytes = 0;
  bool closed = false;
  friend bool operator==(const SenderState&, const SenderState&) = default;
};

// The table the shared frame protection runs on.
struct Family {
  using Header = devicehealth::Header;
  using Record = Snapshot;
  using Context = devicehealth::Context;
  using ReceiverContext = devicehealth::ReceiverContext;

  static constexpr std::string_view kLabel = kSuiteLabel;
  static constexpr collabrecord::Derivation kDerivation = diagrecord::kDerivation;
  static constexpr size_t kRootSize = diagrecord::kRootSize;
  static constexpr size_t kCiphertextMin = diagrecord::kCiphertextMin;
  static constexpr size_t kCiphertextMax = diagrecord::kCiphertextMax;
  // Goes with Header::payload_sha256, which write_header and read_header treat as a required item.
  static constexpr bool kPayloadDigest = true;
  // The 14 items are the kind, the version, the eleven that write_header writes and the
  // ciphertext. A new header field has to be counted here.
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
  // Gives the shared code this feature's error names. The replay, gap and exhaustion codes are the
  // same ones receive returns, so callers see one code for each condition.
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

  // These two must name the same fields in the same order, since the encoded items carry no field
  // names.
  static void write_header(cbor::Encoder& e, const Header& h);
  static Result<Header> read_header(cbor::Decoder& d);
  static Status validate_header(const Header& h);
  // Both directions bind the snapshot to the context, so one with another health id, generation or
  // field set is neither encoded nor returned.
  static Result<Bytes> marshal_record(const Snapshot& s, const Context& c);
  static Result<Snapshot> unmarshal_record(ByteView plaintext, const Context& c);
  static Header make_header(const Context& c, const Snapshot& s);
  // Only the revision needs comparing here. The other identity fields are already tied together,
  // because bind_resource checks the header and bind_snapshot checks the snapshot against the same
  // context.
  static bool record_matches(const Snapshot& s, const Header& h) {
    return s.revision == h.revision;
  }
  static Status bind_resource(const Header& h, const Context& c);
  static Status validate_open(ByteView root, const Context& c);

  // The Sender's.
  static constexpr std::chrono::seconds kLifetime = devicehealth::kLifetime;
  static constexpr bool kRefusalCloses = true;
  // The lifetime pair is ordered with the total duration first and the idle timeout second, as in
  // the receiver's codes.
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
  // Changes the snapshot in place, filling its identity and then validating it; on failure s may
  // already be partly filled.
  static Status prepare(Snapshot& s, const Context& c, uint32_t revision);
  // The context is ignored because the byte budget is fixed for this feature, unlike the interval
  // and the snapshot count.
  static uint64_t budget(const Context&) { return kMaxFeatureBytes; }
  static SenderState sender_state(const diagrecord::SnapshotSenderState& s) {
    return SenderState{.next_revision = s.next_revision,
                       .snapshot_count = s.snapshot_count,
                       .feature_bytes = s.feature_bytes,
                       .closed = s.closed};
  }

  // The Receiver's.
  static Status validate_receiver_context(const ReceiverContext& c);
  // Checks one frame against the stream state and updates that state only on success. Closing
  // after an error is left to the calling Receiver.
  static Result<Snapshot> receive(diagrecord::ReceiverState<Family>& s, ByteView frame);
  static void wipe_id(Snapshot& s) { secure_wipe(s.health_id); }
  // Also resets the numeric fields, leaving a context that validate_context refuses.
  static void wipe_context(Context& c);
};

// The marshal functions validate first, so an invalid value yields its error code and no bytes.
Result<Bytes> marshal_resource_descriptor(const ResourceDescriptor& d);
Result<ResourceDescriptor> unmarshal_resource_descriptor(ByteView data);
Result<Bytes> marshal_snapshot(const Snapshot& s);
Result<Snapshot> unmarshal_snapshot(ByteView data);
Result<Bytes> marshal_aad(const Header& h);
Result<Bytes> marshal_encrypted(const EncryptedRecord& r);
Result<EncryptedRecord> unmarshal_encrypted(ByteView frame);
Result<KeyMaterial> derive(ByteView root, const Header& h);
// One record, no stream state.
Result<Bytes> seal(ByteView root, const Context& c, const Snapshot& s);
// Checks the context and root on each call. Revision order, spacing and quotas are the Receiver's
// work and are not applied here.
Result<Snapshot> open(ByteView root, const Context& c, ByteView frame);

// Numbers, binds and seals snapshots, spaced and limited. It closes on every failure except the
// interval, which leaves it unchanged for a later try.
using Sender = diagrecord::SnapshotSender<Family>;

// Accepts only the next revision, spaced on its own clock at arrival, and keeps the latest
// snapshot. Any failure closes it.
using Receiver = diagrecord::SnapshotReceiver<Family>;

// The clock outlives the stream.
inline Result<std::unique_ptr<Sender>> new_sender_with_clock(ByteView root, const Context& c,
                                                             const SteadyClock& clock) {
  // Numbering starts at 1, because 0 is not a valid revision.
  return Sender::create(root, c, clock, 1);
}
inline Result<std::unique_ptr<Receiver>> new_receiver_with_clock(ByteView root,
                                                                 const ReceiverContext& c,
                                                                 const SteadyClock& clock) {
  return Receiver::create(root, c, clock);
}

}  // namespace cadrem::devicehealth

// Keeps files that include this header from instantiating the templates again; they link to the
// copies built in devicehealth.cpp. It stands outside the namespace because the templates belong
// to cadrem::diagrecord.
extern template class cadrem::diagrecord::SnapshotSender<cadrem::devicehealth::Family>;
extern template class cadrem::diagrecord::SnapshotReceiver<cadrem::devicehealth::Family>;
