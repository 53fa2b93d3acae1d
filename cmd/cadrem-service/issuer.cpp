/*
 * Issues signed credentials for joining a room and later decides whether a client presenting one
 * may enter. The Ed25519 issuer key is loaded from a private file, or made on first start, and the
 * same key both signs in issue_credential and verifies in check_admission. Admission needs two
 * signatures: the issuer's over the credential, and the client's over a proof tied to that
 * credential. ReplayCache then remembers each accepted nonce until its proof can no longer pass
 * the time checks, and limits how many nonces an owner or source may hold. The cache is consulted
 * only after both signatures and both contexts have passed.
 */
#include "issuer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>

#include "core/encoding.h"
#include "core/json.h"
#include "core/random.h"
#include "core/secret_bytes.h"
#include "peer/cbor/cbor.h"
#include "peer/nativepairing/keys.h"
#include "peer/signaling/signaling.h"
#include "platform/files/directory.h"

namespace cadrem::service {
namespace na = nativeadmission;

namespace {

constexpr size_t kMaxKeyFileBytes = 4096;
constexpr size_t kMaxRequestBytes = 4096;
// The sweep in load_or_create finds leftovers by this prefix and suffix, so create_file must be
// given the same pair.
constexpr std::string_view kTempPrefix = ".issuer-key-";
constexpr std::string_view kTempSuffix = ".tmp";

Bytes to_vec(ByteView b) { return Bytes(b.begin(), b.end()); }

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
  if (!st || !has_id) return fail(kKeyFileInvalid);
  SecretBytes seed;
  if (!base64url_decode_secret(seed_text.chars(), seed) || seed.size() != 32) {
    return fail(kKeyFileInvalid);
  }
  auto key = IssuerKey::from_seed(key_id, seed);
  if (!key) return fail(kKeyFileInvalid);
  return key;
}

// Masks off the file type bits, so a regular file's 0100644 prints as "0644". At most four octal
// digits remain, which fit the buffer with their terminator.
std::string octal_mode(uint32_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode & 07777);
  return text;
}

// What the platform layer refused, said with the file's name and, where it matters, its mode or
// owner.
Error key_file_error(const platform::Directory& dir, const std::string& path,
                     const std::string& name, const Error& e) {
  if (e.is(platform::kSymlinkRefused)) {
    return Error(kKeyFileUnsafe, path + " is a symlink");
  }
  if (e.is(platform::kNotRegular)) {
    return Error(kKeyFileUnsafe, path + " is not a regular file");
  }
  if (e.is(platform::kModeTooWide) || e.is(platform::kOwnerMismatch)) {
    // The error doesn't carry the owner or the mode, so the entry is looked up again for the
    // message. The owner is compared first; the mode is blamed only when the owner matches. If the
    // lookup fails, the message has just the path.
    auto info = dir.stat(name);
    if (!info) return Error(kKeyFileUnsafe, path);
    if (info->owner != platform::current_user()) {
      return Error(kKeyFileUnsafe, path + " belongs to uid " + std::to_string(info->owner) +
                                       ", not to uid " + std::to_string(platform::current_user()));
    }
    return Error(kKeyFileUnsafe, path + " has mode " + octal_mode(info->mode) +
                                     ": open to group or others (it must be 0600)");
  }
  if (e.is(platform::kTooLarge)) return Error(kKeyFileInvalid, "too large");
  return Error::wrap(kKeyFileFailed, e);
}

// The key file's folder, created owner-only when missing; one that others may write to could
// have the key replaced under us.
Result<platform::Directory> open_key_folder(const std::string& folder) {
  if (auto st = platform::create_private_dirs(folder); !st) {
    return fail_wrap(kKeyFileFailed, st.error());
  }
  auto dir = platform::Directory::open(folder);
  if (!dir) {
    if (dir.error().is(platform::kSymlinkRefused)) {
      return fail(kKeyFileUnsafe, folder + " is a symlink");
    }
    return fail_wrap(kKeyFileFailed, dir.error());
  }
  CADREM_ASSIGN(platform::EntryInfo info, dir->info());
  if ((info.mode & S_IWOTH) != 0) {
    return fail(kKeyFileUnsafe,
                folder + " has mode " + octal_mode(info.mode) + ": writable by others");
  }
  return std::move(*dir);
}

