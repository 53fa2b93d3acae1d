/*
 * Encodes, checks and protects health snapshots, and supplies the Family functions that the shared
 * engine and stream templates call. Descriptors and snapshots are validated before they are
 * encoded, and the same validators are handed to the decoder. On the sending side a snapshot takes
 * its identity from the context, is validated and then sealed under a header built from both. On
 * the receiving side a frame passes lifetime, size, binding and revision checks before it is
 * opened, then spacing and quota checks, and the stream state moves on only at the end.
 */
#include "diagnostics/devicehealth/devicehealth.h"

#include <limits>

namespace cadrem::devicehealth {
namespace {

using diagrecord::kDigestSize;
using diagrecord::kIdSize;
using diagrecord::same_id;
using diagrecord::valid_direction;
using Engine = collabrecord::Protection<Family>;

// The 8 items are the record kind, the version and the six descriptor fields; adding a field means
// changing this count, the reader and the writer together.
constexpr cbor::RecordFormat kDescriptorFormat{
    .kind = kDescriptorRecord,
    .items = 8,
    .frame_code = kErrResourceDescriptorInvalid,
    .version_code = kErrVersionMismatch,
    .non_canonical_code = kErrResourceDescriptorNonCanonical,
    .max_frame_bytes = diagrecord::kMaxFrameBytes,
    .max_byte_string_bytes = diagrecord::kFrameByteStringLimit,
};

// The 14 items are the kind, the version and the twelve values that marshal_snapshot writes.
constexpr cbor::RecordFormat kSnapshotFormat{
    .kind = kSnapshotRecord,
    .items = 14,
    .frame_code = kErrSnapshotInvalid,
    .version_code = kErrVersionMismatch,
    .non_canonical_code = kErrSnapshotNonCanonical,
    .max_frame_bytes = diagrecord::kMaxPlaintextBytes,
    .max_byte_string_bytes = diagrecord::kMaxPlaintextBytes,
};

constexpr diagrecord::LifetimeCodes kLifetimeCodes{kErrDurationExceeded, kErrIdleTimeout};

// Initialised by position: the four limits share one type and so do the six codes, so two swapped
// neighbours would still compile.
constexpr diagrecord::ResourceRules kResource{
    kFieldSet,           kMinIntervalMs,          kMaxIntervalMs,       kMaxSnapshots,
    kErrIdInvalid,       kErrGenerationInvalid,   kErrDirectionInvalid, kErrFieldSetInvalid,
    kErrIntervalInvalid, kErrSnapshotLimitInvalid};

// The resource fields of a descriptor, context or header.
template <typename T>
auto resource(T& x) {
  // T is deduced as const for validation and as writable for decoding, which lets read_descriptor
  // and read_resource fill the record's own fields through the result.
  return diagrecord::resource_ref(x.health_id, x.health_generation, x.field_set,
                                  x.minimum_interval_ms, x.maximum_snapshots);
}

Status validate_descriptor(const ResourceDescriptor& d) {
  return diagrecord::validate_resource(kResource, resource(d), d.producer_direction);
}

// A snapshot has two legal shapes: available, with reason 0 and every measurement in range, or
// unavailable, with a known reason and every measurement 0. The identity fields are checked first
// for both, and the first failing check decides the code. Uptime has no bound when available.
Status validate_snapshot(const Snapshot& s) {
  if (s.health_id.size() != kIdSize) return fail(kErrIdInvalid);
  if (s.health_generation == 0) return fail(kErrGenerationInvalid);
  if (s.revision == 0) return fail(kErrRevisionInvalid);
  if (s.field_set != kFieldSet) return fail(kErrFieldSetInvalid);
  if (s.status == kStatusAvailable) {
    if (s.reason_code != 0) return fail(kErrReasonInvalid);
    if (s.os_family < 1 || s.os_family > 4) return fail(kErrOsFamilyInvalid);
    if (s.architecture < 1 || s.architecture > 3) return fail(kErrArchitectureInvalid);
    if (s.logical_cpu_count < 1 || s.logical_cpu_count > kMaxCpuCount) {
      return fail(kErrCpuCountInvalid);
    }
    // The total must be a whole number of steps: 16,128 is 63 × 256 and passes, 16,300 does not.
    // Zero fails the lower bound.
    if (s.memory_total_mib < kMemoryStepMiB || s.memory_total_mib > kMaxMemoryMiB ||
        s.memory_total_mib % kMemoryStepMiB != 0) {
      return fail(kErrMemoryTotalInvalid);
    }
    // Unlike the total, available memory may be 0, which is what less than one free step rounds
    // to.
    if (s.memory_available_mib > s.memory_total_mib ||
        s.memory_available_mib % kMemoryStepMiB != 0) {
      return fail(kErrMemoryAvailableInvalid);
    }
    return ok();
  }
  if (s.status == kStatusUnavailable) {
    if (s.reason_code != kReasonSourceUnavailable && s.reason_code != kReasonSourceInvalid) {
      return fail(kErrReasonInvalid);
    }
    // The OR of the six values is 0 only if each one is 0, so a single test refuses an unavailable
    // snapshot that still carries a measurement.
    if ((s.os_family | s.architecture | s.logical_cpu_count | s.memory_total_mib |
         s.memory_available_mib | s.uptime_minutes) != 0) {
      return fail(kErrUnavailableRedactionInvalid);
    }
    return ok();
  }
  // Reached by any other status, including the 0 of a default-constructed Snapshot.
  return fail(kErrStatusInvalid);
}

Status validate_context(const Context& c) {
  if (c.generation == 0) return fail(kErrSessionGenerationInvalid);
  if (c.grant_id.size() != kIdSize) return fail(kErrGrantIdInvalid);
  if (c.lane_id.size() != kIdSize) return fail(kErrLaneIdInvalid);
  return diagrecord::validate_resource(kResource, resource(c), c.direction);
}

Status validate_receiver_context(const ReceiverContext& c) {
  CADREM_TRY(validate_context(c.context));
  // The direction is given twice, once beside the context and once inside it, and the two must
  // agree.
  if (!valid_direction(c.producer_direction) || c.producer_direction != c.context.direction) {
    return fail(kErrProducerDirectionMismatch);
  }
  return ok();
}

// Ties a valid snapshot to the context's health id, generation and field set. The revision is left
// out because a context holds none; Family::record_matches compares it with the header instead.
Status bind_snapshot(const Snapshot& s, const Context& c) {
  CADREM_TRY(validate_snapshot(s));
  if (!same_id(s.health_id, c.health_id) || s.health_generation != c.health_generation ||
      s.field_set != c.field_set) {
    return fail(kErrSnapshotBindingMismatch);
  }
  return ok();
}

// The Sender's binding of a caller's snapshot: empty identity fields take the context's.
Status prepare_snapshot(Snapshot& s, const Context& c, uint32_t revision) {
  // Filling has to come before validation, since a snapshot handed over with an empty health id
  // would fail the size check.
  CADREM_TRY(diagrecord::fill_identity(s.health_id, s.health_generation, s.field_set, s.revision,
                                       c.health_id, c.health_generation, c.field_set, revision,
                                       {kErrSnapshotBindingMismatch, kErrRevisionInvalid}));
  return validate_snapshot(s);
}

// The byte strings are wiped before the assignment, because replacing them does not by itself
// clear the memory they used.
void wipe_context(Context& c) {
  secure_wipe(c.grant_id);
  secure_wipe(c.lane_id);
  secure_wipe(c.health_id);
  c = Context{};
}

}  // namespace

// ---- records ----

Result<Bytes> marshal_resource_descriptor(const ResourceDescriptor& d) {
  CADREM_TRY(validate_descriptor(d));
  cbor::Encoder e = cbor::begin_record(kDescriptorFormat);
  diagrecord::write_descriptor(e, resource(d), d.producer_direction);
  return e.output();
}

Result<ResourceDescriptor> unmarshal_resource_descriptor(ByteView data) {
  return cbor::read_record(
      data, kDescriptorFormat,
      [](cbor::Decoder& d) -> Result<ResourceDescriptor> {
        ResourceDescriptor r;
        CADREM_TRY(diagrecord::read_descriptor(d, kResource, resource(r), r.producer_direction));
        return r;
      },
      validate_descriptor, marshal_resource_descriptor);
}

Result<Bytes> marshal_snapshot(const Snapshot& s) {
  CADREM_TRY(validate_snapshot(s));
  cbor::Encoder e = cbor::begin_record(kSnapshotFormat);
  // The order of these calls is the wire order and must match the reads in unmarshal_snapshot. It
  // differs from the struct, where reason_code comes last.
  e.bytes(s.health_id).uint(s.health_generation).uint(s.revision).uint(s.field_set);
  e.uint(s.status).uint(s.reason_code).uint(s.os_family).uint(s.architecture);
  e.uint(s.logical_cpu_count).uint(s.memory_total_mib).uint(s.memory_available_mib);
  e.uint(s.uptime_minutes);
  return e.output();
}

Result<Snapshot> unmarshal_snapshot(ByteView data) {
  return cbor::read_record(
      data, kSnapshotFormat,
      [](cbor::Decoder& d) -> Result<Snapshot> {
        Snapshot s;
        // Each read names its own error code, so a malformed item is reported by field.
        CADREM_ASSIGN(s.health_id, d.bytes_exact(kIdSize, kErrIdInvalid));
        CADREM_ASSIGN(s.health_generation, d.uint32(kErrGenerationInvalid));
        CADREM_ASSIGN(s.revision, d.uint32(kErrRevisionInvalid));
        CADREM_ASSIGN(s.field_set, d.uint32(kErrFieldSetInvalid));
        CADREM_ASSIGN(s.status, d.uint32(kErrStatusInvalid));
        CADREM_ASSIGN(s.reason_code, d.uint32(kErrReasonInvalid));
        CADREM_ASSIGN(s.os_family, d.uint32(kErrOsFamilyInvalid));
        CADREM_ASSIGN(s.architecture, d.uint32(kErrArchitectureInvalid));
        CADREM_ASSIGN(s.logical_cpu_count, d.uint32(kErrCpuCountInvalid));
        CADREM_ASSIGN(s.memory_total_mib, d.uint32(kErrMemoryTotalInvalid));
        CADREM_ASSIGN(s.memory_available_mib, d.uint32(kErrMemoryAvailableInvalid));
        CADREM_ASSIGN(s.uptime_minutes, d.uint32(kErrUptimeInvalid));
        return s;
      },
      validate_snapshot, marshal_snapshot);
}

// ---- the family table ----

void Family::write_header(cbor::Encoder& e, const Header& h) {
  collabrecord::write_binding(e, h.binding);
  diagrecord::write_resource(e, resource(h));
  e.uint(h.revision).bytes(h.payload_sha256);
}

// Reads in the order write_header writes. ciphertext_length is not among these items and stays 0
// here, so it must be set before validate_header can accept the result.
Result<Header> Family::read_header(cbor::Decoder& d) {
  Header h;
  CADREM_ASSIGN(h.binding, collabrecord::read_binding(d, kCodes));
  CADREM_TRY(diagrecord::read_resource(d, kResource, resource(h)));
  CADREM_ASSIGN(h.revision, d.uint32(kErrRevisionInvalid));
  CADREM_ASSIGN(h.payload_sha256, d.bytes_exact(kDigestSize, kErrPayloadDigestInvalid));
  return h;
}

Status Family::validate_header(const Header& h) {
  CADREM_TRY(collabrecord::validate_binding_ids(h.binding, kCodes));
  CADREM_TRY(diagrecord::validate_resource(kResource, resource(h), h.binding.direction));
  if (h.revision == 0) return fail(kErrRevisionInvalid);
  if (h.payload_sha256.size() != kDigestSize) return fail(kErrPayloadDigestInvalid);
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
  // The decoded id is wiped before the error is returned, so a snapshot meant for another context
  // leaves no copy of it here.
  if (auto bound = bind_snapshot(s, c); !bound) {
    secure_wipe(s.health_id);
    return fail(bound.error());
  }
  return s;
}

// Resource fields come from the context and only the revision from the snapshot. The digest and
// ciphertext length stay empty, and validate_header refuses them until they are filled in.
Header Family::make_header(const Context& c, const Snapshot& s) {
  return Header{.binding = collabrecord::copy_binding(c),
                .health_id = c.health_id,
                .health_generation = c.health_generation,
                .field_set = c.field_set,
                .minimum_interval_ms = c.minimum_interval_ms,
                .maximum_snapshots = c.maximum_snapshots,
                .revision = s.revision};
}

Status Family::bind_resource(const Header& h, const Context& c) {
  if (!diagrecord::same_resource(resource(h), resource(c))) {
    return fail(kErrResourceBindingMismatch);
  }
  return ok();
}

// The context is checked first, so its error code wins when the root is wrong too.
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
Result<Bytes> seal(ByteView root, const Context& c, const Snapshot& s) {
  return Engine::seal(root, c, s);
}
Result<Snapshot> open(ByteView root, const Context& c, ByteView frame) {
  return Engine::open(root, c, frame);
}

// ---- Sender ----

Status Family::validate_context(const Context& c) { return devicehealth::validate_context(c); }
Status Family::prepare(Snapshot& s, const Context& c, uint32_t revision) {
  return prepare_snapshot(s, c, revision);
}

// ---- Receiver ----

Status Family::validate_receiver_context(const ReceiverContext& c) {
  // The namespace qualifier is needed: a plain call would find this member function and recurse.
  return devicehealth::validate_receiver_context(c);
}
void Family::wipe_context(Context& c) { devicehealth::wipe_context(c); }

Result<Snapshot> Family::receive(diagrecord::ReceiverState<Family>& s, ByteView frame) {
  const Context& c = s.context.context;
  // The clock is read once, so the lifetime check, the spacing check and the recorded arrival all
  // use the same instant.
  const SteadyTime now = s.clock->now();
  CADREM_TRY(diagrecord::check_lifetime(now, s.meter.started, s.meter.last_activity, kLifetime,
                                        kLifetimeCodes));
  // Refuses by size before any decoding; an empty frame gets the same code as an oversized one.
  if (frame.empty() || frame.size() > diagrecord::kMaxFrameBytes) {
    return fail(kErrFrameTooLarge);
  }
  CADREM_ASSIGN(EncryptedRecord record, Engine::unmarshal_encrypted(frame));
  // Declared after record, so it runs first and wipes the decoded frame on every return from here
  // on, refusals included.
  struct Wipe {
    EncryptedRecord& r;
    ~Wipe() { diagrecord::wipe_frame(r); }
  } wipe{record};
  CADREM_TRY(Engine::bind(record.header, c));
  // Zero marks the end of the numbering, as 0 is not a valid revision. Otherwise, with next at 5,
  // revision 4 is a replay, 6 is a gap and only 5 goes on to be opened.
  if (s.next == 0) return fail(kErrRevisionExhausted);
  if (record.header.revision < s.next) return fail(kErrRevisionReplayed);
  if (record.header.revision > s.next) return fail(kErrRevisionGap);
  CADREM_ASSIGN(Snapshot snapshot, Engine::open_decoded(s.root, c, record));
  // The returned Result is a separate object built before this runs, so the caller's snapshot
  // keeps its id.
  WipeOnExit wipe_id(snapshot.health_id);
  if (!s.meter.spaced(now, c.minimum_interval_ms)) return fail(kErrIntervalNotElapsed);
  // The count covers snapshots already accepted, so with a maximum of 12 the thirteenth is
  // refused.
  if (s.meter.count >= c.maximum_snapshots) return fail(kErrSnapshotLimit);
  if (s.meter.over_budget(frame.size(), kMaxFeatureBytes)) {
    return fail(kErrFeatureBytesExceeded);
  }
  // Comes after every check, so a refused frame changes neither the expected revision nor the
  // meter.
  s.accept(now, frame.size());
  return snapshot;
}

}  // namespace cadrem::devicehealth

// The one place these two templates are instantiated; the extern declarations at the end of
// devicehealth.h rely on it, and linking would fail without it.
template class cadrem::diagrecord::SnapshotSender<cadrem::devicehealth::Family>;
template class cadrem::diagrecord::SnapshotReceiver<cadrem::devicehealth::Family>;
