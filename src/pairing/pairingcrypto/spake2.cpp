/*
 * Turns a password into a scalar and runs one password-authenticated key exchange between sides A
 * and B. A run goes from start to a participant, whose public message is sent to the peer; finish
 * takes the peer's message, computes the shared point and passes the transcript through
 * key_schedule into a Result. Its confirmation is exchanged in turn, and verify hands out the key
 * only if the peer's matches. Participant and Result each guard their state with a mutex and wipe
 * it after a single finish or verify, whether that succeeds or not.
 */
#include "pairing/pairingcrypto/spake2.h"

#include <openssl/bn.h>

#include <optional>

#include "crypto/crypto.h"

namespace cadrem::pairingcrypto {
namespace {

using crypto::P256Point;
using crypto::P256Scalar;

constexpr uint32_t kPbkdf2Rounds = 120'000;
// 384 bits against a 256-bit order: the 128 extra bits make the bias left by the modular reduction
// negligible.
constexpr size_t kPbkdf2Output = 48;
constexpr size_t kMinSalt = 16;
constexpr size_t kMaxPassword = 4096;
constexpr size_t kMaxSalt = 4096;

// The fixed label in front of the salt: 32 characters and a zero byte.
constexpr std::string_view kSaltLabel{"Hollow mint cabinet grove ferns7\0", 33};
constexpr std::string_view kConfirmationInfo = "ConfirmationKeys";

// RFC 9382 §6, P-256, compressed SEC 1.
constexpr uint8_t kM[33] = {0x02, 0x88, 0x6e, 0x2f, 0x97, 0xac, 0xe4, 0x6e, 0x55, 0xba, 0x9d,
                            0xd7, 0x24, 0x25, 0x79, 0xf2, 0x99, 0x3b, 0x64, 0xe1, 0x6e, 0xf3,
                            0xdc, 0xab, 0x95, 0xaf, 0xd4, 0x97, 0x33, 0x3d, 0x8f, 0xa1, 0x2f};
constexpr uint8_t kN[33] = {0x03, 0xd8, 0xbb, 0xd6, 0xc6, 0x39, 0xc6, 0x29, 0x37, 0xb0, 0x4d,
                            0x99, 0x7f, 0x38, 0xc3, 0x77, 0x07, 0x19, 0xc6, 0x29, 0xd7, 0x01,
                            0x4d, 0x49, 0xa2, 0x4b, 0x4f, 0x98, 0xba, 0xa1, 0x29, 0x2b, 0x49};

// The order n of the P-256 group.
constexpr uint8_t kOrder[32] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff,
                                0xff, 0xff, 0xff, 0xff, 0xff, 0xbc, 0xe6, 0xfa, 0xad, 0xa7, 0x17,
                                0x9e, 0x84, 0xf3, 0xb9, 0xca, 0xc2, 0xfc, 0x63, 0x25, 0x51};

// A's share is masked with M and B's with N, so each side removes the other role's constant. The
// statics are decoded once, on the first call, and C++ makes that initialisation thread-safe.
const P256Point& mask(Role role) {
  // Fixed, valid constants: decoding them cannot fail.
  static const P256Point m = *P256Point::decode(ByteView(kM, sizeof kM));
  static const P256Point n = *P256Point::decode(ByteView(kN, sizeof kN));
  return role == Role::kA ? m : n;
}

// The length-prefixed form of the transcript: 8-byte little-endian length, then the bytes.
void prefix(SecretBytes& out, ByteView b) {
  // A 6-byte field becomes 06 00 00 00 00 00 00 00 and then its six bytes. Without the lengths,
  // the fields "ab", "c" and "a", "bc" would run together into the same input.
  uint64_t n = b.size();
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(n >> (8 * i)));
  out.append(b);
}

// 32 bytes, not zero, below n.
std::optional<P256Scalar> valid_scalar(ByteView b) {
  if (b.size() != kScalarSize) return std::nullopt;
  auto s = P256Scalar::from_bytes(b);
  if (!s || s->is_zero()) return std::nullopt;
  return std::move(*s);
}

