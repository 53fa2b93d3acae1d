/*
 * Encodes, checks, seals and opens the events of one log tail, and keeps the two ends of a stream.
 * Sender::seal completes an event with identity, generation and sequence and has the Engine seal
 * it through the Family functions. Receiver::receive decodes a frame, binds its header to the
 * context, checks its order and only then opens it. Each end holds a lock, a meter, the next
 * sequence and the current source generation, and moves them on only for an accepted frame.
 * Closing is final and wipes the root and the identifiers.
 */
#include "diagnostics/logtail/logtail.h"

#include <algorithm>
#include <limits>

namespace cadrem::logtail {
namespace {

using diagrecord::kDigestSize;
using diagrecord::kIdSize;
using diagrecord::same_id;
using diagrecord::valid_direction;
using Engine = collabrecord::Protection<Family>;

// Ten items: the eight fields that marshal_resource_descriptor writes, and the two leading ones
// that begin_record supplies.
constexpr cbor::RecordFormat kDescriptorFormat{
    .kind = kDescriptorRecord,
    .items = 10,
    .frame_code = kErrResourceDescriptorInvalid,
    .version_code = kErrVersionMismatch,
    .non_canonical_code = kErrResourceDescriptorNonCanonical,
    .size_code = kErrResourceDescriptorInvalid,
    .max_frame_bytes = diagrecord::kMaxFrameBytes,
    .max_byte_string_bytes = diagrecord::kFrameByteStringLimit,
};

constexpr diagrecord::LifetimeCodes kLifetimeCodes{kErrDurationExceeded, kErrIdleTimeout};

// The array length for a kind: seven common items (record type, version, tail identifier, two
// generations, sequence, kind), plus three for a record, none for a rotation and one for a
// discard. 0 marks an unknown kind, which read_event refuses.
uint32_t event_items(uint32_t kind) {
  switch (kind) {
    case kKindRecord:
      return 10;
    case kKindRotation:
      return 7;
    case kKindDiscarded:
      return 8;
    default:
      return 0;
  }
}

// The part that a Context, a Header and a descriptor have in common, so that one function checks
// all three. It is filled by position and seven neighbouring members share a type: reordering them
// still compiles but mixes up the fields. The id is a view, so the source must outlive this value.
struct Resource {
  ByteView id;
  uint32_t generation, direction, source_identifier, field_set, interval_ms, maximum_events,
      maximum_sealed_bytes;
};
template <typename T>  // a Context or a Header
Resource resource_of(const T& c) {
  return {c.tail_id,           c.tail_generation,     collabrecord::binding_of(c).direction,
          c.source_identifier, c.field_set,           c.minimum_interval_ms,
          c.maximum_events,    c.maximum_sealed_bytes};
}

Status validate_resource(const Resource& r) {
  if (r.id.size() != kIdSize) return fail(kErrIdInvalid);
  if (r.generation == 0) return fail(kErrGenerationInvalid);
  if (!valid_direction(r.direction)) return fail(kErrDirectionInvalid);
  if (r.source_identifier != kSourceIdentifier) return fail(kErrSourceIdentifierInvalid);
  if (r.field_set != kFieldSet) return fail(kErrFieldSetInvalid);
  if (r.interval_ms < kMinIntervalMs) return fail(kErrIntervalInvalid);
  if (r.maximum_events == 0 || r.maximum_events > kMaxEvents) {
    return fail(kErrEventLimitInvalid);
  }
  if (r.maximum_sealed_bytes == 0 || r.maximum_sealed_bytes > kMaxSealedBytes) {
    return fail(kErrByteLimitInvalid);
  }
  return ok();
}

Status validate_descriptor(const ResourceDescriptor& d) {
  return validate_resource({d.tail_id, d.tail_generation, d.producer_direction, d.source_identifier,
                            d.field_set, d.minimum_interval_ms, d.maximum_events,
                            d.maximum_sealed_bytes});
}

// Fields that the kind does not use are neither checked here nor written by marshal_event: a
// rotation with a severity set passes, and the severity is dropped.
Status validate_event(const Event& ev) {
  if (ev.tail_id.size() != kIdSize) return fail(kErrIdInvalid);
  if (ev.tail_generation == 0) return fail(kErrGenerationInvalid);
  if (ev.source_generation == 0) return fail(kErrSourceGenerationInvalid);
  if (ev.sequence == 0) return fail(kErrSequenceInvalid);
  switch (ev.kind) {
    case kKindRecord:
      if (ev.severity < 1 || ev.severity > kMaxSeverity) return fail(kErrSeverityInvalid);
      if (ev.component < 1 || ev.component > kMaxComponent) return fail(kErrComponentInvalid);
      if (ev.event_code < 1 || ev.event_code > kMaxEventCode) {
        return fail(kErrEventCodeInvalid);
      }
      return ok();
    case kKindRotation:
      return ok();
    case kKindDiscarded:
      if (ev.discarded_count < 1 || ev.discarded_count > kMaxDiscardedCount) {
        return fail(kErrDiscardedCountInvalid);
      }
      return ok();
    default:
      return fail(kErrEventKindInvalid);
  }
}

// The source generation is not checked, because 0 is allowed here and means any generation; see
// bind_event and bind_resource.
Status validate_context(const Context& c) {
  if (c.grant_id.size() != kIdSize) return fail(kErrGrantIdInvalid);
  if (c.lane_id.size() != kIdSize) return fail(kErrLaneIdInvalid);
  return validate_resource(resource_of(c));
}

// Stricter than validate_context: a Sender or Receiver counts generations from a known start, so 0
// is refused here.
Status validate_state_context(const ReceiverContext& c) {
  CADREM_TRY(validate_context(c.context));
  if (!valid_direction(c.producer_direction) || c.producer_direction != c.context.direction) {
    return fail(kErrProducerDirectionMismatch);
  }
  if (c.context.source_generation == 0) return fail(kErrSourceGenerationInvalid);
  return ok();
}

Status bind_event(const Event& ev, const Context& c) {
  CADREM_TRY(validate_event(ev));
  if (!same_id(ev.tail_id, c.tail_id) || ev.tail_generation != c.tail_generation) {
    return fail(kErrEventResourceBindingMismatch);
  }
  if (c.source_generation != 0 && c.source_generation != ev.source_generation) {
    return fail(kErrSourceGenerationMismatch);
  }
  return ok();
}

// Reads only structure and integer widths. Value ranges and the canonical form are left to
// unmarshal_event, so the result must not be used without those checks.
Result<Event> read_event(ByteView data) {
  if (data.empty() || data.size() > diagrecord::kMaxPlaintextBytes) {
    return fail(kErrPlaintextTooLarge);
  }
  CADREM_ASSIGN(cbor::Decoder d, cbor::new_decoder_with_limits(data, diagrecord::kMaxPlaintextBytes,
                                                               diagrecord::kMaxPlaintextBytes));
  CADREM_ASSIGN(const uint32_t items, d.array_length(kErrEventInvalid));
  // Seven is the shortest form, so the common items can be read before the kind is known.
  if (items < 7) return fail(kErrEventInvalid);
  CADREM_TRY(d.exact_uint(kEventRecord, kErrEventInvalid));
  CADREM_TRY(d.exact_uint(cbor::kRecordVersion, kErrVersionMismatch));
  Event ev;
  CADREM_ASSIGN(ev.tail_id, d.bytes_exact(kIdSize, kErrIdInvalid));
  CADREM_ASSIGN(ev.tail_generation, d.uint32(kErrGenerationInvalid));
  CADREM_ASSIGN(ev.source_generation, d.uint32(kErrSourceGenerationInvalid));
  CADREM_ASSIGN(ev.sequence, d.uint32(kErrSequenceInvalid));
  CADREM_ASSIGN(ev.kind, d.uint32(kErrEventKindInvalid));
  const uint32_t expected = event_items(ev.kind);
  if (expected == 0) return fail(kErrEventKindInvalid);
  // The exact length can be tested only now that the kind is read: an array of 7 that names a
  // discard should have 8 items and is refused.
  if (items != expected) return fail(kErrEventInvalid);
  if (ev.kind == kKindRecord) {
    CADREM_ASSIGN(ev.severity, d.uint32(kErrSeverityInvalid));
    CADREM_ASSIGN(ev.component, d.uint32(kErrComponentInvalid));
    CADREM_ASSIGN(ev.event_code, d.uint32(kErrEventCodeInvalid));
  } else if (ev.kind == kKindDiscarded) {
    CADREM_ASSIGN(ev.discarded_count, d.uint32(kErrDiscardedCountInvalid));
  }
  CADREM_TRY(d.done());
  return ev;
}

// The descriptor's budget, never above the feature's own.
uint64_t budget(const Context& c) {
  return std::min<uint64_t>(c.maximum_sealed_bytes, kMaxSealedBytes);
}

// The identifiers are overwritten first, since assigning an empty Context need not erase the bytes
// they held.
void wipe_context(Context& c) {
  secure_wipe(c.grant_id);
  secure_wipe(c.lane_id);
  secure_wipe(c.tail_id);
  c = Context{};
}

}  // namespace

// ---- records ----

Result<Bytes> marshal_resource_descriptor(const ResourceDescriptor& d) {
  CADREM_TRY(validate_descriptor(d));
  cbor::Encoder e = cbor::begin_record(kDescriptorFormat);
  e.bytes(d.tail_id).uint(d.tail_generation).uint(d.producer_direction);
  e.uint(d.source_identifier).uint(d.field_set).uint(d.minimum_interval_ms);
  e.uint(d.maximum_events).uint(d.maximum_sealed_bytes);
  return e.output();
}

Result<ResourceDescriptor> unmarshal_resource_descriptor(ByteView data) {
  return cbor::read_record(
      data, kDescriptorFormat,
      [](cbor::Decoder& d) -> Result<ResourceDescriptor> {
        // The reading order is the writing order of marshal_resource_descriptor; change both
        // together.
        ResourceDescriptor r;
        CADREM_ASSIGN(r.tail_id, d.bytes_exact(kIdSize, kErrIdInvalid));
        CADREM_ASSIGN(r.tail_generation, d.uint32(kErrGenerationInvalid));
        CADREM_ASSIGN(r.producer_direction, d.uint32(kErrDirectionInvalid));
        CADREM_ASSIGN(r.source_identifier, d.uint32(kErrSourceIdentifierInvalid));
        CADREM_ASSIGN(r.field_set, d.uint32(kErrFieldSetInvalid));
        CADREM_ASSIGN(r.minimum_interval_ms, d.uint32(kErrIntervalInvalid));
        CADREM_ASSIGN(r.maximum_events, d.uint32(kErrEventLimitInvalid));
        CADREM_ASSIGN(r.maximum_sealed_bytes, d.uint32(kErrByteLimitInvalid));
        return r;
      },
      validate_descriptor, marshal_resource_descriptor);
}

Result<Bytes> marshal_event(const Event& ev) {
  CADREM_TRY(validate_event(ev));
  cbor::Encoder e =
      cbor::new_encoder_with_limits(diagrecord::kMaxPlaintextBytes, diagrecord::kMaxPlaintextBytes);
  // event_items cannot give 0 here, because validate_event has already refused unknown kinds.
  e.array(event_items(ev.kind)).uint(kEventRecord).uint(cbor::kRecordVersion);
  e.bytes(ev.tail_id).uint(ev.tail_generation).uint(ev.source_generation).uint(ev.sequence);
  e.uint(ev.kind);
  if (ev.kind == kKindRecord) {
    e.uint(ev.severity).uint(ev.component).uint(ev.event_code);
  } else if (ev.kind == kKindDiscarded) {
    e.uint(ev.discarded_count);
  }
  auto out = e.output();
  // The encoder's own limit code is replaced by the one that read_event uses for an oversized
  // plaintext.
  if (!out && out.error().is(cbor::kFrameTooLarge)) return fail(kErrPlaintextTooLarge);
  return out;
}

Result<Event> unmarshal_event(ByteView data) {
  CADREM_ASSIGN(Event ev, read_event(data));
  // The checks run in a lambda so that a single failure path wipes the tail identifier, whichever
  // of them refuses.
  auto checked = [&]() -> Status {
    CADREM_TRY(validate_event(ev));
    // Encoding the decoded event again and comparing it with the input leaves one accepted
    // encoding for each event.
    auto again = marshal_event(ev);
    Status same = cbor::check_canonical(data, again, kErrEventNonCanonical);
    // The second encoding holds the tail identifier too, so it is wiped once the comparison is
    // done.
    if (again) secure_wipe(*again);
    return same;
  }();
  if (!checked) {
    secure_wipe(ev.tail_id);
    return fail(checked.error());
  }
  return ev;
}

// ---- the family table ----

void Family::write_header(cbor::Encoder& e, const Header& h) {
  // This order is the wire order that read_header follows. The ciphertext length is not among
  // these fields.
  collabrecord::write_binding(e, h.binding);
  e.bytes(h.tail_id).uint(h.tail_generation).uint(h.source_identifier).uint(h.field_set);
  e.uint(h.minimum_interval_ms).uint(h.maximum_events).uint(h.maximum_sealed_bytes);
  e.uint(h.source_generation).uint(h.sequence).uint(h.event_kind).bytes(h.payload_sha256);
}

Result<Header> Family::read_header(cbor::Decoder& d) {
  Header h;
  CADREM_ASSIGN(h.binding, collabrecord::read_binding(d, kCodes));
  CADREM_ASSIGN(h.tail_id, d.bytes_exact(kIdSize, kErrIdInvalid));
  CADREM_ASSIGN(h.tail_generation, d.uint32(kErrGenerationInvalid));
  CADREM_ASSIGN(h.source_identifier, d.uint32(kErrSourceIdentifierInvalid));
  CADREM_ASSIGN(h.field_set, d.uint32(kErrFieldSetInvalid));
  CADREM_ASSIGN(h.minimum_interval_ms, d.uint32(kErrIntervalInvalid));
  CADREM_ASSIGN(h.maximum_events, d.uint32(kErrEventLimitInvalid));
  CADREM_ASSIGN(h.maximum_sealed_bytes, d.uint32(kErrByteLimitInvalid));
  CADREM_ASSIGN(h.source_generation, d.uint32(kErrSourceGenerationInvalid));
  CADREM_ASSIGN(h.sequence, d.uint32(kErrSequenceInvalid));
  CADREM_ASSIGN(h.event_kind, d.uint32(kErrEventKindInvalid));
  CADREM_ASSIGN(h.payload_sha256, d.bytes_exact(kDigestSize, kErrDigestInvalid));
  return h;
}

// The session generation is not checked here: binding compares it with the stream's.
Status Family::validate_header(const Header& h) {
  CADREM_TRY(collabrecord::validate_binding(h.binding, kCodes));
  CADREM_TRY(validate_resource(resource_of(h)));
  if (h.source_generation == 0) return fail(kErrSourceGenerationInvalid);
  if (h.sequence == 0) return fail(kErrSequenceInvalid);
  // The range test holds only while kKindRecord is the lowest kind and kKindDiscarded the highest.
  // A new kind also needs its length in event_items.
  if (h.event_kind < kKindRecord || h.event_kind > kKindDiscarded) {
    return fail(kErrEventKindInvalid);
  }
  if (h.payload_sha256.size() != kDigestSize) return fail(kErrDigestInvalid);
  // read_header does not set this length, so it must be filled in before a decoded header is
  // validated.
  if (h.ciphertext_length < kCiphertextMin || h.ciphertext_length > kCiphertextMax) {
    return fail(kErrCiphertextLengthInvalid);
  }
  return ok();
}

Result<Bytes> Family::marshal_record(const Event& ev, const Context& c) {
  CADREM_TRY(bind_event(ev, c));
  return marshal_event(ev);
}

// The context is not consulted: this proves only that the event is well formed. Its tie to the
// stream comes from record_matches and bind_resource.
Result<Event> Family::unmarshal_record(ByteView plaintext, const Context&) {
  return unmarshal_event(plaintext);
}

Header Family::make_header(const Context& c, const Event& ev) {
  // The digest and the ciphertext length are left at their defaults, as they depend on the encoded
  // and sealed event. They must be set before the header is complete.
  return Header{.binding = collabrecord::copy_binding(c),
                .tail_id = c.tail_id,
                .tail_generation = c.tail_generation,
                .source_identifier = c.source_identifier,
                .field_set = c.field_set,
                .minimum_interval_ms = c.minimum_interval_ms,
                .maximum_events = c.maximum_events,
                .maximum_sealed_bytes = c.maximum_sealed_bytes,
                .source_generation = ev.source_generation,
                .sequence = ev.sequence,
                .event_kind = ev.kind};
}

// Compares each field that the header repeats from the event, so a header that announces sequence
// 5 cannot stand for an event that says 6.
bool Family::record_matches(const Event& ev, const Header& h) {
  return same_id(ev.tail_id, h.tail_id) && ev.tail_generation == h.tail_generation &&
         ev.source_generation == h.source_generation && ev.sequence == h.sequence &&
         ev.kind == h.event_kind;
}

Status Family::bind_resource(const Header& h, const Context& c) {
  // The source identifier and field set are not compared, since validate_resource admits a single
  // value of each.
  if (!same_id(h.tail_id, c.tail_id) || h.tail_generation != c.tail_generation ||
      h.minimum_interval_ms != c.minimum_interval_ms || h.maximum_events != c.maximum_events ||
      h.maximum_sealed_bytes != c.maximum_sealed_bytes) {
    return fail(kErrResourceBindingMismatch);
  }
  // A context generation of 0 skips this test; Receiver::receive_locked relies on that for its
  // first binding.
  if (c.source_generation != 0 && c.source_generation != h.source_generation) {
    return fail(kErrSourceGenerationMismatch);
  }
  return ok();
}

Status Family::validate_open(ByteView root, const Context& c) {
  CADREM_TRY(validate_context(c));
  return Engine::check_root(root);
}

// ---- one record ----

Result<Bytes> marshal_aad(const Header& h) { return Engine::marshal_aad(h); }
Result<Bytes> marshal_encrypted(const EncryptedRecord& r) { return Engine::marshal_encrypted(r); }
Result<EncryptedRecord> unmarshal_encrypted(ByteView frame) {
  return Engine::unmarshal_encrypted(frame);
}
Result<KeyMaterial> derive(ByteView root, const Header& h) { return Engine::derive(root, h); }
// Keeps no state: count, spacing, lifetime and the order of sequences are enforced only by the
// Sender.
Result<Bytes> seal(ByteView root, const Context& c, const Event& ev) {
  return Engine::seal(root, c, ev);
}

// ---- Sender ----

Result<std::unique_ptr<Sender>> new_sender_with_clock_and_sequence(ByteView root,
                                                                   const ReceiverContext& c,
                                                                   const SteadyClock& clock,
                                                                   uint32_t first_sequence) {
  CADREM_TRY(validate_state_context(c));
  CADREM_TRY(Engine::check_root(root));
  // 0 is reserved as the mark of a used-up sequence, so a stream cannot start there.
  if (first_sequence == 0) return fail(kErrSequenceInvalid);
  return std::unique_ptr<Sender>(new Sender(root, c, clock, first_sequence));
}

// The clock is held by address and must outlive the Sender. Its lifetime starts here, not at the
// first event.
Sender::Sender(ByteView root, const ReceiverContext& c, const SteadyClock& clock, uint32_t first)
    : root_(root),
      context_(c),
      next_(first),
      source_generation_(c.context.source_generation),
      meter_(diagrecord::Meter::starting(clock.now())),
      clock_(&clock) {}

// Calling too early, or a refusal by the Engine, leaves the Sender open and the sequence unspent,
// so the caller may try again. A reached limit, an ended lifetime, an exhausted counter or an
// exceeded byte budget closes it.
Result<Bytes> Sender::seal(const UnsequencedEvent& event) {
  std::lock_guard lock(mu_);
  if (closed_) return fail(kErrSenderClosed);
  auto closing = [this](std::unexpected<Error> e) {
    close_locked();
    return e;
  };
  // This refers into context_, which closing resets, so c must not be read after a call of
  // closing.
  const Context& c = context_.context;
  if (meter_.count >= c.maximum_events) return closing(fail(kErrEventLimit));
  // One reading serves lifetime, spacing and commit, so all three judge the same moment.
  const SteadyTime now = clock_->now();
  if (auto alive = diagrecord::check_lifetime(now, meter_.started, meter_.last_activity, kLifetime,
                                              kLifetimeCodes);
      !alive) {
    return closing(fail(alive.error()));
  }
  if (!meter_.spaced(now, c.minimum_interval_ms)) return fail(kErrRateLimited);
  if (next_ == 0) return closing(fail(kErrSequenceExhausted));
  // Worked on as a copy and stored only after the commit; otherwise a refused rotation would
  // already have moved the generation.
  uint32_t generation = source_generation_;
  if (event.kind == kKindRotation) {
    // One more step would wrap to 0, which validate_event refuses as a generation.
    if (generation == std::numeric_limits<uint32_t>::max()) {
      return closing(fail(kErrSourceGenerationExhausted));
    }
    // The rotation event is the first of the new generation: at generation 4 it carries 5 itself,
    // and the records after it carry 5 as well.
    ++generation;
  }
  Event full{.tail_id = c.tail_id,
             .tail_generation = c.tail_generation,
             .source_generation = generation,
             .sequence = next_,
             .kind = event.kind,
             .severity = event.severity,
             .component = event.component,
             .event_code = event.event_code,
             .discarded_count = event.discarded_count};
  WipeOnExit wipe_id(full.tail_id);
  // context_ keeps the generation the stream began with, and bind_event refuses an event that
  // differs from a nonzero one. After one rotation the context may say 4 and the event 5, so a
  // copy with the current generation is used for sealing and then wiped.
  Context sealing = c;
  sealing.source_generation = generation;
  auto frame = Engine::seal(root_, sealing, full);
  wipe_context(sealing);
  if (!frame) return frame;
  // The size of the frame is known only after sealing, so the budget comes last. The frame is
  // wiped because it will not be handed out.
  if (meter_.over_budget(frame->size(), budget(c))) {
    secure_wipe(*frame);
    return closing(fail(kErrFeatureBytesExceeded));
  }
  meter_.commit(now, frame->size());
  // After 4294967295 this wraps to 0, which makes the next call close the Sender as exhausted.
  ++next_;
  source_generation_ = generation;
  return frame;
}

void Sender::close() {
  std::lock_guard lock(mu_);
  close_locked();
}

// Expects mu_ to be held: seal calls it under its own lock, where close() would lock a second
// time.
void Sender::close_locked() {
  if (closed_) return;
  closed_ = true;
  root_.clear();
  wipe_context(context_.context);
  context_ = ReceiverContext{};
  next_ = source_generation_ = 0;
  meter_ = diagrecord::Meter{};
}

// ---- Receiver ----

Result<std::unique_ptr<Receiver>> new_receiver_with_clock(ByteView root, const ReceiverContext& c,
                                                          const SteadyClock& clock) {
  CADREM_TRY(validate_state_context(c));
  CADREM_TRY(Engine::check_root(root));
  return std::unique_ptr<Receiver>(new Receiver(root, c, clock));
}

// As with the Sender, the clock must outlive this object and the lifetime runs from construction.
Receiver::Receiver(ByteView root, const ReceiverContext& c, const SteadyClock& clock)
    : root_(root),
      context_(c),
      source_generation_(c.context.source_generation),
      meter_(diagrecord::Meter::starting(clock.now())),
      clock_(&clock) {}

// Unlike the Sender, the Receiver closes on every refusal, even for an empty or oversized frame:
// the stream cannot be resumed after one bad frame.
Result<Event> Receiver::receive(ByteView frame) {
  std::lock_guard lock(mu_);
  if (closed_) return fail(kErrReceiverClosed);
  const Context& c = context_.context;
  // The macros return from this lambda, not from receive, so every refusal reaches the one test
  // below that closes.
  Result<Event> event = [&]() -> Result<Event> {
    if (meter_.count >= c.maximum_events) return fail(kErrEventLimit);
    if (frame.empty() || frame.size() > diagrecord::kMaxFrameBytes) {
      return fail(kErrFrameTooLarge);
    }
    // Counts whole frames, as the Sender does, and refuses before any decoding or opening is spent
    // on the frame.
    if (meter_.over_budget(frame.size(), budget(c))) return fail(kErrFeatureBytesExceeded);
    const SteadyTime now = clock_->now();
    CADREM_TRY(diagrecord::check_lifetime(now, meter_.started, meter_.last_activity, kLifetime,
                                          kLifetimeCodes));
    return receive_locked(frame, now);
  }();
  if (!event) close_locked();
  return event;
}

// Judges order by the header first and opens the frame afterwards; the counters move only at the
// end. Needs mu_ held, and the count, size and lifetime checks already passed.
Result<Event> Receiver::receive_locked(ByteView frame, SteadyTime now) {
  CADREM_ASSIGN(EncryptedRecord record, Engine::unmarshal_encrypted(frame));
  // Wipes the decoded frame on every way out. It is declared after record, so it runs while record
  // still exists.
  struct Wipe {
    EncryptedRecord& r;
    ~Wipe() {
      diagrecord::wipe_frame(r);
      secure_wipe(r.header.tail_id);
    }
  } wipe{record};
  const Header& h = record.header;
  Context binding = context_.context;
  // 0 turns off the generation test in bind_resource. The context still holds the starting
  // generation, which would refuse each frame after a rotation; the rules below compare with the
  // current one instead.
  binding.source_generation = 0;
  CADREM_TRY(Engine::bind(h, binding));
  if (next_ == 0) return fail(kErrSequenceExhausted);
  // Only the exact next sequence passes: when 5 is expected, 4 is a replay and 6 is a gap.
  if (h.sequence < next_) return fail(kErrSequenceReplayed);
  if (h.sequence > next_) return fail(kErrSequenceGap);
  if (h.source_generation < source_generation_) return fail(kErrSourceGenerationReplayed);
  // At generation 3, a rotation with 4 passes, while a record with 4 or a rotation with 5 is a
  // gap. The subtraction cannot wrap, as the header's value is known to be larger.
  if (h.source_generation > source_generation_ &&
      (h.event_kind != kKindRotation || h.source_generation - source_generation_ != 1)) {
    return fail(kErrSourceGenerationGap);
  }
  // A rotation must raise the generation; one that stays at the current value is refused.
  if (h.source_generation == source_generation_ && h.event_kind == kKindRotation) {
    return fail(kErrRotationSourceGenerationInvalid);
  }
  // Now that the header's generation is accepted, the context is pinned to it, so opening binds to
  // exactly that value.
  binding.source_generation = h.source_generation;
  CADREM_ASSIGN(Event event, Engine::open_decoded(root_, binding, record));
  // Applies the generation rule again to the opened event, whose value is the one stored below. A
  // lower generation fails too: 2 - 3 wraps to 4294967295, which is not 1.
  const bool follows =
      event.source_generation == source_generation_ ||
      (event.kind == kKindRotation && event.source_generation - source_generation_ == 1);
  if (!follows) {
    secure_wipe(event.tail_id);
    return fail(kErrSourceGenerationGap);
  }
  // Nothing is counted before the frame has opened and passed every check. The sequence wraps to 0
  // after its largest value, which the next frame meets as exhausted.
  meter_.commit(now, frame.size());
  ++next_;
  source_generation_ = event.source_generation;
  return event;
}

void Receiver::close() {
  std::lock_guard lock(mu_);
  close_locked();
}

// Runs with mu_ held, from close() or after a refusal in receive; a second call does nothing.
void Receiver::close_locked() {
  if (closed_) return;
  closed_ = true;
  root_.clear();
  wipe_context(context_.context);
  context_ = ReceiverContext{};
  next_ = source_generation_ = 0;
  meter_ = diagrecord::Meter{};
}

}  // namespace cadrem::logtail
