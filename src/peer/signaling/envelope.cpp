/*
 * Turns signals into encrypted envelopes and back. new_codec derives one key per direction from
 * the invitation secret, then draws a random sender identifier and nonce base. seal numbers a
 * signal, wraps it with the sender in JSON and encrypts it; open checks the outer fields,
 * decrypts, and only then judges sender, sequence and signal. Keys, AAD strings, sender and nonce
 * base are const after construction, while the send counter and the remote sender and sequence
 * share one mutex.
 */
#include "peer/signaling/envelope.h"

#include <array>

#include "core/encoding.h"
#include "core/thread_annotations.h"

namespace cadrem::signaling {

namespace {

inline constexpr std::string_view kRoleInvalid = "SIGNAL_ROLE_INVALID";
inline constexpr std::string_view kKeyDerivationFailed = "SIGNAL_KEY_DERIVATION_FAILED";
inline constexpr std::string_view kCipherInitFailed = "SIGNAL_CIPHER_INIT_FAILED";
inline constexpr std::string_view kEntropyFailed = "SIGNAL_ENTROPY_FAILED";
inline constexpr std::string_view kSequenceExhausted = "SIGNAL_SEQUENCE_EXHAUSTED";
inline constexpr std::string_view kPlaintextInvalid = "SIGNAL_PLAINTEXT_INVALID";
inline constexpr std::string_view kEnvelopeInvalid = "SIGNAL_ENVELOPE_INVALID";
inline constexpr std::string_view kIvInvalid = "SIGNAL_IV_INVALID";
inline constexpr std::string_view kAuthenticationFailed = "SIGNAL_AUTHENTICATION_FAILED";
inline constexpr std::string_view kReflectionRejected = "SIGNAL_REFLECTION_REJECTED";
inline constexpr std::string_view kRemoteSenderChanged = "SIGNAL_REMOTE_SENDER_CHANGED";
inline constexpr std::string_view kReplayRejected = "SIGNAL_REPLAY_REJECTED";

constexpr size_t kSenderSize = 16;
// 16 bytes are 128 bits, which take 22 base64url characters without padding: 21 carry 126 bits and
// the last carries 2, leaving 4 bits that must be zero.
constexpr size_t kSenderTextSize = 22;

// The label goes into the HKDF info, for example "cadrem/signaling-key/v1/initiator-to-joiner", so
// one secret and salt give a separate key for each direction.
Result<SecretBytes> derive_key(ByteView secret, ByteView salt, std::string_view label) {
  std::string info = std::string(kKeyInfoPrefix) + std::string(label);
  auto key = crypto::hkdf_sha512(secret, salt, as_bytes(info), crypto::kGcmKeySize);
  if (!key) return fail_wrap(kKeyDerivationFailed, std::move(key).error());
  return std::move(*key);
}

Result<crypto::AesGcm> new_gcm(ByteView key) {
  auto gcm = crypto::AesGcm::create(key);
  if (!gcm) return fail_wrap(kCipherInitFailed, std::move(gcm).error());
  return std::move(*gcm);
}

// The plaintext inside an envelope: {"sender":..,"sequence":..,"signal":{..}}.
struct ProtectedSignal {
  std::string sender;
  // Stays 0 when the member is absent, and open refuses anything below 1.
  uint32_t sequence = 0;
  Signal signal;
};

Status read_protected(ByteView plaintext, ProtectedSignal& out) {
  return decode_strict_json(plaintext, [&](json::Reader& r) {
    return json::read_object(
        r, {{"sender", [&](json::Reader& m) { return json::read(m, out.sender); }},
            {"sequence", [&](json::Reader& m) { return json::read(m, out.sequence); }},
            {"signal", [&](json::Reader& m) -> Status {
               // A null leaves the zero signal, which then fails validation.
               if (m.try_null()) return {};
               return read_signal(m, out.signal);
             }}});
  });
}

}  // namespace

void write_json(json::Writer& w, const Envelope& e) {
  w.begin_object();
  w.member("version", e.version);
  w.member("iv", e.iv);
  w.member("ciphertext", e.ciphertext);
  w.end_object();
}

std::string write_envelope_json(const Envelope& e) {
  json::Writer w;
  write_json(w, e);
  return w.str();
}

// An absent member is no error here: its field keeps what `out` held, so a fresh Envelope ends up
// with version 0 or an empty text, both refused by open.
Status read_envelope(json::Reader& r, Envelope& out) {
  return json::read_object(
      r, {{"version", [&](json::Reader& m) { return json::read(m, out.version); }},
          {"iv", [&](json::Reader& m) { return json::read(m, out.iv); }},
          {"ciphertext", [&](json::Reader& m) { return json::read(m, out.ciphertext); }}});
}

Result<Envelope> parse_envelope_json(ByteView data) {
  Envelope out;
  CADREM_TRY(decode_strict_json(data, [&](json::Reader& r) { return read_envelope(r, out); }));
  return out;
}

Codec::Codec(crypto::AesGcm outgoing, crypto::AesGcm incoming, std::string_view out_label,
             std::string_view in_label, std::string sender, SecretBytes iv_base)
    : outgoing_(std::move(outgoing)),
      incoming_(std::move(incoming)),
      out_aad_(std::string(kAadPrefix) + std::string(out_label)),
      in_aad_(std::string(kAadPrefix) + std::string(in_label)),
      sender_(std::move(sender)),
      iv_base_(std::move(iv_base)) {}

Codec::~Codec() = default;

Result<std::unique_ptr<Codec>> new_codec(ByteView secret, std::string_view role) {
  return new_codec(secret, role, system_entropy());
}

Result<std::unique_ptr<Codec>> new_codec(ByteView secret, std::string_view role,
                                         EntropySource& entropy) {
  // Length is judged before role, so a call with both wrong reports the length.
  if (secret.size() != kInvitationSecretSize) return fail("INVALID_INVITATION_LENGTH");
  std::string_view out_label, in_label;
  // The labels are crossed between the roles: what one end uses for sending, the other uses for
  // receiving. An envelope therefore cannot be opened by the end that sealed it.
  if (role == kRoleInitiator) {
    out_label = kInitiatorToJoiner;
    in_label = kJoinerToInitiator;
  } else if (role == kRoleJoiner) {
    out_label = kJoinerToInitiator;
    in_label = kInitiatorToJoiner;
  } else {
    return fail(kRoleInvalid);
  }

  // The salt is the same for every codec, so the keys depend on the secret and direction alone.
  // Two codecs of one role and secret share their sending key, and their random nonce bases are
  // what set their nonces apart.
  const crypto::Digest512 salt = crypto::sha512(as_bytes(kSaltText));
  // The raw keys live only in SecretBytes and are wiped as soon as a cipher holds them.
  CADREM_ASSIGN(SecretBytes out_key, derive_key(secret, salt, out_label));
  CADREM_ASSIGN(SecretBytes in_key, derive_key(secret, salt, in_label));
  auto outgoing = new_gcm(out_key);
  // Cleared before the result is looked at, so the failure return is covered too.
  out_key.clear();
  if (!outgoing) {
    in_key.clear();
    return std::unexpected(std::move(outgoing).error());
  }
  auto incoming = new_gcm(in_key);
  in_key.clear();
  if (!incoming) return std::unexpected(std::move(incoming).error());

  SecretBytes sender_raw(kSenderSize);
  // The sender is drawn first and the nonce base second, 28 bytes in all; fixed entropy gives
  // other envelopes if this order changes.
  if (auto st = entropy.read(sender_raw.span()); !st)
    return fail_wrap(kEntropyFailed, std::move(st).error());
  SecretBytes iv_base(crypto::kGcmNonceSize);
  if (auto st = entropy.read(iv_base.span()); !st) {
    sender_raw.clear();
    return fail_wrap(kEntropyFailed, std::move(st).error());
  }
  std::string sender = base64url_encode(sender_raw);
  sender_raw.clear();

  // The constructor is private and this function is a friend, which make_unique is not.
  return std::unique_ptr<Codec>(new Codec(std::move(*outgoing), std::move(*incoming), out_label,
                                          in_label, std::move(sender), std::move(iv_base)));
}

Result<Envelope> Codec::seal(const Signal& signal) {
  CADREM_TRY(signal.validate());

  // Held to the return, so numbering and encryption are one step. Callers must still deliver in
  // sealing order, because open refuses a lower number after a higher one.
  MutexLock lock(mu_);
  // Tested before the increment: the counter stops at 4096 and cannot wrap into a number, and so a
  // nonce, already used.
  if (send_sequence_ >= kMaxSignalsPerCodec) return fail(kSequenceExhausted);
  // If encryption fails below, the number stays spent. The peer accepts the gap.
  const uint32_t sequence = ++send_sequence_;

  json::Writer w;
  w.begin_object();
  w.member("sender", sender_);
  w.member("sequence", sequence);
  w.key("signal");
  write_json(w, signal);
  w.end_object();
  // The canonical writer cannot fail on a validated signal (it replaces invalid UTF-8).
  SecretBytes plaintext = w.take_secret();

  // ivBase with its last four bytes XORed with the big-endian sequence: unique per envelope.
  std::array<uint8_t, crypto::kGcmNonceSize> nonce;
  WipeOnExit wipe_nonce(nonce);
  std::copy(iv_base_.view().begin(), iv_base_.view().end(), nonce.begin());
  // Sequence 258 is 0x00000102, so bytes 8 and 9 stay as they are, byte 10 is XORed with 1 and
  // byte 11 with 2.
  for (size_t i = 0; i < 4; ++i) nonce[8 + i] ^= static_cast<uint8_t>(sequence >> (24 - 8 * i));

  auto sealed = outgoing_.seal(nonce, plaintext, as_bytes(out_aad_));
  plaintext.clear();
  if (!sealed) return std::unexpected(std::move(sealed).error());

  Envelope e;
  e.version = kEnvelopeVersion;
  // 12 bytes make exactly 16 characters, the length open demands.
  e.iv = base64url_encode(nonce);
  e.ciphertext = base64url_encode(*sealed);
  return e;
}

Result<Signal> Codec::open(const Envelope& envelope) {
  // Sizes are checked before decoding, which bounds the work: 60000 characters decode to at most
  // 45000 bytes.
  if (envelope.version != kEnvelopeVersion || envelope.iv.size() != kEnvelopeIvTextSize ||
      envelope.ciphertext.empty() || envelope.ciphertext.size() > kMaxCiphertextTextSize)
    return fail(kEnvelopeInvalid);
  auto nonce = decode_canonical_base64url(envelope.iv);
  if (!nonce || nonce->size() != crypto::kGcmNonceSize) return fail(kIvInvalid);
  WipeOnExit wipe_nonce(*nonce);
  auto sealed = decode_canonical_base64url(envelope.ciphertext);
  if (!sealed) return fail(kEnvelopeInvalid);

  // Held to the end, so the checks and the update of the remote state are one step.
  MutexLock lock(mu_);
  auto opened = incoming_.open(*nonce, *sealed, as_bytes(in_aad_));
  if (!opened) return fail(kAuthenticationFailed);
  SecretBytes plaintext = std::move(*opened);  // wiped on every return below

  ProtectedSignal p;
  if (!read_protected(plaintext, p)) return fail(kPlaintextInvalid);
  if (p.sender.empty() || p.sequence < 1 || p.sequence > kMaxSignalsPerCodec ||
      p.sender.size() != kSenderTextSize)
    return fail(kPlaintextInvalid);
  // Canonical decoding leaves each identifier a single valid spelling, so the comparisons below
  // can work on the text.
  auto sender_raw = decode_canonical_base64url(p.sender);
  if (!sender_raw || sender_raw->size() != kSenderSize) return fail(kPlaintextInvalid);
  if (p.sender == sender_) return fail(kReflectionRejected);
  // The first envelope to pass every check fixes the peer for the life of this codec.
  if (!remote_sender_.empty() && p.sender != remote_sender_) return fail(kRemoteSenderChanged);
  // Only a rise is required: after 1, number 3 opens, and 2 is then refused.
  if (p.sequence <= remote_sequence_) return fail(kReplayRejected);
  // Comes after the replay check, so an old number is reported as a replay whatever signal it
  // carries.
  if (!p.signal.validate()) return fail(kPlaintextInvalid);

  // State moves only once nothing can fail any more, so a refused envelope neither pins a sender
  // nor uses up a number.
  remote_sender_ = p.sender;
  remote_sequence_ = p.sequence;
  return std::move(p.signal);
}

}  // namespace cadrem::signaling