// Matches the text exactly and serves both the request body and the admission headers, so an
// unknown role gives kRequestInvalid in either case.
Result<uint32_t> role_number(std::string_view text) {
  if (text == rendezvous::kRoleCreatorText) return na::kRoleCreator;
  if (text == rendezvous::kRoleJoinerText) return na::kRoleJoiner;
  return fail(kRequestInvalid);
}

// Turns base64url text into exactly the given number of bytes; a bad encoding and a wrong length
// give the same error.
Result<Bytes> decode_exact(std::string_view text, size_t size) {
  auto b = signaling::decode_canonical_base64url(text);
  if (!b || b->size() != size) return fail(kRequestInvalid);
  return std::move(*b);
}

// 116, 1, PreimageBytes (1 to 512 bytes), Signature (64 bytes). The client writes it; only the
// rendezvous side reads it.
Result<na::ProofEnvelope> read_proof_envelope(ByteView frame) {
  // The four items are the kind, the version and the two byte strings, so the reader below takes
  // only the last two. Every framing error maps to kProofInvalid, so a caller sees one code for
  // any malformed proof.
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
  // The id only tells keys apart and isn't secret, so a failed random fill falls back to 1. The
  // key pair is generated separately.
  if (!random_fill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&key_id), sizeof key_id))) {
    key_id = 1;
  }
  return IssuerKey(key_id, crypto::ed25519_generate());
}

Result<IssuerKey> IssuerKey::from_seed(uint32_t key_id, ByteView seed) {
  CADREM_ASSIGN(crypto::Ed25519KeyPair pair, crypto::ed25519_from_seed(seed));
  return IssuerKey(key_id, std::move(pair));
}

// Ordered as folder check, sweep, read, then create. Only a missing file leads to a new key:
// replacing a damaged or refused one would make credentials already signed by it fail admission.
Result<IssuerKey> IssuerKey::load_or_create(const std::string& path) {
  if (path.empty()) return fail(kKeyFileFailed, "no path");
  const std::filesystem::path p(path);
  const std::string name = p.filename().string();
  // A path such as "keys/" has an empty file name and is refused, while a bare "issuer.json" is
  // looked for in ".".
  if (name.empty() || name == "." || name == "..") return fail(kKeyFileFailed, path);
  const std::string folder = p.has_parent_path() ? p.parent_path().string() : ".";
  CADREM_ASSIGN(platform::Directory dir, open_key_folder(folder));
  // A creation cut short by a crash leaves a seed in a temporary file: a lost key's, or a second
  // link to the live one.
  if (auto swept = dir.remove_stale_temps(kTempPrefix, kTempSuffix); !swept) {
    return fail_wrap(kKeyFileFailed, swept.error());
  }

  auto read = [&]() -> Result<IssuerKey> {
    auto data = dir.read_private_file(name, kMaxKeyFileBytes);
    if (!data) return std::unexpected(key_file_error(dir, path, name, data.error()));
    return parse_key_file(*data);
  };
  // The missing-file error reaches here wrapped in kKeyFileFailed by key_file_error, so this test
  // depends on is() seeing through the wrapping. Without that, a first start would return an error
  // and never create the key.
  if (auto existing = read(); existing || !existing.error().is(platform::kNotFound)) {
    return existing;
  }

  IssuerKey key = generate();
  json::Writer w;
  w.begin_object().member("keyId", key.key_id_);
  w.key("seed");
  {
    // Only the first 32 bytes of the private key are stored, the seed that parse_key_file hands to
    // from_seed. The wiper is declared after the string, so it runs while the string still exists.
    std::string seed_text = base64url_encode(key.pair_.private_key.view().subspan(0, 32));
    WipeOnExit wipe(seed_text);
    w.string(seed_text);
  }
  w.end_object();
  SecretBytes contents = w.take_secret();
  contents.push_back('\n');
  if (auto st = dir.create_file(name, contents, kTempPrefix, kTempSuffix); !st) {
    // Another start created it meanwhile: use that one.
    if (st.error().is(platform::kExists)) return read();
    return fail_wrap(kKeyFileFailed, st.error());
  }
  return key;
}

