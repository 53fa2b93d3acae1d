/*
 * Checks, encodes and decodes three bundle records: the descriptor that states a document's
 * digest, size and chunking, the document with one entry per section, and the log sequence that
 * serves as the log section's payload. Writers validate before they encode. Readers decode in the
 * fixed field order, validate, then encode again and demand the same bytes, so a value has one
 * accepted form. Validating a document reaches into each included payload, which is decoded by its
 * section's protocol to derive the item count and collected fields that the entry must state.
 */
#include "diagnostics/diagnosticbundle/records.h"

#include <algorithm>
#include <string>

#include "core/secret_bytes.h"
#include "crypto/crypto.h"
#include "diagnostics/devicehealth/devicehealth.h"
#include "diagnostics/diagnosticbundle/codec.h"
#include "diagnostics/diagnosticbundle/errors.h"
#include "diagnostics/logtail/logtail.h"
#include "diagnostics/networkdiagnostics/networkdiagnostics.h"
#include "diagnostics/servicestatus/servicestatus.h"

namespace cadrem::diagnosticbundle {
namespace {

// This one limit bounds the whole document and also each byte string in it, so a payload close to
// it is still refused by the total once heads and other fields are added.
constexpr size_t kDocumentLimit = kMaxDocumentBytes;
constexpr size_t kLogSequenceStringLimit = kMaxLogEventBytes;
constexpr uint32_t kExcludedCount = 12;
// Zero is what field_set_for_section answers for an unknown section, so this number must stay
// nonzero to be told apart from it.
constexpr uint32_t kFieldSet = 1;

// The ids come out ascending, as read_uint_list demands, so a catalog and a decoded list can be
// compared by plain equality. For n = 3 the result is 1, 2, 3.
std::vector<uint32_t> one_to(uint32_t n) {
  std::vector<uint32_t> out(n);
  for (uint32_t i = 0; i < n; ++i) out[i] = i + 1;
  return out;
}

// Section 1 is the lowest bit: mask 5 selects sections 1 and 3, since 5 >> 2 & 1 is 1 while 5 >> 1
// & 1 is 0. The range test keeps the shift between 0 and 31; a larger shift of a 32-bit value is
// undefined.
bool selected(uint32_t mask, uint32_t section) {
  return section >= 1 && section <= 32 && (mask >> (section - 1) & 1) != 0;
}

// Head width of an unsigned value in the codec.
uint64_t width(uint64_t v) { return v <= 23 ? 1 : v <= 0xFF ? 2 : v <= 0xFFFF ? 3 : 5; }

Result<std::vector<uint32_t>> read_uint_list(Decoder& d, std::string_view code) {
  CADREM_ASSIGN(const uint32_t count, d.array_length(code));
  // The codec lets through arrays of up to kMaxArrayItems, so the tighter limit for id lists is
  // applied here, before any id is read.
  if (count > kMaxFieldIds) return fail(code);
  std::vector<uint32_t> ids;
  for (uint32_t i = 0; i < count; ++i) {
    CADREM_ASSIGN(const uint32_t id, d.uint32(code));
    // Equal neighbours fail as well as falling ones, so duplicates are refused and a set of ids
    // has one possible list.
    if (!ids.empty() && id <= ids.back()) return fail(code);
    ids.push_back(id);
  }
  return ids;
}

// Order is not checked here. It holds because validate_entry has already matched the lists against
// ascending ones or required them to be empty.
void write_uint_list(Encoder& e, const std::vector<uint32_t>& ids) {
  e.array(static_cast<uint32_t>(ids.size()));
  for (uint32_t id : ids) e.uint(id);
}

void zero_entry(Entry& e) {
  // The buffers are wiped before the reset, because assigning an empty Entry may release their
  // memory without clearing it.
  secure_wipe(e.payload_digest);
  secure_wipe(e.payload);
  e = Entry{};
}

// A snapshot payload must be its protocol's canonical record.
template <typename Decode, typename Encode>
Status typed_snapshot(ByteView payload, Decode decode, Encode encode, std::string_view not_typed,
                      std::string_view non_canonical) {
  auto snapshot = decode(payload);
  if (!snapshot) return fail(not_typed);
  auto again = encode(*snapshot);
  // A snapshot that decodes but cannot be encoded again counts as non-canonical too. The result is
  // kept in a flag so that the second encoding can be wiped before either return.
  const bool same = again && equal_bytes(*again, payload);
  if (again) secure_wipe(*again);
  if (!same) return fail(non_canonical);
  return ok();
}

// Besides checking the payload, this yields the item count its entry must state: 1 for a snapshot,
// the number of events for a log, which may be 0.
Result<uint32_t> validate_typed_payload(uint32_t section, ByteView payload) {
  switch (section) {
    case kSectionHealth:
      CADREM_TRY(typed_snapshot(payload, devicehealth::unmarshal_snapshot,
                                devicehealth::marshal_snapshot, kErrHealthPayloadNotTyped,
                                kErrHealthPayloadNonCanonical));
      return 1;
    case kSectionNetwork:
      CADREM_TRY(typed_snapshot(payload, networkdiagnostics::unmarshal_snapshot,
                                networkdiagnostics::marshal_snapshot, kErrNetworkPayloadNotTyped,
                                kErrNetworkPayloadNonCanonical));
      return 1;
    case kSectionLog: {
      CADREM_ASSIGN(LogSequence s, unmarshal_log_sequence(payload));
      const auto count = static_cast<uint32_t>(s.events.size());
      zero_log_sequence(s);
      return count;
    }
    case kSectionService:
      CADREM_TRY(typed_snapshot(payload, servicestatus::unmarshal_snapshot,
                                servicestatus::marshal_snapshot, kErrServicePayloadNotTyped,
                                kErrServicePayloadNonCanonical));
      return 1;
    default:
      return fail(kErrSectionIdInvalid);
  }
}

// An unavailable or omitted entry carries nothing.
bool empty_entry(const Entry& e) {
  // The field set must still be the normal one and the digest that of empty input, not an absent
  // digest. With the excluded list checked by validate_entry, an entry without data has no free
  // fields besides its reason.
  return e.field_set == kFieldSet && e.collected_field_ids.empty() && e.item_count == 0 &&
         e.payload_length == 0 && e.payload.empty() &&
         crypto::constant_time_equal(e.payload_digest, empty_digest());
}

// The checks that hold for each status come first, then the status decides the rest. A section
// that the mask selects must be included or unavailable; one it leaves out must be omitted.
Status validate_entry(uint32_t mask, const Entry& e) {
  if (e.section_id < 1 || e.section_id > kSectionCount) return fail(kErrSectionIdInvalid);
  if (e.excluded_field_ids != excluded_field_catalog(e.section_id)) {
    return fail(kErrExcludedFieldsInvalid);
  }
  const bool chosen = selected(mask, e.section_id);
  switch (e.status) {
    case kStatusIncluded: {
      if (!chosen) return fail(kErrStatusSelectionMismatch);
      if (e.reason != 0) return fail(kErrReasonInvalid);
      // This decodes the payload, so a malformed one is reported with its section's code before
      // the entry's stated length, count or digest is looked at.
      CADREM_ASSIGN(const auto collected, collected_fields_for_payload(e.section_id, e.payload));
      if (e.field_set != field_set_for_section(e.section_id) ||
          e.collected_field_ids != collected) {
        return fail(kErrCollectedFieldsInvalid);
      }
      // A log with no events is a valid payload with zero items, hence the exception; a snapshot
      // counts as one item.
      if ((e.item_count == 0 && e.section_id != kSectionLog) || e.payload_length == 0 ||
          e.payload_length != e.payload.size() || e.payload_digest.size() != kDigestSize) {
        return fail(kErrPayloadInvalid);
      }
      if (e.payload_length > kMaxDocumentBytes) return fail(kErrPayloadTooLarge);
      CADREM_ASSIGN(const uint32_t items, validate_typed_payload(e.section_id, e.payload));
      if (e.item_count != items) return fail(kErrItemCountInvalid);
      // The digest is computed from the payload itself and compared last, so a mismatch means that
      // the content is well formed but is not what the entry states.
      crypto::Digest256 digest = crypto::sha256(e.payload);
      const bool same = crypto::constant_time_equal(digest, e.payload_digest);
      secure_wipe(digest.data(), digest.size());
      if (!same) return fail(kErrPayloadDigestMismatch);
      return ok();
    }
    case kStatusUnavailable:
      // Unavailable applies to a section that was asked for, and the reason must be 2, 3 or 4;
      // reason 0 belongs to included entries.
      if (!chosen || e.reason < 2 || e.reason > 4 || !empty_entry(e)) {
        return fail(kErrUnavailableEntryInvalid);
      }
      return ok();
    case kStatusOmitted:
      if (chosen || e.reason != kReasonOmitted || !empty_entry(e)) {
        return fail(kErrOmittedEntryInvalid);
      }
      return ok();
    default:
      return fail(kErrStatusInvalid);
  }
}

// Settles the shape and the field order, which must match marshal_document. Whether the fields
// agree with each other is left to validate_entry, which needs the document's mask.
Result<Entry> read_entry(Decoder& d) {
  CADREM_TRY(d.array(10, kErrEntryInvalid));
  Entry e;
  CADREM_ASSIGN(e.section_id, d.uint32(kErrSectionIdInvalid));
  CADREM_ASSIGN(e.status, d.uint32(kErrStatusInvalid));
  CADREM_ASSIGN(e.reason, d.uint32(kErrReasonInvalid));
  CADREM_ASSIGN(e.field_set, d.uint32(kErrFieldSetInvalid));
  CADREM_ASSIGN(e.collected_field_ids, read_uint_list(d, kErrCollectedFieldsInvalid));
  CADREM_ASSIGN(e.excluded_field_ids, read_uint_list(d, kErrExcludedFieldsInvalid));
  CADREM_ASSIGN(e.item_count, d.uint32(kErrItemCountInvalid));
  CADREM_ASSIGN(e.payload_length, d.uint32(kErrPayloadLengthInvalid));
  CADREM_ASSIGN(e.payload_digest,
                d.bytes_bounded(kDigestSize, kDigestSize, kErrPayloadDigestInvalid));
  // The minimum is zero because unavailable and omitted entries carry an empty payload. An
  // included entry with an empty one is refused by validation.
  auto payload = d.bytes_bounded(0, kMaxDocumentBytes, kErrPayloadInvalid);
  if (!payload) {
    secure_wipe(e.payload_digest);
    return fail(payload.error());
  }
  e.payload = std::move(*payload);
  return e;
}

Result<Document> read_document(ByteView data) {
  Decoder d(data, kDocumentLimit, kDocumentLimit);
  CADREM_TRY(d.array(6, kErrDocumentInvalid));
  CADREM_TRY(d.exact_uint(kDocumentRecord, kErrDocumentInvalid));
  CADREM_TRY(d.exact_uint(1, kErrVersionMismatch));
  Document doc;
  CADREM_ASSIGN(doc.bundle_id, d.bytes_bounded(kIdSize, kIdSize, kErrIdInvalid));
  CADREM_ASSIGN(doc.bundle_generation, d.uint32(kErrGenerationInvalid));
  CADREM_ASSIGN(doc.section_mask, d.uint32(kErrSectionMaskInvalid));
  // The array always has kSectionCount entries, whatever the mask says: sections that were not
  // selected are present as omitted entries.
  CADREM_TRY(d.array(kSectionCount, kErrEntryCountInvalid));
  for (uint32_t i = 0; i < kSectionCount; ++i) {
    auto entry = read_entry(d);
    if (!entry) {
      zero_document(doc);
      return fail(entry.error());
    }
    doc.entries.push_back(std::move(*entry));
  }
  if (auto end = d.done(); !end) {
    zero_document(doc);
    return fail(end.error());
  }
  return doc;
}

Status check_log_event(ByteView event) {
  // The size is bounded before the event reaches the logtail decoder, which also gives an empty
  // event its own code rather than the "not typed" one.
  if (event.empty() || event.size() > kMaxLogEventBytes) return fail(kErrLogEventInvalid);
  auto decoded = logtail::unmarshal_event(event);
  if (!decoded) return fail(kErrLogEventNotTyped);
  auto again = logtail::marshal_event(*decoded);
  // The decoded tail id is no longer needed once the event is encoded again, so it is wiped before
  // the comparison and its two outcomes.
  secure_wipe(decoded->tail_id);
  const bool same = again && equal_bytes(*again, event);
  if (again) secure_wipe(*again);
  if (!same) return fail(kErrLogEventNonCanonical);
  return ok();
}

// Expects a sequence that has been validated, or is being validated: its callers use it for the
// trial encoding, the canonical check and the final output. The encoder still enforces the total
// size.
Result<Bytes> encode_log_sequence(const LogSequence& s) {
  Encoder e(kDocumentLimit, kLogSequenceStringLimit);
  e.array(3).uint(kLogSequenceRecord).uint(1).array(static_cast<uint32_t>(s.events.size()));
  for (const Bytes& event : s.events) e.bytes(event);
  auto out = e.output();
  // output() hands back a copy, so the encoder's own buffer remains to be cleared, and this must
  // follow the copying.
  e.wipe();
  return out;
}

}  // namespace

const Bytes& empty_digest() {
  // Computed on the first call and kept for the life of the program, so the returned reference
  // stays valid. Initialization of a local static is thread-safe in C++.
  static const Bytes digest = [] {
    const crypto::Digest256 d = crypto::sha256({});
    return Bytes(d.begin(), d.end());
  }();
  return digest;
}

uint32_t field_set_for_section(uint32_t section) {
  return section >= 1 && section <= kSectionCount ? kFieldSet : 0;
}

// The full list for a section. An entry may have to state fewer ids, depending on its payload;
// collected_fields_for_payload decides that.
std::vector<uint32_t> collected_field_catalog(uint32_t section) {
  switch (section) {
    case kSectionHealth:
      return one_to(8);
    case kSectionNetwork:
      return one_to(9);
    case kSectionLog:
      return one_to(7);
    case kSectionService:
      return one_to(6);
    default:
      return {};
  }
}

std::vector<uint32_t> excluded_field_catalog(uint32_t section) {
  return section >= 1 && section <= kSectionCount ? one_to(kExcludedCount)
                                                  : std::vector<uint32_t>{};
}

void zero_document(Document& d) {
  secure_wipe(d.bundle_id);
  for (Entry& e : d.entries) zero_entry(e);
  d = Document{};
}

void zero_log_sequence(LogSequence& s) {
  // Each event is wiped before the vector is emptied, since clear() ends the elements' lives
  // without erasing their bytes.
  for (Bytes& event : s.events) secure_wipe(event);
  s.events.clear();
}

void zero_descriptor(ResourceDescriptor& d) {
  secure_wipe(d.bundle_id);
  secure_wipe(d.document_digest);
  d = ResourceDescriptor{};
}

// ---- descriptor ----

Status validate_descriptor(const ResourceDescriptor& d) {
  if (d.bundle_id.size() != kIdSize) return fail(kErrIdInvalid);
  if (d.bundle_generation == 0) return fail(kErrGenerationInvalid);
  if (d.direction != 1 && d.direction != 2) return fail(kErrDirectionInvalid);
  if (d.section_mask < 1 || d.section_mask > kAllSections) return fail(kErrSectionMaskInvalid);
  if (d.document_digest.size() != kDigestSize) return fail(kErrDocumentDigestInvalid);
  if (d.document_length < 1 || d.document_length > kMaxDocumentBytes) {
    return fail(kErrDocumentLengthInvalid);
  }
  // The chunk size is checked before it divides.
  if (d.chunk_bytes < 1 || d.chunk_bytes > kMaxChunkBytes) return fail(kErrChunkBytesInvalid);
  // Rounds up: 1000 bytes in chunks of 400 give 1399 / 400 = 3, while 800 bytes give 1199 / 400 =
  // 2.
  const uint32_t n = (d.document_length + d.chunk_bytes - 1) / d.chunk_bytes;
  if (n < 1 || n > kMaxChunks || d.chunk_count != n) return fail(kErrChunkCountInvalid);
  if (d.maximum_sealed_bytes < 1 || d.maximum_sealed_bytes > kMaxSealedBytes) {
    return fail(kErrSealedBytesInvalid);
  }
  // This comes last because the calculation relies on the length, chunk size and count checked
  // above.
  auto minimum = minimum_sealed_bytes(d);
  if (!minimum || d.maximum_sealed_bytes < *minimum) return fail(kErrSealedBytesInvalid);
  return ok();
}

// Each frame is the chunk record with the widest generations (4,294,967,295), direction 2 and
// mask 15: 137 bytes of fixed items and heads, the variable heads, and the ciphertext.
Result<uint64_t> minimum_sealed_bytes(const ResourceDescriptor& d) {
  // The function can be called without validate_descriptor, so it makes its own checks; the upper
  // limit on the count also bounds the loop.
  if (d.chunk_bytes == 0 || d.chunk_count == 0 || d.chunk_count > kMaxChunks) {
    return fail(kErrChunkCountInvalid);
  }
  uint64_t total = 0;
  for (uint64_t i = 0; i < d.chunk_count; ++i) {
    const uint64_t offset = i * d.chunk_bytes;
    // The last chunk holds what is left, and a chunk starting past the end counts as empty, which
    // also keeps the subtraction from wrapping below zero.
    const uint64_t p = offset < d.document_length
                           ? std::min<uint64_t>(d.document_length - offset, d.chunk_bytes)
                           : 0;
    // The ciphertext is 16 bytes longer than the plaintext. For 1000 bytes in chunks of 400, the
    // two full frames take 137 + 3 + 3 + 3 + 3 + 416 = 565 bytes each and the last, with 200
    // bytes, 137 + 3 + 3 + 2 + 2 + 216 = 363, so the minimum is 1493.
    total +=
        137 + width(d.document_length) + width(d.chunk_bytes) + width(p) + width(p + 16) + p + 16;
  }
  return total;
}

Result<Bytes> marshal_resource_descriptor(const ResourceDescriptor& d) {
  CADREM_TRY(validate_descriptor(d));
  Encoder e(kDescriptorFrameLimit, kDescriptorStringLimit);
  // The count of 11 must match the items written below, and their order must match the reader's,
  // because nothing in the encoding names a field.
  e.array(11).uint(kDescriptorRecord).uint(1).bytes(d.bundle_id).uint(d.bundle_generation);
  e.uint(d.direction).uint(d.section_mask).bytes(d.document_digest).uint(d.document_length);
  e.uint(d.chunk_bytes).uint(d.chunk_count).uint(d.maximum_sealed_bytes);
  return e.output();
}

Result<ResourceDescriptor> unmarshal_resource_descriptor(ByteView data) {
  if (data.empty() || data.size() > kDescriptorFrameLimit) {
    return fail(kErrResourceDescriptorInvalid);
  }
  ResourceDescriptor r;
  // The steps run inside a lambda so that an early return from any of them arrives at the one
  // place that wipes the partly filled descriptor.
  auto decoded = [&]() -> Status {
    Decoder d(data, kDescriptorFrameLimit, kDescriptorStringLimit);
    CADREM_TRY(d.array(11, kErrResourceDescriptorInvalid));
    CADREM_TRY(d.exact_uint(kDescriptorRecord, kErrResourceDescriptorInvalid));
    CADREM_TRY(d.exact_uint(1, kErrVersionMismatch));
    CADREM_ASSIGN(r.bundle_id, d.bytes_bounded(kIdSize, kIdSize, kErrIdInvalid));
    CADREM_ASSIGN(r.bundle_generation, d.uint32(kErrGenerationInvalid));
    CADREM_ASSIGN(r.direction, d.uint32(kErrDirectionInvalid));
    CADREM_ASSIGN(r.section_mask, d.uint32(kErrSectionMaskInvalid));
    CADREM_ASSIGN(r.document_digest,
                  d.bytes_bounded(kDigestSize, kDigestSize, kErrDocumentDigestInvalid));
    CADREM_ASSIGN(r.document_length, d.uint32(kErrDocumentLengthInvalid));
    CADREM_ASSIGN(r.chunk_bytes, d.uint32(kErrChunkBytesInvalid));
    CADREM_ASSIGN(r.chunk_count, d.uint32(kErrChunkCountInvalid));
    CADREM_ASSIGN(r.maximum_sealed_bytes, d.uint32(kErrSealedBytesInvalid));
    CADREM_TRY(d.done());
    CADREM_TRY(validate_descriptor(r));
    return check_canonical(data, marshal_resource_descriptor(r),
                           kErrResourceDescriptorNonCanonical);
  }();
  if (!decoded) {
    zero_descriptor(r);
    return fail(decoded.error());
  }
  return r;
}

// ---- document ----

Status validate_document(const Document& d) {
  if (d.bundle_id.size() != kIdSize) return fail(kErrIdInvalid);
  if (d.bundle_generation == 0) return fail(kErrGenerationInvalid);
  if (d.section_mask < 1 || d.section_mask > kAllSections) return fail(kErrSectionMaskInvalid);
  if (d.entries.size() != kSectionCount) return fail(kErrEntryCountInvalid);
  for (uint32_t i = 0; i < kSectionCount; ++i) {
    // Tying the section to the position rules out missing, repeated and reordered sections in one
    // test.
    if (d.entries[i].section_id != i + 1) return fail(kErrSectionOrderInvalid);
    CADREM_TRY(validate_entry(d.section_mask, d.entries[i]));
  }
  return ok();
}

Result<Bytes> marshal_document(const Document& d) {
  CADREM_TRY(validate_document(d));
  Encoder e(kDocumentLimit, kDocumentLimit);
  e.array(6).uint(kDocumentRecord).uint(1).bytes(d.bundle_id).uint(d.bundle_generation);
  e.uint(d.section_mask).array(static_cast<uint32_t>(d.entries.size()));
  for (const Entry& entry : d.entries) {
    e.array(10).uint(entry.section_id).uint(entry.status).uint(entry.reason).uint(entry.field_set);
    write_uint_list(e, entry.collected_field_ids);
    write_uint_list(e, entry.excluded_field_ids);
    e.uint(entry.item_count).uint(entry.payload_length).bytes(entry.payload_digest);
    // The encoder keeps its first error and ignores later writes, so the chain needs no checks;
    // output() below reports what went wrong.
    e.bytes(entry.payload);
  }
  auto out = e.output();
  e.wipe();
  return out;
}

Result<Document> unmarshal_document(ByteView data) {
  if (data.empty() || data.size() > kDocumentLimit) return fail(kErrDocumentTooLarge);
  CADREM_ASSIGN(Document doc, read_document(data));
  auto checked = [&]() -> Status {
    CADREM_TRY(validate_document(doc));
    // marshal_document validates the document once more before encoding it, so the payloads are
    // decoded again here; a change to validation affects both passes.
    return check_canonical(data, marshal_document(doc), kErrDocumentNonCanonical);
  }();
  if (!checked) {
    zero_document(doc);
    return fail(checked.error());
  }
  return doc;
}

// ---- log sequence ----

Status validate_log_sequence(const LogSequence& s) {
  if (s.events.size() > kMaxLogEvents) return fail(kErrLogEventCountInvalid);
  // Empty for the first event, which has no neighbour to match and may start at any sequence
  // number and source generation.
  std::optional<logtail::Event> previous;
  for (const Bytes& bytes : s.events) {
    CADREM_TRY(check_log_event(bytes));
    auto event = logtail::unmarshal_event(bytes);
    if (!event) return fail(kErrLogEventNotTyped);
    if (previous) {
      const bool same_tail = crypto::constant_time_equal(event->tail_id, previous->tail_id) &&
                             event->tail_generation == previous->tail_generation;
      // Without the UINT32_MAX test the addition would wrap to 0, and an event numbered 0 would
      // pass as the successor of the highest number.
      const bool contiguous =
          previous->sequence != UINT32_MAX && event->sequence == previous->sequence + 1;
      const bool rising = event->source_generation >= previous->source_generation;
      // All three comparisons are done by now, so the older tail id can be cleared before any of
      // the returns below.
      secure_wipe(previous->tail_id);
      if (!same_tail) {
        secure_wipe(event->tail_id);
        return fail(kErrLogSequenceContextInvalid);
      }
      if (!contiguous) {
        secure_wipe(event->tail_id);
        return fail(kErrLogSequenceNotContiguous);
      }
      if (!rising) {
        secure_wipe(event->tail_id);
        return fail(kErrLogSequenceGenerationInvalid);
      }
    }
    // The current event becomes the neighbour for the next round; its tail id is wiped there, or
    // after the loop if it was the last.
    previous = std::move(*event);
  }
  if (previous) secure_wipe(previous->tail_id);
  if (!s.events.empty()) {
    // Events that are each within their limit can still exceed the frame limit together, so a
    // trial encoding settles whether the sequence fits. Its bytes are not needed and are wiped.
    CADREM_ASSIGN(Bytes trial, encode_log_sequence(s));
    secure_wipe(trial);
  }
  return ok();
}

Result<Bytes> marshal_log_sequence(const LogSequence& s) {
  CADREM_TRY(validate_log_sequence(s));
  return encode_log_sequence(s);
}

Result<LogSequence> unmarshal_log_sequence(ByteView data) {
  if (data.empty() || data.size() > kDocumentLimit) return fail(kErrLogSequenceTooLarge);
  LogSequence s;
  auto decoded = [&]() -> Status {
    Decoder d(data, kDocumentLimit, kLogSequenceStringLimit);
    CADREM_TRY(d.array(3, kErrLogSequenceInvalid));
    CADREM_TRY(d.exact_uint(kLogSequenceRecord, kErrLogSequenceInvalid));
    CADREM_TRY(d.exact_uint(1, kErrVersionMismatch));
    CADREM_ASSIGN(const uint32_t count, d.array_length(kErrLogEventCountInvalid));
    if (count > kMaxLogEvents) return fail(kErrLogEventCountInvalid);
    for (uint32_t i = 0; i < count; ++i) {
      CADREM_ASSIGN(Bytes event, d.bytes_bounded(1, kMaxLogEventBytes, kErrLogEventInvalid));
      // The event is stored before it is checked, so that a failing one is already in the sequence
      // when the failure path wipes it.
      s.events.push_back(std::move(event));
      CADREM_TRY(check_log_event(s.events.back()));
    }
    CADREM_TRY(d.done());
    CADREM_TRY(validate_log_sequence(s));
    // Encodes directly rather than through marshal_log_sequence, because the line above has just
    // validated the sequence.
    return check_canonical(data, encode_log_sequence(s), kErrLogSequenceNonCanonical);
  }();
  if (!decoded) {
    zero_log_sequence(s);
    return fail(decoded.error());
  }
  return s;
}

// ---- collected fields ----

Result<std::vector<uint32_t>> collected_fields_for_payload(uint32_t section, ByteView payload) {
  // Refuses unknown sections and undecodable payloads first. That is why the branches below use
  // their decoding results without a check, and why the default branch can only be the log.
  if (auto typed = validate_typed_payload(section, payload); !typed) return fail(typed.error());
  auto unavailable_or_all = [&](bool unavailable) {
    // A snapshot that reports itself unavailable supports just fields 1 and 2; with any other
    // status the section's full catalog is expected.
    return unavailable ? std::vector<uint32_t>{1, 2} : collected_field_catalog(section);
  };
  switch (section) {
    case kSectionHealth: {
      auto s = devicehealth::unmarshal_snapshot(payload);
      secure_wipe(s->health_id);
      return unavailable_or_all(s->status == devicehealth::kStatusUnavailable);
    }
    case kSectionNetwork: {
      auto s = networkdiagnostics::unmarshal_snapshot(payload);
      secure_wipe(s->diagnostics_id);
      return unavailable_or_all(s->values.status == networkdiagnostics::kStatusUnavailable);
    }
    case kSectionService: {
      auto s = servicestatus::unmarshal_snapshot(payload);
      secure_wipe(s->status_id);
      return unavailable_or_all(s->values.status == servicestatus::kStatusUnavailable);
    }
    default: {  // the log section
      CADREM_ASSIGN(LogSequence s, unmarshal_log_sequence(payload));
      bool any = false, record = false, discarded = false;
      for (const Bytes& bytes : s.events) {
        auto event = logtail::unmarshal_event(bytes);
        any = true;
        record |= event->kind == logtail::kKindRecord;
        discarded |= event->kind == logtail::kKindDiscarded;
        secure_wipe(event->tail_id);
      }
      zero_log_sequence(s);
      std::vector<uint32_t> ids;
      // The ids depend on the kinds of events present and are added in ascending order, as the
      // entry's list must be. A log of records alone gives 1 to 6, one of discarded events alone
      // gives 1, 2, 3, 7, and an empty log gives no ids.
      if (any) ids.insert(ids.end(), {1, 2, 3});
      if (record) ids.insert(ids.end(), {4, 5, 6});
      if (discarded) ids.push_back(7);
      return ids;
    }
  }
}

}  // namespace cadrem::diagnosticbundle
