// Three words and a four-digit code: the word list, normalisation, the meeting secret,
// identifiers, nonces, codes, modes, binary encoding and the persistence intent.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/secret_bytes.h"

namespace cadrem::shortpairing {

inline constexpr std::string_view kWordsInvalid = "PAIRING_WORDS_INVALID";
inline constexpr std::string_view kEncodingInvalid = "PAIRING_ENCODING_INVALID";
inline constexpr std::string_view kDurableInvalid = "PAIRING_DURABLE_INVALID";

// The BIP-39 English list, each word followed by CR LF.
extern const std::string_view kEnglishWordList;
// The 2048 words in order.
std::span<const std::string_view> dictionary();

// Three list words drawn uniformly, joined by single spaces.
Result<std::string> generate_words();
// The canonical form (lower case, single spaces) of three list words.
Result<std::string> normalize_words(std::string_view typed);
// Lower-cased, white-space-collapsed text of three a-z words (no dictionary test).
Result<std::string> normalized(std::string_view typed);
// The invitation secret of the meeting link: SHA-256 over a label and the canonical words.
Result<SecretBytes> locator_secret(std::string_view typed);
// The exchange key: SHA-256 over another label and the canonical words (already normalised).
SecretBytes exchange_key(std::string_view canonical_words);

// n bytes from the secure random source.
Result<Bytes> random(size_t n);
Result<SecretBytes> random_secret_bytes(size_t n);
// 12 random bytes, encoded: 16 characters of [A-Za-z0-9_-].
Result<std::string> random_id();
// A uniformly drawn code of exactly four decimal digits.
Result<std::string> random_code();

// URL-safe base64 without padding.
std::string encode(ByteView b);
// Canonical unpadded URL-safe base64 of exactly n bytes (any length when n < 0).
Result<Bytes> decode(std::string_view text, long n);
Status decode_secret(std::string_view text, size_t n, SecretBytes& out);

bool id_valid(std::string_view s);
bool code_valid(std::string_view s);
bool mode_valid(std::string_view mode);

// Whether a side asks to remember the paired device, and the expiry it proposes (Unix seconds).
struct PersistenceIntent {
  bool requested = false;
  int64_t expires_at = 0;
  friend bool operator==(const PersistenceIntent&, const PersistenceIntent&) = default;
};
Status validate_persistence_intent(const PersistenceIntent& intent);

// Where an exchange stands.
enum class Phase {
  kIdle,
  kWaiting,
  kApproval,
  kVerification,
  kConfirming,
  kDelivering,
  kAcknowledging,
  kCompleted,
  kExhausted,
  kClosed,
};
// "idle", "waiting", ... "closed": the phase as text, for what shows it.
std::string_view phase_text(Phase phase);

// The view of an exchange.
struct Snapshot {
  Phase phase = Phase::kIdle;
  WallTime deadline{};
  std::string mode;
  std::string verification_code;
  int attempts_remaining = 4;
};

}  // namespace cadrem::shortpairing
