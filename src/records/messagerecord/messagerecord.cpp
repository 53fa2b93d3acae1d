/*
 * Seals and opens text records with a key that changes at every step. new_owner() derives the
 * first chain key from the root, the attempt and the marshalled context. After that, seal() and
 * open() each take material from step_locked(), use it for one AES-GCM operation, and call
 * advance_locked() only once the whole operation has succeeded. Failures in either one end in
 * close_locked(), so chain key and sequence move together or the Owner stops. The functions ending
 * in _locked expect mu_ to be held.
 */
#include "records/messagerecord/messagerecord.h"

#include <algorithm>
#include <array>

#include "core/utf8.h"
#include "crypto/crypto.h"
#include "peer/cbor/cbor.h"

namespace cadrem::messagerecord {
namespace {

constexpr uint32_t kRecordKind = 65;
constexpr uint32_t kMessageKind = 81;
// Written as a 16-bit value in the step info, this is the pair of bytes 01 01.
constexpr uint32_t kProtocolConstant = 257;
constexpr uint32_t kMessagesFeature = 1;
constexpr size_t kRootSize = 32;
constexpr size_t kAttemptSize = 16;
constexpr size_t kChainSize = 64;
constexpr size_t kMaterialSize = 108;  // key 32 | nonce 12 | next chain 64
constexpr size_t kIdSize = 16;
constexpr size_t kTagSize = 16;

// The limit counts bytes, not characters.
bool valid_text(std::string_view text) {
  return !text.empty() && text.size() <= kMaxTextBytes && utf8_valid(text);
}

// Application message, 5 items, no version:
//   81 | MessageID bstr(16) | Sequence | Text bstr(1..4096, UTF-8) | ReplyID bstr(0 or 16)
Result<Bytes> encode_message(ByteView id, uint32_t sequence, std::string_view text) {
  // The reply item is sent empty here, though decode_text_locked() also accepts one of 16 bytes.
  return cbor::new_encoder_with_limits(kMaxMessageBytes, kMaxTextBytes)
      .array(5)
      .uint(kMessageKind)
      .bytes(id)
      .uint(sequence)
      .bytes(as_bytes(text))
      .bytes({})
      .output();
}

// Application record, 11 items; its associated data is items 1-10 alone:
//   65 | 1 | 257 | 81 | Direction | Generation | 1 | Sequence | 0 | CiphertextLength (16..6144)
//   | Ciphertext bstr
cbor::Encoder header(uint32_t items, uint32_t direction, uint32_t generation, uint32_t sequence,
                     uint32_t ciphertext_length) {
  // With 10 items the result is complete associated data; with 11 the caller must still append the
  // ciphertext. The item count is part of the encoding, so the two differ in their first byte, 8A
  // against 8B.
  cbor::Encoder e = cbor::new_encoder_with_limits(kMaxFrameBytes, kMaxCiphertextBytes);
  e.array(items)
      .uint(kRecordKind)
      .uint(1)
      .uint(kProtocolConstant)
      .uint(kMessageKind)
      .uint(direction)
      .uint(generation)
      .uint(kMessagesFeature)
      .uint(sequence)
      .uint(0)
      .uint(ciphertext_length);
  return e;
}

}  // namespace

Result<std::unique_ptr<Owner>> new_owner(ByteView root, ByteView attempt,
                                         const keycontext::Context& context) {
  if (root.size() != kRootSize || attempt.size() != kAttemptSize ||
      context.scope != keycontext::kScopeStream || context.feature != kMessagesFeature) {
    return fail(kErrInvalid);
  }
  // marshal() also limits the direction to 1 or 2, so the one-byte cast in step_locked() loses
  // nothing.
  CADREM_ASSIGN(Bytes info, keycontext::marshal(context));
  WipeOnExit wipe_info(info);
  CADREM_ASSIGN(SecretBytes chain, crypto::hkdf_sha512(root, attempt, info, kChainSize));
  // The constructor is private, which std::make_unique could not reach; this function is a friend.
  return std::unique_ptr<Owner>(new Owner(std::move(chain), context.generation, context.direction));
}

// One ratchet step: 108 bytes of HKDF-Expand-SHA-512 keyed by the chain, with the 36-byte info
//   00 6C | "CadremRecord-v1" | 01 01 | direction (low byte) | generation | 00 00 00 01
//   | sequence | "step"
Result<SecretBytes> Owner::step_locked() const {
  // Zero marks a used-up sequence, since live numbers start at 1.
  if (sequence_ == 0) return fail(kErrClosed);
  SecretBytes info;
  info.reserve(36);
  Bytes fixed;
  ByteWriter w(fixed);
  // The lengths add up to 2 + 15 + 2 + 1 + 4 + 4 + 4 + 4 = 36 bytes. The sequence is part of them,
  // so it separates steps in addition to the changing chain key.
  w.u16(kMaterialSize).text("CadremRecord-v1").u16(kProtocolConstant);
  w.u8(static_cast<uint8_t>(direction_)).u32(generation_).u32(kMessagesFeature).u32(sequence_);
  w.text("step");
  info.append(fixed);
  return crypto::hkdf_expand_sha512(chain_, info, kMaterialSize);
}

void Owner::advance_locked(SecretBytes& material) {
  // Bytes 0-31 were the key and 32-43 the nonce, so the next chain key is the 64 bytes from offset
  // 44.
  chain_ = SecretBytes(material.view().subspan(44));
  // The last number may be used once. Closing here keeps ++sequence_ from wrapping and numbers
  // from repeating.
  if (sequence_ == UINT32_MAX) {
    close_locked();
    sequence_ = 0;
    return;
  }
  ++sequence_;
}

// seal() and open() call this instead of close() because they already hold mu_, and a std::mutex
// must not be locked twice by one thread.
void Owner::close_locked() {
  closed_ = true;
  chain_.clear();
}

void Owner::close() {
  std::lock_guard lock(mu_);
  close_locked();
}

Result<size_t> Owner::encoded_length(std::string_view text) {
  std::lock_guard lock(mu_);
  if (closed_) return fail(kErrClosed);
  if (!valid_text(text)) return fail(kErrInvalid);
  // Only lengths count, so zeros stand in for the identifier and the ciphertext. The real sequence
  // is needed because its CBOR width varies. For "text" at sequence 1 with small header values,
  // the message is 27 bytes, the ciphertext 43 and the frame 16 + 2 + 43 = 61.
  const Bytes zero_id(kIdSize, 0);
  CADREM_ASSIGN(Bytes message, encode_message(zero_id, sequence_, text));
  const size_t ciphertext_length = message.size() + kTagSize;
  CADREM_ASSIGN(Bytes frame, header(11, direction_, generation_, sequence_,
                                    static_cast<uint32_t>(ciphertext_length))
                                 .bytes(Bytes(ciphertext_length, 0))
                                 .output());
  return frame.size();
}

Result<Bytes> Owner::seal(std::string_view text, EntropySource& entropy) {
  std::lock_guard lock(mu_);
  if (closed_) return fail(kErrClosed);
  SecretBytes material;
  // The lambda gathers every early return into one result, so the single check after it closes the
  // Owner for bad text, failed entropy and failed encryption alike. material is declared outside
  // because advance_locked() needs it afterwards.
  auto sealed = [&]() -> Result<Bytes> {
    if (!valid_text(text)) return fail(kErrInvalid);
    Bytes id(kIdSize);
    CADREM_TRY(entropy.read(id));
    CADREM_ASSIGN(Bytes message, encode_message(id, sequence_, text));
    WipeOnExit wipe_message(message);
    CADREM_ASSIGN(material, step_locked());
    const auto length = static_cast<uint32_t>(message.size() + kTagSize);
    CADREM_ASSIGN(Bytes aad, header(10, direction_, generation_, sequence_, length).output());
    CADREM_ASSIGN(crypto::AesGcm aead, crypto::AesGcm::create(material.view().first(32)));
    CADREM_ASSIGN(Bytes ciphertext, aead.seal(material.view().subspan(32, 12), message, aad));
    return header(11, direction_, generation_, sequence_, length).bytes(ciphertext).output();
  }();
  if (!sealed) {
    close_locked();
    return sealed;
  }
  advance_locked(material);
  return sealed;
}

Result<std::string> Owner::open(ByteView frame) {
  std::lock_guard lock(mu_);
  if (closed_) return fail(kErrClosed);
  SecretBytes material;
  auto opened = [&]() -> Result<std::string> {
    CADREM_ASSIGN(cbor::Decoder d,
                  cbor::new_decoder_with_limits(frame, kMaxFrameBytes, kMaxCiphertextBytes));
    CADREM_TRY(d.array(11, kErrRecordInvalid));
    const uint32_t expected[] = {kRecordKind,      1,          kProtocolConstant,
                                 kMessageKind,     direction_, generation_,
                                 kMessagesFeature, sequence_,  0};
    // These nine items are compared in wire order with the Owner's own state, so a replayed or
    // skipped record fails on its sequence before any key is derived.
    for (uint32_t v : expected) CADREM_TRY(d.exact_uint(v, kErrRecordContextMismatch));
    CADREM_ASSIGN(uint32_t length, d.uint32(kErrInvalid));
    // Below 16 there is no room for the tag. Exactly 16 passes here and leaves an empty plaintext,
    // which decode_text_locked() refuses.
    if (length < kTagSize || length > kMaxCiphertextBytes) return fail(kErrInvalid);
    CADREM_ASSIGN(Bytes ciphertext, d.bytes_exact(length, kErrRecordLengthInvalid));
    CADREM_TRY(d.done());
    CADREM_ASSIGN(Bytes aad, header(10, direction_, generation_, sequence_, length).output());
    CADREM_ASSIGN(material, step_locked());
    CADREM_ASSIGN(crypto::AesGcm aead, crypto::AesGcm::create(material.view().first(32)));
    CADREM_ASSIGN(SecretBytes plaintext,
                  aead.open(material.view().subspan(32, 12), ciphertext, aad));
    return decode_text_locked(plaintext);
  }();
  if (!opened) {
    close_locked();
    return opened;
  }
  // Reached only after the text itself was accepted; a record that authenticates but holds a bad
  // message does not advance the chain.
  advance_locked(material);
  return opened;
}

Result<std::string> Owner::decode_text_locked(ByteView plaintext) const {
  if (plaintext.empty() || plaintext.size() > kMaxMessageBytes) {
    return fail(cbor::kTruncatedOrOversized);
  }
  CADREM_ASSIGN(cbor::Decoder d,
                cbor::new_decoder_with_limits(plaintext, kMaxMessageBytes, kMaxTextBytes));
  CADREM_TRY(d.array(5, kErrMessageInvalid));
  CADREM_TRY(d.exact_uint(kMessageKind, kErrMessageInvalid));
  CADREM_TRY(d.bytes_exact(kIdSize, kErrMessageIdInvalid));
  CADREM_TRY(d.exact_uint(sequence_, kErrMessageSequenceMismatch));
  CADREM_ASSIGN(Bytes text, d.bytes_bounded(1, kMaxTextBytes, kErrMessageTextInvalid));
  WipeOnExit wipe_text(text);
  if (!utf8_valid(as_chars(text))) return fail(kErrInvalid);
  // The bound lets through 0 to 16 bytes, so lengths 1 to 15 need the check that follows; 17
  // already fails here with its own code.
  CADREM_ASSIGN(Bytes reply, d.bytes_bounded(0, kIdSize, kErrReplyIdInvalid));
  if (reply.size() != 0 && reply.size() != kIdSize) return fail(kErrInvalid);
  CADREM_TRY(d.done());
  return std::string(as_chars(text));
}

}  // namespace cadrem::messagerecord
