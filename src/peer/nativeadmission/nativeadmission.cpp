/*
 * Writes and reads the admission records as CBOR arrays and checks them against what a caller
 * expects. Each writer applies the field rules before it encodes, and each reader decodes item by
 * item and then applies the same rules, so both ends refuse a bad field alike. Envelopes carry an
 * inner record as bytes and parse it before accepting it. The context checks come last: they take
 * decoded records and compare them with expected values and the current time. Signatures are only
 * measured here; verifying them is the caller's step. Nothing is kept between calls.
 */
#include "peer/nativeadmission/nativeadmission.h"

#include <string>
#include <string_view>

#include "peer/cbor/cbor.h"

namespace cadrem::nativeadmission {
namespace {

// The first three codes concern the record as a whole; most of the others name one field or one
// comparison. Callers and tests see these texts as they stand, so changing one changes the
// interface.
constexpr std::string_view kFrameInvalid = "NATIVE_ADMISSION_FRAME_INVALID";
constexpr std::string_view kVersionMismatch = "NATIVE_ADMISSION_VERSION_MISMATCH";
constexpr std::string_view kNonCanonical = "NATIVE_ADMISSION_NON_CANONICAL";
constexpr std::string_view kRoomIdInvalid = "NATIVE_ADMISSION_ROOM_ID_INVALID";
constexpr std::string_view kRoleInvalid = "NATIVE_ADMISSION_ROLE_INVALID";
constexpr std::string_view kClientKeyHashInvalid = "NATIVE_ADMISSION_CLIENT_KEY_HASH_INVALID";
constexpr std::string_view kRequestNonceInvalid = "NATIVE_ADMISSION_REQUEST_NONCE_INVALID";
constexpr std::string_view kIssuedAtInvalid = "NATIVE_ADMISSION_ISSUED_AT_INVALID";
constexpr std::string_view kExpiresAtInvalid = "NATIVE_ADMISSION_EXPIRES_AT_INVALID";
constexpr std::string_view kPolicyUnsupported = "NATIVE_ADMISSION_POLICY_UNSUPPORTED";
// Two codes for the lifetime: this one when the expiry is not after the issue time, the next when
// the span is longer than allowed.
constexpr std::string_view kLifetimeInvalid = "NATIVE_ADMISSION_LIFETIME_INVALID";
constexpr std::string_view kLifetimeExceeded = "NATIVE_ADMISSION_LIFETIME_EXCEEDED";
constexpr std::string_view kKeyIdInvalid = "NATIVE_ADMISSION_KEY_ID_INVALID";
constexpr std::string_view kPayloadBytesInvalid = "NATIVE_ADMISSION_PAYLOAD_BYTES_INVALID";
constexpr std::string_view kIssuerSignatureInvalid = "NATIVE_ADMISSION_ISSUER_SIGNATURE_INVALID";
constexpr std::string_view kCredentialDigestInvalid = "NATIVE_ADMISSION_CREDENTIAL_DIGEST_INVALID";
constexpr std::string_view kClientPublicKeyInvalid = "NATIVE_ADMISSION_CLIENT_PUBLIC_KEY_INVALID";
constexpr std::string_view kMethodUnsupported = "NATIVE_ADMISSION_METHOD_UNSUPPORTED";
constexpr std::string_view kPathDigestInvalid = "NATIVE_ADMISSION_PATH_DIGEST_INVALID";
constexpr std::string_view kProofNonceInvalid = "NATIVE_ADMISSION_PROOF_NONCE_INVALID";
// Set apart from the credential's issue-time code, so a refusal tells which of the two records was
// at fault.
constexpr std::string_view kProofIssuedAtInvalid = "NATIVE_ADMISSION_PROOF_ISSUED_AT_INVALID";
constexpr std::string_view kProofBytesInvalid = "NATIVE_ADMISSION_PROOF_BYTES_INVALID";
constexpr std::string_view kClientSignatureInvalid = "NATIVE_ADMISSION_CLIENT_SIGNATURE_INVALID";
constexpr std::string_view kRoomMismatch = "NATIVE_ADMISSION_ROOM_MISMATCH";
constexpr std::string_view kRoleMismatch = "NATIVE_ADMISSION_ROLE_MISMATCH";
constexpr std::string_view kClientKeyMismatch = "NATIVE_ADMISSION_CLIENT_KEY_MISMATCH";
constexpr std::string_view kNotYetValid = "NATIVE_ADMISSION_NOT_YET_VALID";
constexpr std::string_view kExpired = "NATIVE_ADMISSION_EXPIRED";
constexpr std::string_view kCredentialDigestMismatch =
    "NATIVE_ADMISSION_CREDENTIAL_DIGEST_MISMATCH";
constexpr std::string_view kPathMismatch = "NATIVE_ADMISSION_PATH_MISMATCH";
constexpr std::string_view kProofOutsideLifetime =
    "NATIVE_ADMISSION_PROOF_OUTSIDE_CREDENTIAL_LIFETIME";
constexpr std::string_view kProofNotYetValid = "NATIVE_ADMISSION_PROOF_NOT_YET_VALID";
constexpr std::string_view kProofStale = "NATIVE_ADMISSION_PROOF_STALE";

// Fills in what the record formats share. A wrong kind, a wrong item count and a bad size all give
// the same frame code; the version and a non-canonical encoding have their own. `items` counts the
// kind and the version too, so the 9 of a credential payload are 2 plus its 7 fields.
constexpr cbor::RecordFormat format(uint32_t kind, uint32_t items) {
  return cbor::RecordFormat{.kind = kind,
                            .items = items,
                            .frame_code = kFrameInvalid,
                            .version_code = kVersionMismatch,
                            .non_canonical_code = kNonCanonical,
                            .size_code = kFrameInvalid};
}

// CredentialPayload, 9 items:
//   113 | 1 | RoomID bstr(32) | Role uint (1|2) | ClientKeyHash bstr(32) | RequestNonce bstr(16)
//   | IssuedAtSec uint | ExpiresAtSec uint (issued < expires <= issued + 120) | Policy uint (1)
constexpr cbor::RecordFormat kCredentialPayloadFormat = format(kKindCredentialPayload, 9);
// CredentialEnvelope, 5 items:
//   114 | 1 | KeyID uint | PayloadBytes bstr(1..512, a canonical CredentialPayload)
//   | Signature bstr(64)
constexpr cbor::RecordFormat kCredentialEnvelopeFormat = format(kKindCredentialEnvelope, 5);
// Issuer signature input, 4 items, never sent: 117 | 1 | KeyID uint | PayloadBytes bstr
constexpr cbor::RecordFormat kIssuerSignatureInputFormat = format(kKindIssuerSignatureInput, 4);
// ProofPreimage, 8 items:
//   115 | 1 | CredentialDigest bstr(32) | ClientPublicKey bstr(32) | Method uint (1)
//   | PathDigest bstr(32) | RequestNonce bstr(16) | IssuedAtSec uint
constexpr cbor::RecordFormat kProofPreimageFormat = format(kKindProofPreimage, 8);
// ProofEnvelope, 4 items: 116 | 1 | PreimageBytes bstr(1..512) | Signature bstr(64)
constexpr cbor::RecordFormat kProofEnvelopeFormat = format(kKindProofEnvelope, 4);

// Used both for the role inside a credential and for the role a caller expects.
bool valid_role(uint32_t role) { return role == kRoleCreator || role == kRoleJoiner; }

// Tolerance sums are taken in 64 bits so that times near 2^32 - 1 do not wrap.
uint64_t plus_skew(uint32_t t) { return uint64_t{t} + kClockSkewSec; }

// Runs before the inner record is parsed, so an empty or oversized one is reported under the
// envelope's own code and not as a bad frame.
Status check_embedded_length(ByteView b, std::string_view code) {
  if (b.empty() || b.size() > kMaxEmbeddedRecordBytes) return fail(code);
  return ok();
}

}  // namespace

// Stops at the first broken rule, so the order decides which code is reported when several fields
// are wrong. The tests depend on that order.
Status validate_credential_payload(const CredentialPayload& p) {
  if (p.room_id.size() != kDigestSize) return fail(kRoomIdInvalid);
  if (!valid_role(p.role)) return fail(kRoleInvalid);
  if (p.client_key_hash.size() != kDigestSize) return fail(kClientKeyHashInvalid);
  if (p.request_nonce.size() != kNonceSize) return fail(kRequestNonceInvalid);
  // Must come before the subtraction below. With issue time 100 and expiry 99 the unsigned
  // difference would wrap to 4294967295 and be reported as too long instead of invalid.
  if (p.issued_at_sec >= p.expires_at_sec) return fail(kLifetimeInvalid);
  // A span of exactly 120 s passes; 121 s does not.
  if (p.expires_at_sec - p.issued_at_sec > kMaxCredentialLifetimeSec) {
    return fail(kLifetimeExceeded);
  }
  if (p.policy != kPolicyDefault) return fail(kPolicyUnsupported);
  return ok();
}

// Sets no rule for the issue time, since any value is well formed. `validate_proof_context` judges
// it against the credential and the clock.
Status validate_proof_preimage(const ProofPreimage& p) {
  if (p.credential_digest.size() != kDigestSize) return fail(kCredentialDigestInvalid);
  if (p.client_public_key.size() != kPublicKeySize) return fail(kClientPublicKeyInvalid);
  if (p.method != kMethodDefault) return fail(kMethodUnsupported);
  if (p.path_digest.size() != kDigestSize) return fail(kPathDigestInvalid);
  if (p.request_nonce.size() != kNonceSize) return fail(kProofNonceInvalid);
  return ok();
}

// ---- CredentialPayload ----

Result<Bytes> marshal_credential_payload(const CredentialPayload& p) {
  // Refuses before the first byte is written, so a bad payload never becomes a frame.
  CADREM_TRY(validate_credential_payload(p));
  // The format supplies the array header, kind and version. The calls after it fix the order of
  // the fields on the wire, which the reader below has to follow exactly.
  return cbor::begin_record(kCredentialPayloadFormat)
      .bytes(p.room_id)
      .uint(p.role)
      .bytes(p.client_key_hash)
      .bytes(p.request_nonce)
      .uint(p.issued_at_sec)
      .uint(p.expires_at_sec)
      .uint(p.policy)
      .output();
}

// Passes along the same rule check that the writer calls, so a frame cannot carry values the
// writer would have refused.
Result<CredentialPayload> unmarshal_credential_payload(ByteView frame) {
  return cbor::read_record(
      frame, kCredentialPayloadFormat,
      [](cbor::Decoder& d) -> Result<CredentialPayload> {
        CredentialPayload p;
        // Each read names its own code and returns at once on failure, so the code points to the
        // first bad item.
        CADREM_ASSIGN(p.room_id, d.bytes_exact(kDigestSize, kRoomIdInvalid));
        // Only the type and the 32-bit range are checked here. A role of 3 reads without error and
        // is then refused by the rules under the same code.
        CADREM_ASSIGN(p.role, d.uint32(kRoleInvalid));
        CADREM_ASSIGN(p.client_key_hash, d.bytes_exact(kDigestSize, kClientKeyHashInvalid));
        CADREM_ASSIGN(p.request_nonce, d.bytes_exact(kNonceSize, kRequestNonceInvalid));
        CADREM_ASSIGN(p.issued_at_sec, d.uint32(kIssuedAtInvalid));
        CADREM_ASSIGN(p.expires_at_sec, d.uint32(kExpiresAtInvalid));
        CADREM_ASSIGN(p.policy, d.uint32(kPolicyUnsupported));
        return p;
      },
      validate_credential_payload, marshal_credential_payload);
}

// ---- CredentialEnvelope and the issuer signature input ----

Result<Bytes> marshal_credential_envelope(const CredentialEnvelope& e) {
  // Length first, then signature size, then the inner record. An envelope with both fields empty
  // is therefore reported for its payload.
  CADREM_TRY(check_embedded_length(e.payload_bytes, kPayloadBytesInvalid));
  if (e.signature.size() != kSignatureSize) return fail(kIssuerSignatureInvalid);
  // Parsed only to see that it is valid; the result is dropped and the original bytes are written.
  // Errors of the inner record pass through unchanged, for example its own trailing-data code.
  CADREM_TRY(unmarshal_credential_payload(e.payload_bytes));
  return cbor::begin_record(kCredentialEnvelopeFormat)
      .uint(e.key_id)
      .bytes(e.payload_bytes)
      .bytes(e.signature)
      .output();
}

Result<CredentialEnvelope> unmarshal_credential_envelope(ByteView frame) {
  return cbor::read_record(
      frame, kCredentialEnvelopeFormat,
      [](cbor::Decoder& d) -> Result<CredentialEnvelope> {
        CredentialEnvelope e;
        CADREM_ASSIGN(e.key_id, d.uint32(kKeyIdInvalid));
        // The bounds match `check_embedded_length`: 1 to 512 bytes.
        CADREM_ASSIGN(e.payload_bytes,
                      d.bytes_bounded(1, kMaxEmbeddedRecordBytes, kPayloadBytesInvalid));
        CADREM_ASSIGN(e.signature, d.bytes_exact(kSignatureSize, kIssuerSignatureInvalid));
        return e;
      },
      [](const CredentialEnvelope& e) -> Status {
        // The sizes were settled while reading, so only the inner payload is left to check.
        CADREM_TRY(unmarshal_credential_payload(e.payload_bytes));
        return ok();
      },
      marshal_credential_envelope);
}

// Both signer and verifier build their input here. The verifier passes the key identifier and
// payload bytes as received, and the result must match the signed bytes exactly.
Result<Bytes> build_issuer_signature_input(uint32_t key_id, ByteView payload_bytes) {
  CADREM_TRY(check_embedded_length(payload_bytes, kPayloadBytesInvalid));
  CADREM_TRY(unmarshal_credential_payload(payload_bytes));
  // The payload goes in as the bytes given and is not encoded again, so the signature covers what
  // is really sent.
  return cbor::begin_record(kIssuerSignatureInputFormat).uint(key_id).bytes(payload_bytes).output();
}

// ---- ProofPreimage and ProofEnvelope ----

Result<Bytes> marshal_proof_preimage(const ProofPreimage& p) {
  // As with the credential, nothing is encoded until every field has passed.
  CADREM_TRY(validate_proof_preimage(p));
  return cbor::begin_record(kProofPreimageFormat)
      .bytes(p.credential_digest)
      .bytes(p.client_public_key)
      .uint(p.method)
      .bytes(p.path_digest)
      .bytes(p.request_nonce)
      .uint(p.issued_at_sec)
      .output();
}

// Same scheme as the credential reader: wrong types and sizes are caught item by item, unsupported
// values by the rules afterwards.
Result<ProofPreimage> unmarshal_proof_preimage(ByteView frame) {
  return cbor::read_record(
      frame, kProofPreimageFormat,
      [](cbor::Decoder& d) -> Result<ProofPreimage> {
        ProofPreimage p;
        CADREM_ASSIGN(p.credential_digest, d.bytes_exact(kDigestSize, kCredentialDigestInvalid));
        CADREM_ASSIGN(p.client_public_key, d.bytes_exact(kPublicKeySize, kClientPublicKeyInvalid));
        // A method of the wrong type stops here; the number 2 is read and then refused by
        // `validate_proof_preimage`. Both give the same code.
        CADREM_ASSIGN(p.method, d.uint32(kMethodUnsupported));
        CADREM_ASSIGN(p.path_digest, d.bytes_exact(kDigestSize, kPathDigestInvalid));
        CADREM_ASSIGN(p.request_nonce, d.bytes_exact(kNonceSize, kProofNonceInvalid));
        CADREM_ASSIGN(p.issued_at_sec, d.uint32(kProofIssuedAtInvalid));
        return p;
      },
      validate_proof_preimage, marshal_proof_preimage);
}

// The signature covers `preimage_bytes` themselves, without a separate signing record, so they are
// written exactly as passed in.
Result<Bytes> marshal_proof_envelope(const ProofEnvelope& e) {
  CADREM_TRY(check_embedded_length(e.preimage_bytes, kProofBytesInvalid));
  if (e.signature.size() != kSignatureSize) return fail(kClientSignatureInvalid);
  CADREM_TRY(unmarshal_proof_preimage(e.preimage_bytes));
  return cbor::begin_record(kProofEnvelopeFormat)
      .bytes(e.preimage_bytes)
      .bytes(e.signature)
      .output();
}

// ---- context checks ----

Status validate_credential_context(const CredentialPayload& p, const CredentialContext& c) {
  // The credential's own rules come first, then the sizes of the expected values, then the
  // comparisons, then the time. A malformed credential is thus never reported as a mere mismatch.
  CADREM_TRY(validate_credential_payload(p));
  // A badly sized expectation is the caller's mistake, yet it is reported under the code of the
  // field it belongs to.
  if (c.expected_room_id.size() != kDigestSize) return fail(kRoomIdInvalid);
  if (!valid_role(c.expected_role)) return fail(kRoleInvalid);
  if (c.expected_client_key_hash.size() != kDigestSize) return fail(kClientKeyHashInvalid);
  if (!equal_bytes(p.room_id, c.expected_room_id)) return fail(kRoomMismatch);
  if (p.role != c.expected_role) return fail(kRoleMismatch);
  if (!equal_bytes(p.client_key_hash, c.expected_client_key_hash)) {
    return fail(kClientKeyMismatch);
  }
  // The tolerance is for a local clock that runs behind. At second 1000 an issue time of 1030
  // passes and 1031 does not.
  if (p.issued_at_sec > plus_skew(c.now_sec)) return fail(kNotYetValid);
  // Valid through the second named by the expiry, with no tolerance.
  if (p.expires_at_sec < c.now_sec) return fail(kExpired);
  return ok();
}

// Needs records already decoded, and digests the caller computed itself. It does not check any
// signature.
Status validate_proof_context(const ProofContext& c) {
  CADREM_TRY(validate_credential_payload(c.payload));
  CADREM_TRY(validate_proof_preimage(c.proof));
  // Sizes are settled before the comparisons, so a missing expectation has a code of its own and
  // is not mistaken for a mismatch.
  if (c.expected_credential_digest.size() != kDigestSize) {
    return fail(kCredentialDigestInvalid);
  }
  if (c.expected_path_digest.size() != kDigestSize) return fail(kPathDigestInvalid);
  if (c.computed_client_key_hash.size() != kDigestSize) return fail(kClientKeyHashInvalid);
  if (!equal_bytes(c.proof.credential_digest, c.expected_credential_digest)) {
    return fail(kCredentialDigestMismatch);
  }
  if (!equal_bytes(c.proof.path_digest, c.expected_path_digest)) return fail(kPathMismatch);
  // Ties the proof to the credential: the hash of the client's key must be the one the issuer put
  // in. The key in the proof is not hashed here; the caller supplies the result.
  if (!equal_bytes(c.payload.client_key_hash, c.computed_client_key_hash)) {
    return fail(kClientKeyMismatch);
  }
  const uint32_t t = c.proof.issued_at_sec;
  // Both ends count, so a proof made in the issue second or in the expiry second is accepted.
  if (t < c.payload.issued_at_sec || t > c.payload.expires_at_sec) {
    return fail(kProofOutsideLifetime);
  }
  // Together with the next line this allows 30 s either way: a proof from second 1000 is accepted
  // from 970 through 1030. Both add to the smaller side, as subtracting 30 from a small unsigned
  // time would wrap.
  if (t > plus_skew(c.now_sec)) return fail(kProofNotYetValid);
  if (c.now_sec > plus_skew(t)) return fail(kProofStale);
  return ok();
}

}  // namespace cadrem::nativeadmission
