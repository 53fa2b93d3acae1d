/*
 * Encodes and decodes the control record and its associated data as canonical CBOR. Both forms
 * start from the same header encoding and pass the same header check, so sender and receiver
 * derive identical associated data from identical headers.
 */
#include "records/controlrecord/controlrecord.h"

#include <string>

#include "peer/cbor/cbor.h"

namespace cadrem::controlrecord {
namespace {

// Both forms are arrays of 7 that differ only in the last item:
//   record: 96 | 1 | Generation | AttemptID bstr(16) | Direction | Counter | Ciphertext bstr
//   aad:    96 | 1 | Generation | AttemptID bstr(16) | Direction | Counter | CiphertextLength
constexpr cbor::RecordFormat kFormat{.kind = kKind,
                                     .items = 7,
                                     .frame_code = kErrRecordInvalid,
                                     .version_code = kErrVersionMismatch,
                                     .non_canonical_code = kErrNonCanonical};

// Writes the six items both forms share; the caller must add exactly one more, since the array is
// declared with 7.
cbor::Encoder begin(const Header& h) {
  cbor::Encoder e = cbor::begin_record(kFormat);
  e.uint(h.generation).bytes(h.attempt_id).uint(h.direction).uint(h.counter);
  return e;
}

}  // namespace

// The first fault found decides the code, so the order of checks is visible to callers. Generation
// passes with any value, 0 included.
Status validate_header(const Header& h) {
  if (h.attempt_id.size() != kAttemptIdSize) return fail(kErrAttemptIdInvalid);
  if (h.direction != kDirectionInitiator && h.direction != kDirectionJoiner) {
    return fail(kErrDirectionInvalid);
  }
  if (h.counter == 0) return fail(kErrCounterInvalid);
  if (h.ciphertext_length < kMinCiphertextLength || h.ciphertext_length > kMaxCiphertextLength) {
    return fail(kErrCiphertextLengthInvalid);
  }
  return ok();
}

Result<Bytes> marshal_aad(const Header& h) {
  CADREM_TRY(validate_header(h));
  return begin(h).uint(h.ciphertext_length).output();
}

Result<Bytes> marshal(const Frame& f) {
  CADREM_TRY(validate_header(f.header));
  // The associated data binds the header's length, so a record whose ciphertext had another size
  // could not be authenticated by its receiver.
  if (f.header.ciphertext_length != f.ciphertext.size()) {
    return fail(kErrCiphertextLengthInvalid);
  }
  return begin(f.header).bytes(f.ciphertext).output();
}

Result<Frame> unmarshal(ByteView bytes) {
  CADREM_ASSIGN(
      Frame f,
      cbor::read_record(
          bytes, kFormat,
          [](cbor::Decoder& d) -> Result<Frame> {
            Frame f;
            CADREM_ASSIGN(f.header.generation, d.uint32(kErrGenerationInvalid));
            CADREM_ASSIGN(f.header.attempt_id, d.bytes_exact(kAttemptIdSize, kErrAttemptIdInvalid));
            CADREM_ASSIGN(f.header.direction, d.uint32(kErrDirectionInvalid));
            CADREM_ASSIGN(f.header.counter, d.uint32(kErrCounterInvalid));
            CADREM_ASSIGN(f.ciphertext, d.bytes_bounded(kMinCiphertextLength, kMaxCiphertextLength,
                                                        kErrCiphertextLengthInvalid));
            // The length is not sent, so it is taken from the ciphertext before the header is
            // validated. The cast loses nothing, as the size is at most 4061.
            f.header.ciphertext_length = static_cast<uint32_t>(f.ciphertext.size());
            return f;
          },
          [](const Frame& f) { return validate_header(f.header); }, marshal));
  // Rebuilt from the decoded header, so a changed header field yields different associated data
  // and the tag check fails.
  CADREM_ASSIGN(f.aad, marshal_aad(f.header));
  return f;
}

}  // namespace cadrem::controlrecord
