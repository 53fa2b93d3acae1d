// One direction of a peer session's control traffic: an Owner seals the records of its own
// direction or opens the peer's, strictly in order. The first failure closes it for good and
// erases its key material, so a session cannot go on past one bad control record.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret_bytes.h"

namespace cadrem::controlcrypto {

inline constexpr std::string_view kErrClosed = "PEER_SESSION_V2_CONTROL_CLOSED";
inline constexpr std::string_view kErrContext = "PEER_SESSION_V2_CONTROL_CONTEXT_MISMATCH";
inline constexpr std::string_view kErrPlaintextInvalid =
    "PEER_SESSION_V2_CONTROL_PLAINTEXT_INVALID";

inline constexpr size_t kRootSize = 32;
inline constexpr size_t kAttemptSize = 16;
inline constexpr size_t kMaxPlaintext = 4045;  // 4061-byte ciphertext less the tag

class Owner {
 public:
  Owner(const Owner&) = delete;
  Owner& operator=(const Owner&) = delete;

  // The next record of this direction. Any failure but kErrClosed closes the Owner.
  Result<Bytes> seal(ByteView plaintext);
  // The plaintext of the exact next record of this direction. Any failure but kErrClosed closes
  // the Owner.
  Result<SecretBytes> open(ByteView record);
  // Erases the key material; harmless when repeated.
  void close();

 private:
  friend Result<std::unique_ptr<Owner>> new_owner(ByteView, ByteView, uint32_t, uint32_t);
  friend class OwnerTesting;  // moves the counter for exhaustion tests
  Owner(ByteView root, ByteView attempt, uint32_t generation, uint32_t direction);
  void close_locked();
  void advance_locked();

  std::mutex mu_;
  SecretBytes root_;
  SecretBytes attempt_;
  uint32_t generation_;
  uint32_t direction_;  // the direction whose records this Owner handles
  uint32_t counter_ = 1;
  bool closed_ = false;
};

// kErrContext unless the root has 32 bytes and the attempt identifier 16. The sealing Owner of a
// session takes its own direction, the opening Owner the peer's (3 minus its own).
Result<std::unique_ptr<Owner>> new_owner(ByteView root, ByteView attempt, uint32_t generation,
                                         uint32_t direction);

}  // namespace cadrem::controlcrypto