Result<Bytes> IssuerKey::sign(ByteView message) const {
  CADREM_ASSIGN(auto sig, crypto::ed25519_sign(pair_.private_key, message));
  return Bytes(sig.begin(), sig.end());
}

// Publishes the public half of the key under its id, as a list with one entry.
std::string key_document(const IssuerKey& key) {
  return nativepairing::write_key_document({{key.key_id(), to_vec(key.public_key())}});
}

Result<std::string> issue_credential(const IssuerKey& key, ByteView request_body, uint32_t now,
                                     uint32_t lifetime_sec) {
  if (request_body.size() > kMaxRequestBytes) return fail(kRequestInvalid);
  std::string room_id, role, client_public_key, request_nonce;
  Status st = json::decode_strict(request_body, [&](json::Reader& r) {
    return json::read_object(
        r,
        {{"roomId", [&](json::Reader& rr) { return json::read(rr, room_id); }},
         {"role", [&](json::Reader& rr) { return json::read(rr, role); }},
         {"clientPublicKey", [&](json::Reader& rr) { return json::read(rr, client_public_key); }},
         {"requestNonce", [&](json::Reader& rr) { return json::read(rr, request_nonce); }}});
  });
  // A field absent from the body leaves its string empty, which the room, role and exact-length
  // checks here refuse.
  if (!st || !rendezvous::is_canonical_room_id(room_id)) return fail(kRequestInvalid);
  CADREM_ASSIGN(uint32_t role_value, role_number(role));
  CADREM_ASSIGN(Bytes public_key, decode_exact(client_public_key, na::kPublicKeySize));
  CADREM_ASSIGN(Bytes nonce, decode_exact(request_nonce, na::kNonceSize));
  CADREM_ASSIGN(Bytes room_bytes, decode_exact(room_id, 32));

  // A lifetime of 0 becomes 1, and anything above the maximum is cut down to it, with no error in
  // either case.
  lifetime_sec = std::clamp<uint32_t>(lifetime_sec, 1, na::kMaxCredentialLifetimeSec);
  // Keeps the expiry from wrapping. With a lifetime of 10 and now at 4294967290, the sum would
  // come out as 4, so the request is refused.
  if (now > UINT32_MAX - lifetime_sec) return fail(kRequestInvalid, "clock");
  const auto key_hash = crypto::sha256(public_key);
  na::CredentialPayload payload{.room_id = room_bytes,
                                .role = role_value,
                                .client_key_hash = to_vec(key_hash),
                                .request_nonce = nonce,
                                .issued_at_sec = now,
                                .expires_at_sec = now + lifetime_sec,
                                .policy = na::kPolicyDefault};
  CADREM_ASSIGN(Bytes payload_bytes, na::marshal_credential_payload(payload));
  // The signature covers the key id as well as the payload bytes. check_admission rebuilds the
  // same input from the envelope, so the two calls must stay in step.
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

// The most nonces a source can add during one keep period: the full burst plus what refills
// meanwhile. A burst of 10 at 0.5 per second over 60 seconds gives 10 + 30 = 40. A rate of zero or
// less gives 0.
size_t SourceRate::share() const {
  if (rate <= 0) return 0;
  return burst + static_cast<size_t>(std::ceil(rate * kReplayKeepSec));
}

// Works out the refilled balance without storing it; insert does the storing. With a burst of 5, 1
// token left and a rate of 0.5, four seconds later the result is 3. If the clock stands still or
// steps back, the stored balance is returned, which also keeps the unsigned subtraction from
// wrapping.
double ReplayCache::tokens(const Source& s, uint32_t now) const {
  const double burst = source_rate_.burst;
  if (now <= s.last) return s.tokens;
  return std::min(burst, s.tokens + source_rate_.rate * double(now - s.last));
}

// Drops entries in expiry order and stops at the first still needed; one whose time equals now is
// kept. The four containers must change together, or the share counts would drift from the nonces
// really held.
void ReplayCache::prune(uint32_t now) {
  while (!by_expiry_.empty() && by_expiry_.begin()->first < now) {
    const Held& held = by_expiry_.begin()->second;
    // An entry is the owner followed by the nonce, so cutting off the fixed nonce length gives the
    // owner back. This relies on insert refusing nonces of any other size.
    const Bytes owner(held.entry.begin(), held.entry.end() - na::kNonceSize);
    if (!owner.empty()) {
      if (auto it = per_owner_.find(owner); it != per_owner_.end() && --it->second == 0) {
        per_owner_.erase(it);
      }
    }
    if (!held.source.empty()) {
      if (auto it = per_source_.find(held.source);
          it != per_source_.end() && --it->second.live == 0) {
        per_source_.erase(it);
      }
    }
    entries_.erase(held.entry);
    // Must come last, since held refers into this element.
    by_expiry_.erase(by_expiry_.begin());
  }
}

// Tells what insert would answer, without recording the nonce or spending a token. Expired entries
// go first so that they don't count against any limit. A replay is reported ahead of any full or
// rate verdict, and an empty owner or source skips the limits kept for it.
ReplayCache::Verdict ReplayCache::check(const Bytes& owner, const Bytes& nonce, uint32_t now,
                                        const Bytes& source) {
  prune(now);
  Bytes entry = owner;
  entry.insert(entry.end(), nonce.begin(), nonce.end());
  if (entries_.contains(entry)) return Verdict::kReplayed;
  if (!owner.empty()) {
    if (auto it = per_owner_.find(owner); it != per_owner_.end() && it->second >= share_) {
      return Verdict::kShareFull;
    }
  }
  if (!source.empty()) {
    if (auto it = per_source_.find(source); it != per_source_.end()) {
      if (source_rate_.rate > 0 && tokens(it->second, now) < 1) return Verdict::kRateLimited;
      // A source share of 0 means no limit on held nonces, not a limit of none.
      if (source_share_ != 0 && it->second.live >= source_share_) return Verdict::kShareFull;
    }
  }
  if (entries_.size() >= capacity_) return Verdict::kFull;
  return Verdict::kFresh;
}

ReplayCache::Verdict ReplayCache::insert(const Bytes& owner, const Bytes& nonce,
                                         uint32_t keep_until, uint32_t now, const Bytes& source) {
  // A nonce of the wrong length is reported as a replay, so it is refused and never stored.
  if (nonce.size() != na::kNonceSize) return Verdict::kReplayed;
  const Verdict v = check(owner, nonce, now, source);
  if (v != Verdict::kFresh) return v;
  Bytes entry = owner;
  entry.insert(entry.end(), nonce.begin(), nonce.end());
  entries_.emplace(entry, keep_until);
  // The entry is moved here, so the copy for entries_ has to be made first.
  by_expiry_.emplace(keep_until, Held{std::move(entry), source});
  if (!owner.empty()) ++per_owner_[owner];
  if (!source.empty()) {
    auto [it, fresh] = per_source_.try_emplace(source);
    Source& s = it->second;
    // A source not yet tracked starts with a full burst. For a known one the refill is computed
    // before last moves forward, or the elapsed time would be lost. With a burst of 3, the first
    // insert leaves 2.
    s.tokens = fresh ? double(source_rate_.burst) : tokens(s, now);
    s.last = std::max(s.last, now);
    s.tokens -= 1;
    ++s.live;
  }
  return Verdict::kFresh;
}

// Keeps nonces with no owner or source, so only replay and total capacity can refuse. full must
// point to a bool, as it is written on each call; false returned with *full false means a replay.
bool ReplayCache::insert(const Bytes& nonce, uint32_t keep_until, uint32_t now, bool* full) {
  const Verdict v = insert(Bytes(), nonce, keep_until, now);
  *full = v == Verdict::kFull;
  return v == Verdict::kFresh;
}

Result<Admission> check_admission(const IssuerKey& key, std::string_view room_id,
                                  const rendezvous::AdmissionHeaders& headers, uint32_t now,
                                  ReplayCache& replay,
                                  const std::function<Status(const Admission&)>& reserve,
                                  const Bytes& source) {
  if (!rendezvous::is_canonical_room_id(room_id)) return fail(kRoomInvalid);
  if (headers.empty()) return fail(kAdmissionRequired);
  CADREM_TRY(rendezvous::validate_admission_headers(headers));
  CADREM_ASSIGN(uint32_t role, role_number(headers.role));

  // The credential: ours, untouched.
  CADREM_ASSIGN(Bytes credential, signaling::decode_canonical_base64url(headers.credential));
  CADREM_ASSIGN(na::CredentialEnvelope envelope, na::unmarshal_credential_envelope(credential));
  if (envelope.key_id != key.key_id()) return fail(kIssuerUnknown);
  CADREM_ASSIGN(Bytes signed_input,
                na::build_issuer_signature_input(envelope.key_id, envelope.payload_bytes));
  // The signature is checked before the payload is decoded, so no payload field is used until the
  // issuer's key has vouched for it.
  if (!crypto::ed25519_verify(key.public_key(), signed_input, envelope.signature)) {
    return fail(kCredentialSignatureInvalid);
  }
  CADREM_ASSIGN(na::CredentialPayload payload,
                na::unmarshal_credential_payload(envelope.payload_bytes));

  // The proof: signed by the key the credential was issued to.
  CADREM_ASSIGN(Bytes proof_bytes, signaling::decode_canonical_base64url(headers.proof));
  CADREM_ASSIGN(na::ProofEnvelope proof, read_proof_envelope(proof_bytes));
  CADREM_ASSIGN(na::ProofPreimage preimage, na::unmarshal_proof_preimage(proof.preimage_bytes));
  // The verifying key comes from the proof itself, so this shows only that the sender holds that
  // key. The link to the credential is made below, where the key's hash is compared with the one
  // the issuer signed.
  if (!crypto::ed25519_verify(preimage.client_public_key, proof.preimage_bytes, proof.signature)) {
    return fail(kProofSignatureInvalid);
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
  // The header's nonce is outside the signature, so it must equal the signed one in its encoded
  // form.
  if (headers.proof_nonce != base64url_encode(preimage.request_nonce)) {
    return fail(kProofNonceMismatch);
  }
  // A proof passes the time check until 30 s after its time, and the credential's until it
  // expires; its nonce is remembered until the earlier of the two.
  const uint64_t keep_until = std::min<uint64_t>(
      {uint64_t{preimage.issued_at_sec} + na::kClockSkewSec, payload.expires_at_sec, UINT32_MAX});
  // The replay share is counted per client key and room together, so one client's nonces in
  // another room count separately.
  Bytes owner = key_hash;
  owner.insert(owner.end(), room_bytes.begin(), room_bytes.end());
  auto refusal = [](ReplayCache::Verdict v) {
    switch (v) {
      case ReplayCache::Verdict::kFull:
        return fail(kReplayCacheFull);
      case ReplayCache::Verdict::kShareFull:
        return fail(kReplayShareFull);
      case ReplayCache::Verdict::kRateLimited:
        return fail(kAdmissionRateLimited);
      case ReplayCache::Verdict::kReplayed:
      // Both callers test for kFresh first, so only a replay reaches the return below.
      case ReplayCache::Verdict::kFresh:
        break;
    }
    return fail(kProofReplayed);
  };
  if (auto v = replay.check(owner, preimage.request_nonce, now, source);
      v != ReplayCache::Verdict::kFresh) {
    return refusal(v);
  }
  const Admission admission{.role = role};
  // Runs after the check and before the nonce is recorded, so a failed reservation doesn't use up
  // the proof and the client may send it again. An empty function skips this step. The insert that
  // follows repeats the cache checks, as its answer may have changed meanwhile.
  if (reserve) CADREM_TRY(reserve(admission));
  if (auto v = replay.insert(owner, preimage.request_nonce, static_cast<uint32_t>(keep_until), now,
                             source);
      v != ReplayCache::Verdict::kFresh) {
    return refusal(v);
  }
  return admission;
}

}  // namespace cadrem::service
