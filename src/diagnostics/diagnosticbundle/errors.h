// The diagnostic bundle's error codes. Every failure is one of these texts and nothing more.
#pragma once

#include <string_view>

namespace cadrem::diagnosticbundle {

// Records and their codec.
inline constexpr std::string_view kErrResourceDescriptorInvalid =
    "DIAGNOSTIC_BUNDLE_RESOURCE_DESCRIPTOR_INVALID";
// The second item of a descriptor, document or log sequence is not the number 1.
inline constexpr std::string_view kErrVersionMismatch = "DIAGNOSTIC_BUNDLE_VERSION_MISMATCH";
// The bundle id is not exactly kIdSize bytes; both the decoder and the validation of a record
// built in memory report it this way.
inline constexpr std::string_view kErrIdInvalid = "DIAGNOSTIC_BUNDLE_ID_INVALID";
// Covers a generation that cannot be read and a generation of zero, which decodes well and is
// refused later by validation.
inline constexpr std::string_view kErrGenerationInvalid = "DIAGNOSTIC_BUNDLE_GENERATION_INVALID";
inline constexpr std::string_view kErrDirectionInvalid = "DIAGNOSTIC_BUNDLE_DIRECTION_INVALID";
// A mask of zero is refused as well as one above kAllSections, so a record selects at least one
// section.
inline constexpr std::string_view kErrSectionMaskInvalid = "DIAGNOSTIC_BUNDLE_SECTION_MASK_INVALID";
inline constexpr std::string_view kErrDocumentDigestInvalid =
    "DIAGNOSTIC_BUNDLE_DOCUMENT_DIGEST_INVALID";
inline constexpr std::string_view kErrDocumentLengthInvalid =
    "DIAGNOSTIC_BUNDLE_DOCUMENT_LENGTH_INVALID";
inline constexpr std::string_view kErrChunkBytesInvalid = "DIAGNOSTIC_BUNDLE_CHUNK_BYTES_INVALID";
// The count must equal the document length divided by the chunk size, rounded up; one chunk too
// many is refused just like one too few.
inline constexpr std::string_view kErrChunkCountInvalid = "DIAGNOSTIC_BUNDLE_CHUNK_COUNT_INVALID";
// Covers a ceiling of zero or above kMaxSealedBytes, and also one too small for the frames that
// the descriptor's own sizes imply.
inline constexpr std::string_view kErrSealedBytesInvalid = "DIAGNOSTIC_BUNDLE_SEALED_BYTES_INVALID";
// A complete record is followed by further bytes. The decoder returns this code itself rather than
// taking one from its caller.
inline constexpr std::string_view kErrTrailingData = "DIAGNOSTIC_BUNDLE_TRAILING_DATA";
inline constexpr std::string_view kErrResourceDescriptorNonCanonical =
    "DIAGNOSTIC_BUNDLE_RESOURCE_DESCRIPTOR_NON_CANONICAL";
// Returned for empty input too, not just for input above the limit.
inline constexpr std::string_view kErrDocumentTooLarge = "DIAGNOSTIC_BUNDLE_DOCUMENT_TOO_LARGE";
// The outer array does not have six items, or the first item is not the document's record number;
// later items have their own codes.
inline constexpr std::string_view kErrDocumentInvalid = "DIAGNOSTIC_BUNDLE_DOCUMENT_INVALID";
inline constexpr std::string_view kErrEntryCountInvalid = "DIAGNOSTIC_BUNDLE_ENTRY_COUNT_INVALID";
// An entry is not an array of ten items. A bad item inside a well-formed array is reported with
// that item's code.
inline constexpr std::string_view kErrEntryInvalid = "DIAGNOSTIC_BUNDLE_ENTRY_INVALID";
inline constexpr std::string_view kErrSectionIdInvalid = "DIAGNOSTIC_BUNDLE_SECTION_ID_INVALID";
// Entries stand in section order without gaps: entry 0 is section 1, entry 1 is section 2, and so
// on.
inline constexpr std::string_view kErrSectionOrderInvalid =
    "DIAGNOSTIC_BUNDLE_SECTION_ORDER_INVALID";
inline constexpr std::string_view kErrStatusInvalid = "DIAGNOSTIC_BUNDLE_STATUS_INVALID";
// An included entry must carry reason 0. A readable but wrong reason in an unavailable or omitted
// entry comes out as that kind of entry's code instead.
inline constexpr std::string_view kErrReasonInvalid = "DIAGNOSTIC_BUNDLE_REASON_INVALID";
// Reports a field set that cannot be read as an integer. A readable but wrong one in an included
// entry gives kErrCollectedFieldsInvalid.
inline constexpr std::string_view kErrFieldSetInvalid = "DIAGNOSTIC_BUNDLE_FIELD_SET_INVALID";
// The list is too long, not strictly ascending, or differs from the one derived from the payload.
inline constexpr std::string_view kErrCollectedFieldsInvalid =
    "DIAGNOSTIC_BUNDLE_COLLECTED_FIELDS_INVALID";
inline constexpr std::string_view kErrExcludedFieldsInvalid =
    "DIAGNOSTIC_BUNDLE_EXCLUDED_FIELDS_INVALID";
// The count is unreadable or differs from what the payload holds: 1 for a snapshot, the number of
// events for a log.
inline constexpr std::string_view kErrItemCountInvalid = "DIAGNOSTIC_BUNDLE_ITEM_COUNT_INVALID";
// The length item cannot be read. A length that disagrees with the real size of an included
// payload gives kErrPayloadInvalid.
inline constexpr std::string_view kErrPayloadLengthInvalid =
    "DIAGNOSTIC_BUNDLE_PAYLOAD_LENGTH_INVALID";
// Concerns the digest's size when it is decoded; a digest of the right size but the wrong value
// gives kErrPayloadDigestMismatch.
inline constexpr std::string_view kErrPayloadDigestInvalid =
    "DIAGNOSTIC_BUNDLE_PAYLOAD_DIGEST_INVALID";
inline constexpr std::string_view kErrPayloadInvalid = "DIAGNOSTIC_BUNDLE_PAYLOAD_INVALID";
inline constexpr std::string_view kErrPayloadTooLarge = "DIAGNOSTIC_BUNDLE_PAYLOAD_TOO_LARGE";
inline constexpr std::string_view kErrPayloadDigestMismatch =
    "DIAGNOSTIC_BUNDLE_PAYLOAD_DIGEST_MISMATCH";
// The entry is included though the mask leaves its section out. The reverse, an omitted entry for
// a selected section, gives kErrOmittedEntryInvalid.
inline constexpr std::string_view kErrStatusSelectionMismatch =
    "DIAGNOSTIC_BUNDLE_STATUS_SELECTION_MISMATCH";
inline constexpr std::string_view kErrUnavailableEntryInvalid =
    "DIAGNOSTIC_BUNDLE_UNAVAILABLE_ENTRY_INVALID";
inline constexpr std::string_view kErrOmittedEntryInvalid =
    "DIAGNOSTIC_BUNDLE_OMITTED_ENTRY_INVALID";
// For the three snapshot sections, "not typed" means that the section's own decoder refused the
// payload; the non-canonical codes mean that it decoded but encoding it again did not give the
// same bytes.
inline constexpr std::string_view kErrHealthPayloadNotTyped =
    "DIAGNOSTIC_BUNDLE_HEALTH_PAYLOAD_NOT_TYPED";
inline constexpr std::string_view kErrNetworkPayloadNotTyped =
    "DIAGNOSTIC_BUNDLE_NETWORK_PAYLOAD_NOT_TYPED";
inline constexpr std::string_view kErrServicePayloadNotTyped =
    "DIAGNOSTIC_BUNDLE_SERVICE_PAYLOAD_NOT_TYPED";
inline constexpr std::string_view kErrHealthPayloadNonCanonical =
    "DIAGNOSTIC_BUNDLE_HEALTH_PAYLOAD_NON_CANONICAL";
inline constexpr std::string_view kErrNetworkPayloadNonCanonical =
    "DIAGNOSTIC_BUNDLE_NETWORK_PAYLOAD_NON_CANONICAL";
inline constexpr std::string_view kErrServicePayloadNonCanonical =
    "DIAGNOSTIC_BUNDLE_SERVICE_PAYLOAD_NON_CANONICAL";
inline constexpr std::string_view kErrDocumentNonCanonical =
    "DIAGNOSTIC_BUNDLE_DOCUMENT_NON_CANONICAL";
// Like the document's size code, this one also answers empty input.
inline constexpr std::string_view kErrLogSequenceTooLarge =
    "DIAGNOSTIC_BUNDLE_LOG_SEQUENCE_TOO_LARGE";
inline constexpr std::string_view kErrLogSequenceInvalid = "DIAGNOSTIC_BUNDLE_LOG_SEQUENCE_INVALID";
inline constexpr std::string_view kErrLogEventCountInvalid =
    "DIAGNOSTIC_BUNDLE_LOG_EVENT_COUNT_INVALID";
inline constexpr std::string_view kErrLogEventInvalid = "DIAGNOSTIC_BUNDLE_LOG_EVENT_INVALID";
inline constexpr std::string_view kErrLogEventNotTyped = "DIAGNOSTIC_BUNDLE_LOG_EVENT_NOT_TYPED";
inline constexpr std::string_view kErrLogEventNonCanonical =
    "DIAGNOSTIC_BUNDLE_LOG_EVENT_NON_CANONICAL";
// Two neighbouring events differ in tail id or tail generation, so they do not form one sequence.
inline constexpr std::string_view kErrLogSequenceContextInvalid =
    "DIAGNOSTIC_BUNDLE_LOG_SEQUENCE_CONTEXT_INVALID";
// An event's number is not one above the number before it: 7, 8, 9 passes and 7, 9 does not. The
// first event may start at any number.
inline constexpr std::string_view kErrLogSequenceNotContiguous =
    "DIAGNOSTIC_BUNDLE_LOG_SEQUENCE_NOT_CONTIGUOUS";
// The source generation fell from one event to the next; staying equal is allowed.
inline constexpr std::string_view kErrLogSequenceGenerationInvalid =
    "DIAGNOSTIC_BUNDLE_LOG_SEQUENCE_GENERATION_INVALID";
inline constexpr std::string_view kErrLogSequenceNonCanonical =
    "DIAGNOSTIC_BUNDLE_LOG_SEQUENCE_NON_CANONICAL";
// Output was asked of an encoder that had written nothing and held no earlier error.
inline constexpr std::string_view kErrEmptyEncoding = "DIAGNOSTIC_BUNDLE_EMPTY_ENCODING";
inline constexpr std::string_view kErrFrameTooLarge = "DIAGNOSTIC_BUNDLE_FRAME_TOO_LARGE";
// Comes from the writing side. A decoder that meets an oversized array answers with its caller's
// code for that field.
inline constexpr std::string_view kErrArrayTooLarge = "DIAGNOSTIC_BUNDLE_ARRAY_TOO_LARGE";
inline constexpr std::string_view kErrByteStringTooLarge =
    "DIAGNOSTIC_BUNDLE_BYTE_STRING_TOO_LARGE";

// Chunk stream.
inline constexpr std::string_view kErrRootKeyInvalid = "DIAGNOSTIC_BUNDLE_ROOT_KEY_INVALID";
inline constexpr std::string_view kErrFrameInvalid = "DIAGNOSTIC_BUNDLE_FRAME_INVALID";
inline constexpr std::string_view kErrFrameNonCanonical = "DIAGNOSTIC_BUNDLE_FRAME_NON_CANONICAL";
inline constexpr std::string_view kErrSessionGenerationInvalid =
    "DIAGNOSTIC_BUNDLE_SESSION_GENERATION_INVALID";
inline constexpr std::string_view kErrGrantIdInvalid = "DIAGNOSTIC_BUNDLE_GRANT_ID_INVALID";
inline constexpr std::string_view kErrLaneIdInvalid = "DIAGNOSTIC_BUNDLE_LANE_ID_INVALID";
inline constexpr std::string_view kErrChunkIndexInvalid = "DIAGNOSTIC_BUNDLE_CHUNK_INDEX_INVALID";
inline constexpr std::string_view kErrChunkDigestInvalid = "DIAGNOSTIC_BUNDLE_CHUNK_DIGEST_INVALID";
inline constexpr std::string_view kErrPlaintextLengthInvalid =
    "DIAGNOSTIC_BUNDLE_PLAINTEXT_LENGTH_INVALID";
inline constexpr std::string_view kErrCiphertextLengthInvalid =
    "DIAGNOSTIC_BUNDLE_CIPHERTEXT_LENGTH_INVALID";
inline constexpr std::string_view kErrProducerDirectionMismatch =
    "DIAGNOSTIC_BUNDLE_PRODUCER_DIRECTION_MISMATCH";
inline constexpr std::string_view kErrSessionGenerationMismatch =
    "DIAGNOSTIC_BUNDLE_SESSION_GENERATION_MISMATCH";
inline constexpr std::string_view kErrGrantBindingMismatch =
    "DIAGNOSTIC_BUNDLE_GRANT_BINDING_MISMATCH";
inline constexpr std::string_view kErrLaneBindingMismatch =
    "DIAGNOSTIC_BUNDLE_LANE_BINDING_MISMATCH";
inline constexpr std::string_view kErrDirectionMismatch = "DIAGNOSTIC_BUNDLE_DIRECTION_MISMATCH";
inline constexpr std::string_view kErrResourceBindingMismatch =
    "DIAGNOSTIC_BUNDLE_RESOURCE_BINDING_MISMATCH";
inline constexpr std::string_view kErrAuthenticationFailed =
    "DIAGNOSTIC_BUNDLE_AUTHENTICATION_FAILED";
inline constexpr std::string_view kErrChunkDigestMismatch =
    "DIAGNOSTIC_BUNDLE_CHUNK_DIGEST_MISMATCH";
inline constexpr std::string_view kErrDocumentLengthMismatch =
    "DIAGNOSTIC_BUNDLE_DOCUMENT_LENGTH_MISMATCH";
inline constexpr std::string_view kErrDocumentDigestMismatch =
    "DIAGNOSTIC_BUNDLE_DOCUMENT_DIGEST_MISMATCH";
inline constexpr std::string_view kErrDocumentBindingMismatch =
    "DIAGNOSTIC_BUNDLE_DOCUMENT_BINDING_MISMATCH";
inline constexpr std::string_view kErrChunkReplayed = "DIAGNOSTIC_BUNDLE_CHUNK_REPLAYED";
inline constexpr std::string_view kErrChunkGap = "DIAGNOSTIC_BUNDLE_CHUNK_GAP";
inline constexpr std::string_view kErrFeatureBytesExceeded =
    "DIAGNOSTIC_BUNDLE_FEATURE_BYTES_EXCEEDED";
inline constexpr std::string_view kErrRateLimited = "DIAGNOSTIC_BUNDLE_RATE_LIMITED";
inline constexpr std::string_view kErrDurationExceeded = "DIAGNOSTIC_BUNDLE_DURATION_EXCEEDED";
inline constexpr std::string_view kErrIdleTimeout = "DIAGNOSTIC_BUNDLE_IDLE_TIMEOUT";
inline constexpr std::string_view kErrSenderClosed = "DIAGNOSTIC_BUNDLE_SENDER_CLOSED";
inline constexpr std::string_view kErrReceiverClosed = "DIAGNOSTIC_BUNDLE_RECEIVER_CLOSED";
inline constexpr std::string_view kErrSenderComplete = "DIAGNOSTIC_BUNDLE_SENDER_COMPLETE";
inline constexpr std::string_view kErrReceiverComplete = "DIAGNOSTIC_BUNDLE_RECEIVER_COMPLETE";
inline constexpr std::string_view kErrSendCanceled = "DIAGNOSTIC_BUNDLE_SEND_CANCELED";

// Assembler.
inline constexpr std::string_view kErrAssemblyContextInvalid =
    "DIAGNOSTIC_BUNDLE_ASSEMBLY_CONTEXT_INVALID";
inline constexpr std::string_view kErrAssemblyCanceled = "DIAGNOSTIC_BUNDLE_ASSEMBLY_CANCELED";
inline constexpr std::string_view kErrAssemblyTimeout = "DIAGNOSTIC_BUNDLE_ASSEMBLY_TIMEOUT";
inline constexpr std::string_view kErrUnavailableReasonRequired =
    "DIAGNOSTIC_BUNDLE_UNAVAILABLE_REASON_REQUIRED";
inline constexpr std::string_view kErrHealthFixtureInvalid =
    "DIAGNOSTIC_BUNDLE_HEALTH_FIXTURE_INVALID";
inline constexpr std::string_view kErrNetworkFixtureInvalid =
    "DIAGNOSTIC_BUNDLE_NETWORK_FIXTURE_INVALID";
inline constexpr std::string_view kErrServiceFixtureInvalid =
    "DIAGNOSTIC_BUNDLE_SERVICE_FIXTURE_INVALID";
inline constexpr std::string_view kErrLogFixtureInvalid = "DIAGNOSTIC_BUNDLE_LOG_FIXTURE_INVALID";
inline constexpr std::string_view kErrHealthFixtureNonCanonical =
    "DIAGNOSTIC_BUNDLE_HEALTH_FIXTURE_NON_CANONICAL";
inline constexpr std::string_view kErrNetworkFixtureNonCanonical =
    "DIAGNOSTIC_BUNDLE_NETWORK_FIXTURE_NON_CANONICAL";
inline constexpr std::string_view kErrServiceFixtureNonCanonical =
    "DIAGNOSTIC_BUNDLE_SERVICE_FIXTURE_NON_CANONICAL";
inline constexpr std::string_view kErrLogFixtureNonCanonical =
    "DIAGNOSTIC_BUNDLE_LOG_FIXTURE_NON_CANONICAL";

}  // namespace cadrem::diagnosticbundle