struct BnFree {
  // BN_clear_free zeroes the number before releasing it, since these hold password-derived values.
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
struct BnCtxFree {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

}  // namespace

cadrem::Result<SecretBytes> derive_password_scalar(ByteView password, ByteView salt) {
  // Lengths are checked first, so refused input never costs the PBKDF2 rounds.
  if (password.empty() || password.size() > kMaxPassword || salt.size() < kMinSalt ||
      salt.size() > kMaxSalt) {
    return fail(kPasswordOrSaltLengthInvalid);
  }
  crypto::Digest256 derivation_salt;
  WipeOnExit wipe_salt{std::span<uint8_t>(derivation_salt)};
  {
    // The salt hashed here is the label, the 8-byte length and the caller's salt; PBKDF2 sees only
    // the 32-byte digest.
    SecretBytes built;
    built.append(as_bytes(kSaltLabel));
    prefix(built, salt);
    derivation_salt = crypto::sha256(built);
  }
  CADREM_ASSIGN(SecretBytes v,
                crypto::pbkdf2_sha256(password, derivation_salt, kPbkdf2Rounds, kPbkdf2Output));

  std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_secure_new());
  Bn value(BN_secure_new());
  Bn order_less_one(BN_new());
  Bn reduced(BN_secure_new());
  if (!ctx || !value || !order_less_one || !reduced) return fail("SPAKE2_BIGNUM_FAILED");
  // Asks OpenSSL for code paths whose timing does not depend on the secret value.
  BN_set_flags(value.get(), BN_FLG_CONSTTIME);
  BN_set_flags(reduced.get(), BN_FLG_CONSTTIME);
  SecretBytes out(kScalarSize);
  // Computes (v mod (n-1)) + 1, so the result cannot be zero or reach n: v = 0 gives 1, v = n-2
  // gives n-1, and v = n-1 wraps to 1. BN_bn2binpad keeps leading zero bytes, so the output is 32
  // bytes long even for a small value.
  if (!BN_bin2bn(v.data(), static_cast<int>(v.size()), value.get()) ||
      !BN_bin2bn(kOrder, sizeof kOrder, order_less_one.get()) ||
      !BN_sub_word(order_less_one.get(), 1) ||
      !BN_mod(reduced.get(), value.get(), order_less_one.get(), ctx.get()) ||
      !BN_add_word(reduced.get(), 1) ||
      BN_bn2binpad(reduced.get(), out.data(), static_cast<int>(out.size())) !=
          static_cast<int>(kScalarSize)) {
    return fail("SPAKE2_BIGNUM_FAILED");
  }
  return out;
}

Status validate_public_message(ByteView message) {
  // The size test has to come first, because message[0] does not exist in an empty message.
  if (message.size() != kPublicMessageSize || message[0] != 0x04) {
    return fail(kPublicMessageEncodingInvalid);
  }
  if (!P256Point::decode(message)) return fail(kPublicMessageInvalid);
  return ok();
}

namespace detail {

// SHA-256 of the transcript splits into Ke (bytes 0-15) and Ka (bytes 16-31). HKDF stretches Ka
// into two 16-byte MAC keys, one per side, and each confirmation is an HMAC over the same
// transcript. The aad enters only through the HKDF info, so a differing aad changes the
// confirmations but not Ke.
cadrem::Result<Schedule> key_schedule(ByteView identity_a, ByteView identity_b, ByteView message_a,
                                      ByteView message_b, ByteView shared_point, ByteView w,
                                      ByteView aad) {
  SecretBytes tt;
  // Six 8-byte lengths plus the fields: reserving the exact size avoids moving the buffer that
  // holds w while it grows.
  tt.reserve(6 * 8 + identity_a.size() + identity_b.size() + message_a.size() + message_b.size() +
             shared_point.size() + w.size());
  prefix(tt, identity_a);
  prefix(tt, identity_b);
  prefix(tt, message_a);
  prefix(tt, message_b);
  prefix(tt, shared_point);
  prefix(tt, w);

  crypto::Digest256 hash = crypto::sha256(tt);
  WipeOnExit wipe_hash{std::span<uint8_t>(hash)};
  // Both are views into hash, which is wiped on return.
  ByteView ke(hash.data(), 16);
  ByteView ka(hash.data() + 16, 16);

  SecretBytes info;
  info.append(as_bytes(kConfirmationInfo));
  info.append(aad);
  CADREM_ASSIGN(SecretBytes kc, crypto::hkdf_sha256(ka, {}, info, 32));

  crypto::Digest256 ca = crypto::hmac_sha256(kc.view().subspan(0, 16), tt);
  crypto::Digest256 cb = crypto::hmac_sha256(kc.view().subspan(16, 16), tt);
  Schedule s{SecretBytes(ke), SecretBytes(ByteView(ca)), SecretBytes(ByteView(cb))};
  secure_wipe(std::span<uint8_t>(ca));
  secure_wipe(std::span<uint8_t>(cb));
  return s;
}

}  // namespace detail

// ---- Participant ----

cadrem::Result<std::unique_ptr<Participant>> start(uint8_t role, ByteView password_scalar,
                                                   const Context& context) {
  // The generated scalar lives only in wiped buffers and in the participant's copy.
  SecretBytes ephemeral = P256Scalar::random().to_bytes();
  return start_with(role, password_scalar, ephemeral, context);
}

