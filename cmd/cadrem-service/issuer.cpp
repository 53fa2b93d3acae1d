#include "issuer.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "core/encoding.h"
#include "core/json.h"
#include "core/random.h"
#include "core/secret_bytes.h"
#include "peer/cbor/cbor.h"
#include "peer/nativepairing/keys.h"
#include "peer/signaling/signaling.h"

namespace cadrem::service {
namespace na = nativeadmission;

namespace {

constexpr size_t kMaxKeyFileBytes = 4096;
constexpr size_t kMaxRequestBytes = 4096;

std::unexpected<Error> fail_code(std::string_view code) { return fail(std::string(code)); }
std::unexpected<Error> fail_code(std::string_view code, std::string detail) {
  return fail(std::string(code), std::move(detail));
}

Bytes to_vec(ByteView b) { return Bytes(b.begin(), b.end()); }

std::string errno_text(std::string_view what) {
  return std::string(what) + ": " + std::strerror(errno);
}

// Creates every missing folder of `path`'s parent, owner-only.
Status make_parent_dirs(const std::string& path) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
    std::string dir = path.substr(0, pos);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail_code(kKeyFileFailed, errno_text("mkdir"));
    }
  }
  return {};
}

Result<SecretBytes> read_small_file(const std::string& path, bool* missing) {
  *missing = false;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) {
      *missing = true;
      return SecretBytes();
    }
    return fail_code(kKeyFileFailed, errno_text("open"));
  }
  SecretBytes data(kMaxKeyFileBytes + 1);
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return fail_code(kKeyFileFailed, errno_text("read"));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  if (got > kMaxKeyFileBytes) return fail_code(kKeyFileInvalid, "too large");
  data.resize(got);
  return data;
}

// {"keyId":N,"seed":"<43 chars>"}
Result<IssuerKey> parse_key_file(ByteView data) {
  uint32_t key_id = 0;
  bool has_id = false;
  SecretBytes seed_text;
  Status st = json::decode_strict(data, [&](json::Reader& r) {
    return json::read_object(
        r, {{"keyId",
             [&](json::Reader& rr) {
               has_id = true;
               return json::read(rr, key_id);
             }},
            {"seed", [&](json::Reader& rr) { return rr.string_secret(seed_text); }}});
  });
  if (!st || !has_id) return fail_code(kKeyFileInvalid);
  SecretBytes seed;
  if (!base64url_decode_secret(seed_text.chars(), seed) || seed.size() != 32) {
    return fail_code(kKeyFileInvalid);
  }
  auto key = IssuerKey::from_seed(key_id, seed);
  if (!key) return fail_code(kKeyFileInvalid);
  return key;
}

Status write_new_key_file(const std::string& path, ByteView contents, bool* exists) {
  *exists = false;
  CADREM_TRY(make_parent_dirs(path));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *exists = errno == EEXIST;
    return fail_code(kKeyFileFailed, errno_text("create"));
  }
  size_t done = 0;
  while (done < contents.size()) {
    ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      ::unlink(path.c_str());
      return fail_code(kKeyFileFailed, errno_text("write"));
    }
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    ::close(fd);
    ::unlink(path.c_str());
    return fail_code(kKeyFileFailed, errno_text("fsync"));
  }
  ::close(fd);
  return {};
}

Result<uint32_t> role_number(std::string_view text) {
  if (text == rendezvous::kRoleCreatorText) return na::kRoleCreator;
  if (text == rendezvous::kRoleJoinerText) return na::kRoleJoiner;
  return fail_code(kRequestInvalid);
}

Result<Bytes> decode_exact(std::string_view text, size_t size) {
  auto b = signaling::decode_canonical_base64url(text);
  if (!b || b->size() != size) return fail_code(kRequestInvalid);
  return std::move(*b);
}

// 116, 1, PreimageBytes (1 to 512 bytes), Signature (64 bytes). The client writes it; only the
// rendezvous side reads it.
Result<na::ProofEnvelope> read_proof_envelope(ByteView frame) {
  static const cbor::RecordFormat kFormat{.kind = na::kKindProofEnvelope,
                                          .items = 4,
                                          .frame_code = kProofInvalid,
                                          .version_code = kProofInvalid,
                                          .non_canonical_code = kProofInvalid,
                                          .size_code = kProofInvalid};
  return cbor::read_record(
      frame, kFormat,
      [](cbor::Decoder& d) -> Result<na::ProofEnvelope> {
        na::ProofEnvelope out;
        CADREM_ASSIGN(out.preimage_bytes,
                      d.bytes_bounded(1, na::kMaxEmbeddedRecordBytes, kProofInvalid));
        CADREM_ASSIGN(out.signature, d.bytes_exact(na::kSignatureSize, kProofInvalid));
        return out;
      },
      [](const na::ProofEnvelope&) -> Status { return {}; },
      [](const na::ProofEnvelope& e) { return na::marshal_proof_envelope(e); });
}

}  // namespace

