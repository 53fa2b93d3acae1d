// Whiteboard: one writer's set of strokes replicated to the other end. Every stroke carries its
// own version and every change names the version it expects; a deleted stroke leaves a tombstone
// that holds its version until the next clear or snapshot. Unlike the shared document, a snapshot
// replaces the replica instead of being compared with it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "peer/cbor/cbor.h"
#include "records/collabrecord/collabrecord.h"

namespace cadrem::whiteboard {

inline constexpr uint32_t kFeature = 1539;
inline constexpr std::string_view kSuiteLabel = "CadremFeature/collab.whiteboard.v1/E2EE-v1";

inline constexpr uint32_t kDescriptorRecord = 128;
inline constexpr uint32_t kOperationRecord = 129;
inline constexpr uint32_t kFrameRecord = 130;  // the frame and its AAD

inline constexpr uint32_t kKindUpsert = 1;
inline constexpr uint32_t kKindDelete = 2;
inline constexpr uint32_t kKindClear = 3;
inline constexpr uint32_t kKindSnapshot = 4;

// A root of another size is refused when a sender or receiver is built; a 31-byte root gives
// kErrRootKeyInvalid.
inline constexpr size_t kRootSize = 32;
// Coordinates travel as one flat list, so 32 points are 64 array items. A list of 66 items is
// turned away by the CBOR decoder's own array limit before the point check can run.
inline constexpr size_t kMaxStrokePoints = 32;
// The fields are uint32_t although the range fits 16 bits, so 65536 can be represented and refused
// instead of wrapping to 0.
inline constexpr uint32_t kMaxCoordinate = 65535;
inline constexpr uint32_t kMaxWidth = 65535;
// Deleting a stroke frees no slot, because its tombstone still counts. After 64 distinct
// identifiers a new one is refused until a clear or a snapshot empties the version table.
inline constexpr size_t kMaxObjects = 64;  // live strokes and tombstones together
// This is a separate limit from kMaxObjects and can be hit first: 32 strokes of 32 points use all
// 1024 with half of the object slots still free.
inline constexpr uint32_t kMaxTotalPoints = 1024;
// The size limits build on one another: 16000 bytes of plaintext plus the 16-byte GCM tag give
// kMaxCiphertext, 16016. That leaves 16384 - 16016 = 368 bytes of a frame for the header and the
// CBOR framing, so raising one limit means rechecking the others.
inline constexpr size_t kMaxOperationBytes = 16000;
// The tag alone, which is what an empty plaintext would encrypt to.
inline constexpr size_t kMinCiphertext = 16;
inline constexpr size_t kMaxCiphertext = 16016;
inline constexpr size_t kMaxFrameBytes = 16384;
// Upper bound for the number of changes a replica accepts between two snapshots. With an interval
// of 1, each change must be followed by a snapshot before the next change.
inline constexpr uint32_t kMaxSnapshotInterval = 128;

inline constexpr std::string_view kErrResourceDescriptorInvalid =
    "WHITEBOARD_RESOURCE_DESCRIPTOR_INVALID";
inline constexpr std::string_view kErrResourceDescriptorNonCanonical =
    "WHITEBOARD_RESOURCE_DESCRIPTOR_NON_CANONICAL";
// Concerns the format version, the second item of an encoded array, and not the version of a
// stroke.
inline constexpr std::string_view kErrVersionMismatch = "WHITEBOARD_VERSION_MISMATCH";
inline constexpr std::string_view kErrBoardIdInvalid = "WHITEBOARD_BOARD_ID_INVALID";
inline constexpr std::string_view kErrBoardGenerationInvalid =
    "WHITEBOARD_BOARD_GENERATION_INVALID";
inline constexpr std::string_view kErrDirectionInvalid = "WHITEBOARD_DIRECTION_INVALID";
inline constexpr std::string_view kErrSnapshotIntervalInvalid =
    "WHITEBOARD_SNAPSHOT_INTERVAL_INVALID";
// Also the answer to an empty operation plaintext, so this code does not always mean that the
// input was long.
inline constexpr std::string_view kErrPlaintextTooLarge = "WHITEBOARD_PLAINTEXT_TOO_LARGE";
inline constexpr std::string_view kErrOperationInvalid = "WHITEBOARD_OPERATION_INVALID";
inline constexpr std::string_view kErrRevisionInvalid = "WHITEBOARD_REVISION_INVALID";
inline constexpr std::string_view kErrOperationKindInvalid = "WHITEBOARD_OPERATION_KIND_INVALID";
inline constexpr std::string_view kErrObjectIdInvalid = "WHITEBOARD_OBJECT_ID_INVALID";
// A delete must name an existing version, so base 0 is refused here; an upsert uses base 0 to
// create.
inline constexpr std::string_view kErrBaseVersionInvalid = "WHITEBOARD_BASE_VERSION_INVALID";
inline constexpr std::string_view kErrNextVersionInvalid = "WHITEBOARD_NEXT_VERSION_INVALID";
inline constexpr std::string_view kErrRgbaInvalid = "WHITEBOARD_RGBA_INVALID";
inline constexpr std::string_view kErrWidthInvalid = "WHITEBOARD_WIDTH_INVALID";
inline constexpr std::string_view kErrPointsInvalid = "WHITEBOARD_POINTS_INVALID";
inline constexpr std::string_view kErrCoordinateInvalid = "WHITEBOARD_COORDINATE_INVALID";
// The next version must be the base plus one. A delete with base 0xFFFFFFFF ends here as well,
// since that version has no successor in 32 bits.
inline constexpr std::string_view kErrVersionTransitionInvalid =
    "WHITEBOARD_VERSION_TRANSITION_INVALID";
inline constexpr std::string_view kErrSnapshotInvalid = "WHITEBOARD_SNAPSHOT_INVALID";
inline constexpr std::string_view kErrObjectVersionInvalid = "WHITEBOARD_OBJECT_VERSION_INVALID";
inline constexpr std::string_view kErrObjectIdDuplicate = "WHITEBOARD_OBJECT_ID_DUPLICATE";
// Raised for too many strokes in a snapshot, for a replica whose version table is full, and for a
// snapshot whose strokes item is not an array.
inline constexpr std::string_view kErrObjectLimitExceeded = "WHITEBOARD_OBJECT_LIMIT_EXCEEDED";
inline constexpr std::string_view kErrPointLimitExceeded = "WHITEBOARD_POINT_LIMIT_EXCEEDED";
inline constexpr std::string_view kErrOperationNonCanonical = "WHITEBOARD_OPERATION_NON_CANONICAL";
// An empty frame gets this code too.
inline constexpr std::string_view kErrFrameTooLarge = "WHITEBOARD_FRAME_TOO_LARGE";
inline constexpr std::string_view kErrFrameInvalid = "WHITEBOARD_FRAME_INVALID";
inline constexpr std::string_view kErrGenerationInvalid = "WHITEBOARD_GENERATION_INVALID";
inline constexpr std::string_view kErrGrantIdInvalid = "WHITEBOARD_GRANT_ID_INVALID";
inline constexpr std::string_view kErrLaneIdInvalid = "WHITEBOARD_LANE_ID_INVALID";
inline constexpr std::string_view kErrPayloadDigestInvalid = "WHITEBOARD_PAYLOAD_DIGEST_INVALID";
inline constexpr std::string_view kErrCiphertextLengthInvalid =
    "WHITEBOARD_CIPHERTEXT_LENGTH_INVALID";
inline constexpr std::string_view kErrFrameNonCanonical = "WHITEBOARD_FRAME_NON_CANONICAL";
inline constexpr std::string_view kErrRootKeyInvalid = "WHITEBOARD_ROOT_KEY_INVALID";
// HMAC-SHA-512 cannot fail here; the code is kept for callers that compare against it.
inline constexpr std::string_view kErrKeyDerivationFailed = "WHITEBOARD_KEY_DERIVATION_FAILED";
inline constexpr std::string_view kErrGenerationMismatch = "WHITEBOARD_GENERATION_MISMATCH";
inline constexpr std::string_view kErrGrantBindingMismatch = "WHITEBOARD_GRANT_BINDING_MISMATCH";
inline constexpr std::string_view kErrLaneBindingMismatch = "WHITEBOARD_LANE_BINDING_MISMATCH";
inline constexpr std::string_view kErrDirectionMismatch = "WHITEBOARD_DIRECTION_MISMATCH";
inline constexpr std::string_view kErrAuthenticationFailed = "WHITEBOARD_AUTHENTICATION_FAILED";
inline constexpr std::string_view kErrPayloadDigestMismatch = "WHITEBOARD_PAYLOAD_DIGEST_MISMATCH";
inline constexpr std::string_view kErrOperationBindingMismatch =
    "WHITEBOARD_OPERATION_BINDING_MISMATCH";
// Raised on construction when writer_direction differs from the context's direction. An
// out-of-range value such as 7 is reported this way and not as kErrDirectionInvalid.
inline constexpr std::string_view kErrWriterDirectionMismatch =
    "WHITEBOARD_WRITER_DIRECTION_MISMATCH";
inline constexpr std::string_view kErrSenderClosed = "WHITEBOARD_SENDER_CLOSED";
inline constexpr std::string_view kErrRevisionExhausted = "WHITEBOARD_REVISION_EXHAUSTED";
inline constexpr std::string_view kErrReceiverClosed = "WHITEBOARD_RECEIVER_CLOSED";
inline constexpr std::string_view kErrBoardMismatch = "WHITEBOARD_BOARD_MISMATCH";
// The frame's revision is below the next expected one; a revision above it is a gap. The receiver
// accepts exactly the next revision.
inline constexpr std::string_view kErrRevisionReplayed = "WHITEBOARD_REVISION_REPLAYED";
inline constexpr std::string_view kErrRevisionGap = "WHITEBOARD_REVISION_GAP";
inline constexpr std::string_view kErrSnapshotRequired = "WHITEBOARD_SNAPSHOT_REQUIRED";
// Covers each disagreement between an operation's base version and the replica: a stale base, a
// base ahead of the held version, a nonzero base for an unknown identifier, and the delete of a
// tombstone.
inline constexpr std::string_view kErrObjectVersionConflict = "WHITEBOARD_OBJECT_VERSION_CONFLICT";

// [128, 1, board id, board generation, writer direction, snapshot interval]
struct ResourceDescriptor {
  Bytes board_id{};
  // Starts at 1; 0 is refused both when encoding and when decoding.
  uint32_t board_generation = 0;
  uint32_t writer_direction = 0;   // 1 or 2
  uint32_t snapshot_interval = 0;  // 1..128
  friend bool operator==(const ResourceDescriptor&, const ResourceDescriptor&) = default;
};

// Has no array of its own in the encoding: x and y are laid one after the other in the stroke's
// list, which is why an odd number of coordinates is an error.
struct Point {
  uint32_t x = 0;  // 0..65535
  uint32_t y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

// Inside a snapshot: [object id, version, rgba, width, [x1, y1, ... xn, yn]].
struct Stroke {
  // Exactly 16 bytes. The content is free, so an identifier of sixteen zero bytes is valid.
  Bytes object_id{};
  uint32_t version = 0;         // not 0
  uint32_t rgba = 0;            // any value
  uint32_t width = 0;           // 1..65535
  std::vector<Point> points{};  // 1..32
  friend bool operator==(const Stroke&, const Stroke&) = default;
};

//   [129, 1, board id, board generation, revision, kind, ...]
//     upsert    object id, base version, next version, rgba, width, points list   (12 items)
//     delete    object id, base version (not 0), next version                       (9 items)
//     clear                                                                          (6 items)
//     snapshot  [stroke, ...] (0..64 strokes, 1024 points in all)                    (7 items)
// Fields a kind does not use are neither written nor read, and are empty after decoding.
struct Operation {
  // Board id, generation and revision may be left empty when the operation goes through Sender,
  // which stamps them from its context and its counter. The free functions marshal_operation and
  // seal expect them to be filled in.
  Bytes board_id{};
  uint32_t board_generation = 0;
  uint32_t revision = 0;
  uint32_t kind = 0;
  Bytes object_id{};
  // For an upsert, 0 means the identifier is unknown to the replica; otherwise this is the version
  // held now, including the version held by a tombstone. After a delete that moved a stroke from 2
  // to 3, the stroke returns with base 3.
  uint32_t base_version = 0;
  uint32_t next_version = 0;
  uint32_t rgba = 0;
  uint32_t width = 0;
  std::vector<Point> points{};
  // Their order becomes the replica's drawing order, and their versions are taken as given without
  // comparing them with what the replica held.
  std::vector<Stroke> strokes{};
  friend bool operator==(const Operation&, const Operation&) = default;
};

// What a frame must have been sealed for. Opening it under another context fails with the mismatch
// code of the differing field, for example kErrDirectionMismatch.
struct Context {
  uint32_t generation = 0;
  Bytes grant_id{};
  Bytes lane_id{};         // the feature stream
  uint32_t direction = 0;  // the writer's direction
};

// Configures both ends despite its name: new_sender takes it as well as new_receiver.
struct ReceiverContext {
  Context context{};
  Bytes board_id{};
  uint32_t board_generation = 0;
  // Must equal context.direction, otherwise neither a sender nor a receiver can be built.
  uint32_t writer_direction = 0;
  uint32_t snapshot_interval = 0;
};

//   [130, 1, generation, grant id, lane id, direction, board id, board generation, revision,
//    kind, SHA-256 of the plaintext, ciphertext]  (frame; the AAD has the ciphertext's length)
struct Header {
  uint32_t generation = 0;
  Bytes grant_id{};
  Bytes lane_id{};
  uint32_t direction = 0;
  Bytes board_id{};
  uint32_t board_generation = 0;
  uint32_t revision = 0;
  // Repeats the kind from inside the encrypted operation, so a receiver can tell a snapshot from a
  // change before it decrypts.
  uint32_t operation_kind = 0;
  Bytes payload_sha256{};
  // A frame has no item for this; decoding takes it from the ciphertext. It must be set before
  // marshal_aad, which writes it in place of the ciphertext.
  uint32_t ciphertext_length = 0;  // 16..16016
  friend bool operator==(const Header&, const Header&) = default;
};

using EncryptedRecord = collabrecord::Encrypted<Header>;
using KeyMaterial = collabrecord::KeyMaterial;

// A by-value view of the replica for callers, not to be confused with the snapshot operation that
// replaces the replica.
struct StateSnapshot {
  // The one revision the receiver will accept next. A refused frame leaves it unchanged, so a
  // corrected operation can reuse the number.
  uint32_t next_revision = 0;
  // Upserts, deletes and clears all count; a snapshot sets it back to 0.
  uint32_t mutations_since_snapshot = 0;
  std::vector<Stroke> strokes{};  // the live strokes in the order they became live
  uint32_t total_points = 0;
};

// An identifier is unknown (no version entry), live (in strokes, versions and order) or a
// tombstone (in versions only).
struct State {
  uint32_t mutations_since_snapshot = 0;
  // Sum of the points of the live strokes, kept as a running total. Replacing a stroke must
  // subtract its old points first: 3 + 2 points become 7 when the 3-point stroke is replaced by
  // one with 5.
  uint32_t total_points = 0;
  std::map<Bytes, Stroke> strokes{};
  // Its size is what counts against kMaxObjects, because tombstones exist here alone.
  std::map<Bytes, uint32_t> versions{};
  // Needed because the maps sort by identifier bytes. A replaced stroke keeps its place, while one
  // revived from a tombstone goes to the end.
  std::vector<Bytes> order{};
};

// The table the shared protection runs on.
struct Family {
  using Header = whiteboard::Header;
  using Record = Operation;
  using Context = whiteboard::Context;
  using ReceiverContext = whiteboard::ReceiverContext;
  using SenderInput = Operation;
  using State = whiteboard::State;
  using Snapshot = StateSnapshot;

