/*
 * Encodes, decodes and checks the descriptor and snapshot records, and supplies the Family hooks
 * that the shared protection, sender and receiver templates run on. Each record is validated
 * before it is encoded, and its validator is also handed to the reader that decodes it. For
 * sending, Family::prepare gives a snapshot its identity and revision, marshal_record ties it to
 * the context, and make_header builds the matching header. For receiving, Family::receive checks
 * limits, binding, revision and timing before it decrypts, and updates the receiver's state last.
 */
#include "diagnostics/networkdiagnostics/networkdiagnostics.h"

namespace cadrem::networkdiagnostics {
namespace {

using diagrecord::kDigestSize;
using diagrecord::kIdSize;
using diagrecord::same_id;
using diagrecord::valid_direction;
using Engine = collabrecord::Protection<Family>;

// The 8 items are the leading 134 and 1 plus the six descriptor fields; a new field changes this
// count as well as the writer and the reader.
constexpr cbor::RecordFormat kDescriptorFormat{
    .kind = kDescriptorRecord,
    .items = 8,
    .frame_code = kErrResourceDescriptorInvalid,
    .version_code = kErrVersionMismatch,
    .non_canonical_code = kErrResourceDescriptorNonCanonical,
    .max_frame_bytes = diagrecord::kMaxFrameBytes,
    .max_byte_string_bytes = diagrecord::kFrameByteStringLimit,
};

// 15 items: the leading 135 and 1, four identity fields and the nine values.
constexpr cbor::RecordFormat kSnapshotFormat{
    .kind = kSnapshotRecord,
    .items = 15,
    .frame_code = kErrSnapshotInvalid,
    .version_code = kErrVersionMismatch,
    .non_canonical_code = kErrSnapshotNonCanonical,
    .size_code = kErrPlaintextTooLarge,
    .max_frame_bytes = diagrecord::kMaxPlaintextBytes,
    .max_byte_string_bytes = diagrecord::kMaxPlaintextBytes,
};

constexpr diagrecord::LifetimeCodes kLifetimeCodes{kErrDurationExceeded, kErrIdleTimeout};

// The values are positional: the operation set, the interval range, the snapshot cap, then the
// codes. The codes share one type, so swapping two of them would still compile and report the
// wrong error.
constexpr diagrecord::ResourceRules kResource{
    kOperationSet,       kMinIntervalMs,          kMaxIntervalMs,       kMaxSnapshots,
    kErrIdInvalid,       kErrGenerationInvalid,   kErrDirectionInvalid, kErrOperationSetInvalid,
    kErrIntervalInvalid, kErrSnapshotLimitInvalid};

// The resource fields of a descriptor, context or header.
template <typename T>
auto resource(T& x) {
  // T may be const or not, so the same view serves the validators and the decoders, which fill the
  // record through it.
  return diagrecord::resource_ref(x.diagnostics_id, x.diagnostics_generation, x.operation_set,
                                  x.minimum_interval_ms, x.maximum_snapshots);
}

Status validate_descriptor(const ResourceDescriptor& d) {
  return diagrecord::validate_resource(kResource, resource(d), d.producer_direction);
}

// Checks run from single fields to combinations, so a number out of range gets its own code before
// the pairings are judged.
Status validate_complete(const Values& v) {
  if (v.reason_code != 0) return fail(kErrCompleteStateInvalid);
  if (v.connection_state < 1 || v.connection_state > kStateClosed) {
    return fail(kErrConnectionStateInvalid);
  }
  if (v.path_status < kPathDirect || v.path_status > kPathClosed) {
    return fail(kErrPathStatusInvalid);
  }
  // Each of the three special states goes with exactly one path, in both directions: 5 with 1, 6
  // with 2, 9 with 4. State 5 with path 3 fails the first comparison. State 7 with path 3 makes
  // both sides false in all three and passes, so path 3 is what remains for states 1 to 4, 7 and
  // 8.
  if ((v.connection_state == kStateDirect) != (v.path_status == kPathDirect) ||
      (v.connection_state == kStateUnverified) != (v.path_status == kPathUnverified) ||
      (v.path_status == kPathClosed) != (v.connection_state == kStateClosed)) {
    return fail(kErrPathStateMismatch);
  }
  if (v.local_candidate_type > 3 || v.remote_candidate_type > 3) {
    return fail(kErrCandidateTypeInvalid);
  }
  if (v.transport_protocol > 3) return fail(kErrProtocolInvalid);
  if (v.connection_state == kStateDirect) {
    // A direct connection must name both candidate types, 1 to 3. The transport may still be 0
    // here, which is what the collector sends.
    if (v.local_candidate_type == 0 || v.remote_candidate_type == 0) {
      return fail(kErrCandidateTypeInvalid);
    }
  } else if ((v.local_candidate_type | v.remote_candidate_type | v.transport_protocol) != 0) {
    return fail(kErrNonDirectMetadataInvalid);
  }
  return ok();
}

// Identity comes first, then the restart limit, then the rules of the given status. A default
// Values has status 0 and ends at the last line with kErrStatusInvalid.
Status validate_snapshot(const Snapshot& s) {
  if (s.diagnostics_id.size() != kIdSize) return fail(kErrIdInvalid);
  if (s.diagnostics_generation == 0) return fail(kErrGenerationInvalid);
  if (s.revision == 0) return fail(kErrRevisionInvalid);
  if (s.operation_set != kOperationSet) return fail(kErrOperationSetInvalid);
  const Values& v = s.values;
  if (v.restart_attempts > kMaxRestartAttempts) return fail(kErrRestartAttemptsInvalid);
  if (v.status == kStatusComplete) return validate_complete(v);
  if (v.status == kStatusUnavailable) {
    if (v.reason_code != kReasonSourceUnavailable && v.reason_code != kReasonSourceInvalid) {
      return fail(kErrReasonInvalid);
    }
    // The OR of the seven fields is 0 only if each of them is 0, so one test covers them all; an
    // unavailable snapshot cannot carry leftovers of a reading.
    if ((v.connection_state | v.path_status | v.local_candidate_type | v.remote_candidate_type |
         v.transport_protocol | v.ice_generation | v.restart_attempts) != 0) {
      return fail(kErrUnavailableStateInvalid);
    }
    return ok();
  }
  return fail(kErrStatusInvalid);
}

Status validate_context(const Context& c) {
  if (c.generation == 0) return fail(kErrSessionGenerationInvalid);
  if (c.grant_id.size() != kIdSize) return fail(kErrGrantIdInvalid);
  if (c.lane_id.size() != kIdSize) return fail(kErrLaneIdInvalid);
  // The direction is checked in here together with the resource fields, against the same kResource
  // rules as a descriptor.
  return diagrecord::validate_resource(kResource, resource(c), c.direction);
}

Status validate_receiver_context(const ReceiverContext& c) {
  CADREM_TRY(validate_context(c.context));
  // The direction is stated twice, by the caller and inside the context. Both must agree, so a
  // receiver cannot be set up for the opposite producer.
  if (!valid_direction(c.producer_direction) || c.producer_direction != c.context.direction) {
    return fail(kErrProducerDirectionMismatch);
  }
  return ok();
}

// Validates first, then compares the three identity fields that a snapshot shares with its
// context. The interval and the snapshot limit are not part of a snapshot; Family::bind_resource
// compares those through the header.
Status bind_snapshot(const Snapshot& s, const Context& c) {
  CADREM_TRY(validate_snapshot(s));
  if (!same_id(s.diagnostics_id, c.diagnostics_id) ||
      s.diagnostics_generation != c.diagnostics_generation || s.operation_set != c.operation_set) {
    return fail(kErrSnapshotBindingMismatch);
  }
  return ok();
}

Status prepare_snapshot(Snapshot& s, const Context& c, uint32_t revision) {
  // The identity step has to precede validation: a fresh Snapshot has an empty id, generation 0,
  // revision 0 and operation set 0, all of which validate_snapshot refuses.
  CADREM_TRY(diagrecord::fill_identity(s.diagnostics_id, s.diagnostics_generation, s.operation_set,
                                       s.revision, c.diagnostics_id, c.diagnostics_generation,
                                       c.operation_set, revision,
                                       {kErrSnapshotBindingMismatch, kErrRevisionInvalid}));
  return validate_snapshot(s);
}

void wipe_context(Context& c) {
  // The ids are overwritten before the assignment below, which by itself would replace the buffers
  // without clearing their old contents.
  secure_wipe(c.grant_id);
  secure_wipe(c.lane_id);
  secure_wipe(c.diagnostics_id);
  c = Context{};
}

}  // namespace

// ---- records ----

Result<Bytes> marshal_resource_descriptor(const ResourceDescriptor& d) {
  // Refusing here means that no frame is produced for a descriptor the other side would reject.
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
        // Fills r through the reference view, then read_record gets validate_descriptor and the
        // encoder as its further callables.
        CADREM_TRY(diagrecord::read_descriptor(d, kResource, resource(r), r.producer_direction));
        return r;
      },
      validate_descriptor, marshal_resource_descriptor);
}