cadrem::Result<std::unique_ptr<Participant>> start_with(uint8_t role, ByteView password_scalar,
                                                        ByteView ephemeral_scalar,
                                                        const Context& context) {
  // Checked before the cast below, since later code treats any role other than kA as B.
  if (role != static_cast<uint8_t>(Role::kA) && role != static_cast<uint8_t>(Role::kB)) {
    return fail(kRoleInvalid);
  }
  auto w = valid_scalar(password_scalar);
  auto x = valid_scalar(ephemeral_scalar);
  if (!w || !x) return fail(kScalarInvalid);
  if (context.identity_a.empty() || context.identity_a.size() > kMaxIdentity ||
      context.identity_b.empty() || context.identity_b.size() > kMaxIdentity ||
      context.aad.size() > kMaxAad) {
    return fail(kContextInvalid);
  }
  const Role r = static_cast<Role>(role);
  // A sends x*G + w*M, B sends y*G + w*N. Infinity is refused because it has no 65-byte encoding.
  P256Point share = P256Point::mul_base(*x).add(mask(r).mul(*w));
  if (share.is_infinity()) return fail(kPublicPointInvalid);
  auto encoded = share.encode_uncompressed();
  if (!encoded) return fail(kPublicPointInvalid);

  // The constructor is private, which rules out make_unique. The fields need no lock yet, as no
  // other thread can know the object.
  std::unique_ptr<Participant> p(new Participant());
  p->role_ = r;
  p->w_ = SecretBytes(password_scalar);
  p->private_ = SecretBytes(ephemeral_scalar);
  p->public_ = SecretBytes(ByteView(*encoded));
  p->identity_a_ = SecretBytes(context.identity_a);
  p->identity_b_ = SecretBytes(context.identity_b);
  p->aad_ = SecretBytes(context.aad);
  return p;
}

Participant::~Participant() { destroy(); }

Bytes Participant::public_message() const {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  return Bytes(public_.view().begin(), public_.view().end());
}

// The caller must hold mu_. It does not lock by itself, because finish reaches it with the
// non-recursive mutex already held.
void Participant::end_locked() {
  closed_ = true;
  w_.clear();
  private_.clear();
  public_.clear();
  identity_a_.clear();
  identity_b_.clear();
  aad_.clear();
}

void Participant::destroy() {
  std::lock_guard lock(mu_);
  end_locked();
}

cadrem::Result<std::unique_ptr<Result>> Participant::finish(ByteView peer_message) {
  std::lock_guard lock(mu_);
  if (closed_) return fail(kParticipantEnded);
  // Declared after the lock, so it is destroyed first and wipes the fields while mu_ is still
  // held. From here on, even a malformed peer message uses up the participant.
  struct EndOnExit {
    Participant* p;
    ~EndOnExit() { p->end_locked(); }
  } end_on_exit{this};

  CADREM_TRY(validate_public_message(peer_message));
  // A peer that merely echoes our own message is turned away.
  if (crypto::constant_time_equal(peer_message, public_)) return fail(kReflectionRejected);

  auto peer = P256Point::decode(peer_message);
  if (!peer) return fail(kPublicMessageInvalid);
  auto w = valid_scalar(w_);
  auto x = valid_scalar(private_);
  if (!w || !x) return fail(kScalarInvalid);
  const Role other = role_ == Role::kA ? Role::kB : Role::kA;
  // For A, the peer's y*G + w*N minus w*N leaves y*G, and multiplying by x gives xy*G. B reaches
  // the same point from x*G + w*M when both used the same w.
  P256Point unmasked = peer->add(mask(other).mul(*w).negate());
  if (unmasked.is_infinity()) return fail(kUnmaskedPointInvalid);
  P256Point k = unmasked.mul(*x);
  if (k.is_infinity()) return fail(kSharedPointInvalid);
  auto k_encoded = k.encode_uncompressed();
  if (!k_encoded) return fail(kSharedPointInvalid);
  WipeOnExit wipe_k(*k_encoded);

  // The messages are ordered by role, not by who sent them, so both sides hash an identical
  // transcript.
  const bool a = role_ == Role::kA;
  ByteView message_a = a ? public_.view() : peer_message;
  ByteView message_b = a ? peer_message : public_.view();
  CADREM_ASSIGN(detail::Schedule s, detail::key_schedule(identity_a_, identity_b_, message_a,
                                                         message_b, *k_encoded, w_, aad_));
  // Result expects its own confirmation before the peer's, hence the swapped arguments for B
  // below.
  if (a) {
    return std::unique_ptr<Result>(
        new Result(std::move(s.key), std::move(s.confirmation_a), std::move(s.confirmation_b)));
  }
  return std::unique_ptr<Result>(
      new Result(std::move(s.key), std::move(s.confirmation_b), std::move(s.confirmation_a)));
}

// ---- Result ----

Result::Result(SecretBytes key, SecretBytes local, SecretBytes peer)
    : key_(std::move(key)), local_(std::move(local)), peer_(std::move(peer)) {}

Result::~Result() { destroy(); }

Bytes Result::confirmation() const {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  return Bytes(local_.view().begin(), local_.view().end());
}

// Needs mu_ held, as in Participant.
void Result::end_locked() {
  closed_ = true;
  key_.clear();
  local_.clear();
  peer_.clear();
}

void Result::destroy() {
  std::lock_guard lock(mu_);
  end_locked();
}

cadrem::Result<SecretBytes> Result::verify(ByteView peer_confirmation) {
  std::lock_guard lock(mu_);
  if (closed_) return fail(kResultEnded);
  // A wrong confirmation also wipes the key, which leaves the peer one attempt per run.
  struct EndOnExit {
    Result* r;
    ~EndOnExit() { r->end_locked(); }
  } end_on_exit{this};
  if (!crypto::constant_time_equal(peer_confirmation, peer_)) return fail(kConfirmationInvalid);
  // The clone is made before end_on_exit clears key_.
  return key_.clone();
}

}  // namespace cadrem::pairingcrypto
