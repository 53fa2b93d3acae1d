// Text messages of the peer session's messages feature, one sealed record per text. Each
// direction of a message stream has an Owner holding a chain key; every record, sealed or opened,
// takes one hash-ratchet step that yields its key and nonce and the next chain key, and the old
// chain key is erased. Both ends stay in step only if every record is opened exactly once and in
// order, so any failure closes the Owner for good.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "core/random.h"
#include "core/secret_bytes.h"
#include "records/keycontext/keycontext.h"

namespace cadrem::messagerecord {

inline constexpr std::string_view kErrInvalid = "V2_MESSAGE_RECORD_INVALID";
inline constexpr std::string_view kErrClosed = "V2_MESSAGE_RECORD_CLOSED";
inline constexpr std::string_view kErrRecordInvalid = "APPLICATION_RECORD_INVALID";
inline constexpr std::string_view kErrRecordContextMismatch = "APPLICATION_RECORD_CONTEXT_MISMATCH";
inline constexpr std::string_view kErrRecordLengthInvalid = "APPLICATION_RECORD_LENGTH_INVALID";
inline constexpr std::string_view kErrMessageInvalid = "APPLICATION_MESSAGE_INVALID";
inline constexpr std::string_view kErrMessageIdInvalid = "APPLICATION_MESSAGE_ID_INVALID";
inline constexpr std::string_view kErrMessageSequenceMismatch =
    "APPLICATION_MESSAGE_SEQUENCE_MISMATCH";
inline constexpr std::string_view kErrMessageTextInvalid = "APPLICATION_MESSAGE_TEXT_INVALID";
inline constexpr std::string_view kErrReplyIdInvalid = "APPLICATION_REPLY_ID_INVALID";

inline constexpr size_t kMaxTextBytes = 4096;
inline constexpr size_t kMaxMessageBytes = 6128;
inline constexpr size_t kMaxCiphertextBytes = 6144;
inline constexpr size_t kMaxFrameBytes = 8192;

class Owner {
 public:
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // The exact length of the frame seal() would return for this text now; changes nothing.
  Result<size_t> encoded_length(std::string_view text);
  // Seals one text of 1 to 4096 bytes of UTF-8; the message identifier comes from `entropy`.
  Result<Bytes> seal(std::string_view text, EntropySource& entropy);
  // Opens the next record of this direction and returns its text.
  Result<std::string> open(ByteView frame);
  // Erases the chain key; harmless when repeated.
  void close();

 private:
  friend Result<std::unique_ptr<Owner>> new_owner(ByteView, ByteView, const keycontext::Context&);
  friend class OwnerTesting;  // moves the sequence for exhaustion tests
  Owner(SecretBytes chain, uint32_t generation, uint32_t direction)
      : chain_(std::move(chain)), generation_(generation), direction_(direction) {}

  Result<SecretBytes> step_locked() const;
  void advance_locked(SecretBytes& material);
  void close_locked();
  Result<std::string> decode_text_locked(ByteView plaintext) const;

  std::mutex mu_;
  SecretBytes chain_;  // 64 bytes; empty once closed
  uint32_t generation_;
  uint32_t direction_;  // of the end that seals the records this Owner handles
  uint32_t sequence_ = 1;
  bool closed_ = false;
};

// `context` must be a stream-scope key context of the messages feature (scope 3, feature 1)
// whose direction is that of the sealing end.
Result<std::unique_ptr<Owner>> new_owner(ByteView root, ByteView attempt,
                                         const keycontext::Context& context);

}  // namespace cadrem::messagerecord