Result<Bytes> marshal_snapshot(const Snapshot& s) {
  CADREM_TRY(validate_snapshot(s));
  const Values& v = s.values;
  cbor::Encoder e = cbor::begin_record(kSnapshotFormat);
  // The order of these writes is the wire format. It has to match the reads in unmarshal_snapshot
  // and the order of fields in Values; a swap of two integers would still decode, but into the
  // wrong fields.
  e.bytes(s.diagnostics_id).uint(s.diagnostics_generation).uint(s.revision).uint(s.operation_set);
  e.uint(v.status).uint(v.reason_code).uint(v.connection_state).uint(v.path_status);
  e.uint(v.local_candidate_type).uint(v.remote_candidate_type).uint(v.transport_protocol);
  e.uint(v.ice_generation).uint(v.restart_attempts);
  return e.output();
}

Result<Snapshot> unmarshal_snapshot(ByteView data) {
  return cbor::read_record(
      data, kSnapshotFormat,
      [](cbor::Decoder& d) -> Result<Snapshot> {
        Snapshot s;
        Values& v = s.values;
        // Each field is read with its own error code, so a wrong type or size is reported for the
        // field concerned. Combinations of fields are left to validate_snapshot, passed below.
        CADREM_ASSIGN(s.diagnostics_id, d.bytes_exact(kIdSize, kErrIdInvalid));
        CADREM_ASSIGN(s.diagnostics_generation, d.uint32(kErrGenerationInvalid));
        CADREM_ASSIGN(s.revision, d.uint32(kErrRevisionInvalid));
        CADREM_ASSIGN(s.operation_set, d.uint32(kErrOperationSetInvalid));
        CADREM_ASSIGN(v.status, d.uint32(kErrStatusInvalid));
        CADREM_ASSIGN(v.reason_code, d.uint32(kErrReasonInvalid));
        CADREM_ASSIGN(v.connection_state, d.uint32(kErrConnectionStateInvalid));
        CADREM_ASSIGN(v.path_status, d.uint32(kErrPathStatusInvalid));
        CADREM_ASSIGN(v.local_candidate_type, d.uint32(kErrCandidateTypeInvalid));
        CADREM_ASSIGN(v.remote_candidate_type, d.uint32(kErrCandidateTypeInvalid));
        CADREM_ASSIGN(v.transport_protocol, d.uint32(kErrProtocolInvalid));
        CADREM_ASSIGN(v.ice_generation, d.uint32(kErrIceGenerationInvalid));
        CADREM_ASSIGN(v.restart_attempts, d.uint32(kErrRestartAttemptsInvalid));
        return s;
      },
      validate_snapshot, marshal_snapshot);
}