  static constexpr std::string_view kLabel = kSuiteLabel;
  static constexpr collabrecord::Derivation kDerivation = collabrecord::Derivation::kLengthPrefixed;
  static constexpr size_t kRootSize = whiteboard::kRootSize;
  static constexpr size_t kCiphertextMin = kMinCiphertext;
  static constexpr size_t kCiphertextMax = kMaxCiphertext;
  static constexpr size_t kMaxSealPlaintext = kMaxOperationBytes;
  static constexpr bool kPayloadDigest = true;
  // The revision counter moves after a successful seal, so an operation refused by validation
  // leaves no gap for the receiver to trip over.
  static constexpr bool kAdvanceBeforeSeal = false;
  static constexpr cbor::RecordFormat kFrame{
      .kind = kFrameRecord,
      .items = 12,
      .frame_code = kErrFrameInvalid,
      .version_code = kErrVersionMismatch,
      .non_canonical_code = kErrFrameNonCanonical,
      .size_code = kErrFrameTooLarge,
      .max_frame_bytes = kMaxFrameBytes,
      .max_byte_string_bytes = kMaxCiphertext,
  };
  // Translates the outcomes of the shared sender and receiver into this feature's codes.
  // Designated initializers must follow the declaration order of Codes, so a new entry cannot
  // simply be appended.
  static constexpr collabrecord::Codes kCodes{
      .generation_invalid = kErrGenerationInvalid,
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
      .plaintext_too_large = kErrPlaintextTooLarge,
  };

