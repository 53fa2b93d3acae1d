/*
 * Turns playback descriptors and operations into CBOR and back, and gives the shared collabrecord
 * templates their playback-specific steps. The free functions at the end hand over to Engine,
 * Sender or Receiver, all built with Family, whose methods make and check headers, encode
 * operations and keep the receiver's state. A state change moves that state to its next version,
 * while a snapshot only confirms it and resets the count of changes. Positions are limited by the
 * media duration, which an operation does not carry, so the duration is passed in whenever one is
 * encoded or decoded.
 */
#include "records/playback/playback.h"

#include <limits>

namespace cadrem::playback {
namespace {

using collabrecord::kDigestSize;
using collabrecord::kDirectionMax;
using collabrecord::kDirectionMin;
using collabrecord::kIdSize;
using Engine = collabrecord::Protection<Family>;

// The eight items are the record number, the version and the six fields written by
// marshal_resource_descriptor. A field added there needs a higher count here.
constexpr cbor::RecordFormat kDescriptorFormat{
    .kind = kDescriptorRecord,
    .items = 8,
    .frame_code = kErrResourceDescriptorInvalid,
    .version_code = kErrVersionMismatch,
    .non_canonical_code = kErrResourceDescriptorNonCanonical,
    .max_frame_bytes = kMaxDescriptorBytes,
    .max_byte_string_bytes = kMaxCiphertext,
};

bool valid_direction(uint32_t d) { return d >= kDirectionMin && d <= kDirectionMax; }

// Both kinds share nine items: record number, version, playback id, generation, revision, kind,
// mode, position and rate. A state change adds base and next version to make 11, a snapshot adds
// one playback version to make 10. Zero means the kind is unknown.
uint32_t operation_items(uint32_t kind) {
  switch (kind) {
    case kKindStateChange:
      return 11;
    case kKindSnapshot:
      return 10;
    default:
      return 0;
  }
}

// The descriptor rules, shared by the descriptor itself and by every context.
Status validate_resource(ByteView playback_id, uint32_t playback_generation, ByteView media_sha256,
                         uint32_t duration_ms, uint32_t direction) {
  if (playback_id.size() != kIdSize) return fail(kErrIdInvalid);
  if (playback_generation == 0) return fail(kErrGenerationInvalid);
  if (media_sha256.size() != kDigestSize) return fail(kErrDigestInvalid);
  if (duration_ms < 1 || duration_ms > kMaxDurationMs) return fail(kErrDurationInvalid);
  if (!valid_direction(direction)) return fail(kErrDirectionInvalid);
  return ok();
}

Status validate_interval(uint32_t interval) {
  if (interval < 1 || interval > kMaxSnapshotInterval) {
    return fail(kErrSnapshotIntervalInvalid);
  }
  return ok();
}

Status validate_descriptor(const ResourceDescriptor& d) {
  CADREM_TRY(validate_resource(d.playback_id, d.playback_generation, d.media_sha256, d.duration_ms,
                               d.controller_direction));
  return validate_interval(d.snapshot_interval);
}

Status validate_context(const Context& c) {
  CADREM_TRY(collabrecord::validate_binding_ids(collabrecord::binding_of(c), Family::kCodes));
  return validate_resource(c.playback_id, c.playback_generation, c.media_sha256, c.duration_ms,
                           c.direction);
}

Status validate_receiver_context(const ReceiverContext& c) {
  CADREM_TRY(validate_context(c.context));
  // Sender and receiver are both set up through this check, so neither can be created for a
  // direction other than the controller's.
  if (c.context.direction != c.controller_direction) {
    return fail(kErrControllerDirectionMismatch);
  }
  return validate_interval(c.snapshot_interval);
}

Status validate_operation(const Operation& op, uint32_t duration_ms) {
  if (op.playback_id.size() != kIdSize) return fail(kErrIdInvalid);
  if (op.playback_generation == 0) return fail(kErrGenerationInvalid);
  if (op.revision == 0) return fail(kErrRevisionInvalid);
  // The duration comes from the caller and may not have been checked yet, for instance when
  // unmarshal_operation is called directly. It has to be in range before it can serve as the limit
  // for the position.
  if (duration_ms < 1 || duration_ms > kMaxDurationMs) return fail(kErrDurationInvalid);
  if (op.state.mode < 1 || op.state.mode > 2) return fail(kErrModeInvalid);
  // The end itself is a valid position: with a duration of 5000, position 5000 passes and 5001
  // fails.
  if (op.state.position_ms > duration_ms) return fail(kErrPositionInvalid);
  if (op.state.rate_milli < kMinRateMilli || op.state.rate_milli > kMaxRateMilli) {
    return fail(kErrRateInvalid);
  }
  switch (op.kind) {
    case kKindStateChange:
      // A change must go up by exactly one version, such as 7 to 8. The largest base is refused
      // first because adding 1 to it wraps to 0, and a next version of 0 would then pass.
      if (op.base_version == std::numeric_limits<uint32_t>::max() ||
          op.next_version != op.base_version + 1) {
        return fail(kErrVersionTransitionInvalid);
      }
      return ok();
    case kKindSnapshot:
      // Any playback version is accepted here; whether it is the current one can only be told from
      // the receiver's state, which apply does.
      return ok();
    default:
      return fail(kErrOperationKindInvalid);
  }
}

// Checks types, lengths, item count and trailing bytes only. Ranges are left to
// validate_operation, so a result from here must not be used without it.
Result<Operation> read_operation(ByteView data) {
  CADREM_ASSIGN(cbor::Decoder d,
                cbor::new_decoder_with_limits(data, kMaxOperationBytes, kMaxOperationBytes));
  CADREM_ASSIGN(const uint32_t items, d.array_length(kErrOperationInvalid));
  CADREM_TRY(d.exact_uint(kOperationRecord, kErrOperationInvalid));
  CADREM_TRY(d.exact_uint(cbor::kRecordVersion, kErrVersionMismatch));
  Operation op;
  CADREM_ASSIGN(op.playback_id, d.bytes_exact(kIdSize, kErrIdInvalid));
  CADREM_ASSIGN(op.playback_generation, d.uint32(kErrGenerationInvalid));
  CADREM_ASSIGN(op.revision, d.uint32(kErrRevisionInvalid));
  CADREM_ASSIGN(op.kind, d.uint32(kErrOperationKindInvalid));
  // The kind is the sixth item, so the count read at the start can be compared only now. This has
  // to come before the version fields, whose number depends on the kind.
  const uint32_t expected = operation_items(op.kind);
  if (expected == 0) return fail(kErrOperationKindInvalid);
  if (items != expected) return fail(kErrOperationInvalid);
  if (op.kind == kKindStateChange) {
    CADREM_ASSIGN(op.base_version, d.uint32(kErrBaseVersionInvalid));
    CADREM_ASSIGN(op.next_version, d.uint32(kErrNextVersionInvalid));
  } else {
    CADREM_ASSIGN(op.playback_version, d.uint32(kErrStateVersionInvalid));
  }
  CADREM_ASSIGN(op.state.mode, d.uint32(kErrModeInvalid));
  CADREM_ASSIGN(op.state.position_ms, d.uint32(kErrPositionInvalid));
  CADREM_ASSIGN(op.state.rate_milli, d.uint32(kErrRateInvalid));
  CADREM_TRY(d.done());
  return op;
}

}  // namespace

// ---- records ----

Result<Bytes> marshal_resource_descriptor(const ResourceDescriptor& d) {
  CADREM_TRY(validate_descriptor(d));
  cbor::Encoder e = cbor::begin_record(kDescriptorFormat);
  e.bytes(d.playback_id).uint(d.playback_generation).bytes(d.media_sha256);
  e.uint(d.duration_ms).uint(d.controller_direction).uint(d.snapshot_interval);
  return e.output();
}

Result<ResourceDescriptor> unmarshal_resource_descriptor(ByteView data) {
  // The lambda only reads the fields in order. The range rules and the encoder are handed over as
  // functions, which keeps decoding tied to the same validate_descriptor that marshalling uses.
  return cbor::read_record(
      data, kDescriptorFormat,
      [](cbor::Decoder& d) -> Result<ResourceDescriptor> {
        ResourceDescriptor r;
        CADREM_ASSIGN(r.playback_id, d.bytes_exact(kIdSize, kErrIdInvalid));
        CADREM_ASSIGN(r.playback_generation, d.uint32(kErrGenerationInvalid));
        CADREM_ASSIGN(r.media_sha256, d.bytes_exact(kDigestSize, kErrDigestInvalid));
        CADREM_ASSIGN(r.duration_ms, d.uint32(kErrDurationInvalid));
        CADREM_ASSIGN(r.controller_direction, d.uint32(kErrDirectionInvalid));
        CADREM_ASSIGN(r.snapshot_interval, d.uint32(kErrSnapshotIntervalInvalid));
        return r;
      },
      validate_descriptor, marshal_resource_descriptor);
}

Result<Bytes> marshal_operation(const Operation& op, uint32_t duration_ms) {
  CADREM_TRY(validate_operation(op, duration_ms));
  // Uses the same limits as read_operation, so the two directions agree on the largest operation.
  cbor::Encoder e = cbor::new_encoder_with_limits(kMaxOperationBytes, kMaxOperationBytes);
  e.array(operation_items(op.kind)).uint(kOperationRecord).uint(cbor::kRecordVersion);
  e.bytes(op.playback_id).uint(op.playback_generation).uint(op.revision).uint(op.kind);
  if (op.kind == kKindStateChange) {
    e.uint(op.base_version).uint(op.next_version);
  } else {
    e.uint(op.playback_version);
  }
  e.uint(op.state.mode).uint(op.state.position_ms).uint(op.state.rate_milli);
  return e.output();
}

Result<Operation> unmarshal_operation(ByteView data, uint32_t duration_ms) {
  CADREM_ASSIGN(Operation op, read_operation(data));
  CADREM_TRY(validate_operation(op, duration_ms));
  // Encoding validates once more, so it needs the same duration as the check above; another one
  // could turn a good operation into a failure.
  CADREM_TRY(
      cbor::check_canonical(data, marshal_operation(op, duration_ms), kErrOperationNonCanonical));
  return op;
}

// ---- the family table ----

void Family::write_header(cbor::Encoder& e, const Header& h) {
  collabrecord::write_binding(e, collabrecord::binding_of(h));
  e.bytes(h.playback_id).uint(h.playback_generation).bytes(h.media_sha256);
  e.uint(h.revision).uint(h.operation_kind).bytes(h.payload_sha256);
}

Result<Header> Family::read_header(cbor::Decoder& d) {
  Header h;
  CADREM_TRY(collabrecord::read_binding_into(d, kCodes, h));
  CADREM_ASSIGN(h.playback_id, d.bytes_exact(kIdSize, kErrIdInvalid));
  CADREM_ASSIGN(h.playback_generation, d.uint32(kErrGenerationInvalid));
  CADREM_ASSIGN(h.media_sha256, d.bytes_exact(kDigestSize, kErrDigestInvalid));
  CADREM_ASSIGN(h.revision, d.uint32(kErrRevisionInvalid));
  CADREM_ASSIGN(h.operation_kind, d.uint32(kErrOperationKindInvalid));
  CADREM_ASSIGN(h.payload_sha256, d.bytes_exact(kDigestSize, kErrDigestInvalid));
  return h;
}

Status Family::validate_header(const Header& h) {
  CADREM_TRY(collabrecord::validate_binding(collabrecord::binding_of(h), kCodes));
  if (h.playback_id.size() != kIdSize) return fail(kErrIdInvalid);
  if (h.playback_generation == 0) return fail(kErrGenerationInvalid);
  if (h.media_sha256.size() != kDigestSize || h.payload_sha256.size() != kDigestSize) {
    return fail(kErrDigestInvalid);
  }
  if (h.revision == 0) return fail(kErrRevisionInvalid);
  // An unknown kind is refused at the header already, so admit and the later steps have just two
  // kinds to tell apart.
  if (h.operation_kind != kKindStateChange && h.operation_kind != kKindSnapshot) {
    return fail(kErrOperationKindInvalid);
  }
  if (h.ciphertext_length < kMinCiphertext || h.ciphertext_length > kMaxCiphertext) {
    return fail(kErrCiphertextLengthInvalid);
  }
  return ok();
}

Result<Bytes> Family::marshal_record(const Operation& op, const Context& c) {
  return marshal_operation(op, c.duration_ms);
}

Result<Operation> Family::unmarshal_record(ByteView plaintext, const Context& c) {
  return unmarshal_operation(plaintext, c.duration_ms);
}

Header Family::make_header(const Context& c, const Operation& op) {
  // The id, generation, revision and kind come from the operation, but the media digest comes from
  // the context because an operation has none. payload_sha256 is not set here and must be filled
  // in before validate_header, which insists on kDigestSize bytes.
  Header h{.playback_id = op.playback_id,
           .playback_generation = op.playback_generation,
           .media_sha256 = c.media_sha256,
           .revision = op.revision,
           .operation_kind = op.kind};
  collabrecord::set_binding(h, collabrecord::copy_binding(c));
  return h;
}

// Compares the fields that header and operation both carry. This matters because admit goes by the
// header's kind and apply by the operation's: a state change under a snapshot header would
// otherwise slip past the interval limit.
bool Family::record_matches(const Operation& op, const Header& h) {
  return equal_bytes(op.playback_id, h.playback_id) &&
         op.playback_generation == h.playback_generation && op.revision == h.revision &&
         op.kind == h.operation_kind;
}

Status Family::bind_resource(const Header& h, const Context& c) {
  // The media digest is part of the binding, so a record for the same playback id and generation
  // but other media does not match.
  if (!equal_bytes(h.playback_id, c.playback_id) ||
      h.playback_generation != c.playback_generation ||
      !equal_bytes(h.media_sha256, c.media_sha256)) {
    return fail(kErrResourceBindingMismatch);
  }
  return ok();
}

Status Family::validate_open(ByteView root, const Context& c) {
  CADREM_TRY(validate_context(c));
  if (root.size() != kRootSize) return fail(kErrRootKeyInvalid);
  return ok();
}

Status Family::validate_sender(ByteView root, const ReceiverContext& c, uint32_t first) {
  CADREM_TRY(validate_receiver_context(c));
  if (root.size() != kRootSize) return fail(kErrRootKeyInvalid);
  // Revision 0 is invalid in operations and headers alike, so a sender starting there could not
  // produce a valid first record.
  if (first == 0) return fail(kErrRevisionInvalid);
  return ok();
}

// Works on its own copy and overwrites id, generation and revision, so whatever the caller put
// there has no effect. Kind, versions and state stay as given and still have to pass
// validate_operation.
Operation Family::stamp(const ReceiverContext& c, Operation op, uint32_t revision) {
  op.playback_id = c.context.playback_id;
  op.playback_generation = c.context.playback_generation;
  op.revision = revision;
  return op;
}

Status Family::validate_receiver(ByteView root, const ReceiverContext& c) {
  CADREM_TRY(validate_receiver_context(c));
  if (root.size() != kRootSize) return fail(kErrRootKeyInvalid);
  return ok();
}

// A snapshot is always admitted.
Status Family::admit(const ReceiverState& s, const ReceiverContext& c, const Header& h) {
  // With an interval of 3, state changes pass while the count is 0, 1 and 2. The fourth finds a
  // count of 3 and is refused until a snapshot has been applied and the count is back at 0.
  if (h.operation_kind == kKindStateChange && s.mutations >= c.snapshot_interval) {
    return fail(kErrSnapshotRequired);
  }
  return ok();
}

Status Family::apply(ReceiverState& s, const ReceiverContext&, const Operation& op) {
  if (op.kind == kKindStateChange) {
    // A change must start from the version held now: at version 4, only a change from 4 to 5 is
    // taken. The test comes before any assignment, so a conflict leaves the state as it was.
    if (op.base_version != s.version) return fail(kErrVersionConflict);
    s.state = op.state;
    s.version = op.next_version;
    ++s.mutations;
    return ok();
  }
  // A snapshot does not overwrite anything. It has to agree with the held version and state, and a
  // receiver that has drifted gets an error instead of being brought back in step.
  if (op.playback_version != s.version || op.state != s.state) {
    return fail(kErrSnapshotMismatch);
  }
  s.mutations = 0;
  return ok();
}

StateSnapshot Family::snapshot(const ReceiverState& s, uint32_t next) {
  // The next revision is kept outside ReceiverState, so it has to be handed in to be part of the
  // result.
  return StateSnapshot{.next_revision = next,
                       .playback_version = s.version,
                       .mutations_since_snapshot = s.mutations,
                       .state = s.state};
}

void Family::close_receiver(ReceiverState& s, ReceiverContext&, uint32_t& next) {
  // Puts version, state and change count back to their initial values, so nothing of the playback
  // remains in this object.
  s = ReceiverState{};
  // No valid header has revision 0, so this value cannot match the revision of a record that
  // passed validate_header.
  next = 0;
}

// ---- free functions ----

Result<Bytes> marshal_aad(const Header& h) { return Engine::marshal_aad(h); }
Result<Bytes> marshal_encrypted(const EncryptedRecord& r) { return Engine::marshal_encrypted(r); }
Result<EncryptedRecord> unmarshal_encrypted(ByteView frame) {
  return Engine::unmarshal_encrypted(frame);
}
// The operation comes last here as in Engine::seal, while marshal_record takes it before the
// context.
Result<Bytes> seal(ByteView root, const Context& c, const Operation& op) {
  return Engine::seal(root, c, op);
}
Result<Operation> open(ByteView root, const Context& expected, ByteView frame) {
  return Engine::open(root, expected, frame);
}

// The caller owns the new sender through the unique_ptr. Wrong settings come back as an error in
// the Result, so it must be tested before the pointer is used.
Result<std::unique_ptr<Sender>> new_sender(ByteView root, const ReceiverContext& c,
                                           uint32_t first_revision) {
  return Sender::create(root, c, first_revision);
}
Result<std::unique_ptr<Receiver>> new_receiver(ByteView root, const ReceiverContext& c) {
  return Receiver::create(root, c);
}

}  // namespace cadrem::playback

// Explicit instantiation compiles the ordinary members of both templates here, used or not. A
// Family method whose signature no longer fits them therefore fails to build in this file.
template class cadrem::collabrecord::Sender<cadrem::playback::Family>;
template class cadrem::collabrecord::Receiver<cadrem::playback::Family>;