IssuerKey IssuerKey::generate() {
  uint32_t key_id = 0;
  if (!random_fill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&key_id), sizeof key_id))) {
    key_id = 1;
  }
  return IssuerKey(key_id, crypto::ed25519_generate());
}

Result<IssuerKey> IssuerKey::from_seed(uint32_t key_id, ByteView seed) {
  CADREM_ASSIGN(crypto::Ed25519KeyPair pair, crypto::ed25519_from_seed(seed));
  return IssuerKey(key_id, std::move(pair));
}

Result<IssuerKey> IssuerKey::load_or_create(const std::string& path) {
  if (path.empty()) return fail_code(kKeyFileFailed, "no path");
  bool missing = false;
  CADREM_ASSIGN(SecretBytes existing, read_small_file(path, &missing));
  if (!missing) return parse_key_file(existing);

  IssuerKey key = generate();
  json::Writer w;
  w.begin_object().member("keyId", key.key_id_);
  w.key("seed");
  {
    std::string seed_text = base64url_encode(key.pair_.private_key.view().subspan(0, 32));
    WipeOnExit wipe(seed_text);
    w.string(seed_text);
  }
  w.end_object();
  SecretBytes contents = w.take_secret();
  contents.push_back('\n');
  bool exists = false;
  if (auto st = write_new_key_file(path, contents, &exists); !st) {
    // Another start may have created it meanwhile: use that one.
    if (exists) {
      CADREM_ASSIGN(SecretBytes again, read_small_file(path, &missing));
      if (!missing) return parse_key_file(again);
    }
    return std::unexpected(st.error());
  }
  return key;
}

Result<Bytes> IssuerKey::sign(ByteView message) const {
  CADREM_ASSIGN(auto sig, crypto::ed25519_sign(pair_.private_key, message));
  return Bytes(sig.begin(), sig.end());
}

std::string key_document(const IssuerKey& key) {
  return nativepairing::write_key_document({{key.key_id(), to_vec(key.public_key())}});
}

Result<std::string> issue_credential(const IssuerKey& key, ByteView request_body, uint32_t now,
                                     uint32_t lifetime_sec) {
  if (request_body.size() > kMaxRequestBytes) return fail_code(kRequestInvalid);
  std::string room_id, role, client_public_key, request_nonce;
  Status st = json::decode_strict(request_body, [&](json::Reader& r) {
    return json::read_object(
        r,
        {{"roomId", [&](json::Reader& rr) { return json::read(rr, room_id); }},
         {"role", [&](json::Reader& rr) { return json::read(rr, role); }},
         {"clientPublicKey", [&](json::Reader& rr) { return json::read(rr, client_public_key); }},
         {"requestNonce", [&](json::Reader& rr) { return json::read(rr, request_nonce); }}});
  });
  if (!st || !rendezvous::is_canonical_room_id(room_id)) return fail_code(kRequestInvalid);
  CADREM_ASSIGN(uint32_t role_value, role_number(role));
  CADREM_ASSIGN(Bytes public_key, decode_exact(client_public_key, na::kPublicKeySize));
  CADREM_ASSIGN(Bytes nonce, decode_exact(request_nonce, na::kNonceSize));
  CADREM_ASSIGN(Bytes room_bytes, decode_exact(room_id, 32));

  lifetime_sec = std::clamp<uint32_t>(lifetime_sec, 1, na::kMaxCredentialLifetimeSec);
  if (now > UINT32_MAX - lifetime_sec) return fail_code(kRequestInvalid, "clock");
  const auto key_hash = crypto::sha256(public_key);
  na::CredentialPayload payload{.room_id = room_bytes,
                                .role = role_value,
                                .client_key_hash = to_vec(key_hash),
                                .request_nonce = nonce,
                                .issued_at_sec = now,
                                .expires_at_sec = now + lifetime_sec,
                                .policy = na::kPolicyDefault};
  CADREM_ASSIGN(Bytes payload_bytes, na::marshal_credential_payload(payload));
  CADREM_ASSIGN(Bytes signed_input, na::build_issuer_signature_input(key.key_id(), payload_bytes));
  CADREM_ASSIGN(Bytes signature, key.sign(signed_input));
  CADREM_ASSIGN(
      Bytes envelope,
      na::marshal_credential_envelope(na::CredentialEnvelope{
          .key_id = key.key_id(), .payload_bytes = payload_bytes, .signature = signature}));
  json::Writer w;
  w.begin_object()
      .member("credential", base64url_encode(envelope))
      .member("expiresAtSec", payload.expires_at_sec)
      .end_object();
  return w.str();
}

