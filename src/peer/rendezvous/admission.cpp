/*
 * Turns a room, a role and a set of issuer keys into the four header values used for dialling.
 * acquire_admission makes a one-off Ed25519 key, posts its public half to the issuer and matches
 * the answer to the request, then passes credential and key to signed_admission. That function
 * also works alone with a credential already in hand: it verifies the issuer, the key pair and the
 * credential's context before it signs a proof. No state survives a call. Entropy is drawn in the
 * order seed, request nonce, proof nonce, which matters to a deterministic source.
 */
#include "peer/rendezvous/admission.h"

#include <algorithm>
#include <limits>

#include "core/encoding.h"
#include "core/json.h"
#include "core/random.h"
#include "core/secret_bytes.h"
#include "crypto/crypto.h"
#include "peer/nativeadmission/nativeadmission.h"
#include "peer/signaling/signaling.h"

namespace cadrem::rendezvous {
namespace na = nativeadmission;

namespace {

Bytes to_vec(ByteView b) { return Bytes(b.begin(), b.end()); }

}  // namespace

Status validate_admission_headers(const AdmissionHeaders& h) {
  // A partly filled set is not empty, so it falls through and fails the checks below.
  if (h.empty()) return {};
  if (h.role != kRoleCreatorText && h.role != kRoleJoinerText) {
    return fail(kAdmissionHeadersInvalid);
  }
  // Sizes count base64url characters: 240 hold at most 180 bytes, 272 hold 204, and a 16-byte
  // nonce always takes 22.
  if (h.credential.empty() || h.credential.size() > kMaxCredentialHeaderSize || h.proof.empty() ||
      h.proof.size() > kMaxProofHeaderSize || h.proof_nonce.size() != kProofNonceHeaderSize) {
    return fail(kAdmissionHeadersInvalid);
  }
  // Only decodability is tested, on input already bounded in size; the envelopes inside are not
  // parsed here.
  for (std::string_view v : {std::string_view(h.credential), std::string_view(h.proof),
                             std::string_view(h.proof_nonce)}) {
    if (!base64url_decode(v)) return fail(kAdmissionHeadersInvalid);
  }
  return {};
}

bool is_canonical_room_id(std::string_view room_id) {
  if (room_id.size() != signaling::kRoomIdSize) return false;
  // 43 characters carry 258 bits, two more than 32 bytes need. The canonical form matters because
  // the text itself, not the decoded bytes, goes into the path that the proof hashes.
  auto decoded = signaling::decode_canonical_base64url(room_id);
  return decoded && decoded->size() == 32;
}

std::string rendezvous_path(std::string_view room_id) {
  return std::string(kRendezvousPathPrefix) + std::string(room_id);
}

std::string_view role_text(uint32_t role) {
  // Every value other than the joiner's maps to creator, so callers must check the role
  // beforehand, as acquire_admission does.
  return role == na::kRoleJoiner ? kRoleJoinerText : kRoleCreatorText;
}

Result<AdmissionHeaders> acquire_admission(const Context& ctx, std::string_view issuer_origin,
                                           std::string_view room_id, uint32_t role,
                                           const IssuerKeys& issuers, const Clock& wall,
                                           EntropySource& entropy, HttpTransport* transport) {
  if (issuer_origin.empty() || !is_canonical_room_id(room_id) ||
      (role != na::kRoleCreator && role != na::kRoleJoiner)) {
    return fail(kIssuerConfigurationInvalid);
  }
  auto origin = parse_url(issuer_origin);
  // A path in the origin is not refused, because the request overwrites it; the parts refused here
  // would otherwise be copied into the request URL.
  if (!origin || origin->userinfo || origin->query || origin->fragment || origin->host.empty()) {
    return fail(kIssuerConfigurationInvalid);
  }
  // Plain http is accepted for these two exact hosts only; an IPv6 host needs https, even a
  // loopback one.
  const bool loopback_name =
      !origin->ipv6 && (origin->host == "127.0.0.1" || origin->host == "localhost");
  if (origin->scheme != "https" && !(origin->scheme == "http" && loopback_name)) {
    return fail(kIssuerHttpsRequired);
  }

  // The client key lives only for this call; SecretBytes wipes it on every path.
  SecretBytes seed(32);
  CADREM_TRY(entropy.read(seed.span()));
  CADREM_ASSIGN(crypto::Ed25519KeyPair client_key, crypto::ed25519_from_seed(seed));
  // The signed payload must echo this nonce, which ties the answer to this request.
  Bytes request_nonce(na::kNonceSize);
  CADREM_TRY(entropy.read(request_nonce));

  json::Writer w;
  w.begin_object()
      .member("roomId", room_id)
      .member("role", role_text(role))
      .member("clientPublicKey", base64url_encode(client_key.public_key))
      .member("requestNonce", base64url_encode(request_nonce))
      .end_object();

  HttpRequest request;
  request.method = "POST";
  request.url = *origin;
  request.url.path = std::string(kIssuerPath);
  request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}};
  request.body = w.str();

  // On the real clock: the HTTP transport times its connection on it.
  auto [exchange_ctx, cancel] = Context::with_timeout(ctx, kAdmissionTimeout, real_steady_clock());
  CancelOnExit cancel_on_exit(cancel);
  // Asking for one byte beyond the limit lets an answer of exactly 2048 bytes be told from a
  // longer one.
  CADREM_ASSIGN(HttpResponse response,
                http_exchange(exchange_ctx, transport, request, kMaxIssuerAnswerBytes + 1,
                              kIssuerRedirectRejected));
  if (response.body_error) return std::unexpected(*response.body_error);
  // Size is tested before status, so an oversized error answer reports too large rather than
  // rejected.
  if (response.body.size() > kMaxIssuerAnswerBytes) return fail(kIssuerResponseTooLarge);
  if (response.status != 200) return fail(kIssuerRequestRejected);

  std::string credential_text;
  uint32_t expires_at_sec = 0;
  Status decoded = json::decode_strict(as_bytes(response.body), [&](json::Reader& r) {
    return json::read_object(
        r, {{"credential", [&](json::Reader& rr) { return json::read(rr, credential_text); }},
            {"expiresAtSec", [&](json::Reader& rr) { return json::read(rr, expires_at_sec); }}});
  });
  if (!decoded) return fail(kIssuerResponseInvalid);

  CADREM_ASSIGN(Bytes credential, signaling::decode_canonical_base64url(credential_text));
  CADREM_ASSIGN(na::CredentialEnvelope envelope, na::unmarshal_credential_envelope(credential));
  CADREM_ASSIGN(na::CredentialPayload payload,
                na::unmarshal_credential_payload(envelope.payload_bytes));
  // The expiry outside the payload must agree with the one inside it. Nothing is authenticated yet
  // at this point; signed_admission verifies the signature.
  if (!equal_bytes(payload.request_nonce, request_nonce) ||
      payload.expires_at_sec != expires_at_sec) {
    return fail(kIssuerResponseBindingInvalid);
  }
  // The clock is read after the exchange, so time spent waiting for the issuer does not age the
  // proof.
  return signed_admission(room_id, role, credential, client_key.private_key, issuers, wall.now(),
                          entropy);
}

