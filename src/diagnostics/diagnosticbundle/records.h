// The plaintext records of a diagnostic bundle: the resource descriptor that fixes the document's
// identity, digest, length and chunking before any byte is sent; the document with one entry per
// section (health, network, log, service); and the log section's sequence of event records.
// Included sections carry their protocol's own canonical record unchanged.
#pragma once

#include <cstdint>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

namespace cadrem::diagnosticbundle {

inline constexpr uint32_t kDescriptorRecord = 143;
inline constexpr uint32_t kDocumentRecord = 144;
inline constexpr uint32_t kChunkRecord = 145;
inline constexpr uint32_t kLogSequenceRecord = 146;
inline constexpr uint32_t kFeature = 1285;

inline constexpr uint32_t kSectionHealth = 1;
inline constexpr uint32_t kSectionNetwork = 2;
inline constexpr uint32_t kSectionLog = 3;
inline constexpr uint32_t kSectionService = 4;
inline constexpr uint32_t kSectionCount = 4;
inline constexpr uint32_t kAllSections = 15;

inline constexpr uint32_t kStatusIncluded = 1;
inline constexpr uint32_t kStatusUnavailable = 2;
inline constexpr uint32_t kStatusOmitted = 3;
inline constexpr uint32_t kReasonOmitted = 1;

inline constexpr size_t kIdSize = 16;
inline constexpr size_t kDigestSize = 32;
inline constexpr uint32_t kMaxDocumentBytes = 65'536;
inline constexpr uint32_t kMaxChunkBytes = 4096;
inline constexpr uint32_t kMaxChunks = 16;
inline constexpr uint32_t kMaxSealedBytes = 81'920;
inline constexpr uint32_t kMaxLogEvents = 256;
inline constexpr size_t kMaxLogEventBytes = 512;
inline constexpr size_t kMaxFieldIds = 32;
// Frame and byte-string limits of the encodings.
inline constexpr size_t kDescriptorFrameLimit = 4608;
inline constexpr size_t kDescriptorStringLimit = 4112;

//   [143, 1, bundle id, bundle generation, direction, section mask, document SHA-256, document
//    length, chunk bytes, chunk count, maximum sealed bytes]
struct ResourceDescriptor {
  Bytes bundle_id{};
  uint32_t bundle_generation = 0;
  uint32_t direction = 0;  // of the side that produces and sends the document
  uint32_t section_mask = 0;
  Bytes document_digest{};
  uint32_t document_length = 0;
  uint32_t chunk_bytes = 0;
  uint32_t chunk_count = 0;
  uint32_t maximum_sealed_bytes = 0;
  friend bool operator==(const ResourceDescriptor&, const ResourceDescriptor&) = default;
};

//   [section id, status, reason, field set, [collected field ids], [excluded field ids], item
//    count, payload length, payload SHA-256, payload]
struct Entry {
  uint32_t section_id = 0;
  uint32_t status = 0;
  uint32_t reason = 0;
  uint32_t field_set = 0;
  std::vector<uint32_t> collected_field_ids{};
  std::vector<uint32_t> excluded_field_ids{};
  uint32_t item_count = 0;
  uint32_t payload_length = 0;
  Bytes payload_digest{};
  Bytes payload{};
  friend bool operator==(const Entry&, const Entry&) = default;
};

//   [144, 1, bundle id, bundle generation, section mask, [four entries]]
struct Document {
  Bytes bundle_id{};
  uint32_t bundle_generation = 0;
  uint32_t section_mask = 0;
  std::vector<Entry> entries{};
  friend bool operator==(const Document&, const Document&) = default;
};

//   [146, 1, [event record, ...]]
struct LogSequence {
  std::vector<Bytes> events{};
  friend bool operator==(const LogSequence&, const LogSequence&) = default;
};

Result<Bytes> marshal_resource_descriptor(const ResourceDescriptor& d);
Result<ResourceDescriptor> unmarshal_resource_descriptor(ByteView data);
Result<Bytes> marshal_document(const Document& d);
Result<Document> unmarshal_document(ByteView data);
Result<Bytes> marshal_log_sequence(const LogSequence& s);
Result<LogSequence> unmarshal_log_sequence(ByteView data);

Status validate_descriptor(const ResourceDescriptor& d);
// The most bytes all sealed chunk frames of the document can take, whatever generations the
// session and the bundle later carry.
Result<uint64_t> minimum_sealed_bytes(const ResourceDescriptor& d);
Status validate_document(const Document& d);

// The collected field identifiers an included entry of `section` must list for `payload`.
Result<std::vector<uint32_t>> collected_fields_for_payload(uint32_t section, ByteView payload);
uint32_t field_set_for_section(uint32_t section);
std::vector<uint32_t> collected_field_catalog(uint32_t section);
std::vector<uint32_t> excluded_field_catalog(uint32_t section);
// SHA-256 of nothing.
const Bytes& empty_digest();

// Wipe the records' byte fields and empty them.
void zero_document(Document& d);
void zero_log_sequence(LogSequence& s);
void zero_descriptor(ResourceDescriptor& d);

}  // namespace cadrem::diagnosticbundle
