// DTLS 1.2 record protection for an established session, done here instead of by OpenSSL's
// record layer once the handshake is over: the same records on the wire, without its per-record
// machinery, the memory BIO's copy and the one lock both directions shared. AEAD suites only:
// AES-GCM (RFC 5288; the explicit nonce is the record's epoch and sequence number) and
// ChaCha20-Poly1305 (RFC 7905).
//
// Record (RFC 6347 §4.1):
//   type(1) version(2) epoch(2) sequence(6) length(2) | fragment
// AES-GCM fragment: explicit nonce(8) | ciphertext | tag(16); nonce = salt(4) | explicit nonce.
// ChaCha20-Poly1305 fragment: ciphertext | tag(16); nonce = iv(12) XOR (0(4) | epoch | sequence).
// Additional data (RFC 5246 §6.2.3.3): epoch | sequence | type | version | plaintext length.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/bytes.h"
#include "core/error.h"
#include "core/replay_window.h"
#include "core/secret_bytes.h"

namespace cadrem::rtc::detail {

inline constexpr uint8_t kContentAlert = 21;
inline constexpr uint8_t kContentHandshake = 22;
inline constexpr uint8_t kContentApplicationData = 23;
inline constexpr uint16_t kDtls12Version = 0xfefd;
inline constexpr size_t kRecordHeaderSize = 13;
// Sequence numbers are 48 bits; one is never used twice in an epoch.
inline constexpr uint64_t kMaxRecordSequence = (uint64_t{1} << 48) - 1;

struct RecordHeader {
  uint8_t type = 0;
  uint16_t version = 0;
  uint16_t epoch = 0;
  uint64_t sequence = 0;
  size_t length = 0;  // of the fragment
};
// The header of the record `record` begins with, when the whole record is there.
std::optional<RecordHeader> parse_record_header(ByteView record);

// RFC 6347 §4.1.2.6: a record is taken once, and not when it is older than the last 64.
using ReplayWindow = cadrem::ReplayWindow<64>;

enum class RecordAead { kAes128Gcm, kAes256Gcm, kChacha20Poly1305 };

// One direction's key; not for concurrent use. Records go through OpenSSL's TLS record form of
// the AEAD (the key and fixed IV set once; per record its additional data and one call in place),
// without a cipher set-up per record.
class RecordProtection {
 public:
  // "RTC_DTLS_FAILED" for a key or IV of the wrong length.
  static Result<RecordProtection> create(RecordAead aead, ByteView key, ByteView iv, bool sealing);
  RecordProtection(RecordProtection&&) noexcept;
  RecordProtection& operator=(RecordProtection&&) noexcept;
  ~RecordProtection();

  // What a sealed record adds to its plaintext, header included.
  size_t overhead() const;
  // Where a record's plaintext goes in it: after the header and, for AES-GCM, the explicit nonce.
  size_t body_offset() const;
  // The whole record into `out`, which has room for plaintext.size() + overhead(); false only
  // when the library fails. The plaintext may already sit at out + body_offset() (in place).
  bool seal(uint8_t type, uint16_t epoch, uint64_t sequence, ByteView plaintext, uint8_t* out);
  // Where open() puts the plaintext in its `out`: after the explicit nonce, for AES-GCM.
  size_t plaintext_offset() const;
  // Opens a whole record (header included) in `out`, which has room for the fragment's length:
  // the plaintext's size, at out + plaintext_offset(), or none when the record does not
  // authenticate (`out` is wiped then).
  std::optional<size_t> open(const RecordHeader& header, ByteView record, uint8_t* out);

 private:
  RecordProtection();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Both directions' keys of an established session (RFC 5246 §6.3: the key block from the
// master secret and the two randoms), or none for a suite this layer does not protect.
struct SessionKeys {
  RecordAead aead = RecordAead::kAes128Gcm;
  SecretBytes client_key, server_key, client_iv, server_iv;
};
std::optional<SessionKeys> session_keys(SSL* ssl);

}  // namespace cadrem::rtc::detail
