// Shared document: one writer's plain UTF-8 text replicated to the other end. Operations (insert,
// delete, snapshot) carry running revisions and name the document version they apply to; the
// Receiver admits them strictly in order, only at character boundaries and within the snapshot
// cadence, and keeps the replica that both ends publish.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret_bytes.h"
#include "peer/cbor/cbor.h"
#include "records/collabrecord/collabrecord.h"

namespace cadrem::document {

// The frame test looks up the feature profile by this number and checks kSuiteLabel and
// kMaxFrameBytes against it, so the three have to change together.
inline constexpr uint32_t kFeature = 1540;
// Goes into the key derivation, so changing one character gives other keys, and frames sealed
// under the old label no longer open.
inline constexpr std::string_view kSuiteLabel = "CadremFeature/collab.document.v1/E2EE-v1";

// First item of each encoded array, which tells the three record shapes apart. Values above 23
// take two CBOR bytes: 128 is written 18 80 and 130 is written 18 82.
inline constexpr uint32_t kDescriptorRecord = 128;
inline constexpr uint32_t kOperationRecord = 129;
inline constexpr uint32_t kFrameRecord = 130;  // the frame and its AAD

inline constexpr uint32_t kKindInsert = 1;
inline constexpr uint32_t kKindDelete = 2;
inline constexpr uint32_t kKindSnapshot = 3;

inline constexpr size_t kRootSize = 32;
// Bounds the whole text and also an operation's offset, its delete length and their sum. Offset
// 12000 with length 288 ends at 12288 and encodes; length 289 is refused before a replica is
// involved.
inline constexpr size_t kMaxTextBytes = 12288;
// Longer insertions have to be split: three inserts of 4096 bytes fill the 12288-byte text
// exactly.
inline constexpr size_t kMaxInsertBytes = 4096;
// Limit for the encoded operation. The largest snapshot stays well under it: 12288 bytes of text
// plus at most 40 bytes for the CBOR heads and the other fields gives 12328.
inline constexpr size_t kMaxOperationBytes = 16000;
// The AES-GCM tag alone, as for an empty plaintext. Such a frame is still refused when opened,
// because nothing is not an operation.
inline constexpr size_t kMinCiphertext = 16;
// kMaxOperationBytes plus the 16-byte tag: 16000 + 16.
inline constexpr size_t kMaxCiphertext = 16016;
// Leaves 16384 - 16016 = 368 bytes for everything beside the largest ciphertext; with 16-byte ids
// the header fields and CBOR heads need at most 109.
inline constexpr size_t kMaxFrameBytes = 16384;
inline constexpr uint32_t kMaxSnapshotInterval = 128;

inline constexpr std::string_view kErrResourceDescriptorInvalid =
    "DOCUMENT_RESOURCE_DESCRIPTOR_INVALID";
inline constexpr std::string_view kErrResourceDescriptorNonCanonical =
    "DOCUMENT_RESOURCE_DESCRIPTOR_NON_CANONICAL";
inline constexpr std::string_view kErrVersionMismatch = "DOCUMENT_VERSION_MISMATCH";
inline constexpr std::string_view kErrDocumentIdInvalid = "DOCUMENT_DOCUMENT_ID_INVALID";
inline constexpr std::string_view kErrDocumentGenerationInvalid =
    "DOCUMENT_DOCUMENT_GENERATION_INVALID";
inline constexpr std::string_view kErrDirectionInvalid = "DOCUMENT_DIRECTION_INVALID";
inline constexpr std::string_view kErrSnapshotIntervalInvalid =
    "DOCUMENT_SNAPSHOT_INTERVAL_INVALID";
// Answers an empty plaintext as well as one above kMaxOperationBytes.
inline constexpr std::string_view kErrPlaintextTooLarge = "DOCUMENT_PLAINTEXT_TOO_LARGE";
inline constexpr std::string_view kErrOperationInvalid = "DOCUMENT_OPERATION_INVALID";
inline constexpr std::string_view kErrRevisionInvalid = "DOCUMENT_REVISION_INVALID";
inline constexpr std::string_view kErrOperationKindInvalid = "DOCUMENT_OPERATION_KIND_INVALID";
inline constexpr std::string_view kErrBaseVersionInvalid = "DOCUMENT_BASE_VERSION_INVALID";
inline constexpr std::string_view kErrNextVersionInvalid = "DOCUMENT_NEXT_VERSION_INVALID";
inline constexpr std::string_view kErrOffsetUtf8BytesInvalid = "DOCUMENT_OFFSET_UTF8_BYTES_INVALID";
inline constexpr std::string_view kErrInsertTextInvalid = "DOCUMENT_INSERT_TEXT_INVALID";
inline constexpr std::string_view kErrDeleteByteLengthInvalid =
    "DOCUMENT_DELETE_BYTE_LENGTH_INVALID";
// Offset plus length passes kMaxTextBytes, which the codec can tell without the text. A range that
// only passes the end of the current text is found by the replica and gets
// kErrOffsetUtf8BoundaryInvalid.
inline constexpr std::string_view kErrDeleteRangeInvalid = "DOCUMENT_DELETE_RANGE_INVALID";
inline constexpr std::string_view kErrDocumentVersionInvalid = "DOCUMENT_DOCUMENT_VERSION_INVALID";
inline constexpr std::string_view kErrSnapshotTextInvalid = "DOCUMENT_SNAPSHOT_TEXT_INVALID";
// The next version must be the base plus one. Base 0xFFFFFFFF has no successor in 32 bits and is
// refused with this code too, although the sum would wrap to 0.
inline constexpr std::string_view kErrVersionTransitionInvalid =
    "DOCUMENT_VERSION_TRANSITION_INVALID";
inline constexpr std::string_view kErrOperationNonCanonical = "DOCUMENT_OPERATION_NON_CANONICAL";
// Answers an empty frame as well as one above kMaxFrameBytes.
inline constexpr std::string_view kErrFrameTooLarge = "DOCUMENT_FRAME_TOO_LARGE";
inline constexpr std::string_view kErrFrameInvalid = "DOCUMENT_FRAME_INVALID";
inline constexpr std::string_view kErrGenerationInvalid = "DOCUMENT_GENERATION_INVALID";
inline constexpr std::string_view kErrGrantIdInvalid = "DOCUMENT_GRANT_ID_INVALID";
inline constexpr std::string_view kErrLaneIdInvalid = "DOCUMENT_LANE_ID_INVALID";
inline constexpr std::string_view kErrPayloadDigestInvalid = "DOCUMENT_PAYLOAD_DIGEST_INVALID";
inline constexpr std::string_view kErrCiphertextLengthInvalid =
    "DOCUMENT_CIPHERTEXT_LENGTH_INVALID";
inline constexpr std::string_view kErrFrameNonCanonical = "DOCUMENT_FRAME_NON_CANONICAL";
inline constexpr std::string_view kErrRootKeyInvalid = "DOCUMENT_ROOT_KEY_INVALID";
// HMAC-SHA-512 cannot fail here; the code is kept for callers that compare against it.
inline constexpr std::string_view kErrKeyDerivationFailed = "DOCUMENT_KEY_DERIVATION_FAILED";
inline constexpr std::string_view kErrGenerationMismatch = "DOCUMENT_GENERATION_MISMATCH";
inline constexpr std::string_view kErrGrantBindingMismatch = "DOCUMENT_GRANT_BINDING_MISMATCH";
inline constexpr std::string_view kErrLaneBindingMismatch = "DOCUMENT_LANE_BINDING_MISMATCH";
inline constexpr std::string_view kErrDirectionMismatch = "DOCUMENT_DIRECTION_MISMATCH";
inline constexpr std::string_view kErrAuthenticationFailed = "DOCUMENT_AUTHENTICATION_FAILED";
inline constexpr std::string_view kErrPayloadDigestMismatch = "DOCUMENT_PAYLOAD_DIGEST_MISMATCH";
inline constexpr std::string_view kErrOperationBindingMismatch =
    "DOCUMENT_OPERATION_BINDING_MISMATCH";
inline constexpr std::string_view kErrWriterDirectionMismatch =
    "DOCUMENT_WRITER_DIRECTION_MISMATCH";
inline constexpr std::string_view kErrSenderClosed = "DOCUMENT_SENDER_CLOSED";
inline constexpr std::string_view kErrRevisionExhausted = "DOCUMENT_REVISION_EXHAUSTED";
inline constexpr std::string_view kErrReceiverClosed = "DOCUMENT_RECEIVER_CLOSED";
inline constexpr std::string_view kErrDocumentMismatch = "DOCUMENT_DOCUMENT_MISMATCH";
inline constexpr std::string_view kErrRevisionReplayed = "DOCUMENT_REVISION_REPLAYED";
inline constexpr std::string_view kErrRevisionGap = "DOCUMENT_REVISION_GAP";
inline constexpr std::string_view kErrSnapshotRequired = "DOCUMENT_SNAPSHOT_REQUIRED";
inline constexpr std::string_view kErrVersionConflict = "DOCUMENT_VERSION_CONFLICT";
inline constexpr std::string_view kErrOffsetUtf8BoundaryInvalid =
    "DOCUMENT_OFFSET_UTF8_BOUNDARY_INVALID";
inline constexpr std::string_view kErrDocumentTooLarge = "DOCUMENT_DOCUMENT_TOO_LARGE";
// A different version or a different text is each enough for this refusal.
inline constexpr std::string_view kErrSnapshotMismatch = "DOCUMENT_SNAPSHOT_MISMATCH";

// [128, 1, document id, document generation, writer direction, snapshot interval]
struct ResourceDescriptor {
  // Exactly 16 bytes; the codecs refuse other lengths.
  Bytes document_id{};
  uint32_t document_generation = 0;
  uint32_t writer_direction = 0;   // 1 or 2
  uint32_t snapshot_interval = 0;  // 1..128
  friend bool operator==(const ResourceDescriptor&, const ResourceDescriptor&) = default;
};

// Offsets and lengths count bytes of the UTF-8 text, never characters.
//
//   [129, 1, document id, document generation, revision, kind, ...]
//     insert    base version, next version, offset, text (1..4096 bytes)      (10 items)
//     delete    base version, next version, offset, delete length              (10 items)
//     snapshot  document version, text (0..12288 bytes)                        (8 items)
struct Operation {
  Bytes document_id{};
  uint32_t document_generation = 0;
  uint32_t revision = 0;
  // Selects which of the fields below reach the wire, and with that the item count of 10 or 8.
  uint32_t kind = 0;
  // The version the replica must be at. A lower or a higher value is a conflict, and the operation
  // is not rebased.
  uint32_t base_version = 0;
  uint32_t next_version = 0;
  uint32_t offset_utf8_bytes = 0;
  // Shared by insert and snapshot under different limits: an insert may not be empty, a snapshot
  // may.
  Bytes text_bytes{};
  uint32_t delete_byte_length = 0;
  // Used by snapshots only: the version at which the writer held exactly this text. A snapshot
  // does not advance the version.
  uint32_t document_version = 0;
  friend bool operator==(const Operation&, const Operation&) = default;
};

struct Context {
  uint32_t generation = 0;
  Bytes grant_id{};
  Bytes lane_id{};         // the feature stream
  uint32_t direction = 0;  // the writer's direction
};

struct ReceiverContext {
  Context context{};
  Bytes document_id{};
  uint32_t document_generation = 0;
  // Must equal context.direction, since only the writer's operations travel in these frames; both
  // constructors refuse a difference.
  uint32_t writer_direction = 0;
  uint32_t snapshot_interval = 0;
};

//   [130, 1, generation, grant id, lane id, direction, document id, document generation, revision,
//    kind, SHA-256 of the plaintext, ciphertext]  (frame; the AAD has the ciphertext's length)
struct Header {
  uint32_t generation = 0;
  Bytes grant_id{};
  Bytes lane_id{};
  uint32_t direction = 0;
  Bytes document_id{};
  uint32_t document_generation = 0;
  uint32_t revision = 0;
  // Repeated outside the ciphertext so that the receiver can demand a snapshot before it derives a
  // key. After opening, the decrypted operation has to agree with the header.
  uint32_t operation_kind = 0;
  // Being part of the AAD, from which the key is derived, it makes two different operations at the
  // same revision differ in their derivation input.
  Bytes payload_sha256{};
  uint32_t ciphertext_length = 0;  // 16..16016
  friend bool operator==(const Header&, const Header&) = default;
};

using EncryptedRecord = collabrecord::Encrypted<Header>;
using KeyMaterial = collabrecord::KeyMaterial;

struct StateSnapshot {
  // Not a field of State: the shared receiver keeps the counter and hands it to
  // Family::snapshot(). It reads 0 after close, a value no valid operation carries.
  uint32_t next_revision = 0;
  uint32_t mutations_since_snapshot = 0;
  uint32_t document_version = 0;
  Bytes text_bytes{};
};

struct State {
  uint32_t document_version = 0;
  // Accepted inserts and deletes since the last accepted snapshot. Once it reaches the interval,
  // only a snapshot is admitted, and that sets it back to 0.
  uint32_t mutations_since_snapshot = 0;
  SecretBytes text{};
};

// The table the shared protection runs on.
struct Family {
  using Header = document::Header;
  using Record = Operation;
  using Context = document::Context;
  using ReceiverContext = document::ReceiverContext;
  using SenderInput = Operation;
  using State = document::State;
  using Snapshot = StateSnapshot;

