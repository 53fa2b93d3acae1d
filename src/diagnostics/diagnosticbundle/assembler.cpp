/*
 * Turns already collected values into a sealed-ready bundle document and its descriptor. assemble
 * checks the request, then visits the sections in ascending order; each one becomes an included,
 * unavailable or omitted entry. Typed values are encoded, decoded and encoded again before they
 * count as payload, and an entry's count, length and digest are derived from that payload. The
 * finished document is hashed and described, and the descriptor is encoded once just to have it
 * validated. Buffers holding collected data are wiped on the failure paths as well as after use.
 */
#include "diagnostics/diagnosticbundle/assembler.h"

#include <string>

#include "crypto/crypto.h"
#include "diagnostics/diagnosticbundle/errors.h"
#include "diagnostics/diagrecord/diagrecord.h"

namespace cadrem::diagnosticbundle {
namespace {

// Cancellation is reported before a timeout. Reaching the deadline exactly counts as expired: with
// a start at 10 s, a check at 14.999 s passes and one at 15 s fails. A clock reading before the
// start is treated as a timeout too, as the elapsed time would be negative.
Status check_deadline(const cadrem::Context& ctx, SteadyTime start, const SteadyClock& clock) {
  if (ctx.done()) return fail(kErrAssemblyCanceled);
  const SteadyTime now = clock.now();
  if (now < start || now - start >= kAssemblyDeadline) return fail(kErrAssemblyTimeout);
  return ok();
}

// The value must survive a canonical round trip; the first encoding is the payload.
template <typename Value, typename Encode, typename Decode, typename Wipe>
Result<Bytes> round_trip(const Value& value, Encode encode, Decode decode, Wipe wipe_decoded,
                         std::string_view invalid, std::string_view non_canonical) {
  auto first = encode(value);
  if (!first) return fail(invalid);
  auto decoded = decode(*first);
  if (!decoded) {
    secure_wipe(*first);
    return fail(invalid);
  }
  // The decoded copy is wiped as soon as the second encoding exists. If that encoding fails, there
  // is nothing to compare and the value is reported as non-canonical, like one whose bytes differ.
  auto second = encode(*decoded);
  wipe_decoded(*decoded);
  const bool same = second && equal_bytes(*second, *first);
  if (second) secure_wipe(*second);
  if (!same) {
    secure_wipe(*first);
    return fail(non_canonical);
  }
  return first;
}

Result<Bytes> typed_log_payload(const std::vector<logtail::Event>& events) {
  if (events.size() > kMaxLogEvents) return fail(kErrLogEventCountInvalid);
  LogSequence sequence;
  // The inner function gathers the early returns of the loop and of the final encoding in one
  // place, so the event bytes are wiped below on success and failure alike.
  auto encoded = [&]() -> Result<Bytes> {
    for (const logtail::Event& event : events) {
      CADREM_ASSIGN(Bytes bytes, round_trip(
                                     event, logtail::marshal_event, logtail::unmarshal_event,
                                     [](logtail::Event& e) { secure_wipe(e.tail_id); },
                                     kErrLogFixtureInvalid, kErrLogFixtureNonCanonical));
      sequence.events.push_back(std::move(bytes));
    }
    // Rules between events, such as the order of their sequence numbers, are applied here. Events
    // that pass one by one can still be refused together, with the same code as a bad single
    // event.
    auto out = marshal_log_sequence(sequence);
    if (!out) return fail(kErrLogFixtureInvalid);
    return out;
  }();
  zero_log_sequence(sequence);
  return encoded;
}

// Starts with the digest of an empty payload, which omitted and unavailable entries keep.
// included_entry replaces it.
Entry base_entry(uint32_t section) {
  return Entry{.section_id = section,
               .field_set = field_set_for_section(section),
               .excluded_field_ids = excluded_field_catalog(section),
               .payload_digest = empty_digest()};
}

uint32_t item_count(uint32_t section, ByteView payload) {
  if (section != kSectionLog) return 1;
  auto sequence = unmarshal_log_sequence(payload);
  // A log payload that can't be decoded counts as 0 items. Sections other than the log hold one
  // snapshot, hence the fixed 1 above.
  if (!sequence) return 0;
  const auto count = static_cast<uint32_t>(sequence->events.size());
  zero_log_sequence(*sequence);
  return count;
}

// Takes the payload as a result so that callers can pass an encoding step straight in; its error
// is handed on unchanged.
Result<Entry> included_entry(Entry entry, Result<Bytes> payload) {
  if (!payload) return fail(payload.error());
  entry.status = kStatusIncluded;
  entry.reason = 0;
  auto collected = collected_fields_for_payload(entry.section_id, *payload);
  if (!collected) {
    secure_wipe(*payload);
    return fail(collected.error());
  }
  entry.collected_field_ids = std::move(*collected);
  entry.item_count = item_count(entry.section_id, *payload);
  entry.payload_length = static_cast<uint32_t>(payload->size());
  const crypto::Digest256 digest = crypto::sha256(*payload);
  entry.payload_digest.assign(digest.begin(), digest.end());
  // Must stay last: the fields, item count, length and digest above are read from the payload,
  // which is given away here.
  entry.payload = std::move(*payload);
  return entry;
}

// A selected section without a value has to say why, so reason 0 is an error. Other reasons are
// stored as given, and one out of range is refused later, when the document is encoded.
Result<Entry> unavailable_or_missing(Entry entry, uint32_t reason) {
  if (reason == 0) return fail(kErrUnavailableReasonRequired);
  entry.status = kStatusUnavailable;
  entry.reason = reason;
  return entry;
}

Result<Entry> assemble_section(const Fixtures& f, uint32_t section) {
  Entry entry = base_entry(section);
  // Section n uses mask bit n - 1, so section 3 is tested with mask 4 as 4 >> 2 = 1. The range
  // test must come first, because shifting a 32-bit value by 32 or more is undefined. An
  // unselected section is omitted even if a value for it was supplied.
  if (section < 1 || section > 32 || (f.section_mask >> (section - 1) & 1) == 0) {
    entry.status = kStatusOmitted;
    entry.reason = kReasonOmitted;
    return entry;
  }
  switch (section) {
    case kSectionHealth:
      if (!f.health) return unavailable_or_missing(std::move(entry), f.health_unavailable_reason);
      return included_entry(
          std::move(entry),
          round_trip(
              *f.health, devicehealth::marshal_snapshot, devicehealth::unmarshal_snapshot,
              [](devicehealth::Snapshot& s) { secure_wipe(s.health_id); }, kErrHealthFixtureInvalid,
              kErrHealthFixtureNonCanonical));
    case kSectionNetwork:
      if (!f.network) {
        return unavailable_or_missing(std::move(entry), f.network_unavailable_reason);
      }
      return included_entry(
          std::move(entry),
          round_trip(
              *f.network, networkdiagnostics::marshal_snapshot,
              networkdiagnostics::unmarshal_snapshot,
              [](networkdiagnostics::Snapshot& s) { secure_wipe(s.diagnostics_id); },
              kErrNetworkFixtureInvalid, kErrNetworkFixtureNonCanonical));
    case kSectionLog:
      // A log section without events and without a reason is included, empty.
      if (!f.logs && f.log_unavailable_reason != 0) {
        return unavailable_or_missing(std::move(entry), f.log_unavailable_reason);
      }
      return included_entry(std::move(entry),
                            typed_log_payload(f.logs ? *f.logs : std::vector<logtail::Event>{}));
    case kSectionService:
      if (!f.service) {
        return unavailable_or_missing(std::move(entry), f.service_unavailable_reason);
      }
      return included_entry(
          std::move(entry),
          round_trip(
              *f.service, servicestatus::marshal_snapshot, servicestatus::unmarshal_snapshot,
              [](servicestatus::Snapshot& s) { secure_wipe(s.status_id); },
              kErrServiceFixtureInvalid, kErrServiceFixtureNonCanonical));
    // Reached only if the mask selects a section that has no case above.
    default:
      return fail(kErrSectionIdInvalid);
  }
}

}  // namespace

void AssemblyResult::zero() {
  // Wiping comes before clearing, since a buffer cleared first would have no bytes left in range
  // to overwrite.
  zero_descriptor(descriptor);
  secure_wipe(document);
  secure_wipe(digest);
  document.clear();
  digest.clear();
}

Result<AssemblyResult> assemble(const cadrem::Context* ctx, const Fixtures& f,
                                const SteadyClock& clock) {
  if (!ctx) return fail(kErrAssemblyContextInvalid);
  const SteadyTime start = clock.now();
  // Runs before the inputs are looked at, so a canceled request reports the cancellation even if
  // its fields are invalid too.
  CADREM_TRY(check_deadline(*ctx, start, clock));
  if (f.bundle_id.size() != kIdSize) return fail(kErrIdInvalid);
  if (f.bundle_generation == 0) return fail(kErrGenerationInvalid);
  if (f.section_mask < 1 || f.section_mask > kAllSections) return fail(kErrSectionMaskInvalid);
  const uint32_t chunk_bytes = f.chunk_bytes == 0 ? kDefaultChunkBytes : f.chunk_bytes;
  const uint32_t maximum_sealed_bytes =
      f.maximum_sealed_bytes == 0 ? kMaxSealedBytes : f.maximum_sealed_bytes;

  Document doc{.bundle_id = f.bundle_id,
               .bundle_generation = f.bundle_generation,
               .section_mask = f.section_mask};
  for (uint32_t section = 1; section <= kSectionCount; ++section) {
    // Wraps the time check and the assembly so that either failure passes through the wipe of the
    // entries gathered so far. A clock that runs out before section 3 thus discards sections 1 and
    // 2.
    auto entry = [&]() -> Result<Entry> {
      CADREM_TRY(check_deadline(*ctx, start, clock));
      return assemble_section(f, section);
    }();
    if (!entry) {
      zero_document(doc);
      return fail(entry.error());
    }
    doc.entries.push_back(std::move(*entry));
  }
  auto encoded = marshal_document(doc);
  // The entries are wiped whether or not the encoding succeeded; from here on only the encoded
  // document is used.
  zero_document(doc);
  if (!encoded) return fail(encoded.error());

  AssemblyResult out;
  out.document = std::move(*encoded);
  const crypto::Digest256 digest = crypto::sha256(out.document);
  out.digest.assign(digest.begin(), digest.end());
  const auto length = static_cast<uint32_t>(out.document.size());
  // The digest is copied, so the descriptor and the result hold separate buffers. The chunk count
  // rounds up: 5,000 bytes in chunks of 4,096 give (5,000 + 4,095) / 4,096 = 2, and exactly 4,096
  // bytes give 1. The divisor isn't zero, because 0 was replaced by the default above.
  out.descriptor = ResourceDescriptor{.bundle_id = f.bundle_id,
                                      .bundle_generation = f.bundle_generation,
                                      .direction = f.direction,
                                      .section_mask = f.section_mask,
                                      .document_digest = out.digest,
                                      .document_length = length,
                                      .chunk_bytes = chunk_bytes,
                                      .chunk_count = (length + chunk_bytes - 1) / chunk_bytes,
                                      .maximum_sealed_bytes = maximum_sealed_bytes};
  // The encoded bytes aren't needed. The call applies the descriptor's own rules, which is where a
  // bad direction, chunk size or chunk count is found, and on failure the whole result is wiped.
  auto checked = marshal_resource_descriptor(out.descriptor);
  if (!checked) {
    out.zero();
    return fail(checked.error());
  }
  secure_wipe(*checked);
  return out;
}

}  // namespace cadrem::diagnosticbundle
