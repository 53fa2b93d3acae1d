// Admission: a credential from the admission issuer for one room, role and fresh client key,
// checked against the issuer's published keys, and a proof signed with that client key that
// binds it to the room's WebSocket path and the present moment. The result is the four header
// values the rendezvous client presents when it dials.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/random.h"
#include "peer/rendezvous/transport.h"
#include "peer/signaling/signaling.h"

namespace cadrem::rendezvous {

inline constexpr std::string_view kIssuerPath = "/api/native-admission";
inline constexpr std::string_view kRendezvousPathPrefix = "/api/rendezvous/";
inline constexpr std::chrono::seconds kAdmissionTimeout{10};
inline constexpr size_t kMaxIssuerAnswerBytes = 2048;

// The room roles; the joiner is the link's joiner.
inline constexpr std::string_view kRoleCreatorText = "creator";
inline constexpr std::string_view kRoleJoinerText = signaling::kRoleJoiner;

inline constexpr std::string_view kHeaderRole = "Cadrem-Native-Role";
inline constexpr std::string_view kHeaderCredential = "Cadrem-Native-Credential";
inline constexpr std::string_view kHeaderProof = "Cadrem-Native-Proof";
inline constexpr std::string_view kHeaderProofNonce = "Cadrem-Native-Proof-Nonce";

inline constexpr size_t kMaxCredentialHeaderSize = 240;
inline constexpr size_t kMaxProofHeaderSize = 272;
inline constexpr size_t kProofNonceHeaderSize = 22;

// Codes of the admission exchange.
inline constexpr std::string_view kIssuerConfigurationInvalid =
    "NATIVE_ISSUER_CONFIGURATION_INVALID";
inline constexpr std::string_view kIssuerHttpsRequired = "NATIVE_ISSUER_HTTPS_REQUIRED";
inline constexpr std::string_view kIssuerRedirectRejected = "NATIVE_ISSUER_REDIRECT_REJECTED";
inline constexpr std::string_view kIssuerResponseTooLarge = "NATIVE_ISSUER_RESPONSE_TOO_LARGE";
inline constexpr std::string_view kIssuerRequestRejected = "NATIVE_ISSUER_REQUEST_REJECTED";
inline constexpr std::string_view kIssuerResponseInvalid = "NATIVE_ISSUER_RESPONSE_INVALID";
inline constexpr std::string_view kIssuerResponseBindingInvalid =
    "NATIVE_ISSUER_RESPONSE_BINDING_INVALID";
inline constexpr std::string_view kAdmissionConfigurationInvalid =
    "NATIVE_ADMISSION_CONFIGURATION_INVALID";
inline constexpr std::string_view kAdmissionIssuerUnknown = "NATIVE_ADMISSION_ISSUER_UNKNOWN";
inline constexpr std::string_view kAdmissionIssuerSignatureInvalid =
    "NATIVE_ADMISSION_ISSUER_SIGNATURE_INVALID";
inline constexpr std::string_view kAdmissionClientKeyInvalid =
    "NATIVE_ADMISSION_CLIENT_KEY_INVALID";
inline constexpr std::string_view kAdmissionHeadersInvalid = "RENDEZVOUS_ADMISSION_HEADERS_INVALID";

// The four values sent when dialling a room; all four empty is a room without admission.
struct AdmissionHeaders {
  std::string role;         // "creator" or "joiner"
  std::string credential;   // the credential envelope, unpadded base64url
  std::string proof;        // the proof envelope, unpadded base64url
  std::string proof_nonce;  // the proof's 16-byte nonce, unpadded base64url

  bool empty() const {
    return role.empty() && credential.empty() && proof.empty() && proof_nonce.empty();
  }
  friend bool operator==(const AdmissionHeaders&, const AdmissionHeaders&) = default;
};

// The trusted issuer keys: key identifier to 32-byte Ed25519 public key.
using IssuerKeys = std::map<uint32_t, Bytes>;

// "RENDEZVOUS_ADMISSION_HEADERS_INVALID" unless all four are empty or all are well formed.
Status validate_admission_headers(const AdmissionHeaders& headers);
// Exactly 43 characters of canonical base64url decoding to 32 bytes.
bool is_canonical_room_id(std::string_view room_id);
// "/api/rendezvous/" followed by the room identifier: the path a proof is made for.
std::string rendezvous_path(std::string_view room_id);
std::string_view role_text(uint32_t role);

// Asks the issuer at `issuer_origin` for a credential (POST /api/native-admission, 10 s), checks
// it and signs the proof: the client key and the nonces from `entropy`, the proof's time from
// `wall`. A null transport is the default one.
Result<AdmissionHeaders> acquire_admission(const Context& ctx, std::string_view issuer_origin,
                                           std::string_view room_id, uint32_t role,
                                           const IssuerKeys& issuers, const Clock& wall,
                                           EntropySource& entropy,
                                           HttpTransport* transport = nullptr);

// Verification and proof for a credential in hand. `client_private_key` is seed || public key;
// the proof's nonce comes from `entropy`.
Result<AdmissionHeaders> signed_admission(std::string_view room_id, uint32_t role,
                                          ByteView credential, ByteView client_private_key,
                                          const IssuerKeys& issuers, WallTime now,
                                          EntropySource& entropy);

}  // namespace cadrem::rendezvous
