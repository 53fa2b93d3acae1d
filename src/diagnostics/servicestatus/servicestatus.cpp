/*
 * Encodes, checks, seals and opens service status records, and supplies the feature's own steps to
 * the shared record engine and stream templates through Family. An outgoing snapshot takes its
 * identity from the stream's context, is validated and bound to that context, and is then encoded
 * for sealing. An incoming frame passes limits, decoding, header binding, revision order and
 * spacing before it is opened, and only then does the receiver's state move on. Descriptors,
 * contexts and headers go through one set of resource rules.
 */
#include "diagnostics/servicestatus/servicestatus.h"

#include <algorithm>

namespace cadrem::servicestatus {
namespace {

using diagrecord::kDigestSize;
using diagrecord::kIdSize;
using diagrecord::same_id;
using diagrecord::valid_direction;
using Engine = collabrecord::Protection<Family>;

// The 10 items are the kind, the version and the eight fields marshal_resource_descriptor writes.
// A new field changes this count, the encoder and the decoder together.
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

// Two leading items, four identity fields and six values make 12. A snapshot is the plaintext
// inside a frame, so the plaintext limit applies here.
constexpr cbor::RecordFormat kSnapshotFormat{
    .kind = kSnapshotRecord,
    .items = 12,
    .frame_code = kErrSnapshotInvalid,
    .version_code = kErrVersionMismatch,
    .non_canonical_code = kErrSnapshotNonCanonical,
    .size_code = kErrPlaintextTooLarge,
    .max_frame_bytes = diagrecord::kMaxPlaintextBytes,
    .max_byte_string_bytes = diagrecord::kMaxPlaintextBytes,
};

constexpr diagrecord::LifetimeCodes kLifetimeCodes{kErrDurationExceeded, kErrIdleTimeout};

// Common form of the resource fields, so one function can check a descriptor, a context and a
// header. The id is a view into the source object, which must outlive the Resource.
struct Resource {
  ByteView id;
  // Both resource_of overloads fill these seven same-typed fields by position. Reordering them
  // here alone would still compile and would swap the limits silently.
  uint32_t generation, direction, service_identifier, field_set, interval_ms, maximum_snapshots,
      maximum_sealed_bytes;
};

// The first failing rule decides the code. With an interval of 500 and a snapshot limit of 0, the
// answer is kErrIntervalInvalid.
Status validate_resource(const Resource& r) {
  if (r.id.size() != kIdSize) return fail(kErrIdInvalid);
  if (r.generation == 0) return fail(kErrGenerationInvalid);
  if (!valid_direction(r.direction)) return fail(kErrDirectionInvalid);
  if (r.service_identifier != kServiceIdentifier) return fail(kErrServiceIdentifierInvalid);
  if (r.field_set != kFieldSet) return fail(kErrFieldSetInvalid);
  if (r.interval_ms < kMinIntervalMs || r.interval_ms > kMaxIntervalMs) {
    return fail(kErrIntervalInvalid);
  }
  if (r.maximum_snapshots == 0 || r.maximum_snapshots > kMaxSnapshots) {
    return fail(kErrSnapshotLimitInvalid);
  }
  if (r.maximum_sealed_bytes == 0 || r.maximum_sealed_bytes > kMaxSealedBytes) {
    return fail(kErrByteLimitInvalid);
  }
  return ok();
}

Resource resource_of(const ResourceDescriptor& d) {
  return {d.status_id, d.status_generation,   d.producer_direction, d.service_identifier,
          d.field_set, d.minimum_interval_ms, d.maximum_snapshots,  d.maximum_sealed_bytes};
}
template <typename T>  // a Context or a Header
Resource resource_of(const T& c) {
  return {c.status_id,          c.status_generation,   collabrecord::binding_of(c).direction,
          c.service_identifier, c.field_set,           c.minimum_interval_ms,
          c.maximum_snapshots,  c.maximum_sealed_bytes};
}

Status validate_descriptor(const ResourceDescriptor& d) {
  return validate_resource(resource_of(d));
}

Status validate_snapshot(const Snapshot& s) {
  if (s.status_id.size() != kIdSize) return fail(kErrIdInvalid);
  if (s.status_generation == 0) return fail(kErrGenerationInvalid);
  if (s.revision == 0) return fail(kErrRevisionInvalid);
  if (s.field_set != kFieldSet) return fail(kErrFieldSetInvalid);
  return validate_values(s.values);
}

Status validate_context(const Context& c) {
  if (c.generation == 0) return fail(kErrSessionGenerationInvalid);
  if (c.grant_id.size() != kIdSize) return fail(kErrGrantIdInvalid);
  if (c.lane_id.size() != kIdSize) return fail(kErrLaneIdInvalid);
  return validate_resource(resource_of(c));
}

Status validate_receiver_context(const ReceiverContext& c) {
  CADREM_TRY(validate_context(c.context));
  if (!valid_direction(c.producer_direction) || c.producer_direction != c.context.direction) {
    return fail(kErrProducerDirectionMismatch);
  }
  return ok();
}

// A snapshot carries only three of the resource fields, so just these are compared. The service
// identifier, interval and limits travel in the header, where Family::bind_resource compares them.
Status bind_snapshot(const Snapshot& s, const Context& c) {
  CADREM_TRY(validate_snapshot(s));
  if (!same_id(s.status_id, c.status_id) || s.status_generation != c.status_generation ||
      s.field_set != c.field_set) {
    return fail(kErrSnapshotBindingMismatch);
  }
  return ok();
}

Status prepare_snapshot(Snapshot& s, const Context& c, uint32_t revision) {
  // Has to come before validate_snapshot, which refuses the revision 0 of a fresh snapshot.
  CADREM_TRY(diagrecord::fill_identity(s.status_id, s.status_generation, s.field_set, s.revision,
                                       c.status_id, c.status_generation, c.field_set, revision,
                                       {kErrSnapshotBindingMismatch, kErrRevisionInvalid}));
  return validate_snapshot(s);
}

// The descriptor's budget, never above the feature's own.
uint64_t budget(const Context& c) {
  return std::min<uint64_t>(c.maximum_sealed_bytes, kMaxSealedBytes);
}

void wipe_context(Context& c) {
  // The ids are wiped before the assignment because resetting a byte container need not clear the
  // memory it held.
  secure_wipe(c.grant_id);
  secure_wipe(c.lane_id);
  secure_wipe(c.status_id);
  c = Context{};
}

}  // namespace

Status validate_values(const Values& v) {
  if (v.status == kStatusAvailable) {
    // Lifecycle 1 stands for not installed, so an available service starts at 2. Status 1, reason
    // 0, lifecycle 2, start mode 1, health 1 passes with 255 restarts and fails with 256.
    if (v.reason_code != 0 || v.lifecycle < 2 || v.lifecycle > kLifecycleOther ||
        v.startup_mode < 1 || v.startup_mode > kStartupIndeterminate || v.health < 1 ||
        v.health > kHealthIndeterminate || v.restart_count > kMaxRestartCount) {
      return fail(kErrValuesInvalid);
    }
    return ok();
  }
  if (v.status == kStatusUnavailable) {
    // The reason fixes all the other values, so an unavailable report tells nothing beyond it. In
    // field order, 2, 1, 1, 4, 4, 0 and 2, 3, 7, 4, 4, 0 pass, while 2, 3, 1, 4, 4, 0 fails
    // because reason 3 calls for lifecycle 7.
    const uint32_t lifecycle =
        v.reason_code == kReasonNotInstalled ? kLifecycleNotInstalled : kLifecycleOther;
    if (v.reason_code < 1 || v.reason_code > kReasonMaxCode || v.lifecycle != lifecycle ||
        v.startup_mode != kStartupIndeterminate || v.health != kHealthIndeterminate ||
        v.restart_count != 0) {
      return fail(kErrUnavailableRedactionInvalid);
    }
    return ok();
  }
  return fail(kErrStatusInvalid);
}

// ---- records ----

Result<Bytes> marshal_resource_descriptor(const ResourceDescriptor& d) {
  CADREM_TRY(validate_descriptor(d));
  cbor::Encoder e = cbor::begin_record(kDescriptorFormat);
  e.bytes(d.status_id).uint(d.status_generation).uint(d.producer_direction);
  e.uint(d.service_identifier).uint(d.field_set).uint(d.minimum_interval_ms);
  e.uint(d.maximum_snapshots).uint(d.maximum_sealed_bytes);
  return e.output();
}

Result<ResourceDescriptor> unmarshal_resource_descriptor(ByteView data) {
  return cbor::read_record(
      data, kDescriptorFormat,
      [](cbor::Decoder& d) -> Result<ResourceDescriptor> {
        // The reads follow the encoder's order and check only the id's length and that each number
        // decodes. Ranges are left to validate_descriptor, which the encoder runs too.
        ResourceDescriptor r;
        CADREM_ASSIGN(r.status_id, d.bytes_exact(kIdSize, kErrIdInvalid));
        CADREM_ASSIGN(r.status_generation, d.uint32(kErrGenerationInvalid));
        CADREM_ASSIGN(r.producer_direction, d.uint32(kErrDirectionInvalid));
        CADREM_ASSIGN(r.service_identifier, d.uint32(kErrServiceIdentifierInvalid));
        CADREM_ASSIGN(r.field_set, d.uint32(kErrFieldSetInvalid));
        CADREM_ASSIGN(r.minimum_interval_ms, d.uint32(kErrIntervalInvalid));
        CADREM_ASSIGN(r.maximum_snapshots, d.uint32(kErrSnapshotLimitInvalid));
        CADREM_ASSIGN(r.maximum_sealed_bytes, d.uint32(kErrByteLimitInvalid));
        return r;
      },
      validate_descriptor, marshal_resource_descriptor);
}

Result<Bytes> marshal_snapshot(const Snapshot& s) {
  CADREM_TRY(validate_snapshot(s));
  const Values& v = s.values;
  cbor::Encoder e = cbor::begin_record(kSnapshotFormat);
  e.bytes(s.status_id).uint(s.status_generation).uint(s.revision).uint(s.field_set);
  e.uint(v.status).uint(v.reason_code).uint(v.lifecycle).uint(v.startup_mode).uint(v.health);
  e.uint(v.restart_count);
  return e.output();
}

Result<Snapshot> unmarshal_snapshot(ByteView data) {
  return cbor::read_record(
      data, kSnapshotFormat,
      [](cbor::Decoder& d) -> Result<Snapshot> {
        Snapshot s;
        Values& v = s.values;
        CADREM_ASSIGN(s.status_id, d.bytes_exact(kIdSize, kErrIdInvalid));
        CADREM_ASSIGN(s.status_generation, d.uint32(kErrGenerationInvalid));
        CADREM_ASSIGN(s.revision, d.uint32(kErrRevisionInvalid));
        CADREM_ASSIGN(s.field_set, d.uint32(kErrFieldSetInvalid));
        // These per-field codes report a value that does not decode. One that decodes but breaks a
        // rule gets its code from validate_values: status 2 with reason 9 gives
        // kErrUnavailableRedactionInvalid.
        CADREM_ASSIGN(v.status, d.uint32(kErrStatusInvalid));
        CADREM_ASSIGN(v.reason_code, d.uint32(kErrReasonInvalid));
        CADREM_ASSIGN(v.lifecycle, d.uint32(kErrLifecycleInvalid));
        CADREM_ASSIGN(v.startup_mode, d.uint32(kErrStartupModeInvalid));
        CADREM_ASSIGN(v.health, d.uint32(kErrHealthInvalid));
        CADREM_ASSIGN(v.restart_count, d.uint32(kErrRestartCountInvalid));
        return s;
      },
      validate_snapshot, marshal_snapshot);
}

// ---- the family table ----

void Family::write_header(cbor::Encoder& e, const Header& h) {
  collabrecord::write_binding(e, h.binding);
  e.bytes(h.status_id).uint(h.status_generation).uint(h.service_identifier).uint(h.field_set);
  e.uint(h.minimum_interval_ms).uint(h.maximum_snapshots).uint(h.maximum_sealed_bytes);
  e.uint(h.revision).bytes(h.payload_sha256);
}

Result<Header> Family::read_header(cbor::Decoder& d) {
  Header h;
  CADREM_ASSIGN(h.binding, collabrecord::read_binding(d, kCodes));
  CADREM_ASSIGN(h.status_id, d.bytes_exact(kIdSize, kErrIdInvalid));
  CADREM_ASSIGN(h.status_generation, d.uint32(kErrGenerationInvalid));
  CADREM_ASSIGN(h.service_identifier, d.uint32(kErrServiceIdentifierInvalid));
  CADREM_ASSIGN(h.field_set, d.uint32(kErrFieldSetInvalid));
  CADREM_ASSIGN(h.minimum_interval_ms, d.uint32(kErrIntervalInvalid));
  CADREM_ASSIGN(h.maximum_snapshots, d.uint32(kErrSnapshotLimitInvalid));
  CADREM_ASSIGN(h.maximum_sealed_bytes, d.uint32(kErrByteLimitInvalid));
  CADREM_ASSIGN(h.revision, d.uint32(kErrRevisionInvalid));
  CADREM_ASSIGN(h.payload_sha256, d.bytes_exact(kDigestSize, kErrDigestInvalid));
  // ciphertext_length is not among the fields read and is still 0 here, so it has to be set before
  // validate_header can judge it.
  return h;
}

Status Family::validate_header(const Header& h) {
  CADREM_TRY(collabrecord::validate_binding(h.binding, kCodes));
  CADREM_TRY(validate_resource(resource_of(h)));
  if (h.revision == 0) return fail(kErrRevisionInvalid);
  if (h.payload_sha256.size() != kDigestSize) return fail(kErrDigestInvalid);
  if (h.ciphertext_length < kCiphertextMin || h.ciphertext_length > kCiphertextMax) {
    return fail(kErrCiphertextLengthInvalid);
  }
  return ok();
}

Result<Bytes> Family::marshal_record(const Snapshot& s, const Context& c) {
  CADREM_TRY(bind_snapshot(s, c));
  return marshal_snapshot(s);
}

Result<Snapshot> Family::unmarshal_record(ByteView plaintext, const Context& c) {
  CADREM_ASSIGN(Snapshot s, unmarshal_snapshot(plaintext));
  // The plaintext names its own id, generation and field set, so even a record that opened is
  // compared with the context. On a mismatch the decoded id is wiped before the error goes back.
  if (auto bound = bind_snapshot(s, c); !bound) {
    secure_wipe(s.status_id);
    return fail(bound.error());
  }
  return s;
}

// Only the revision comes from the snapshot, and nothing is compared, so the snapshot must be
// bound to the context separately. The digest and the ciphertext length are left for the caller to
// fill.
Header Family::make_header(const Context& c, const Snapshot& s) {
  return Header{.binding = collabrecord::copy_binding(c),
                .status_id = c.status_id,
                .status_generation = c.status_generation,
                .service_identifier = c.service_identifier,
                .field_set = c.field_set,
                .minimum_interval_ms = c.minimum_interval_ms,
                .maximum_snapshots = c.maximum_snapshots,
                .maximum_sealed_bytes = c.maximum_sealed_bytes,
                .revision = s.revision};
}

// The limits are compared as well as the identity. A header naming 300 snapshots against a context
// with 60 is refused although both are in range.
Status Family::bind_resource(const Header& h, const Context& c) {
  if (!same_id(h.status_id, c.status_id) || h.status_generation != c.status_generation ||
      h.service_identifier != c.service_identifier || h.field_set != c.field_set ||
      h.minimum_interval_ms != c.minimum_interval_ms ||
      h.maximum_snapshots != c.maximum_snapshots ||
      h.maximum_sealed_bytes != c.maximum_sealed_bytes) {
    return fail(kErrResourceBindingMismatch);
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
// Works on one snapshot whose identity and revision are already set. No clock, count or budget is
// passed in, so those limits rest with the caller.
Result<Bytes> seal(ByteView root, const Context& c, const Snapshot& s) {
  return Engine::seal(root, c, s);
}

// ---- Sender ----

Status Family::validate_context(const Context& c) { return servicestatus::validate_context(c); }
Status Family::prepare(Snapshot& s, const Context& c, uint32_t revision) {
  return prepare_snapshot(s, c, revision);
}
uint64_t Family::budget(const Context& c) { return servicestatus::budget(c); }
void Family::wipe_context(Context& c) { servicestatus::wipe_context(c); }

// ---- Receiver ----

Status Family::validate_receiver_context(const ReceiverContext& c) {
  return servicestatus::validate_receiver_context(c);
}

// Every limit comes before a key is derived: count, size, budget, lifetime, then order and
// spacing.
Result<Snapshot> Family::receive(diagrecord::ReceiverState<Family>& s, ByteView frame) {
  const Context& c = s.context.context;
  if (s.meter.count >= c.maximum_snapshots) return fail(kErrSnapshotLimit);
  if (frame.empty() || frame.size() > diagrecord::kMaxFrameBytes) {
    return fail(kErrFrameTooLarge);
  }
  if (s.meter.over_budget(frame.size(), servicestatus::budget(c))) {
    return fail(kErrFeatureBytesExceeded);
  }
  // Read once, so the lifetime check, the spacing check and accept use the same instant.
  const SteadyTime now = s.clock->now();
  CADREM_TRY(diagrecord::check_lifetime(now, s.meter.started, s.meter.last_activity, kLifetime,
                                        kLifetimeCodes));
  CADREM_ASSIGN(EncryptedRecord record, Engine::unmarshal_encrypted(frame));
  // Wipes the decoded record on every way out from here, success included. It holds a reference,
  // so it must be declared after record in order to be destroyed first.
  struct Wipe {
    EncryptedRecord& r;
    ~Wipe() {
      diagrecord::wipe_frame(r);
      secure_wipe(r.header.status_id);
    }
  } wipe{record};
  // Comes before the revision tests, so a frame of another stream is reported as a mismatch and
  // not as a replay or a gap.
  CADREM_TRY(Engine::bind(record.header, c));
  // No valid revision is 0, so a next of 0 means that none is left. Without this test such a
  // stream would report a gap.
  if (s.next == 0) return fail(kErrRevisionExhausted);
  // The order is exact: with next at 5, revision 4 is a replay, 6 is a gap and only 5 goes on.
  if (record.header.revision < s.next) return fail(kErrRevisionReplayed);
  if (record.header.revision > s.next) return fail(kErrRevisionGap);
  if (!s.meter.spaced(now, c.minimum_interval_ms)) return fail(kErrIntervalNotElapsed);
  CADREM_ASSIGN(Snapshot snapshot, Engine::open_decoded(s.root, c, record));
  // Calling this any earlier would record frames that then fail to open.
  s.accept(now, frame.size());
  return snapshot;
}

}  // namespace cadrem::servicestatus

// Emits the template code once, here, to match the extern declarations in the header. Without
// these lines, users of the two classes would not link.
template class cadrem::diagrecord::SnapshotSender<cadrem::servicestatus::Family>;
template class cadrem::diagrecord::SnapshotReceiver<cadrem::servicestatus::Family>;