Result<AdmissionHeaders> signed_admission(std::string_view room_id, uint32_t role,
                                          ByteView credential, ByteView client_private_key,
                                          const IssuerKeys& issuers, WallTime now,
                                          EntropySource& entropy) {
  const int64_t now_unix =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The range check must precede the cast, which would wrap 4,294,967,296 to 0. The 64-byte check
  // makes the subspan calls below valid.
  if (!is_canonical_room_id(room_id) || client_private_key.size() != 64 || now_unix < 0 ||
      now_unix > std::numeric_limits<uint32_t>::max()) {
    return fail(kAdmissionConfigurationInvalid);
  }
  const auto now_sec = static_cast<uint32_t>(now_unix);

  CADREM_ASSIGN(na::CredentialEnvelope envelope, na::unmarshal_credential_envelope(credential));
  auto issuer = issuers.find(envelope.key_id);
  if (issuer == issuers.end() || issuer->second.size() != na::kPublicKeySize) {
    return fail(kAdmissionIssuerUnknown);
  }
  // The key identifier is part of the signed input, so altering it to select another key also
  // breaks the signature.
  auto signed_input = na::build_issuer_signature_input(envelope.key_id, envelope.payload_bytes);
  if (!signed_input || !crypto::ed25519_verify(issuer->second, *signed_input, envelope.signature)) {
    return fail(kAdmissionIssuerSignatureInvalid);
  }
  // The payload is parsed only once the signature over its raw bytes has been verified.
  CADREM_ASSIGN(na::CredentialPayload payload,
                na::unmarshal_credential_payload(envelope.payload_bytes));
  CADREM_ASSIGN(Bytes room_bytes, signaling::decode_canonical_base64url(room_id));

  const ByteView public_key = client_private_key.subspan(32, 32);
  // Rebuilding the pair from the seed half catches a public half that does not belong to it, which
  // would yield a proof that fails against its own stated key.
  auto derived = crypto::ed25519_from_seed(client_private_key.subspan(0, 32));
  if (!derived || !crypto::constant_time_equal(derived->private_key, client_private_key)) {
    return fail(kAdmissionClientKeyInvalid);
  }
  const auto key_hash = crypto::sha256(public_key);

  CADREM_TRY(na::validate_credential_context(
      payload, na::CredentialContext{.expected_room_id = room_bytes,
                                     .expected_role = role,
                                     .expected_client_key_hash = to_vec(key_hash),
                                     .now_sec = now_sec}));

  const auto credential_digest = crypto::sha256(credential);
  const std::string path = rendezvous_path(room_id);
  const auto path_digest = crypto::sha256(as_bytes(path));
  // This nonce is separate from the one sent to the issuer, although the preimage field below is
  // also called request_nonce.
  Bytes proof_nonce(na::kNonceSize);
  CADREM_TRY(entropy.read(proof_nonce));

  // The proof is never dated before its credential: with a local clock at 1000 and a credential
  // issued at 1003, it carries 1003; at 1010, it carries 1010.
  na::ProofPreimage preimage{.credential_digest = to_vec(credential_digest),
                             .client_public_key = to_vec(public_key),
                             .method = na::kMethodDefault,
                             .path_digest = to_vec(path_digest),
                             .request_nonce = proof_nonce,
                             .issued_at_sec = std::max(now_sec, payload.issued_at_sec)};
  // The check runs before signing and receives the unadjusted clock reading, not the raised issue
  // time.
  CADREM_TRY(na::validate_proof_context(
      na::ProofContext{.payload = payload,
                       .proof = preimage,
                       .expected_credential_digest = to_vec(credential_digest),
                       .expected_path_digest = to_vec(path_digest),
                       .computed_client_key_hash = to_vec(key_hash),
                       .now_sec = now_sec}));

  CADREM_ASSIGN(Bytes preimage_bytes, na::marshal_proof_preimage(preimage));
  // The signature covers the same bytes that go into the envelope, so they are marshalled once.
  CADREM_ASSIGN(auto signature, crypto::ed25519_sign(client_private_key, preimage_bytes));
  CADREM_ASSIGN(Bytes proof, na::marshal_proof_envelope(na::ProofEnvelope{
                                 .preimage_bytes = preimage_bytes,
                                 .signature = Bytes(signature.begin(), signature.end())}));

  AdmissionHeaders headers{
      .role = std::string(role == na::kRoleJoiner ? kRoleJoinerText : kRoleCreatorText),
      .credential = base64url_encode(credential),
      .proof = base64url_encode(proof),
      .proof_nonce = base64url_encode(proof_nonce)};
  // Catches a credential too long for its header: 181 bytes would encode to 242 characters.
  CADREM_TRY(validate_admission_headers(headers));
  return headers;
}

}  // namespace cadrem::rendezvous
