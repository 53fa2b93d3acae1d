// The invitation link the initiating side prints and the answer token that comes back: the
// formats for every reader and writer of the system.
//
//   link    CONNECT_URL "#x6.v1." SECRET "." RECORD     (version 2 writes "#x6.v2.")
//           SECRET  the 32-byte invitation secret, 43 characters of unpadded base64url
//           RECORD  the invitation JSON below, unpadded base64url
//   answer  "cadrem-answer-v1." base64url({"version":..,"iv":"..","ciphertext":".."})
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/secret_bytes.h"
#include "peer/signaling/envelope.h"

namespace cadrem::share {

inline constexpr std::string_view kInvitationSchema = "cadrem.share-invitation/v1";
inline constexpr std::string_view kProfile = "message.v1";
inline constexpr std::string_view kResource = "empty.v1";
inline constexpr std::string_view kFragmentV1 = "x6.v1.";
inline constexpr std::string_view kFragmentV2 = "x6.v2.";
inline constexpr std::string_view kAnswerPrefix = "cadrem-answer-v1.";
inline constexpr size_t kSecretSize = 32;
inline constexpr size_t kMaxInvitationJson = 65536;
inline constexpr size_t kMaxFragment = 65536;
inline constexpr size_t kMaxToken = 65536;  // answer token, accepted invitation link
inline constexpr uint32_t kV1MaxBytes = 16'777'216;
inline constexpr uint32_t kV2MaxBytes = 16384;
inline constexpr uint32_t kMaxFrameBytes = 16384;
inline constexpr int64_t kMaxExpiryAheadMs = 1'860'000;

// Keys in this order, all always written.
struct Invitation {
  std::string schema;
  std::string profile;
  std::string resource;
  int64_t expires_at_unix_ms = 0;
  int64_t duration_ms = 0;
  uint32_t max_streams = 0;
  uint32_t max_bytes = 0;
  uint32_t max_frame_bytes = 0;
  signaling::Envelope offer;
};

// Compact, keys in record order; "SHARE_INVITATION_INVALID" when it cannot be written.
Result<SecretBytes> encode_invitation_json(const Invitation& inv);

// The "#x6.v1." link on `connect_url`. "INVALID_INVITATION_LENGTH" for a secret of other than
// 32 bytes, "SHARE_INVITATION_TOO_LARGE" for a record of 0 or more than 65,536 bytes or a
// fragment above 65,536 characters, "SHARE_CONNECT_URL_INVALID" when the URL does not parse.
Result<std::string> encode_invitation(std::string_view connect_url, ByteView secret,
                                      const Invitation& inv);

struct DecodedInvitation {
  SecretBytes secret;  // 32 bytes
  Invitation invitation;
};

// A pasted version 2 link, checked at `now`: every refusal is "SHARE_V2_INVITATION_INVALID",
// and nothing decoded survives one.
Result<DecodedInvitation> decode_v2_invitation(std::string_view link, WallTime now);
// decode_v2_invitation at `now`, the secret dropped at once.
Status validate_invitation(std::string_view link, WallTime now);

// The token's form only; opening the envelope is the caller's. "SHARE_ANSWER_INVALID".
Result<signaling::Envelope> decode_answer(std::string_view token);
Status validate_answer(std::string_view token);
std::string encode_answer(const signaling::Envelope& e);

}  // namespace cadrem::share
