// Admission records: the issuer-signed credential that lets a client key enter one rendezvous
// room in one role, and the client-signed proof that binds it to one request. The issuer and the
// rendezvous server read and write the same bytes, so the encodings below are fixed.
#pragma once

#include <cstdint>

#include "core/bytes.h"
#include "core/error.h"

namespace cadrem::nativeadmission {

inline constexpr uint32_t kKindCredentialPayload = 113;
inline constexpr uint32_t kKindCredentialEnvelope = 114;
inline constexpr uint32_t kKindProofPreimage = 115;
inline constexpr uint32_t kKindProofEnvelope = 116;
inline constexpr uint32_t kKindIssuerSignatureInput = 117;

inline constexpr uint32_t kRoleCreator = 1;
inline constexpr uint32_t kRoleJoiner = 2;
inline constexpr uint32_t kPolicyDefault = 1;
inline constexpr uint32_t kMethodDefault = 1;

inline constexpr uint32_t kMaxCredentialLifetimeSec = 120;
inline constexpr uint32_t kClockSkewSec = 30;
inline constexpr size_t kMaxEmbeddedRecordBytes = 512;
inline constexpr size_t kDigestSize = 32;
inline constexpr size_t kPublicKeySize = 32;
inline constexpr size_t kNonceSize = 16;
inline constexpr size_t kSignatureSize = 64;

struct CredentialPayload {
  Bytes room_id;          // 32 bytes: the binary room identifier
  uint32_t role = 0;      // kRoleCreator or kRoleJoiner
  Bytes client_key_hash;  // 32 bytes: SHA-256 of the client's Ed25519 public key
  Bytes request_nonce;    // 16 bytes: the nonce of the credential request
  uint32_t issued_at_sec = 0;
  uint32_t expires_at_sec = 0;  // after issued_at_sec, at most 120 s later
  uint32_t policy = 0;
  friend bool operator==(const CredentialPayload&, const CredentialPayload&) = default;
};

struct CredentialEnvelope {
  uint32_t key_id = 0;  // the issuer key that signed
  Bytes payload_bytes;  // one canonical CredentialPayload, 1 to 512 bytes
  Bytes signature;      // 64 bytes: Ed25519 over BuildIssuerSignatureInput(key_id, payload_bytes)
  friend bool operator==(const CredentialEnvelope&, const CredentialEnvelope&) = default;
};

struct ProofPreimage {
  Bytes credential_digest;  // 32 bytes: SHA-256 of the whole CredentialEnvelope bytes
  Bytes client_public_key;  // 32 bytes: Ed25519
  uint32_t method = 0;
  Bytes path_digest;    // 32 bytes: SHA-256 of the request path
  Bytes request_nonce;  // 16 fresh bytes
  uint32_t issued_at_sec = 0;
  friend bool operator==(const ProofPreimage&, const ProofPreimage&) = default;
};

struct ProofEnvelope {
  Bytes preimage_bytes;  // one canonical ProofPreimage, 1 to 512 bytes
  Bytes signature;       // 64 bytes: the client's Ed25519 signature over preimage_bytes
};

// What the holder expects of a credential.
struct CredentialContext {
  Bytes expected_room_id;
  uint32_t expected_role = 0;
  Bytes expected_client_key_hash;
  uint32_t now_sec = 0;
};

struct ProofContext {
  CredentialPayload payload;
  ProofPreimage proof;
  Bytes expected_credential_digest;
  Bytes expected_path_digest;
  Bytes computed_client_key_hash;  // hashed by the checker from the key it holds
  uint32_t now_sec = 0;
};

Result<Bytes> marshal_credential_payload(const CredentialPayload& payload);
Result<CredentialPayload> unmarshal_credential_payload(ByteView frame);

Result<Bytes> marshal_credential_envelope(const CredentialEnvelope& envelope);
// The embedded payload is checked but returned only as payload_bytes.
Result<CredentialEnvelope> unmarshal_credential_envelope(ByteView frame);

// The bytes the issuer signs: the key identifier is covered, so a signature cannot move to
// another key.
Result<Bytes> build_issuer_signature_input(uint32_t key_id, ByteView payload_bytes);

Result<Bytes> marshal_proof_preimage(const ProofPreimage& proof);
Result<ProofPreimage> unmarshal_proof_preimage(ByteView frame);

// Written by the client only; the rendezvous server reads it.
Result<Bytes> marshal_proof_envelope(const ProofEnvelope& envelope);

// The field rules alone.
Status validate_credential_payload(const CredentialPayload& payload);
Status validate_proof_preimage(const ProofPreimage& proof);

// Room, role, client key and time; 30 s of skew before the issue time, none after expiry.
Status validate_credential_context(const CredentialPayload& payload,
                                   const CredentialContext& context);
// Digests, client key, the proof time inside the credential's lifetime and within 30 s of now.
Status validate_proof_context(const ProofContext& context);

}  // namespace cadrem::nativeadmission
