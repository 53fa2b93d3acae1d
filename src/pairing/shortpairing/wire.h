// The JSON messages of "cadrem-short-invite-v6", their writer and strict parser, the key
// schedule and the delivery payload. Nothing here keeps state.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret_bytes.h"
#include "crypto/crypto.h"
#include "pairing/pairingcrypto/spake2.h"
#include "pairing/shortpairing/words.h"

namespace cadrem::shortpairing {

inline constexpr std::string_view kProtocol = "cadrem-short-invite-v6";

inline constexpr std::string_view kFrameSize = "PAIRING_FRAME_SIZE";
inline constexpr std::string_view kFrameInvalid = "PAIRING_FRAME_INVALID";
inline constexpr std::string_view kDuplicateField = "PAIRING_DUPLICATE_FIELD";
inline constexpr std::string_view kTrailingData = "PAIRING_TRAILING_DATA";
inline constexpr std::string_view kMessageUnsupported = "PAIRING_MESSAGE_UNSUPPORTED";
inline constexpr std::string_view kFieldsInvalid = "PAIRING_FIELDS_INVALID";
inline constexpr std::string_view kAttemptInvalid = "PAIRING_ATTEMPT_INVALID";
inline constexpr std::string_view kRejectionInvalid = "PAIRING_REJECTION_INVALID";
inline constexpr std::string_view kDeliveryInvalid = "PAIRING_DELIVERY_INVALID";
inline constexpr std::string_view kDeadlineInvalid = "PAIRING_DEADLINE_INVALID";
inline constexpr std::string_view kModeInvalid = "PAIRING_MODE_INVALID";

inline constexpr size_t kMaxFrame = 16384;
inline constexpr int64_t kMaxDeadlineMs = 253402300799999;  // the last millisecond of 9999

enum class MessageType {
  kHello,
  kChallenge,
  kPakeInit,
  kPakeResponse,
  kPakeConfirm,
  kReject,
  kDelivery,
  kDeliveryAck,
  kRefresh,
  kRestart,
};
// The "type" member's text of each message ("hello", "pake-init", ...), and back.
std::string_view message_type_text(MessageType type);
std::optional<MessageType> message_type_of(std::string_view text);

// One parsed message; binary members stay in their encoded form.
struct Message {
  int64_t deadline = 0;
  std::string protocol;
  MessageType type = MessageType::kHello;
  std::string request_id;
  std::string attempt_id;
  std::string nonce;
  std::string creator_nonce;
  std::string mode;
  std::string proof;
  std::string public_message;
  std::string confirmation;
  std::string iv;
  std::string ciphertext;
  int64_t attempts_remaining = 0;
  bool invalidated = false;
  bool durable = false;
  int64_t expires_at = 0;
};

using MemberValue = std::variant<std::string, int64_t, bool>;
// std::map keeps its keys in ascending byte order, the order the writer needs.
using Members = std::map<std::string, MemberValue>;

// One JSON object, members sorted by key, no white space.
Bytes frame(MessageType type, std::string_view request_id, Members members = {});
Result<Message> parse(ByteView frame);
inline Bytes copy_frame(ByteView f) { return Bytes(f.begin(), f.end()); }

// ---- key schedule ----

// A 4-byte big-endian count, then the bytes.
Bytes length(ByteView b);
Bytes concat(std::initializer_list<ByteView> parts);
Bytes round_aad(std::string_view request_id, ByteView joiner_nonce, ByteView creator_nonce,
                std::string_view mode, int64_t deadline_ms);
// The SPAKE2 context; it refers to `aad`, which must outlive it.
pairingcrypto::Context pake_context(ByteView aad);
Result<SecretBytes> password_scalar(ByteView exchange_key, std::string_view code, ByteView aad);
Bytes transcript(ByteView aad, std::string_view attempt_id, ByteView joiner_public,
                 ByteView creator_public);
Bytes intent_transcript(const PersistenceIntent& intent);
Bytes transcript_with_intent(ByteView aad, std::string_view attempt_id, ByteView joiner_public,
                             ByteView creator_public, const PersistenceIntent& joiner_intent);
// HMAC-SHA-256 over the concatenated parts.
Bytes auth(ByteView key, std::initializer_list<ByteView> parts);
// 64 bytes: the delivery's AES-256-GCM key, then the acknowledgement's HMAC key.
Result<SecretBytes> application_keys(ByteView spake_key, ByteView attempt_transcript);
Result<crypto::AesGcm> gcm(ByteView key);

struct DeliveryPayload {
  SecretBytes secret;
  PersistenceIntent intent;
};
// The plaintext of a "delivery": the encoded secret alone, or the JSON form with an intent.
SecretBytes encode_delivery_payload(ByteView secret, const PersistenceIntent* creator_intent);
Result<DeliveryPayload> decode_delivery_payload(ByteView plaintext);

// Constant time over the whole length; a different length is a mismatch.
bool proof_equal(ByteView a, ByteView b);

}  // namespace cadrem::shortpairing
