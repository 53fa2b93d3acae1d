/*
 * Encodes, decodes and checks whiteboard operations and the board's resource descriptor, and
 * supplies the Family hooks that the shared collabrecord templates use to protect them. An
 * operation is validated before encoding; on decoding it is read, validated again, then re-encoded
 * and compared. On the receiving side, check_resource ties a header to the board, admit enforces
 * the snapshot interval, and apply changes State. State keeps live strokes, their order, a version
 * for each known object id and running totals, which apply must keep in step.
 */
#include "records/whiteboard/whiteboard.h"

#include <algorithm>
#include <limits>
#include <set>

namespace cadrem::whiteboard {
namespace {

using collabrecord::kDigestSize;
using collabrecord::kDirectionMax;
using collabrecord::kDirectionMin;
using collabrecord::kIdSize;
using Engine = collabrecord::Protection<Family>;

// The six items are the kind, the version and the four descriptor fields.
constexpr cbor::RecordFormat kDescriptorFormat{
    .kind = kDescriptorRecord,
    .items = 6,
    .frame_code = kErrResourceDescriptorInvalid,
    .version_code = kErrVersionMismatch,
    .non_canonical_code = kErrResourceDescriptorNonCanonical,
    .max_frame_bytes = kMaxFrameBytes,
    .max_byte_string_bytes = kMaxCiphertext,
};

// Counts the whole array, including the six items that open an operation: record, version, board
// id, generation, revision and kind. A clear has just those 6, a delete adds three for 9, an
// upsert adds six for 12, and a snapshot adds its stroke array for 7. Zero marks an unknown kind.
uint32_t operation_items(uint32_t kind) {
  switch (kind) {
    case kKindUpsert:
      return 12;
    case kKindDelete:
      return 9;
    case kKindClear:
      return 6;
    case kKindSnapshot:
      return 7;
    default:
      return 0;
  }
}

bool valid_direction(uint32_t d) { return d >= kDirectionMin && d <= kDirectionMax; }

// A version moves up by exactly one, so 0 to 1 creates an object. The largest base is refused
// because adding one would wrap to 0.
bool valid_transition(uint32_t base, uint32_t next) {
  return base != std::numeric_limits<uint32_t>::max() && next != 0 && next == base + 1;
}

Status validate_descriptor(const ResourceDescriptor& d) {
  if (d.board_id.size() != kIdSize) return fail(kErrBoardIdInvalid);
  if (d.board_generation == 0) return fail(kErrBoardGenerationInvalid);
  if (!valid_direction(d.writer_direction)) return fail(kErrDirectionInvalid);
  if (d.snapshot_interval < 1 || d.snapshot_interval > kMaxSnapshotInterval) {
    return fail(kErrSnapshotIntervalInvalid);
  }
  return ok();
}

Status validate_width(uint32_t width) {
  if (width < 1 || width > kMaxWidth) return fail(kErrWidthInvalid);
  return ok();
}

Status validate_points(const std::vector<Point>& points) {
  if (points.empty() || points.size() > kMaxStrokePoints) return fail(kErrPointsInvalid);
  for (const Point& p : points) {
    if (p.x > kMaxCoordinate || p.y > kMaxCoordinate) return fail(kErrCoordinateInvalid);
  }
  return ok();
}

// An empty snapshot is valid. The running total is tested after each stroke, so the loop stops at
// the first stroke that takes the board over its limit.
Status validate_snapshot(const std::vector<Stroke>& strokes) {
  if (strokes.size() > kMaxObjects) return fail(kErrObjectLimitExceeded);
  std::set<Bytes> seen;
  uint32_t total = 0;
  for (const Stroke& s : strokes) {
    if (s.object_id.size() != kIdSize) return fail(kErrObjectIdInvalid);
    if (!seen.insert(s.object_id).second) return fail(kErrObjectIdDuplicate);
    if (s.version == 0) return fail(kErrObjectVersionInvalid);
    CADREM_TRY(validate_width(s.width));
    CADREM_TRY(validate_points(s.points));
    total += static_cast<uint32_t>(s.points.size());
    if (total > kMaxTotalPoints) return fail(kErrPointLimitExceeded);
  }
  return ok();
}

// Checks only the fields its kind uses. A clear with an object id set still passes, and
// marshal_operation leaves that id out of the bytes.
Status validate_operation(const Operation& op) {
  if (op.board_id.size() != kIdSize) return fail(kErrBoardIdInvalid);
  if (op.board_generation == 0) return fail(kErrBoardGenerationInvalid);
  if (op.revision == 0) return fail(kErrRevisionInvalid);
  switch (op.kind) {
    case kKindUpsert:
      if (op.object_id.size() != kIdSize) return fail(kErrObjectIdInvalid);
      if (!valid_transition(op.base_version, op.next_version)) {
        return fail(kErrVersionTransitionInvalid);
      }
      CADREM_TRY(validate_width(op.width));
      return validate_points(op.points);
    case kKindDelete:
      if (op.object_id.size() != kIdSize) return fail(kErrObjectIdInvalid);
      // Deleting needs an existing object, so base 0, which an upsert uses for a new one, is
      // refused.
      if (op.base_version == 0) return fail(kErrBaseVersionInvalid);
      if (!valid_transition(op.base_version, op.next_version)) {
        return fail(kErrVersionTransitionInvalid);
      }
      return ok();
    case kKindClear:
      return ok();
    case kKindSnapshot:
      return validate_snapshot(op.strokes);
    default:
      return fail(kErrOperationKindInvalid);
  }
}

// Points are one flat array x, y, x, y, so three points are written as an array of 6.
void write_points(cbor::Encoder& e, const std::vector<Point>& points) {
  e.array(static_cast<uint32_t>(2 * points.size()));
  for (const Point& p : points) e.uint(p.x).uint(p.y);
}

Result<std::vector<Point>> read_points(cbor::Decoder& d) {
  CADREM_ASSIGN(const uint32_t n, d.array_length(kErrPointsInvalid));
  // An odd count would leave an x without its y, and a count of 0 would be an empty stroke. The
  // upper limit on points is left to validate_points.
  if (n % 2 != 0 || n < 2) return fail(kErrPointsInvalid);
  std::vector<Point> points(n / 2);
  for (Point& p : points) {
    CADREM_ASSIGN(p.x, d.uint32(kErrCoordinateInvalid));
    CADREM_ASSIGN(p.y, d.uint32(kErrCoordinateInvalid));
    if (p.x > kMaxCoordinate || p.y > kMaxCoordinate) return fail(kErrCoordinateInvalid);
  }
  return points;
}

// A malformed integer and a zero give the same code, so callers need only one code per field.
Result<uint32_t> read_nonzero(cbor::Decoder& d, std::string_view code) {
  CADREM_ASSIGN(const uint32_t v, d.uint32(code));
  if (v == 0) return fail(code);
  return v;
}

Result<std::vector<Stroke>> read_strokes(cbor::Decoder& d) {
  CADREM_ASSIGN(const uint32_t n, d.array_length(kErrObjectLimitExceeded));
  std::vector<Stroke> strokes(n);
  for (Stroke& s : strokes) {
    CADREM_TRY(d.array(5, kErrSnapshotInvalid));
    CADREM_ASSIGN(s.object_id, d.bytes_exact(kIdSize, kErrObjectIdInvalid));
    CADREM_ASSIGN(s.version, read_nonzero(d, kErrObjectVersionInvalid));
    CADREM_ASSIGN(s.rgba, d.uint32(kErrRgbaInvalid));
    CADREM_ASSIGN(s.width, d.uint32(kErrWidthInvalid));
    CADREM_TRY(validate_width(s.width));
    CADREM_ASSIGN(s.points, read_points(d));
  }
  // Duplicate ids and the total point count can be judged only once the whole list is read.
  CADREM_TRY(validate_snapshot(strokes));
  return strokes;
}

Result<Operation> read_operation(ByteView data) {
  if (data.empty() || data.size() > kMaxOperationBytes) return fail(kErrPlaintextTooLarge);
  CADREM_ASSIGN(cbor::Decoder d,
                cbor::new_decoder_with_limits(data, kMaxOperationBytes, kMaxCiphertext));
  // The item count comes first on the wire but depends on the kind, so it is held here and
  // compared once the kind is known.
  CADREM_ASSIGN(const uint32_t items, d.array_length(kErrOperationInvalid));
  CADREM_TRY(d.exact_uint(kOperationRecord, kErrOperationInvalid));
  CADREM_TRY(d.exact_uint(cbor::kRecordVersion, kErrVersionMismatch));
  Operation op;
  CADREM_ASSIGN(op.board_id, d.bytes_exact(kIdSize, kErrBoardIdInvalid));
  CADREM_ASSIGN(op.board_generation, read_nonzero(d, kErrBoardGenerationInvalid));
  CADREM_ASSIGN(op.revision, read_nonzero(d, kErrRevisionInvalid));
  CADREM_ASSIGN(op.kind, d.uint32(kErrOperationKindInvalid));
  const uint32_t expected = operation_items(op.kind);
  // An unknown kind must be caught before the count is compared, or it would be reported as a
  // wrong item count.
  if (expected == 0) return fail(kErrOperationKindInvalid);
  if (items != expected) return fail(kErrOperationInvalid);
  if (op.kind == kKindUpsert) {
    CADREM_ASSIGN(op.object_id, d.bytes_exact(kIdSize, kErrObjectIdInvalid));
    CADREM_ASSIGN(op.base_version, d.uint32(kErrBaseVersionInvalid));
    CADREM_ASSIGN(op.next_version, d.uint32(kErrNextVersionInvalid));
    CADREM_ASSIGN(op.rgba, d.uint32(kErrRgbaInvalid));
    CADREM_ASSIGN(op.width, d.uint32(kErrWidthInvalid));
    CADREM_ASSIGN(op.points, read_points(d));
    if (!valid_transition(op.base_version, op.next_version)) {
      return fail(kErrVersionTransitionInvalid);
    }
  } else if (op.kind == kKindDelete) {
    CADREM_ASSIGN(op.object_id, d.bytes_exact(kIdSize, kErrObjectIdInvalid));
    CADREM_ASSIGN(op.base_version, read_nonzero(d, kErrBaseVersionInvalid));
    CADREM_ASSIGN(op.next_version, d.uint32(kErrNextVersionInvalid));
    if (!valid_transition(op.base_version, op.next_version)) {
      return fail(kErrVersionTransitionInvalid);
    }
  } else if (op.kind == kKindSnapshot) {
    CADREM_ASSIGN(op.strokes, read_strokes(d));
  }
  // A clear has no fields after the kind and arrives here directly.
  CADREM_TRY(d.done());
  return op;
}

// Returns 0 for an id never seen. For a deleted object it returns the version its delete left
// behind.
uint32_t version_of(const State& s, const Bytes& id) {
  auto it = s.versions.find(id);
  return it == s.versions.end() ? 0 : it->second;
}

void wipe(Bytes& b) {
  // The bytes must be wiped before clear, which sets the size to zero and would leave nothing to
  // wipe.
  secure_wipe(b);
  b.clear();
}

void wipe(std::vector<Point>& points) {
  // The length is in bytes, not points, and must be taken while the vector still has its size.
  secure_wipe(points.data(), points.size() * sizeof(Point));
  points.clear();
}

}  // namespace

// ---- records ----

Result<Bytes> marshal_resource_descriptor(const ResourceDescriptor& d) {
  CADREM_TRY(validate_descriptor(d));
  cbor::Encoder e = cbor::begin_record(kDescriptorFormat);
  e.bytes(d.board_id).uint(d.board_generation).uint(d.writer_direction);
  e.uint(d.snapshot_interval);
  return e.output();
}

// The reader lambda checks only form and the id length. Zero generations, directions and intervals
// out of range are refused by validate_descriptor, which is passed to read_record with the
// encoder.
Result<ResourceDescriptor> unmarshal_resource_descriptor(ByteView data) {
  return cbor::read_record(
      data, kDescriptorFormat,
      [](cbor::Decoder& d) -> Result<ResourceDescriptor> {
        ResourceDescriptor r;
        CADREM_ASSIGN(r.board_id, d.bytes_exact(kIdSize, kErrBoardIdInvalid));
        CADREM_ASSIGN(r.board_generation, d.uint32(kErrBoardGenerationInvalid));
        CADREM_ASSIGN(r.writer_direction, d.uint32(kErrDirectionInvalid));
        CADREM_ASSIGN(r.snapshot_interval, d.uint32(kErrSnapshotIntervalInvalid));
        return r;
      },
      validate_descriptor, marshal_resource_descriptor);
}

Result<Bytes> marshal_operation(const Operation& op) {
  // Must come first: it refuses unknown kinds, for which operation_items would give an array
  // length of 0.
  CADREM_TRY(validate_operation(op));
  cbor::Encoder e = cbor::new_encoder_with_limits(kMaxFrameBytes, kMaxCiphertext);
  e.array(operation_items(op.kind)).uint(kOperationRecord).uint(cbor::kRecordVersion);
  e.bytes(op.board_id).uint(op.board_generation).uint(op.revision).uint(op.kind);
  switch (op.kind) {
    case kKindUpsert:
      e.bytes(op.object_id).uint(op.base_version).uint(op.next_version);
      e.uint(op.rgba).uint(op.width);
      write_points(e, op.points);
      break;
    case kKindDelete:
      e.bytes(op.object_id).uint(op.base_version).uint(op.next_version);
      break;
    case kKindSnapshot:
      e.array(static_cast<uint32_t>(op.strokes.size()));
      for (const Stroke& s : op.strokes) {
        e.array(5).bytes(s.object_id).uint(s.version).uint(s.rgba).uint(s.width);
        write_points(e, s.points);
      }
      break;
    // Only a clear gets here, and its record is already complete.
    default:
      break;
  }
  CADREM_ASSIGN(Bytes out, e.output());
  // The encoder is bounded by the frame limit, so the plaintext limit needs its own test.
  if (out.size() > kMaxOperationBytes) return fail(kErrPlaintextTooLarge);
  return out;
}

Result<Operation> unmarshal_operation(ByteView data) {
  CADREM_ASSIGN(Operation op, read_operation(data));
  // Not a mere repeat of the reader's checks: an upsert with more than kMaxStrokePoints points
  // gets through read_points and is refused here.
  CADREM_TRY(validate_operation(op));
  // Encodes the decoded operation again and compares it with the input, so that one operation has
  // only one accepted encoding.
  CADREM_TRY(cbor::check_canonical(data, marshal_operation(op), kErrOperationNonCanonical));
  return op;
}

// ---- the family table ----

void Family::write_header(cbor::Encoder& e, const Header& h) {
  // The order must match read_header field for field. The ciphertext length is not among the
  // fields written here, although validate_header requires it to be in range.
  collabrecord::write_binding(e, collabrecord::binding_of(h));
  e.bytes(h.board_id).uint(h.board_generation).uint(h.revision).uint(h.operation_kind);
  e.bytes(h.payload_sha256);
}

Result<Header> Family::read_header(cbor::Decoder& d) {
  Header h;
  CADREM_TRY(collabrecord::read_binding_into(d, kCodes, h));
  CADREM_ASSIGN(h.board_id, d.bytes_exact(kIdSize, kErrBoardIdInvalid));
  CADREM_ASSIGN(h.board_generation, d.uint32(kErrBoardGenerationInvalid));
  CADREM_ASSIGN(h.revision, d.uint32(kErrRevisionInvalid));
  CADREM_ASSIGN(h.operation_kind, d.uint32(kErrOperationKindInvalid));
  CADREM_ASSIGN(h.payload_sha256, d.bytes_exact(kDigestSize, kErrPayloadDigestInvalid));
  return h;
}

Status Family::validate_header(const Header& h) {
  CADREM_TRY(collabrecord::validate_binding(collabrecord::binding_of(h), kCodes));
  if (h.board_id.size() != kIdSize) return fail(kErrBoardIdInvalid);
  if (h.board_generation == 0) return fail(kErrBoardGenerationInvalid);
  if (h.revision == 0) return fail(kErrRevisionInvalid);
  // A range test, so a new kind numbered outside this span would be refused here even if
  // operation_items knew it.
  if (h.operation_kind < kKindUpsert || h.operation_kind > kKindSnapshot) {
    return fail(kErrOperationKindInvalid);
  }
  if (h.payload_sha256.size() != kDigestSize) return fail(kErrPayloadDigestInvalid);
  if (h.ciphertext_length < kMinCiphertext || h.ciphertext_length > kMaxCiphertext) {
    return fail(kErrCiphertextLengthInvalid);
  }
  return ok();
}

Result<Bytes> Family::marshal_record(const Operation& op, const Context&) {
  return marshal_operation(op);
}

Result<Operation> Family::unmarshal_record(ByteView plaintext, const Context&) {
  return unmarshal_operation(plaintext);
}

// Copies the fields that record_matches later compares. The payload digest and ciphertext length
// are not set here, so the result does not yet meet validate_header.
Header Family::make_header(const Context& c, const Operation& op) {
  Header h{.board_id = op.board_id,
           .board_generation = op.board_generation,
           .revision = op.revision,
           .operation_kind = op.kind};
  collabrecord::set_binding(h, collabrecord::copy_binding(c));
  return h;
}

// Ties an opened operation to the header it came with: the same board, generation, revision and
// kind must appear in both.
bool Family::record_matches(const Operation& op, const Header& h) {
  return equal_bytes(op.board_id, h.board_id) && op.board_generation == h.board_generation &&
         op.revision == h.revision && op.kind == h.operation_kind;
}

namespace {
Status validate_receiver_context(const ReceiverContext& c, uint32_t revision) {
  Header h{.board_id = c.board_id,
           .board_generation = c.board_generation,
           .revision = revision,
           .operation_kind = kKindClear,
           .payload_sha256 = Bytes(kDigestSize, 0),
           .ciphertext_length = kMinCiphertext};
  collabrecord::set_binding(h, collabrecord::copy_binding(c.context));
  CADREM_TRY(Family::validate_header(h));
  if (c.snapshot_interval < 1 || c.snapshot_interval > kMaxSnapshotInterval) {
    return fail(kErrSnapshotIntervalInvalid);
  }
  // The writer direction has no range of its own: it must equal the context's direction.
  if (c.context.direction != c.writer_direction) return fail(kErrWriterDirectionMismatch);
  return ok();
}

void wipe_context(ReceiverContext& c) {
  wipe(c.context.grant_id);
  wipe(c.context.lane_id);
  wipe(c.board_id);
}
}  // namespace

Status Family::validate_sender(ByteView root, const ReceiverContext& c, uint32_t first) {
  if (root.size() != kRootSize) return fail(kErrRootKeyInvalid);
  // Tested ahead of the context, so a zero first revision is reported before any fault in the
  // binding or board.
  if (first == 0) return fail(kErrRevisionInvalid);
  return validate_receiver_context(c, first);
}

// Overwrites the board id, generation and revision, so whatever the caller put in those fields has
// no effect.
Operation Family::stamp(const ReceiverContext& c, Operation op, uint32_t revision) {
  op.board_id = c.board_id;
  op.board_generation = c.board_generation;
  op.revision = revision;
  return op;
}

void Family::close_sender(ReceiverContext& c, uint32_t&) { wipe_context(c); }

Status Family::validate_receiver(ByteView root, const ReceiverContext& c) {
  if (root.size() != kRootSize) return fail(kErrRootKeyInvalid);
  // A receiver's context holds no revision, so 1, the lowest that validate_header accepts, is
  // used.
  return validate_receiver_context(c, 1);
}

Status Family::check_resource(const Header& h, const ReceiverContext& c) {
  // A different generation counts as a different board, even when the id is the same.
  if (!equal_bytes(h.board_id, c.board_id) || h.board_generation != c.board_generation) {
    return fail(kErrBoardMismatch);
  }
  return ok();
}

// A clear counts as a mutation and needs the same room.
Status Family::admit(const State& s, const ReceiverContext& c, const Header& h) {
  // With an interval of 3, mutations are admitted at counts 0, 1 and 2, and the fourth is refused
  // until a snapshot arrives. A snapshot passes at any count, otherwise a full interval could not
  // be ended.
  if (h.operation_kind != kKindSnapshot && s.mutations_since_snapshot >= c.snapshot_interval) {
    return fail(kErrSnapshotRequired);
  }
  return ok();
}

// In each case the checks come before the first change, so a refused operation leaves State as it
// was. That next_version is base plus one is not checked here but relied on from
// validate_operation.
Status Family::apply(State& s, const ReceiverContext&, const Operation& op) {
  switch (op.kind) {
    case kKindUpsert: {
      const Bytes& k = op.object_id;
      // A new object needs base 0. An object deleted with base 2 and next 3 can be drawn again
      // only with base 3, so an old upsert cannot bring it back.
      if (op.base_version != version_of(s, k)) return fail(kErrObjectVersionConflict);
      // The limit counts versions, not live strokes, so deleted ids still take up room. An id
      // already known can be drawn even when the board is full.
      if (!s.versions.contains(k) && s.versions.size() >= kMaxObjects) {
        return fail(kErrObjectLimitExceeded);
      }
      auto live = s.strokes.find(k);
      const uint32_t replaced =
          live == s.strokes.end() ? 0 : static_cast<uint32_t>(live->second.points.size());
      // The old stroke's points are taken out before the new ones are added: with 100 in total,
      // replacing 30 points by 50 gives 120. The subtraction cannot wrap, since the live stroke is
      // part of the total.
      const uint32_t total = s.total_points - replaced + static_cast<uint32_t>(op.points.size());
      if (total > kMaxTotalPoints) return fail(kErrPointLimitExceeded);
      Stroke stroke{k, op.next_version, op.rgba, op.width, op.points};
      // Only an id without a live stroke is appended to the order. A replaced stroke keeps its
      // place, while one drawn again after a delete goes to the end.
      if (live == s.strokes.end()) {
        s.order.push_back(k);
        s.strokes.emplace(k, std::move(stroke));
      } else {
        // The old points are wiped before the move assignment gives up their buffer.
        wipe(live->second.points);
        live->second = std::move(stroke);
      }
      s.versions[k] = op.next_version;
      s.total_points = total;
      ++s.mutations_since_snapshot;
      return ok();
    }
    case kKindDelete: {
      const Bytes& k = op.object_id;
      auto live = s.strokes.find(k);
      // A deleted object still has a version, so the live test is needed too: a second delete with
      // a matching base is a conflict.
      if (live == s.strokes.end() || op.base_version != version_of(s, k)) {
        return fail(kErrObjectVersionConflict);
      }
      s.versions[k] = op.next_version;  // the tombstone
      // Must be counted before wipe empties the points.
      s.total_points -= static_cast<uint32_t>(live->second.points.size());
      wipe(live->second.points);
      s.strokes.erase(live);
      // The find relies on each live stroke having one entry in the order. k refers to the
      // operation's id, not the erased stroke's, so it is still valid here.
      s.order.erase(std::find(s.order.begin(), s.order.end(), k));
      ++s.mutations_since_snapshot;
      return ok();
    }
    case kKindClear: {
      // Saved before the reset and put back, so clearing does not restart the interval. The reset
      // also drops the versions of deleted objects, so any id starts again from base 0.
      const uint32_t mutations = s.mutations_since_snapshot + 1;
      s = State{};
      s.mutations_since_snapshot = mutations;
      return ok();
    }
    case kKindSnapshot: {
      // Built aside and moved in when complete. Versions come only from the listed strokes, so
      // earlier deletions are forgotten, and the mutation count restarts. It relies on
      // validate_snapshot having refused duplicate ids, which would otherwise be listed and
      // counted twice.
      State replaced;
      for (const Stroke& stroke : op.strokes) {
        replaced.order.push_back(stroke.object_id);
        replaced.versions[stroke.object_id] = stroke.version;
        replaced.strokes.emplace(stroke.object_id, stroke);
        replaced.total_points += static_cast<uint32_t>(stroke.points.size());
      }
      s = std::move(replaced);
      return ok();
    }
    default:
      return fail(kErrOperationKindInvalid);
  }
}

StateSnapshot Family::snapshot(const State& s, uint32_t next) {
  StateSnapshot out{.next_revision = next,
                    .mutations_since_snapshot = s.mutations_since_snapshot,
                    .strokes = {},
                    .total_points = s.total_points};
  out.strokes.reserve(s.order.size());
  // Copies strokes in board order, which the map alone does not give. at throws if the order names
  // an id with no stroke, so the two must agree.
  for (const Bytes& k : s.order) out.strokes.push_back(s.strokes.at(k));
  return out;
}

void Family::close_receiver(State& s, ReceiverContext& c, uint32_t&) {
  // The strokes are wiped before State is replaced, because the reset releases their buffers.
  for (auto& [id, stroke] : s.strokes) {
    wipe(stroke.object_id);
    wipe(stroke.points);
  }
  s = State{};
  wipe_context(c);
}

// ---- free functions ----

Result<Bytes> marshal_aad(const Header& h) { return Engine::marshal_aad(h); }
Result<Bytes> marshal_encrypted(const EncryptedRecord& r) { return Engine::marshal_encrypted(r); }
Result<EncryptedRecord> unmarshal_encrypted(ByteView frame) {
  return Engine::unmarshal_encrypted(frame);
}
Result<KeyMaterial> derive(ByteView root, const Header& h) { return Engine::derive(root, h); }
// No ReceiverContext is given, so the board, generation and revision are those already in op.
Result<Bytes> seal(ByteView root, const Context& c, const Operation& op) {
  return Engine::seal(root, c, op);
}
Result<Operation> open(ByteView root, const Context& expected, ByteView frame) {
  return Engine::open(root, expected, frame);
}

Result<std::unique_ptr<Sender>> new_sender(ByteView root, const ReceiverContext& c,
                                           uint32_t first_revision) {
  return Sender::create(root, c, first_revision);
}
Result<std::unique_ptr<Receiver>> new_receiver(ByteView root, const ReceiverContext& c) {
  return Receiver::create(root, c);
}

}  // namespace cadrem::whiteboard

// Explicit instantiations must stand in a namespace enclosing the template, so they come after
// cadrem::whiteboard is closed. They generate the Sender and Receiver members for Family in this
// translation unit.
template class cadrem::collabrecord::Sender<cadrem::whiteboard::Family>;
template class cadrem::collabrecord::Receiver<cadrem::whiteboard::Family>;
