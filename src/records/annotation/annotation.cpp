/*
 * Encodes, checks and replays drawing events, and supplies the functions that the shared record
 * protection calls for this event type. On the way out an event is validated, written as a CBOR
 * record and sealed under a header copied from it. On the way in the plaintext is decoded,
 * validated, encoded again to prove it canonical, and compared with the header. Family::apply then
 * changes the stroke state, which holds open strokes by id and ended ones in order. The free
 * functions at the end only forward to the shared engine, sender and receiver.
 */
#include "records/annotation/annotation.h"

#include <optional>

namespace cadrem::annotation {
namespace {

using collabrecord::kDirectionMax;
using collabrecord::kDirectionMin;
using collabrecord::kIdSize;
using Engine = collabrecord::Protection<Family>;

constexpr cbor::RecordFormat kDescriptorFormat{
    .kind = kSurfaceDescriptorRecord,
    .items = 4,
    .frame_code = kErrResourceDescriptorInvalid,
    .version_code = kErrVersionMismatch,
    .non_canonical_code = kErrResourceDescriptorNonCanonical,
};

// Item count of each kind's event record, kind and version included.
uint32_t event_items(uint32_t kind) {
  // Six items are common to the five kinds: record kind, version, surface id, generation, sequence
  // and event kind. Begin adds five (stroke id, x, y, width, rgba) for 11; append adds two,
  // because its coordinate array counts as one item. Zero stands for an unknown kind, which
  // read_event relies on.
  switch (kind) {
    case kKindBegin:
      return 11;
    case kKindAppend:
      return 8;
    case kKindEnd:
    case kKindUndo:
      return 7;
    case kKindClear:
      return 6;
    default:
      return 0;
  }
}

Status validate_point(const Point& p) {
  if (p.x > kMaxCoordinate || p.y > kMaxCoordinate) return fail(kErrCoordinateInvalid);
  return ok();
}

// Both marshal_event and unmarshal_event run these rules, so writing and reading share one set.
// The first failing rule sets the code, and fields that the kind does not use are not looked at.
Status validate_event(const Event& e) {
  if (e.surface_id.size() != kIdSize) return fail(kErrSurfaceIdInvalid);
  if (e.surface_generation == 0) return fail(kErrSurfaceGenerationInvalid);
  if (e.sequence == 0) return fail(kErrSequenceInvalid);
  switch (e.kind) {
    case kKindBegin:
      if (e.stroke_id.size() != kIdSize) return fail(kErrStrokeIdInvalid);
      CADREM_TRY(validate_point(e.point));
      if (e.width < 1 || e.width > kMaxWidth) return fail(kErrWidthInvalid);
      return ok();
    case kKindAppend:
      if (e.stroke_id.size() != kIdSize) return fail(kErrStrokeIdInvalid);
      if (e.points.empty() || e.points.size() > kMaxAppendPoints) {
        return fail(kErrPointsInvalid);
      }
      for (const Point& p : e.points) CADREM_TRY(validate_point(p));
      return ok();
    case kKindEnd:
    case kKindUndo:
      if (e.stroke_id.size() != kIdSize) return fail(kErrStrokeIdInvalid);
      return ok();
    case kKindClear:
      return ok();
    default:
      return fail(kErrEventKindInvalid);
  }
}

Result<Event> read_event(ByteView data) {
  if (data.empty() || data.size() > kMaxEventBytes) return fail(kErrPlaintextTooLarge);
  CADREM_ASSIGN(cbor::Decoder d, cbor::new_decoder(data));
  // The count is only held here; the kind that says how many items are right comes sixth in the
  // record and is checked against it below.
  CADREM_ASSIGN(const uint32_t items, d.array_length(kErrEventInvalid));
  CADREM_TRY(d.exact_uint(kEventRecord, kErrEventInvalid));
  CADREM_TRY(d.exact_uint(cbor::kRecordVersion, kErrVersionMismatch));
  Event e;
  CADREM_ASSIGN(e.surface_id, d.bytes_exact(kIdSize, kErrSurfaceIdInvalid));
  CADREM_ASSIGN(e.surface_generation, d.uint32(kErrSurfaceGenerationInvalid));
  CADREM_ASSIGN(e.sequence, d.uint32(kErrSequenceInvalid));
  CADREM_ASSIGN(e.kind, d.uint32(kErrEventKindInvalid));
  const uint32_t expected = event_items(e.kind);
  if (expected == 0) return fail(kErrEventKindInvalid);
  if (items != expected) return fail(kErrEventInvalid);
  if (e.kind == kKindClear) return e;
  CADREM_ASSIGN(e.stroke_id, d.bytes_exact(kIdSize, kErrStrokeIdInvalid));
  if (e.kind == kKindBegin) {
    CADREM_ASSIGN(e.point.x, d.uint32(kErrCoordinateInvalid));
    CADREM_ASSIGN(e.point.y, d.uint32(kErrCoordinateInvalid));
    CADREM_ASSIGN(e.width, d.uint32(kErrWidthInvalid));
    CADREM_ASSIGN(e.rgba, d.uint32(kErrRgbaInvalid));
  } else if (e.kind == kKindAppend) {
    CADREM_ASSIGN(const uint32_t coordinates, d.array_length(kErrPointsInvalid));
    // The array holds x and y in turn, so the count must be even and lie between 2 and 48. The
    // check comes before resize, so a count from the input never sizes the vector beyond 24
    // points.
    if (coordinates % 2 != 0 || coordinates < 2 || coordinates > 2 * kMaxAppendPoints) {
      return fail(kErrPointsInvalid);
    }
    e.points.resize(coordinates / 2);
    for (Point& p : e.points) {
      CADREM_ASSIGN(p.x, d.uint32(kErrCoordinateInvalid));
      CADREM_ASSIGN(p.y, d.uint32(kErrCoordinateInvalid));
    }
  }
  CADREM_TRY(d.done());
  return e;
}

std::optional<size_t> find_completed(const std::vector<Stroke>& completed, ByteView id) {
  for (size_t i = 0; i < completed.size(); ++i) {
    if (equal_bytes(completed[i].stroke_id, id)) return i;
  }
  return std::nullopt;
}

}  // namespace

// ---- records ----

Result<Bytes> marshal_surface_descriptor(const SurfaceDescriptor& d) {
  if (d.surface_id.size() != kIdSize) return fail(kErrSurfaceIdInvalid);
  if (d.surface_generation == 0) return fail(kErrSurfaceGenerationInvalid);
  cbor::Encoder e = cbor::begin_record(kDescriptorFormat);
  e.bytes(d.surface_id).uint(d.surface_generation);
  return e.output();
}

Result<SurfaceDescriptor> unmarshal_surface_descriptor(ByteView data) {
  return cbor::read_record(
      data, kDescriptorFormat,
      [](cbor::Decoder& d) -> Result<SurfaceDescriptor> {
        SurfaceDescriptor s;
        CADREM_ASSIGN(s.surface_id, d.bytes_exact(kIdSize, kErrSurfaceIdInvalid));
        CADREM_ASSIGN(s.surface_generation, d.uint32(kErrSurfaceGenerationInvalid));
        return s;
      },
      [](const SurfaceDescriptor& s) -> Status {
        // bytes_exact has already fixed the id at 16 bytes, which leaves only the generation to
        // check.
        if (s.surface_generation == 0) return fail(kErrSurfaceGenerationInvalid);
        return ok();
      },
      marshal_surface_descriptor);
}

Result<Bytes> marshal_event(const Event& ev) {
  CADREM_TRY(validate_event(ev));
  cbor::Encoder e;
  // validate_event has refused unknown kinds, so the item count is not 0 here. It must agree with
  // what the switch writes: for end, six common items plus the stroke id make 7.
  e.array(event_items(ev.kind)).uint(kEventRecord).uint(cbor::kRecordVersion);
  e.bytes(ev.surface_id).uint(ev.surface_generation).uint(ev.sequence).uint(ev.kind);
  switch (ev.kind) {
    case kKindBegin:
      e.bytes(ev.stroke_id).uint(ev.point.x).uint(ev.point.y).uint(ev.width).uint(ev.rgba);
      break;
    case kKindAppend:
      e.bytes(ev.stroke_id).array(static_cast<uint32_t>(2 * ev.points.size()));
      for (const Point& p : ev.points) e.uint(p.x).uint(p.y);
      break;
    case kKindEnd:
    case kKindUndo:
      e.bytes(ev.stroke_id);
      break;
    default:
      break;
  }
  CADREM_ASSIGN(Bytes out, e.output());
  if (out.size() > kMaxEventBytes) return fail(kErrPlaintextTooLarge);
  return out;
}

Result<Event> unmarshal_event(ByteView data) {
  CADREM_ASSIGN(Event e, read_event(data));
  CADREM_TRY(validate_event(e));
  // Encoding the decoded event again and comparing it with the input leaves one accepted byte form
  // per event. It runs after validation, so a broken rule is reported under its own code.
  CADREM_TRY(cbor::check_canonical(data, marshal_event(e), kErrEventNonCanonical));
  return e;
}

// ---- the family table ----

void Family::write_header(cbor::Encoder& e, const Header& h) {
  // The order here is the wire order and read_header must follow it. ciphertext_length is left out
  // because a frame has the ciphertext itself in that place, while the AAD has its length.
  collabrecord::write_binding(e, collabrecord::binding_of(h));
  e.bytes(h.surface_id).uint(h.surface_generation).uint(h.sequence).uint(h.event_kind);
}

Result<Header> Family::read_header(cbor::Decoder& d) {
  // ciphertext_length stays 0 in this method; validate_header accepts the header only once it has
  // been set to 16..400.
  Header h;
  CADREM_TRY(collabrecord::read_binding_into(d, kCodes, h));
  CADREM_ASSIGN(h.surface_id, d.bytes_exact(kIdSize, kErrSurfaceIdInvalid));
  CADREM_ASSIGN(h.surface_generation, d.uint32(kErrSurfaceGenerationInvalid));
  CADREM_ASSIGN(h.sequence, d.uint32(kErrSequenceInvalid));
  CADREM_ASSIGN(h.event_kind, d.uint32(kErrEventKindInvalid));
  return h;
}

Status Family::validate_header(const Header& h) {
  CADREM_TRY(collabrecord::validate_binding(collabrecord::binding_of(h), kCodes));
  if (h.surface_id.size() != kIdSize) return fail(kErrSurfaceIdInvalid);
  if (h.surface_generation == 0) return fail(kErrSurfaceGenerationInvalid);
  if (h.sequence == 0) return fail(kErrSequenceInvalid);
  if (h.event_kind < kKindBegin || h.event_kind > kKindClear) {
    return fail(kErrEventKindInvalid);
  }
  if (h.ciphertext_length < kMinCiphertext || h.ciphertext_length > kMaxCiphertext) {
    return fail(kErrCiphertextLengthInvalid);
  }
  return ok();
}

Result<Bytes> Family::marshal_record(const Event& event, const Context&) {
  return marshal_event(event);
}

Result<Event> Family::unmarshal_record(ByteView plaintext, const Context&) {
  return unmarshal_event(plaintext);
}

// Surface, sequence and kind come from the event, the rest of the binding from the context.
// ciphertext_length is still 0 and must be filled in before the header can pass validate_header.
Header Family::make_header(const Context& c, const Event& event) {
  Header h{.surface_id = event.surface_id,
           .surface_generation = event.surface_generation,
           .sequence = event.sequence,
           .event_kind = event.kind};
  collabrecord::set_binding(h, collabrecord::copy_binding(c));
  return h;
}

// The header repeats these four fields in the clear. Comparing them with the decrypted event
// refuses a frame whose contents belong to another sequence, surface or kind.
bool Family::record_matches(const Event& event, const Header& h) {
  return equal_bytes(event.surface_id, h.surface_id) &&
         event.surface_generation == h.surface_generation && event.sequence == h.sequence &&
         event.kind == h.event_kind;
}

namespace {
// The header rules applied to a context, as a frame at `sequence` would carry it.
Status validate_receiver_context(const ReceiverContext& c, uint32_t sequence) {
  // Kind and ciphertext length get values that pass, so a failure can only come from the context
  // or the sequence.
  Header h{.surface_id = c.surface_id,
           .surface_generation = c.surface_generation,
           .sequence = sequence,
           .event_kind = kKindBegin,
           .ciphertext_length = kMinCiphertext};
  collabrecord::set_binding(h, collabrecord::copy_binding(c.context));
  return Family::validate_header(h);
}
}  // namespace

Status Family::validate_sender(ByteView root, const ReceiverContext& c, uint32_t first) {
  if (root.size() != kRootSize) return fail(kErrRootKeyInvalid);
  // Checked ahead of the context, so a zero start is reported as a sequence error even when the
  // context is invalid too.
  if (first == 0) return fail(kErrSequenceInvalid);
  return validate_receiver_context(c, first);
}

Event Family::stamp(const ReceiverContext& c, Event event, uint32_t sequence) {
  event.surface_id = c.surface_id;
  event.surface_generation = c.surface_generation;
  event.sequence = sequence;
  return event;
}

Status Family::validate_receiver(ByteView root, const ReceiverContext& c) {
  if (root.size() != kRootSize) return fail(kErrRootKeyInvalid);
  return validate_receiver_context(c, 1);
}

Status Family::check_resource(const Header& h, const ReceiverContext& c) {
  if (!equal_bytes(h.surface_id, c.surface_id) || h.surface_generation != c.surface_generation) {
    return fail(kErrSurfaceMismatch);
  }
  return ok();
}

// Each case makes its checks before its first change, so a refused event leaves the state as it
// was. total equals the points in active and completed together: begin adds 1, append adds its
// points, end moves them without a change, undo takes them off.
Status Family::apply(State& s, const ReceiverContext&, const Event& e) {
  switch (e.kind) {
    case kKindBegin: {
      // An id counts as used while its stroke is open or ended; undo and clear free it for another
      // begin.
      if (s.active.contains(e.stroke_id) || find_completed(s.completed, e.stroke_id)) {
        return fail(kErrStrokeIdReused);
      }
      if (s.active.size() >= kMaxActiveStrokes) return fail(kErrActiveStrokeLimitExceeded);
      if (s.total + 1 > kMaxTotalPoints) return fail(kErrPointLimitExceeded);
      s.active.emplace(e.stroke_id, Stroke{e.stroke_id, e.width, e.rgba, {e.point}});
      s.total += 1;
      return ok();
    }
    case kKindAppend: {
      auto it = s.active.find(e.stroke_id);
      if (it == s.active.end()) return fail(kErrStrokeNotActive);
      if (s.total + e.points.size() > kMaxTotalPoints) return fail(kErrPointLimitExceeded);
      it->second.points.insert(it->second.points.end(), e.points.begin(), e.points.end());
      s.total += static_cast<uint32_t>(e.points.size());
      return ok();
    }
    case kKindEnd: {
      auto it = s.active.find(e.stroke_id);
      if (it == s.active.end()) return fail(kErrStrokeNotActive);
      if (s.completed.size() >= kMaxCompletedStrokes) {
        return fail(kErrCompletedStrokeLimitExceeded);
      }
      // The stroke is moved out before the erase, which destroys the map entry it lives in.
      s.completed.push_back(std::move(it->second));
      s.active.erase(it);
      return ok();
    }
    case kKindUndo: {
      const std::optional<size_t> index = find_completed(s.completed, e.stroke_id);
      if (!index) return fail(kErrStrokeNotCompleted);
      s.total -= static_cast<uint32_t>(s.completed[*index].points.size());
      s.completed.erase(s.completed.begin() + static_cast<ptrdiff_t>(*index));
      return ok();
    }
    case kKindClear:
      // The sequence is not part of State, so numbering goes on after a clear.
      s = State{};
      return ok();
    default:
      return fail(kErrEventKindInvalid);
  }
}

Snapshot Family::snapshot(const State& s, uint32_t next) {
  Snapshot out{
      .next_sequence = next, .active = {}, .completed = s.completed, .total_points = s.total};
  out.active.reserve(s.active.size());
  for (const auto& [id, stroke] : s.active) out.active.push_back(stroke);
  return out;
}

// The next sequence is left alone, so a snapshot taken after closing still reports it.
void Family::close_receiver(State& s, ReceiverContext&, uint32_t&) { s = State{}; }

// ---- free functions ----

Result<Bytes> marshal_aad(const Header& h) { return Engine::marshal_aad(h); }
Result<Bytes> marshal_encrypted(const EncryptedEvent& e) { return Engine::marshal_encrypted(e); }
Result<EncryptedEvent> unmarshal_encrypted(ByteView frame) {
  return Engine::unmarshal_encrypted(frame);
}
Result<KeyMaterial> derive(ByteView root, const Header& h) { return Engine::derive(root, h); }
// Key and nonce follow from the root and the header, so two different events must not be sealed
// with the same header fields and length. A Sender numbers its events; callers of this function
// choose the sequence themselves.
Result<Bytes> seal(ByteView root, const Context& c, const Event& event) {
  return Engine::seal(root, c, event);
}
Result<Event> open(ByteView root, const Context& expected, ByteView frame) {
  return Engine::open(root, expected, frame);
}

Result<std::unique_ptr<Sender>> new_sender(ByteView root, const ReceiverContext& c,
                                           uint32_t first) {
  return Sender::create(root, c, first);
}
Result<std::unique_ptr<Receiver>> new_receiver(ByteView root, const ReceiverContext& c) {
  return Receiver::create(root, c);
}

}  // namespace cadrem::annotation

// The header declares these instantiations extern, so their code has to be produced in this one
// place; without it, users of Sender and Receiver would not link.
template class cadrem::collabrecord::Sender<cadrem::annotation::Family>;
template class cadrem::collabrecord::Receiver<cadrem::annotation::Family>;