// ---- the family table ----

void Family::write_header(cbor::Encoder& e, const Header& h) {
  // Writes the 11 header fields: four of the binding, five of the resource, the revision and the
  // digest. With the leading 136 and 1 and the closing ciphertext or its length, that makes the 14
  // items of kFrame.
  collabrecord::write_binding(e, h.binding);
  diagrecord::write_resource(e, resource(h));
  e.uint(h.revision).bytes(h.payload_sha256);
}

// Reads in the order of write_header and leaves ciphertext_length at 0, since that field is not
// among those written there. The length must be set before validate_header, which refuses anything
// below kCiphertextMin.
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
  // A header has no producer field of its own; the binding's direction takes that role.
  CADREM_TRY(diagrecord::validate_resource(kResource, resource(h), h.binding.direction));
  if (h.revision == 0) return fail(kErrRevisionInvalid);
  if (h.payload_sha256.size() != kDigestSize) return fail(kErrPayloadDigestInvalid);
  if (h.ciphertext_length < kCiphertextMin || h.ciphertext_length > kCiphertextMax) {
    return fail(kErrCiphertextLengthInvalid);
  }
  return ok();
}

Result<Bytes> Family::marshal_record(const Snapshot& s, const Context& c) {
  // Binding is checked before encoding, so a snapshot with another diagnostics id or generation is
  // not turned into plaintext for this context.
  CADREM_TRY(bind_snapshot(s, c));
  return marshal_snapshot(s);
}