  static constexpr std::string_view kLabel = kSuiteLabel;
  static constexpr collabrecord::Derivation kDerivation = collabrecord::Derivation::kLengthPrefixed;
  static constexpr size_t kRootSize = document::kRootSize;
  static constexpr size_t kCiphertextMin = kMinCiphertext;
  static constexpr size_t kCiphertextMax = kMaxCiphertext;
  static constexpr size_t kMaxSealPlaintext = kMaxOperationBytes;
  static constexpr bool kPayloadDigest = true;
  // A seal that fails leaves the revision free, so the next good operation uses it and the
  // receiver sees no gap.
  static constexpr bool kAdvanceBeforeSeal = false;
  // The 12 items are the record kind, the format version, the nine header fields before the
  // length, and the ciphertext.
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
  // Gives the shared layer's refusals their document names, so callers see the same DOCUMENT_
  // codes whichever layer said no.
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
  // The number the shared sender and receiver order by: a lower one than expected is a replay, a
  // higher one a gap.
  static uint32_t sequence(const Header& h) { return h.revision; }

  // The first revision must not be 0. The sender takes the receiver's context type, so both ends
  // are set up from the same document fields.
  static Status validate_sender(ByteView root, const ReceiverContext& c, uint32_t first);
  // Callers of Sender::seal() leave document id, generation and revision unset; they are filled in
  // here on the sender's own copy of the operation.
  static Operation stamp(const ReceiverContext& c, Operation op, uint32_t revision);
  static void close_sender(ReceiverContext& c, uint32_t& next);

