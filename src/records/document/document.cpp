/*
 * Encodes, checks and applies the operations of a shared text document that has a single writing
 * direction. Family gives the collabrecord templates their document-specific parts: the header and
 * operation codings, the sender's and receiver's preconditions, and the rules for changing the
 * text. An operation is first checked on its own by validate_operation; only apply can compare it
 * with the current version and text. Inserts and deletes advance the version by one, while a
 * snapshot changes no text and confirms that both sides hold the same document.
 */
#include "records/document/document.h"

#include <limits>

#include "core/utf8.h"

namespace cadrem::document {
namespace {

using collabrecord::kDigestSize;
using collabrecord::kDirectionMax;
using collabrecord::kDirectionMin;
using collabrecord::kIdSize;
using Engine = collabrecord::Protection<Family>;

// The 6 items are the kind and version, followed by the four descriptor fields in the order
// marshal_resource_descriptor writes them.
constexpr cbor::RecordFormat kDescriptorFormat{
    .kind = kDescriptorRecord,
    .items = 6,
    .frame_code = kErrResourceDescriptorInvalid,
    .version_code = kErrVersionMismatch,
    .non_canonical_code = kErrResourceDescriptorNonCanonical,
    .max_frame_bytes = kMaxFrameBytes,
    .max_byte_string_bytes = kMaxCiphertext,
};

// Six items are common to the operations: record type, version, document id, generation, revision
// and kind. Insert and delete add four and a snapshot adds two. The 0 for an unknown kind is what
// read_operation tests for, so it must not become a real count.
uint32_t operation_items(uint32_t kind) {
  switch (kind) {
    case kKindInsert:
    case kKindDelete:
      return 10;
    case kKindSnapshot:
      return 8;
    default:
      return 0;
  }
}

bool valid_direction(uint32_t d) { return d >= kDirectionMin && d <= kDirectionMax; }

// UTF-8, and of the control characters only tab and line feed.
bool valid_text(ByteView text) {
  // Scanning single bytes is sound because the bytes of a multi-byte UTF-8 character are all 80
  // hex or above. A carriage return is refused, so text with CR LF line ends does not pass.
  for (uint8_t b : text) {
    if (b < 0x20 && b != 0x09 && b != 0x0A) return false;
    if (b == 0x7F) return false;
  }
  return utf8_valid(as_chars(text));
}

// The next version must be exactly one higher, as in 7 to 8. The largest base is ruled out first
// because base + 1 would wrap to 0, which leaves a document at version 4294967295 open to
// snapshots only.
bool valid_transition(uint32_t base, uint32_t next) {
  return base != std::numeric_limits<uint32_t>::max() && next != 0 && next == base + 1;
}

// A byte offset that does not fall inside a multi-byte character.
bool is_utf8_boundary(ByteView text, size_t p) {
  // The range and end tests come before text[p] is read, since p may equal the size. In the two
  // bytes C3 A9 (é), offsets 0 and 2 are boundaries; offset 1 finds A9, a continuation byte, and
  // is refused.
  if (p > text.size()) return false;
  return p == 0 || p == text.size() || (text[p] & 0xC0) != 0x80;
}

// Serves both marshalling and unmarshalling, so a descriptor that cannot be written is not
// accepted when read either.
Status validate_descriptor(const ResourceDescriptor& d) {
  if (d.document_id.size() != kIdSize) return fail(kErrDocumentIdInvalid);
  if (d.document_generation == 0) return fail(kErrDocumentGenerationInvalid);
  if (!valid_direction(d.writer_direction)) return fail(kErrDirectionInvalid);
  if (d.snapshot_interval < 1 || d.snapshot_interval > kMaxSnapshotInterval) {
    return fail(kErrSnapshotIntervalInvalid);
  }
  return ok();
}

// Judges an operation without knowing the document: an offset within kMaxTextBytes may still lie
// past the actual end, which apply finds out. Only the fields belonging to the kind are examined,
// so a stray delete_byte_length on an insert goes unnoticed here and is not encoded.
Status validate_operation(const Operation& op) {
  if (op.document_id.size() != kIdSize) return fail(kErrDocumentIdInvalid);
  if (op.document_generation == 0) return fail(kErrDocumentGenerationInvalid);
  if (op.revision == 0) return fail(kErrRevisionInvalid);
  switch (op.kind) {
    case kKindInsert:
      if (!valid_transition(op.base_version, op.next_version)) {
        return fail(kErrVersionTransitionInvalid);
      }
      if (op.offset_utf8_bytes > kMaxTextBytes) return fail(kErrOffsetUtf8BytesInvalid);
      // An empty insert is refused, as is a delete of length 0, so a version step always goes with
      // a change of the text.
      if (op.text_bytes.empty() || op.text_bytes.size() > kMaxInsertBytes ||
          !valid_text(op.text_bytes)) {
        return fail(kErrInsertTextInvalid);
      }
      return ok();
    case kKindDelete:
      if (!valid_transition(op.base_version, op.next_version)) {
        return fail(kErrVersionTransitionInvalid);
      }
      if (op.offset_utf8_bytes > kMaxTextBytes) return fail(kErrOffsetUtf8BytesInvalid);
      if (op.delete_byte_length < 1 || op.delete_byte_length > kMaxTextBytes) {
        return fail(kErrDeleteByteLengthInvalid);
      }
      // Offset and length may each be in range while their sum is not. Adding in 64 bits keeps the
      // sum from wrapping.
      if (uint64_t{op.offset_utf8_bytes} + op.delete_byte_length > kMaxTextBytes) {
        return fail(kErrDeleteRangeInvalid);
      }
      return ok();
    case kKindSnapshot:
      // Unlike an insert, a snapshot may carry empty text, because the document itself may be
      // empty. Its document_version has no check here; apply compares it with the state.
      if (op.text_bytes.size() > kMaxTextBytes || !valid_text(op.text_bytes)) {
        return fail(kErrSnapshotTextInvalid);
      }
      return ok();
    default:
      return fail(kErrOperationKindInvalid);
  }
}

// The layout depends on the kind, which is only the sixth item, so the item count is read first
// and judged once the kind is known. Each field has its own error code, and the first one that
// fails decides the result.
Result<Operation> read_operation(ByteView data) {
  // Empty input gets the same code as oversized input.
  if (data.empty() || data.size() > kMaxOperationBytes) return fail(kErrPlaintextTooLarge);
  CADREM_ASSIGN(cbor::Decoder d,
                cbor::new_decoder_with_limits(data, kMaxOperationBytes, kMaxTextBytes));
  CADREM_ASSIGN(const uint32_t items, d.array_length(kErrOperationInvalid));
  CADREM_TRY(d.exact_uint(kOperationRecord, kErrOperationInvalid));
  CADREM_TRY(d.exact_uint(cbor::kRecordVersion, kErrVersionMismatch));
  Operation op;
  CADREM_ASSIGN(op.document_id, d.bytes_exact(kIdSize, kErrDocumentIdInvalid));
  CADREM_ASSIGN(op.document_generation, d.uint32(kErrDocumentGenerationInvalid));
  CADREM_ASSIGN(op.revision, d.uint32(kErrRevisionInvalid));
  CADREM_ASSIGN(op.kind, d.uint32(kErrOperationKindInvalid));
  const uint32_t expected = operation_items(op.kind);
  // Must come before the count comparison: an unknown kind is then reported as such and not as a
  // malformed operation.
  if (expected == 0) return fail(kErrOperationKindInvalid);
  if (items != expected) return fail(kErrOperationInvalid);
  if (op.kind == kKindSnapshot) {
    CADREM_ASSIGN(op.document_version, d.uint32(kErrDocumentVersionInvalid));
    // The lower bound of 0 lets the snapshot of an empty document through.
    CADREM_ASSIGN(op.text_bytes, d.bytes_bounded(0, kMaxTextBytes, kErrSnapshotTextInvalid));
  } else {
    CADREM_ASSIGN(op.base_version, d.uint32(kErrBaseVersionInvalid));
    CADREM_ASSIGN(op.next_version, d.uint32(kErrNextVersionInvalid));
    CADREM_ASSIGN(op.offset_utf8_bytes, d.uint32(kErrOffsetUtf8BytesInvalid));
    if (op.kind == kKindInsert) {
      CADREM_ASSIGN(op.text_bytes, d.bytes_bounded(1, kMaxInsertBytes, kErrInsertTextInvalid));
    } else {
      CADREM_ASSIGN(op.delete_byte_length, d.uint32(kErrDeleteByteLengthInvalid));
    }
    // Checked here as well as in validate_operation, so a bad transition is reported ahead of
    // trailing data, which done looks for afterwards.
    if (!valid_transition(op.base_version, op.next_version)) {
      return fail(kErrVersionTransitionInvalid);
    }
  }
  CADREM_TRY(d.done());
  return op;
}

// The order matters: clear only sets the length to 0 and leaves the bytes in the buffer, so
// erasing afterwards would find nothing to erase.
void wipe(Bytes& b) {
  secure_wipe(b);
  b.clear();
}

}  // namespace

// ---- records ----

Result<Bytes> marshal_resource_descriptor(const ResourceDescriptor& d) {
  // Validation runs before encoding, so an invalid descriptor yields an error and no bytes.
  CADREM_TRY(validate_descriptor(d));
  cbor::Encoder e = cbor::begin_record(kDescriptorFormat);
  e.bytes(d.document_id).uint(d.document_generation).uint(d.writer_direction);
  e.uint(d.snapshot_interval);
  return e.output();
}

Result<ResourceDescriptor> unmarshal_resource_descriptor(ByteView data) {
  // The fields are read in the order they are written. The validator and the marshaller are handed
  // over so that the shared reader can apply this record's own rules and encoding.
  return cbor::read_record(
      data, kDescriptorFormat,
      [](cbor::Decoder& d) -> Result<ResourceDescriptor> {
        ResourceDescriptor r;
        CADREM_ASSIGN(r.document_id, d.bytes_exact(kIdSize, kErrDocumentIdInvalid));
        CADREM_ASSIGN(r.document_generation, d.uint32(kErrDocumentGenerationInvalid));
        CADREM_ASSIGN(r.writer_direction, d.uint32(kErrDirectionInvalid));
        CADREM_ASSIGN(r.snapshot_interval, d.uint32(kErrSnapshotIntervalInvalid));
        return r;
      },
      validate_descriptor, marshal_resource_descriptor);
}

Result<Bytes> marshal_operation(const Operation& op) {
  // Also guards the code below: once it passes, the kind is one of the three known ones, so
  // operation_items cannot return 0 and the default branch can only mean a snapshot.
  CADREM_TRY(validate_operation(op));
  cbor::Encoder e = cbor::new_encoder_with_limits(kMaxOperationBytes, kMaxTextBytes);
  e.array(operation_items(op.kind)).uint(kOperationRecord).uint(cbor::kRecordVersion);
  e.bytes(op.document_id).uint(op.document_generation).uint(op.revision).uint(op.kind);
  switch (op.kind) {
    case kKindInsert:
      e.uint(op.base_version).uint(op.next_version).uint(op.offset_utf8_bytes);
      e.bytes(op.text_bytes);
      break;
    case kKindDelete:
      e.uint(op.base_version).uint(op.next_version).uint(op.offset_utf8_bytes);
      e.uint(op.delete_byte_length);
      break;
    default:
      e.uint(op.document_version).bytes(op.text_bytes);
      break;
  }
  return e.output();
}

// Works in three steps: read the fields, check their values, then encode the result again and
// compare it with the input. The last step refuses input that decodes but is not the encoding
// marshal_operation would produce, so one operation has one accepted form.
Result<Operation> unmarshal_operation(ByteView data) {
  CADREM_ASSIGN(Operation op, read_operation(data));
  CADREM_TRY(validate_operation(op));
  CADREM_TRY(cbor::check_canonical(data, marshal_operation(op), kErrOperationNonCanonical));
  return op;
}

// ---- the family table ----

void Family::write_header(cbor::Encoder& e, const Header& h) {
  // The order here must match read_header item for item. The ciphertext length is not written at
  // this point.
  collabrecord::write_binding(e, collabrecord::binding_of(h));
  e.bytes(h.document_id).uint(h.document_generation).uint(h.revision).uint(h.operation_kind);
  e.bytes(h.payload_sha256);
}

Result<Header> Family::read_header(cbor::Decoder& d) {
  // Leaves ciphertext_length unset, so it has to be filled in before validate_header can judge the
  // header.
  Header h;
  CADREM_TRY(collabrecord::read_binding_into(d, kCodes, h));
  CADREM_ASSIGN(h.document_id, d.bytes_exact(kIdSize, kErrDocumentIdInvalid));
  CADREM_ASSIGN(h.document_generation, d.uint32(kErrDocumentGenerationInvalid));
  CADREM_ASSIGN(h.revision, d.uint32(kErrRevisionInvalid));
  CADREM_ASSIGN(h.operation_kind, d.uint32(kErrOperationKindInvalid));
  CADREM_ASSIGN(h.payload_sha256, d.bytes_exact(kDigestSize, kErrPayloadDigestInvalid));
  return h;
}

Status Family::validate_header(const Header& h) {
  CADREM_TRY(collabrecord::validate_binding(collabrecord::binding_of(h), kCodes));
  if (h.document_id.size() != kIdSize) return fail(kErrDocumentIdInvalid);
  if (h.document_generation == 0) return fail(kErrDocumentGenerationInvalid);
  if (h.revision == 0) return fail(kErrRevisionInvalid);
  // The range test works only while the kinds are consecutive numbers from kKindInsert to
  // kKindSnapshot; a new kind outside that range would be refused here.
  if (h.operation_kind < kKindInsert || h.operation_kind > kKindSnapshot) {
    return fail(kErrOperationKindInvalid);
  }
  if (h.payload_sha256.size() != kDigestSize) return fail(kErrPayloadDigestInvalid);
  if (h.ciphertext_length < kMinCiphertext || h.ciphertext_length > kMaxCiphertext) {
    return fail(kErrCiphertextLengthInvalid);
  }
  return ok();
}

// The context goes unused because an operation's encoding does not depend on the binding, which
// travels in the header.
Result<Bytes> Family::marshal_record(const Operation& op, const Context&) {
  return marshal_operation(op);
}

Result<Operation> Family::unmarshal_record(ByteView plaintext, const Context&) {
  return unmarshal_operation(plaintext);
}

// Copies the identifying fields from the operation, so record_matches holds for the pair. The
// payload digest and ciphertext length are still missing, and validate_header refuses the header
// until they are set.
Header Family::make_header(const Context& c, const Operation& op) {
  Header h{.document_id = op.document_id,
           .document_generation = op.document_generation,
           .revision = op.revision,
           .operation_kind = op.kind};
  collabrecord::set_binding(h, collabrecord::copy_binding(c));
  return h;
}

// Ties the decoded operation to the header it came with: document, generation, revision and kind
// must agree, or a header could announce a snapshot while the payload holds an insert. The digest
// is not compared here.
bool Family::record_matches(const Operation& op, const Header& h) {
  return equal_bytes(op.document_id, h.document_id) &&
         op.document_generation == h.document_generation && op.revision == h.revision &&
         op.kind == h.operation_kind;
}

namespace {
// Fills a trial header from the context and runs validate_header on it, so a context is held to
// the same rules as the records made under it. The kind, zero digest and minimum length are merely
// values that pass; only the context and revision are really under test.
Status validate_receiver_context(const ReceiverContext& c, uint32_t revision) {
  Header h{.document_id = c.document_id,
           .document_generation = c.document_generation,
           .revision = revision,
           .operation_kind = kKindSnapshot,
           .payload_sha256 = Bytes(kDigestSize, 0),
           .ciphertext_length = kMinCiphertext};
  collabrecord::set_binding(h, collabrecord::copy_binding(c.context));
  CADREM_TRY(Family::validate_header(h));
  // An interval of 0 would make admit refuse the very first insert or delete, since a count of 0
  // already reaches it.
  if (c.snapshot_interval < 1 || c.snapshot_interval > kMaxSnapshotInterval) {
    return fail(kErrSnapshotIntervalInvalid);
  }
  if (!valid_direction(c.writer_direction)) return fail(kErrDirectionInvalid);
  return ok();
}

// Erases the three identifiers and leaves the numeric fields of the context as they are.
void wipe_context(ReceiverContext& c) {
  wipe(c.context.grant_id);
  wipe(c.context.lane_id);
  wipe(c.document_id);
}
}  // namespace

Status Family::validate_sender(ByteView root, const ReceiverContext& c, uint32_t first) {
  if (root.size() != kRootSize) return fail(kErrRootKeyInvalid);
  if (first == 0) return fail(kErrRevisionInvalid);
  CADREM_TRY(validate_receiver_context(c, first));
  // Checked last, when both directions are known to be valid: only the side named as writer may
  // send operations.
  if (c.context.direction != c.writer_direction) return fail(kErrWriterDirectionMismatch);
  return ok();
}

// Takes the operation by value and overwrites its document id, generation and revision, so
// whatever the caller put there has no effect. The kind, versions, offset and text pass through
// unchanged.
Operation Family::stamp(const ReceiverContext& c, Operation op, uint32_t revision) {
  op.document_id = c.document_id;
  op.document_generation = c.document_generation;
  op.revision = revision;
  return op;
}

void Family::close_sender(ReceiverContext& c, uint32_t& next) {
  wipe_context(c);
  // Revision 0 is refused by the header and operation checks, so it cannot be mistaken for a
  // usable next revision.
  next = 0;
}

Status Family::validate_receiver(ByteView root, const ReceiverContext& c) {
  if (root.size() != kRootSize) return fail(kErrRootKeyInvalid);
  // The 1 only gives the trial header a valid revision, since this check is passed no starting
  // revision.
  CADREM_TRY(validate_receiver_context(c, 1));
  if (c.context.direction != c.writer_direction) return fail(kErrWriterDirectionMismatch);
  return ok();
}

Status Family::check_resource(const Header& h, const ReceiverContext& c) {
  // The generation must match too: a record for the same document id under another generation
  // belongs to a different document state.
  if (!equal_bytes(h.document_id, c.document_id) ||
      h.document_generation != c.document_generation) {
    return fail(kErrDocumentMismatch);
  }
  return ok();
}

// Needs only the header and the count, not the decoded operation. With an interval of 3, three
// inserts or deletes bring the count to 3 and the next one is refused until a snapshot sets it
// back to 0. A snapshot is admitted at any count, so it may come early.
Status Family::admit(const State& s, const ReceiverContext& c, const Header& h) {
  if (h.operation_kind != kKindSnapshot && s.mutations_since_snapshot >= c.snapshot_interval) {
    return fail(kErrSnapshotRequired);
  }
  return ok();
}

// Builds the new text in a separate buffer and touches the state only after the checks have
// passed, so a refused operation leaves text, version and count as they were.
Status Family::apply(State& s, const ReceiverContext&, const Operation& op) {
  CADREM_TRY(validate_operation(op));
  // A view into the current text, valid only until s.text is replaced at the end; read nothing
  // through it after that.
  const ByteView text = s.text.view();
  const size_t offset = op.offset_utf8_bytes;
  SecretBytes updated;
  switch (op.kind) {
    case kKindInsert:
      if (op.base_version != s.document_version) return fail(kErrVersionConflict);
      // Also proves that the offset is not past the end, which both subspan calls below rely on.
      // An offset equal to the size appends.
      if (!is_utf8_boundary(text, offset)) return fail(kErrOffsetUtf8BoundaryInvalid);
      // The insert's own size limit is not enough, because a small insert can still push a nearly
      // full document over kMaxTextBytes.
      if (text.size() + op.text_bytes.size() > kMaxTextBytes) {
        return fail(kErrDocumentTooLarge);
      }
      // Reserves the final size at once, so the three appends need not move the text to a larger
      // buffer.
      updated.reserve(text.size() + op.text_bytes.size());
      updated.append(text.subspan(0, offset));
      updated.append(op.text_bytes);
      updated.append(text.subspan(offset));
      break;
    case kKindDelete: {
      if (op.base_version != s.document_version) return fail(kErrVersionConflict);
      const size_t end = offset + op.delete_byte_length;
      // Both ends must fall between characters. In a, é, b (61 C3 A9 62), deleting 2 bytes at
      // offset 1 ends at 3 and leaves ab; deleting 1 byte would end at 2, inside é, and is
      // refused. The size test comes first because it also keeps the subtraction below from
      // wrapping.
      if (end > text.size() || !is_utf8_boundary(text, offset) || !is_utf8_boundary(text, end)) {
        return fail(kErrOffsetUtf8BoundaryInvalid);
      }
      updated.reserve(text.size() - op.delete_byte_length);
      updated.append(text.subspan(0, offset));
      updated.append(text.subspan(end));
      break;
    }
    default:  // snapshot
      // A snapshot does not replace the text: it must equal the text and version already held,
      // otherwise the two sides have diverged.
      if (op.document_version != s.document_version || !equal_bytes(op.text_bytes, text)) {
        return fail(kErrSnapshotMismatch);
      }
      s.mutations_since_snapshot = 0;
      // Returns before the shared tail, so a snapshot neither advances the version nor counts as a
      // mutation.
      return ok();
  }
  s.text = std::move(updated);  // the old buffer is wiped
  // Equals the old version plus one: the base was compared with the state and validate_operation
  // tied the next version to the base.
  s.document_version = op.next_version;
  ++s.mutations_since_snapshot;
  return ok();
}

// Copies the text, so the result stays valid while the state moves on. The copy belongs to the
// caller and is not erased by close_receiver.
StateSnapshot Family::snapshot(const State& s, uint32_t next) {
  return StateSnapshot{.next_revision = next,
                       .mutations_since_snapshot = s.mutations_since_snapshot,
                       .document_version = s.document_version,
                       .text_bytes = Bytes(s.text.view().begin(), s.text.view().end())};
}

void Family::close_receiver(State& s, ReceiverContext& c, uint32_t& next) {
  // Assigning a fresh State drops the text together with the version and the mutation count.
  s = State{};
  wipe_context(c);
  next = 0;
}

// ---- free functions ----

Result<Bytes> marshal_aad(const Header& h) { return Engine::marshal_aad(h); }
Result<Bytes> marshal_encrypted(const EncryptedRecord& r) { return Engine::marshal_encrypted(r); }
Result<EncryptedRecord> unmarshal_encrypted(ByteView frame) {
  return Engine::unmarshal_encrypted(frame);
}
Result<KeyMaterial> derive(ByteView root, const Header& h) { return Engine::derive(root, h); }
// The one-shot seal and open take no State, so the version, interval and text rules of admit and
// apply have nothing to act on in these calls.
Result<Bytes> seal(ByteView root, const Context& c, const Operation& op) {
  return Engine::seal(root, c, op);
}
Result<Operation> open(ByteView root, const Context& expected, ByteView frame) {
  return Engine::open(root, expected, frame);
}

// Creation can fail, so the Sender is returned inside a Result; validate_sender lists the
// conditions on the root, context and first revision.
Result<std::unique_ptr<Sender>> new_sender(ByteView root, const ReceiverContext& c,
                                           uint32_t first_revision) {
  return Sender::create(root, c, first_revision);
}
Result<std::unique_ptr<Receiver>> new_receiver(ByteView root, const ReceiverContext& c) {
  return Receiver::create(root, c);
}

}  // namespace cadrem::document

// These instantiations stand outside cadrem::document because the language wants them in a
// namespace enclosing the template's own. They generate the Sender and Receiver members for Family
// in this translation unit.
template class cadrem::collabrecord::Sender<cadrem::document::Family>;
template class cadrem::collabrecord::Receiver<cadrem::document::Family>;
