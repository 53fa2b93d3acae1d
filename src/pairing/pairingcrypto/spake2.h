// SPAKE2 (RFC 9382) over P-256 with SHA-256, HKDF-SHA-256 and HMAC-SHA-256, a password-to-scalar
// derivation of our own and strict single use: every participant finishes once, every result
// verifies once, and the shared key is released only by a successful verification.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret_bytes.h"

namespace cadrem::pairingcrypto {

enum class Role : uint8_t { kA = 0x41, kB = 0x42 };

inline constexpr size_t kScalarSize = 32;
inline constexpr size_t kPublicMessageSize = 65;
inline constexpr size_t kConfirmationSize = 32;
inline constexpr size_t kKeySize = 16;
inline constexpr size_t kMaxIdentity = 1024;
inline constexpr size_t kMaxAad = 8176;

inline constexpr std::string_view kPasswordOrSaltLengthInvalid =
    "SPAKE2_PASSWORD_OR_SALT_LENGTH_INVALID";
inline constexpr std::string_view kRoleInvalid = "SPAKE2_ROLE_INVALID";
inline constexpr std::string_view kScalarInvalid = "SPAKE2_SCALAR_INVALID";
inline constexpr std::string_view kContextInvalid = "SPAKE2_CONTEXT_INVALID";
inline constexpr std::string_view kPublicPointInvalid = "SPAKE2_PUBLIC_POINT_INVALID";
inline constexpr std::string_view kPublicMessageEncodingInvalid =
    "SPAKE2_PUBLIC_MESSAGE_ENCODING_INVALID";
inline constexpr std::string_view kPublicMessageInvalid = "SPAKE2_PUBLIC_MESSAGE_INVALID";
inline constexpr std::string_view kParticipantEnded = "SPAKE2_PARTICIPANT_ENDED";
inline constexpr std::string_view kReflectionRejected = "SPAKE2_REFLECTION_REJECTED";
inline constexpr std::string_view kUnmaskedPointInvalid = "SPAKE2_UNMASKED_POINT_INVALID";
inline constexpr std::string_view kSharedPointInvalid = "SPAKE2_SHARED_POINT_INVALID";
inline constexpr std::string_view kResultEnded = "SPAKE2_RESULT_ENDED";
inline constexpr std::string_view kConfirmationInvalid = "SPAKE2_CONFIRMATION_INVALID";

// What both sides bind into a run. Start copies it.
struct Context {
  ByteView identity_a;  // 1..1024 bytes
  ByteView identity_b;  // 1..1024 bytes
  ByteView aad;         // 0..8176 bytes
};

// The password scalar w in 1..n-1, 32 bytes big-endian: PBKDF2-HMAC-SHA-256 (120,000 rounds)
// over the password with a hashed, length-prefixed salt, 48 bytes reduced into 1..n-1.
cadrem::Result<SecretBytes> derive_password_scalar(ByteView password, ByteView salt);

// 65 bytes, 0x04, and a point of P-256.
Status validate_public_message(ByteView message);

// The outcome of one finished run; verifies once.
class Result {
 public:
  ~Result();
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;

  // The own 32-byte confirmation; empty once ended.
  Bytes confirmation() const;
  // Checks the peer's confirmation and releases the 16-byte key Ke. Ends the result in every case.
  cadrem::Result<SecretBytes> verify(ByteView peer_confirmation);
  // Ends and wipes the result; harmless to repeat.
  void destroy();

 private:
  friend class Participant;
  Result(SecretBytes key, SecretBytes local, SecretBytes peer);
  void end_locked();

  mutable std::mutex mu_;
  SecretBytes key_;
  SecretBytes local_;
  SecretBytes peer_;
  bool closed_ = false;
};

// One side of one run.
class Participant {
 public:
  ~Participant();
  Participant(const Participant&) = delete;
  Participant& operator=(const Participant&) = delete;

  // The own 65-byte public message; empty once ended.
  Bytes public_message() const;
  // Ends the participant in every case (after the ended check).
  cadrem::Result<std::unique_ptr<Result>> finish(ByteView peer_message);
  // Ends and wipes the participant; harmless to repeat.
  void destroy();

 private:
  friend cadrem::Result<std::unique_ptr<Participant>> start_with(uint8_t, ByteView, ByteView,
                                                                 const Context&);
  Participant() = default;
  void end_locked();

  mutable std::mutex mu_;
  Role role_ = Role::kA;
  SecretBytes w_;
  SecretBytes private_;
  SecretBytes public_;
  SecretBytes identity_a_;
  SecretBytes identity_b_;
  SecretBytes aad_;
  bool closed_ = false;
};

// Draws a fresh ephemeral scalar and starts a run. `role` arrives as its wire byte.
cadrem::Result<std::unique_ptr<Participant>> start(uint8_t role, ByteView password_scalar,
                                                   const Context& context);
inline cadrem::Result<std::unique_ptr<Participant>> start(Role role, ByteView password_scalar,
                                                          const Context& context) {
  return start(static_cast<uint8_t>(role), password_scalar, context);
}

// Starts with a given ephemeral scalar (test vectors only; a scalar must never be used twice).
cadrem::Result<std::unique_ptr<Participant>> start_with(uint8_t role, ByteView password_scalar,
                                                        ByteView ephemeral_scalar,
                                                        const Context& context);

namespace detail {
// RFC 9382 §4 from the transcript on: Ke and both confirmations.
struct Schedule {
  SecretBytes key;
  SecretBytes confirmation_a;
  SecretBytes confirmation_b;
};
cadrem::Result<Schedule> key_schedule(ByteView identity_a, ByteView identity_b, ByteView message_a,
                                      ByteView message_b, ByteView shared_point, ByteView w,
                                      ByteView aad);
}  // namespace detail

}  // namespace cadrem::pairingcrypto