void ReplayCache::prune(uint32_t now) {
  while (!by_expiry_.empty() && by_expiry_.begin()->first < now) {
    entries_.erase(by_expiry_.begin()->second);
    by_expiry_.erase(by_expiry_.begin());
  }
}

bool ReplayCache::insert(const Bytes& nonce, uint32_t keep_until, uint32_t now, bool* full) {
  *full = false;
  prune(now);
  if (entries_.contains(nonce)) return false;
  if (entries_.size() >= capacity_) {
    *full = true;
    return false;
  }
  entries_.emplace(nonce, keep_until);
  by_expiry_.emplace(keep_until, nonce);
  return true;
}

Result<Admission> check_admission(const IssuerKey& key, std::string_view room_id,
                                  const rendezvous::AdmissionHeaders& headers, uint32_t now,
                                  ReplayCache& replay) {
  if (!rendezvous::is_canonical_room_id(room_id)) return fail_code(kRoomInvalid);
  if (headers.empty()) return fail_code(kAdmissionRequired);
  CADREM_TRY(rendezvous::validate_admission_headers(headers));
  CADREM_ASSIGN(uint32_t role, role_number(headers.role));

  // The credential: ours, untouched.
  CADREM_ASSIGN(Bytes credential, signaling::decode_canonical_base64url(headers.credential));
  CADREM_ASSIGN(na::CredentialEnvelope envelope, na::unmarshal_credential_envelope(credential));
  if (envelope.key_id != key.key_id()) return fail_code(kIssuerUnknown);
  CADREM_ASSIGN(Bytes signed_input,
                na::build_issuer_signature_input(envelope.key_id, envelope.payload_bytes));
  if (!crypto::ed25519_verify(key.public_key(), signed_input, envelope.signature)) {
    return fail_code(kCredentialSignatureInvalid);
  }
  CADREM_ASSIGN(na::CredentialPayload payload,
                na::unmarshal_credential_payload(envelope.payload_bytes));

  // The proof: signed by the key the credential was issued to.
  CADREM_ASSIGN(Bytes proof_bytes, signaling::decode_canonical_base64url(headers.proof));
  CADREM_ASSIGN(na::ProofEnvelope proof, read_proof_envelope(proof_bytes));
  CADREM_ASSIGN(na::ProofPreimage preimage, na::unmarshal_proof_preimage(proof.preimage_bytes));
  if (!crypto::ed25519_verify(preimage.client_public_key, proof.preimage_bytes, proof.signature)) {
    return fail_code(kProofSignatureInvalid);
  }
  const auto key_hash = to_vec(crypto::sha256(preimage.client_public_key));
  CADREM_ASSIGN(Bytes room_bytes, signaling::decode_canonical_base64url(room_id));
  CADREM_TRY(na::validate_credential_context(
      payload, na::CredentialContext{.expected_room_id = room_bytes,
                                     .expected_role = role,
                                     .expected_client_key_hash = key_hash,
                                     .now_sec = now}));
  const std::string path = rendezvous::rendezvous_path(room_id);
  CADREM_TRY(na::validate_proof_context(
      na::ProofContext{.payload = payload,
                       .proof = preimage,
                       .expected_credential_digest = to_vec(crypto::sha256(credential)),
                       .expected_path_digest = to_vec(crypto::sha256(as_bytes(path))),
                       .computed_client_key_hash = key_hash,
                       .now_sec = now}));
  if (headers.proof_nonce != base64url_encode(preimage.request_nonce)) {
    return fail_code(kProofNonceMismatch);
  }
  // A proof passes the time check until 30 s after its time; remember its nonce that long.
  const uint64_t keep_until =
      std::min<uint64_t>(uint64_t{preimage.issued_at_sec} + na::kClockSkewSec, UINT32_MAX);
  bool full = false;
  if (!replay.insert(preimage.request_nonce, static_cast<uint32_t>(keep_until), now, &full)) {
    return fail_code(full ? kReplayCacheFull : kProofReplayed);
  }
  return Admission{.role = role};
}

}  // namespace cadrem::service