  static void write_header(cbor::Encoder& e, const Header& h);
  static Result<Header> read_header(cbor::Decoder& d);
  static Status validate_header(const Header& h);
  static Result<Bytes> marshal_record(const Operation& op, const Context&);
  static Result<Operation> unmarshal_record(ByteView plaintext, const Context&);
  static Header make_header(const Context& c, const Operation& op);
  static bool record_matches(const Operation& op, const Header& h);
  // The number the shared code checks for replays, gaps and exhaustion.
  static uint32_t sequence(const Header& h) { return h.revision; }

  static Status validate_sender(ByteView root, const ReceiverContext& c, uint32_t first);
  static Operation stamp(const ReceiverContext& c, Operation op, uint32_t revision);
  static void close_sender(ReceiverContext& c, uint32_t& next);

  static Status validate_receiver(ByteView root, const ReceiverContext& c);
  static Status check_resource(const Header& h, const ReceiverContext& c);
  // Sees the replica as const and only the header of the frame, so a change that is due a snapshot
  // can be refused without its decrypted content.
  static Status admit(const State& s, const ReceiverContext& c, const Header& h);
  static Status apply(State& s, const ReceiverContext&, const Operation& op);
  // The next revision is passed in because State does not hold it; the shared receiver keeps that
  // counter.
  static StateSnapshot snapshot(const State& s, uint32_t next);
  static void close_receiver(State& s, ReceiverContext& c, uint32_t& next);
};

using Sender = collabrecord::Sender<Family>;
using Receiver = collabrecord::Receiver<Family>;

Result<Bytes> marshal_resource_descriptor(const ResourceDescriptor& d);
Result<ResourceDescriptor> unmarshal_resource_descriptor(ByteView data);
Result<Bytes> marshal_operation(const Operation& op);
Result<Operation> unmarshal_operation(ByteView data);

Result<Bytes> marshal_aad(const Header& h);
Result<Bytes> marshal_encrypted(const EncryptedRecord& r);
Result<EncryptedRecord> unmarshal_encrypted(ByteView frame);
// Key and nonce both depend on the root, the suite label and the complete AAD. The AAD includes
// the revision and the plaintext digest, so a different operation derives different material,
// while sealing the same one again repeats the frame byte for byte.
Result<KeyMaterial> derive(ByteView root, const Header& h);
Result<Bytes> seal(ByteView root, const Context& c, const Operation& op);
// Keeps no state: it checks the expected context and the frame itself but not the order of
// revisions, which is Receiver's work.
Result<Operation> open(ByteView root, const Context& expected, ByteView frame);

// Only a frame that was produced spends a revision.
Result<std::unique_ptr<Sender>> new_sender(ByteView root, const ReceiverContext& c,
                                           uint32_t first_revision);
// Takes no first revision: a new receiver expects revision 1, so its sender has to start there
// too.
Result<std::unique_ptr<Receiver>> new_receiver(ByteView root, const ReceiverContext& c);

}  // namespace cadrem::whiteboard

// Including files use one shared instantiation, so exactly one source file must hold the matching
// explicit instantiation definition or linking fails. The declaration stands outside the namespace
// because it names templates of another one.
extern template class cadrem::collabrecord::Sender<cadrem::whiteboard::Family>;
extern template class cadrem::collabrecord::Receiver<cadrem::whiteboard::Family>;
