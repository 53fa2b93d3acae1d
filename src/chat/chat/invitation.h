// An invitation as the engine holds it, and the link form both ends agree on.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "chat/chat/engine.h"
#include "core/secret_bytes.h"
#include "pairing/shortpairing/session.h"

namespace cadrem::chat {

enum class InvitePhase {
  kWaiting,
  kConnecting,
  kRetrying,
  kVerifyDisplay,
  kVerifyInput,
  kConnected,
  kExpired,
  kFailed,
  kCancelled,
};
// The view's text of a phase.
std::string_view invite_phase_text(InvitePhase phase);

// Every field is guarded by the engine's `mu_`.
struct Engine::Invitation {
  std::string expiry;  // the joiner's connection expiry text; empty for the inviter
  InvitePhase phase = InvitePhase::kWaiting;
  InviteView view;  // everything shown but the phase, which shown() adds
  InviteView shown() const {
    InviteView v = view;
    v.phase = invite_phase_text(phase);
    return v;
  }
  SecretBytes secret;  // empty for a joiner by words until the words route delivers it
  Canceler cancel;
  std::shared_ptr<shortpairing::Session> short_session;  // while the words route runs
};

// The web origin, "/sessions#chat.v1." and the secret as unpadded base64url.
std::string invitation_link(std::string_view origin, ByteView secret);

struct ParsedInvitation {
  SecretBytes secret;  // from a link
  std::string words;   // or the normalised three words
};
// A link of another form, or on another origin than `origin` (scheme, host and port), is
// "CHAT_INVITATION_VERSION"; a bad secret, or input that is neither a link nor three dictionary
// words, "CHAT_INVALID_DATA".
Result<ParsedInvitation> parse_invitation(std::string_view origin, std::string_view input);

}  // namespace cadrem::chat