  // Header rules are checked before the snapshot interval, so a context with both an empty
  // document id and interval 0 is refused for the id.
  static Status validate_receiver(ByteView root, const ReceiverContext& c);
  static Status check_resource(const Header& h, const ReceiverContext& c);
  // Sees the header and no operation, so it can judge only what is readable before decryption:
  // whether the cadence still allows this kind.
  static Status admit(const State& s, const ReceiverContext& c, const Header& h);
  // Judges what only the decrypted operation shows: base version, character boundaries, resulting
  // size and snapshot equality. A refusal must leave the published replica, its version and its
  // count as they were.
  static Status apply(State& s, const ReceiverContext&, const Operation& op);
  // The text is cloned explicitly so that check() can apply an operation to a copy while the live
  // replica keeps its own buffer.
  static State copy_state(const State& s) {
    return State{.document_version = s.document_version,
                 .mutations_since_snapshot = s.mutations_since_snapshot,
                 .text = s.text.clone()};
  }
  static StateSnapshot snapshot(const State& s, uint32_t next);
  // Works through references because closing has to reset all three; a later snapshot() then shows
  // zeros and empty text.
  static void close_receiver(State& s, ReceiverContext& c, uint32_t& next);
};

using Sender = collabrecord::Sender<Family>;
using Receiver = collabrecord::Receiver<Family>;

Result<Bytes> marshal_resource_descriptor(const ResourceDescriptor& d);
Result<ResourceDescriptor> unmarshal_resource_descriptor(ByteView data);
Result<Bytes> marshal_operation(const Operation& op);
Result<Operation> unmarshal_operation(ByteView data);

// Same bytes as the start of the frame, except that the last item is the ciphertext's length as an
// integer: 47 is 18 2f here, where the frame has the byte string head 58 2f.
Result<Bytes> marshal_aad(const Header& h);
Result<Bytes> marshal_encrypted(const EncryptedRecord& r);
// Also returns the AAD that belongs to the decoded header, so the caller can open the record
// without encoding it again.
Result<EncryptedRecord> unmarshal_encrypted(ByteView frame);
Result<KeyMaterial> derive(ByteView root, const Header& h);
// Deterministic: the same root, context and operation give the same frame. It keeps no counter, so
// the revision is whatever the operation carries.
Result<Bytes> seal(ByteView root, const Context& c, const Operation& op);
// Compares the frame with the expected context but has no state, so replays and gaps are noticed
// only by a Receiver.
Result<Operation> open(ByteView root, const Context& expected, ByteView frame);

// Only a frame that was produced spends a revision.
Result<std::unique_ptr<Sender>> new_sender(ByteView root, const ReceiverContext& c,
                                           uint32_t first_revision);
// Starts with empty text at version 0 and expects revision 1.
Result<std::unique_ptr<Receiver>> new_receiver(ByteView root, const ReceiverContext& c);

}  // namespace cadrem::document

// Stops every includer from instantiating the templates itself, so one source file has to hold the
// matching definitions. Both lines stand outside the namespace because an explicit instantiation
// must be in a namespace that encloses its template.
extern template class cadrem::collabrecord::Sender<cadrem::document::Family>;
extern template class cadrem::collabrecord::Receiver<cadrem::document::Family>;
