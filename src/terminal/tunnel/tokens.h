// The invitation token the provider prints and the joiner pastes, and the answer token that
// travels back. Both are strict: canonical unpadded base64url, exactly one JSON value with the
// known members, and every field checked before anything is used.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"
#include "core/secret_bytes.h"
#include "peer/signaling/envelope.h"
#include "terminal/tunnel/options.h"

namespace cadrem::tunnel {

inline constexpr std::string_view kInvitationPrefix = "cadrem-tunnel-v1.";
inline constexpr std::string_view kAnswerPrefix = "cadrem-tunnel-answer-v1.";
inline constexpr std::string_view kInvitationSchema = "cadrem.tunnel-invitation/v1";
inline constexpr size_t kMaxTokenSize = 65536;
inline constexpr size_t kMaxJsonSize = 65536;
inline constexpr int64_t kClockSkewMs = 30000;

struct Invitation {
  std::string schema;
  Feature feature = 0;
  std::string resource;  // base64url of the target's canonical descriptor
  int64_t issued_at_unix_ms = 0;
  int64_t expires_at_unix_ms = 0;
  int64_t duration_ms = 0;
  uint32_t max_streams = 0;
  uint32_t max_bytes = 0;
  signaling::Envelope offer;
};

struct DecodedInvitation {
  SecretBytes secret;  // 32 bytes
  Invitation invitation;
  Descriptor target;
  SecretBytes resource;  // the descriptor's canonical bytes
};

Result<std::string> encode_invitation(ByteView secret, const Invitation& value);
Result<DecodedInvitation> decode_invitation(std::string_view token, WallTime now);
Result<std::string> encode_answer(const signaling::Envelope& value);
Result<signaling::Envelope> decode_answer(std::string_view token);

// The form of a sealed signal: version 1, a 16-character IV of 12 bytes, 1 to 60000
// characters of ciphertext; else "TUNNEL_SIGNAL_ENVELOPE_INVALID".
Status validate_signal_envelope(const signaling::Envelope& e);
// The target descriptor and its bytes, or "TUNNEL_INVITATION_INVALID".
Result<std::pair<Descriptor, SecretBytes>> validate_invitation(const Invitation& value);
// Canonical unpadded base64url; "TUNNEL_BASE64_INVALID". Empty text is zero bytes.
Result<SecretBytes> decode_canonical_base64(std::string_view text);
// One value read by `fn`, then only white space ("TUNNEL_JSON_TRAILING_DATA").
Status decode_strict(ByteView data, const std::function<Status(json::Reader&)>& fn);

}  // namespace cadrem::tunnel