Result<Snapshot> Family::unmarshal_record(ByteView plaintext, const Context& c) {
  CADREM_ASSIGN(Snapshot s, unmarshal_snapshot(plaintext));
  // A snapshot that decodes but belongs to another resource is refused, and its id is wiped
  // because the caller does not receive it.
  if (auto bound = bind_snapshot(s, c); !bound) {
    secure_wipe(s.diagnostics_id);
    return fail(bound.error());
  }
  return s;
}

// The resource fields come from the context and only the revision from the snapshot. The digest
// stays empty and the ciphertext length 0, so the header does not pass validate_header until both
// are filled in.
Header Family::make_header(const Context& c, const Snapshot& s) {
  return Header{.binding = collabrecord::copy_binding(c),
                .diagnostics_id = c.diagnostics_id,
                .diagnostics_generation = c.diagnostics_generation,
                .operation_set = c.operation_set,
                .minimum_interval_ms = c.minimum_interval_ms,
                .maximum_snapshots = c.maximum_snapshots,
                .revision = s.revision};
}

// Hands over all five resource fields, so a header with the right id but another interval or
// snapshot limit is refused too.
Status Family::bind_resource(const Header& h, const Context& c) {
  if (!diagrecord::same_resource(resource(h), resource(c))) {
    return fail(kErrResourceBindingMismatch);
  }
  return ok();
}

Status Family::validate_open(ByteView root, const Context& c) {
  // The context is judged before the root, so if both are bad the caller gets the context's code.
  CADREM_TRY(validate_context(c));
  return Engine::check_root(root);
}

// ---- one record ----

Result<Bytes> marshal_aad(const Header& h) { return Engine::marshal_aad(h); }
// These functions forward to Engine, so that callers can work on single records without naming the
// template.
Result<Bytes> marshal_encrypted(const EncryptedRecord& r) { return Engine::marshal_encrypted(r); }
Result<EncryptedRecord> unmarshal_encrypted(ByteView frame) {
  return Engine::unmarshal_encrypted(frame);
}
Result<KeyMaterial> derive(ByteView root, const Header& h) { return Engine::derive(root, h); }
Result<Bytes> seal(ByteView root, const Context& c, const Snapshot& s) {
  return Engine::seal(root, c, s);
}
// Takes no receiver state: the checks on revision order, spacing and budget are made in
// Family::receive, not here.
Result<Snapshot> open(ByteView root, const Context& c, ByteView frame) {
  return Engine::open(root, c, frame);
}

// ---- Sender ----

