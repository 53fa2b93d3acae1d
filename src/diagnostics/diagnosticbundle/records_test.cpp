/*
 * Pins the wire form and the refusal codes of the bundle's records. Local helpers build valid
 * descriptors, entries and documents; the tests then alter them and compare the resulting code,
 * with "ok" standing for success. Rules on values are exercised through marshalling, which
 * validates before it yields bytes, while decoding is exercised with altered output of the
 * marshallers and with hand-written CBOR. Where an input breaks several rules at once, the
 * expected code also fixes which check comes first.
 */
#include "diagnostics/diagnosticbundle/records.h"

#include <gtest/gtest.h>

#include "core/testing.h"
#include "crypto/crypto.h"
#include "diagnostics/diagnosticbundle/errors.h"
#include "diagnostics/diagnosticbundle/testing/fixtures.h"

namespace cadrem::diagnosticbundle {
namespace {

using test_support::code_of;
using test_support::hex;
namespace fx = testing;
using fx::sha;

// The defaults sit on the limits: 65,536 bytes at 4096 each make 16 chunks, with exactly the
// sealed size they need. The count rounds up, so 10,000 bytes give (10,000 + 4095) / 4096 = 3. A
// zero chunk size gets a count of 1, which avoids dividing by zero and lets the refusal of the
// size itself be tested.
ResourceDescriptor descriptor(uint32_t length = 65'536, uint32_t chunk = 4096,
                              uint32_t sealed = 68'208) {
  return ResourceDescriptor{.bundle_id = fx::kBundleId,
                            .bundle_generation = 1,
                            .direction = 2,
                            .section_mask = 15,
                            .document_digest = Bytes(32, 0xDD),
                            .document_length = length,
                            .chunk_bytes = chunk,
                            .chunk_count = chunk == 0 ? 1 : (length + chunk - 1) / chunk,
                            .maximum_sealed_bytes = sealed};
}

// Both results are dereferenced unchecked, so the events must be valid singly and contiguous as a
// sequence; refusals have to be tested on the marshaller directly.
Bytes log_sequence_bytes(const std::vector<logtail::Event>& events) {
  LogSequence s;
  for (const auto& e : events) s.events.push_back(*logtail::marshal_event(e));
  return *marshal_log_sequence(s);
}

// Item count, payload length and payload stay zero or empty, yet the excluded list is still
// written in full and the digest is that of zero bytes, not an empty or zero-filled field.
Entry omitted(uint32_t section) {
  return Entry{.section_id = section,
               .status = kStatusOmitted,
               .reason = kReasonOmitted,
               .field_set = 1,
               .excluded_field_ids = excluded_field_catalog(section),
               .payload_digest = empty_digest()};
}
// Initialisers run in the order written, so size and digest are taken from the same `payload` that
// is then copied in. `reason` stays 0 for an included entry.
Entry included(uint32_t section, Bytes payload, uint32_t items, std::vector<uint32_t> collected) {
  return Entry{.section_id = section,
               .status = kStatusIncluded,
               .field_set = 1,
               .collected_field_ids = std::move(collected),
               .excluded_field_ids = excluded_field_catalog(section),
               .item_count = items,
               .payload_length = static_cast<uint32_t>(payload.size()),
               .payload_digest = sha(payload),
               .payload = payload};
}
Entry health_entry() {
  return included(kSectionHealth, *devicehealth::marshal_snapshot(fx::health()), 1,
                  collected_field_catalog(kSectionHealth));
}
// Sections 2 to 4 are omitted whatever `mask` says. A mask that selects one of them therefore
// needs that entry replaced before the document is valid.
Document document(uint32_t mask, Entry first) {
  return Document{.bundle_id = fx::kBundleId,
                  .bundle_generation = 1,
                  .section_mask = mask,
                  .entries = {std::move(first), omitted(2), omitted(3), omitted(4)}};
}

TEST(DiagnosticBundleDescriptor, Bounds) {
  // Sealing costs extra bytes per chunk: 158 is 1 + 157 for a single one-byte chunk, and 68,208 is
  // 65,536 + 16 * 167 for sixteen full ones.
  EXPECT_EQ(*minimum_sealed_bytes(descriptor(1, 1, 158)), 158u);
  EXPECT_EQ(*minimum_sealed_bytes(descriptor()), 68'208u);
  struct Case {
    ResourceDescriptor d;
    std::string_view code;
  };
  // At 4096 each, 10,000 bytes need three chunks (4096 + 4096 + 1808), so 4 is one too many and 2
  // one too few.
  ResourceDescriptor count_high = descriptor(10'000, 4096, 81'920);
  count_high.chunk_count = 4;
  ResourceDescriptor count_low = count_high;
  count_low.chunk_count = 2;
  // Values lie one step either side of a limit. A length of 65,537 also makes 17 chunks, but the
  // length code is expected, so length is judged before count. 4097 bytes in chunks of 256 keep
  // both sizes legal and fail on the 17 chunks alone.
  const Case cases[] = {
      {descriptor(), "ok"},
      {descriptor(65'536, 4096, 68'207), kErrSealedBytesInvalid},
      {descriptor(1, 4096, 81'921), kErrSealedBytesInvalid},
      {descriptor(1, 1, 157), kErrSealedBytesInvalid},
      {descriptor(1, 1, 158), "ok"},
      {descriptor(65'537, 4096, 81'920), kErrDocumentLengthInvalid},
      {descriptor(4096, 4097, 81'920), kErrChunkBytesInvalid},
      {descriptor(4097, 256, 81'920), kErrChunkCountInvalid},
      {descriptor(4096, 0, 81'920), kErrChunkBytesInvalid},
      {count_high, kErrChunkCountInvalid},
      {count_low, kErrChunkCountInvalid},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(marshal_resource_descriptor(c.d)), c.code) << c.d.document_length;
  }

  const Bytes bytes = *marshal_resource_descriptor(descriptor(1, 5, 158));
  EXPECT_EQ(*unmarshal_resource_descriptor(bytes), descriptor(1, 5, 158));
  Bytes long_chunk = bytes;  // chunk bytes 5 written as 0x18 0x05
  // The encoding ends in 05, 01, 18 9e: chunk bytes 5, count 1, and 158 in two bytes. The chunk
  // size is thus four bytes from the end.
  const size_t at = bytes.size() - 4;
  ASSERT_EQ(long_chunk[at], 0x05);
  long_chunk[at] = 0x18;
  long_chunk.insert(long_chunk.begin() + at + 1, 0x05);
  // The value is still 5, so the refusal comes from the longer-than-needed integer form and is
  // reported under the field being read.
  EXPECT_EQ(code_of(unmarshal_resource_descriptor(long_chunk)), kErrChunkBytesInvalid);
  Bytes trailing = bytes;
  trailing.push_back(0);
  EXPECT_EQ(code_of(unmarshal_resource_descriptor(trailing)), kErrTrailingData);
  EXPECT_EQ(code_of(unmarshal_resource_descriptor({})), kErrResourceDescriptorInvalid);
  // One byte over the frame limit of 4608, although 0x8b is the right head for the descriptor's
  // 11-element array.
  EXPECT_EQ(code_of(unmarshal_resource_descriptor(Bytes(4609, 0x8b))),
            kErrResourceDescriptorInvalid);
}

TEST(DiagnosticBundleLogSequence, EncodingAndOrder) {
  EXPECT_EQ(*marshal_log_sequence({}), hex("83 18 92 01 80"));
  const Bytes full = log_sequence_bytes(fx::log_events(256));
  // 256 events need the three-byte array head 99 01 00, which makes the fixed prefix seven bytes
  // instead of five.
  EXPECT_EQ(Bytes(full.begin(), full.begin() + 7), hex("83 18 92 01 99 01 00"));
  EXPECT_EQ(unmarshal_log_sequence(full)->events.size(), 256u);
  LogSequence too_many;
  for (const auto& e : fx::log_events(257)) too_many.events.push_back(*logtail::marshal_event(e));
  EXPECT_EQ(code_of(marshal_log_sequence(too_many)), kErrLogEventCountInvalid);

  auto pair = [](logtail::Event a, logtail::Event b) {
    return code_of(marshal_log_sequence(
        LogSequence{{*logtail::marshal_event(a), *logtail::marshal_event(b)}}));
  };
  auto events = fx::log_events(2);
  logtail::Event skip = events[1];
  // `skip`, `other_tail` and `lower` are copied while the source generation is still 1. Once the
  // first event moves to 2, all three also go back a generation, so the codes expected for the
  // first two show that tail and sequence are checked before generation.
  skip.sequence = 3;
  logtail::Event other_tail = events[1];
  other_tail.tail_id = Bytes(16, 1);
  logtail::Event lower = events[1];
  events[0].source_generation = 2;
  logtail::Event equal = events[1];
  equal.source_generation = 2;
  logtail::Event top = events[0];
  top.sequence = UINT32_MAX;
  logtail::Event after_top = events[1];
  after_top.sequence = 0;  // refused as an event anyway; any follower of the top fails
  EXPECT_EQ(pair(events[0], skip), kErrLogSequenceNotContiguous);
  EXPECT_EQ(pair(events[0], other_tail), kErrLogSequenceContextInvalid);
  EXPECT_EQ(pair(events[0], lower), kErrLogSequenceGenerationInvalid);
  EXPECT_EQ(pair(events[0], equal), "ok");
  logtail::Event next_of_top = events[1];
  // UINT32_MAX + 1 would wrap to 0, which no valid event carries, so an ordinary sequence number
  // is used to show that nothing may follow the top.
  next_of_top.sequence = 5;
  EXPECT_EQ(pair(top, next_of_top), kErrLogSequenceNotContiguous);

  // Empty input shares the code for oversized input. Below, an empty byte string (40) is refused
  // as an event by its size, while one byte (41 00) gets as far as being parsed as an event.
  EXPECT_EQ(code_of(unmarshal_log_sequence({})), kErrLogSequenceTooLarge);
  EXPECT_EQ(code_of(unmarshal_log_sequence(hex("83 18 92 01 81 40"))), kErrLogEventInvalid);
  EXPECT_EQ(code_of(unmarshal_log_sequence(hex("83 18 92 01 81 41 00"))), kErrLogEventNotTyped);
}

TEST(DiagnosticBundleDocument, EntryRules) {
  struct Case {
    const char* name;
    Document doc;
    std::string_view code;
  };
  // Takes the document by value, so each change works on its own copy and `base` stays valid for
  // the later cases.
  auto with = [](Document d, auto change) {
    change(d);
    return d;
  };
  const Document base = document(1, health_entry());
  const Bytes empty_log = *marshal_log_sequence({});
  Document empty_log_doc = base;
  // Section n is selected by bit 1 << (n - 1), so 5 = 1 + 4 selects health and log. A selected log
  // without events is still included, with no items and no collected fields.
  empty_log_doc.section_mask = 5;
  empty_log_doc.entries[2] = included(kSectionLog, empty_log, 0, {});
  Document unavailable = base;
  // An unavailable section keeps its mask bit (3 = 1 + 2), unlike an omitted one, and carries its
  // own range of reasons.
  unavailable.section_mask = 3;
  unavailable.entries[1] = omitted(2);
  unavailable.entries[1].status = kStatusUnavailable;
  unavailable.entries[1].reason = 3;

  const Case cases[] = {
      {"health", base, "ok"},
      {"empty log", empty_log_doc, "ok"},
      {"unavailable", unavailable, "ok"},
      {"order 2 1 3 4", with(base, [](auto& d) { std::swap(d.entries[0], d.entries[1]); }),
       kErrSectionOrderInvalid},
      {"three entries", with(base, [](auto& d) { d.entries.pop_back(); }), kErrEntryCountInvalid},
      {"included, bit clear", with(base, [](auto& d) { d.section_mask = 2; }),
       kErrStatusSelectionMismatch},
      {"omitted, selected", with(base, [](auto& d) { d.section_mask = 3; }),
       kErrOmittedEntryInvalid},
      {"unavailable, reason 1", with(unavailable, [](auto& d) { d.entries[1].reason = 1; }),
       kErrUnavailableEntryInvalid},
      {"unavailable, reason 5", with(unavailable, [](auto& d) { d.entries[1].reason = 5; }),
       kErrUnavailableEntryInvalid},
      {"omitted, zero digest",
       with(base, [](auto& d) { d.entries[3].payload_digest = Bytes(32, 0); }),
       kErrOmittedEntryInvalid},
      {"health, no items", with(base, [](auto& d) { d.entries[0].item_count = 0; }),
       kErrPayloadInvalid},
      {"health, two items", with(base, [](auto& d) { d.entries[0].item_count = 2; }),
       kErrItemCountInvalid},
      {"health, wrong digest", with(base, [](auto& d) { d.entries[0].payload_digest[5] ^= 1; }),
       kErrPayloadDigestMismatch},
      {"health, not a snapshot",
       with(base,
            [](auto& d) {
              // Length and digest still describe the old snapshot, so the expected code requires
              // the payload to be parsed before either is compared.
              d.entries[0].payload = Bytes{1, 2, 3};
            }),
       kErrHealthPayloadNotTyped},
      {"health, one collected field short",
       with(base, [](auto& d) { d.entries[0].collected_field_ids.pop_back(); }),
       kErrCollectedFieldsInvalid},
      {"excluded 1 to 11", with(base, [](auto& d) { d.entries[3].excluded_field_ids.pop_back(); }),
       kErrExcludedFieldsInvalid},
      {"excluded 1 to 13",
       with(base, [](auto& d) { d.entries[3].excluded_field_ids.push_back(13); }),
       kErrExcludedFieldsInvalid},
  };
  for (const Case& c : cases) {
    auto bytes = marshal_document(c.doc);
    EXPECT_EQ(code_of(bytes), c.code) << c.name;
    // Only accepted documents have bytes to decode; for these the round trip must give back every
    // field.
    if (bytes) {
      EXPECT_EQ(*unmarshal_document(*bytes), c.doc) << c.name;
    }
  }
}

TEST(DiagnosticBundleDocument, CollectedFields) {
  using V = std::vector<uint32_t>;
  // The collected fields of a log depend on the event kinds present: rotations alone yield 1 to 3,
  // a discard adds 7, and a record yields 1 to 6.
  auto rotations = fx::log_events(2, 1, logtail::kKindRotation);
  rotations[1].source_generation = 2;
  rotations[0].source_generation = 2;
  EXPECT_EQ(*collected_fields_for_payload(kSectionLog, log_sequence_bytes(rotations)),
            (V{1, 2, 3}));
  auto with_discard = rotations;
  // Numbered 3 to continue after 1 and 2, and raised to source generation 2 below because a
  // sequence may not fall back to a lower one.
  with_discard.push_back(fx::log_events(1, 3, logtail::kKindDiscarded)[0]);
  with_discard.back().source_generation = 2;
  EXPECT_EQ(*collected_fields_for_payload(kSectionLog, log_sequence_bytes(with_discard)),
            (V{1, 2, 3, 7}));
  EXPECT_EQ(*collected_fields_for_payload(kSectionLog, log_sequence_bytes(fx::log_events(1))),
            (V{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(*collected_fields_for_payload(kSectionLog, *marshal_log_sequence({})), V{});
  EXPECT_EQ(
      *collected_fields_for_payload(kSectionHealth, *devicehealth::marshal_snapshot(fx::health(2))),
      (V{1, 2}));
  EXPECT_EQ(*collected_fields_for_payload(kSectionNetwork,
                                          *networkdiagnostics::marshal_snapshot(fx::network())),
            collected_field_catalog(kSectionNetwork));
  EXPECT_EQ(code_of(collected_fields_for_payload(5, {})), kErrSectionIdInvalid);
}

TEST(DiagnosticBundleDocument, DecodingRefusals) {
  const Bytes bytes = *marshal_document(document(1, health_entry()));
  Bytes trailing = bytes;
  trailing.push_back(0);
  EXPECT_EQ(code_of(unmarshal_document(trailing)), kErrTrailingData);
  // Empty input again takes the size code; the next input is one byte over the 65,536 limit behind
  // a correct six-element array head.
  EXPECT_EQ(code_of(unmarshal_document({})), kErrDocumentTooLarge);
  EXPECT_EQ(code_of(unmarshal_document(Bytes(65'537, 0x86))), kErrDocumentTooLarge);
  // The excluded list of the last entry written 1, 1, 2, ...: not strictly increasing.
  const Bytes excluded = hex("8c 01 02 03 04 05 06 07 08 09 0a 0b 0c");
  Bytes repeated = bytes;
  // Searching backwards finds the last occurrence, since earlier entries can hold the same run of
  // bytes.
  auto at = std::search(repeated.rbegin(), repeated.rend(), excluded.rbegin(), excluded.rend());
  ASSERT_NE(at, repeated.rend());
  // `rend() - at` counts the bytes up to and including the end of the match. A match filling 100
  // to 112 gives 113 - 13 = 100, the array head; the first identifier is at +1 and the second at
  // +2.
  const size_t offset = static_cast<size_t>(repeated.rend() - at) - excluded.size();
  repeated[offset + 2] = 0x01;
  EXPECT_EQ(code_of(unmarshal_document(repeated)), kErrExcludedFieldsInvalid);
}

}  // namespace
}  // namespace cadrem::diagnosticbundle