Status Family::validate_context(const Context& c) {
  // The namespace qualifier matters: the plain name would find this member first and call itself
  // without end. The same holds for wipe_context and validate_receiver_context below.
  return networkdiagnostics::validate_context(c);
}
Status Family::prepare(Snapshot& s, const Context& c, uint32_t revision) {
  return prepare_snapshot(s, c, revision);
}
// The budget is the same for each context, hence the unnamed parameter.
uint64_t Family::budget(const Context&) { return kMaxFeatureBytes; }
void Family::wipe_context(Context& c) { networkdiagnostics::wipe_context(c); }

// ---- Receiver ----

Status Family::validate_receiver_context(const ReceiverContext& c) {
  return networkdiagnostics::validate_receiver_context(c);
}

// Count and byte budget come before the frame is looked at, so a receiver that reached its
// limit refuses even garbage with the limit's code.
Result<Snapshot> Family::receive(diagrecord::ReceiverState<Family>& s, ByteView frame) {
  const Context& c = s.context.context;
  // count holds the snapshots accepted so far, so with a limit of 120 the 121st frame is refused.
  if (s.meter.count >= c.maximum_snapshots) return fail(kErrSnapshotLimit);
  if (s.meter.over_budget(frame.size(), kMaxFeatureBytes)) return fail(kErrFeatureBytesExceeded);
  // An empty frame shares the code of an oversized one.
  if (frame.empty() || frame.size() > diagrecord::kMaxFrameBytes) {
    return fail(kErrFrameTooLarge);
  }
  CADREM_ASSIGN(EncryptedRecord record, Engine::unmarshal_encrypted(frame));
  // Clears the decoded record on every way out from here on, success included. It is declared
  // after record and so destroyed before it, while the reference is still valid.
  struct Wipe {
    EncryptedRecord& r;
    ~Wipe() {
      diagrecord::wipe_frame(r);
      secure_wipe(r.header.diagnostics_id);
    }
  } wipe{record};
  // A frame for another grant, lane or resource is refused as such, before its revision is
  // compared with this stream's.
  CADREM_TRY(Engine::bind(record.header, c));
  // 0 is not a valid revision, so next == 0 means that no revision is left. Without this line a
  // frame with revision 1 or more would be reported as a gap.
  if (s.next == 0) return fail(kErrRevisionExhausted);
  // Only the exact next revision goes on: with next at 5, revision 4 is a replay and 6 is a gap.
  if (record.header.revision < s.next) return fail(kErrRevisionReplayed);
  if (record.header.revision > s.next) return fail(kErrRevisionGap);
  // Read once, so the lifetime check, the spacing check and the accepted time all use the same
  // instant.
  const SteadyTime now = s.clock->now();
  CADREM_TRY(diagrecord::check_lifetime(now, s.meter.started, s.meter.last_activity, kLifetime,
                                        kLifetimeCodes));
  if (!s.meter.spaced(now, c.minimum_interval_ms)) return fail(kErrIntervalNotElapsed);
  // Decryption waits until the cheaper checks have passed. A failure here returns before accept,
  // so the same revision is still expected afterwards.
  CADREM_ASSIGN(Snapshot snapshot, Engine::open_decoded(s.root, c, record));
  // The returned Result is built before locals are destroyed, so this clears what is left in the
  // local snapshot and not the caller's copy.
  WipeOnExit wipe_id(snapshot.diagnostics_id);
  if (s.meter.over_budget(frame.size(), kMaxFeatureBytes)) {
    return fail(kErrFeatureBytesExceeded);
  }
  // Reached only when nothing above has refused the frame; it records the time and size that later
  // calls are measured against.
  s.accept(now, frame.size());
  return snapshot;
}

}  // namespace cadrem::networkdiagnostics

// These two definitions match the extern declarations at the end of the header. They stand outside
// the namespace because an explicit instantiation must be made in a namespace that encloses the
// template.
template class cadrem::diagrecord::SnapshotSender<cadrem::networkdiagnostics::Family>;
template class cadrem::diagrecord::SnapshotReceiver<cadrem::networkdiagnostics::Family>;
