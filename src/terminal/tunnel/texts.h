// The tunnel console's texts that other programs recognise: the desktop's tunnel bridge scans
// the output for the markers, and callers that drive the console through a pipe answer its
// prompts. Each message is written in one write, byte for byte as built from these.
#pragma once

#include <string_view>

namespace cadrem::tunnel {

// Begins both consent questions: the prompt is on screen and waits for an answer.
inline constexpr std::string_view kConsentMarker = "Approve this exact grant";
inline constexpr std::string_view kProviderConsentQuestion = "Approve this exact grant? [y/N]: ";
inline constexpr std::string_view kJoinerConsentQuestion =
    "Approve this exact grant and local listener? [y/N]: ";
static_assert(kProviderConsentQuestion.starts_with(kConsentMarker));
static_assert(kJoinerConsentQuestion.starts_with(kConsentMarker));
// The line a pipe-driven caller sends to consent.
inline constexpr std::string_view kConsentLine = "y";

// The joiner's first prompt, for the invitation token.
inline constexpr std::string_view kInvitationPrompt =
    "Paste the Cadrem tunnel invitation token:\ninvitation> ";
// The line after this header is the invitation token.
inline constexpr std::string_view kInvitationHeader =
    "Invitation (share only with the intended peer):\n";
// The provider's prompt for the answer token, after the invitation.
inline constexpr std::string_view kAnswerPrompt = "Paste the encrypted answer token:\nanswer> ";
// The line after this header is the answer token.
inline constexpr std::string_view kAnswerHeader = "Encrypted answer token (paste at provider):\n";

// The direct path is up.
inline constexpr std::string_view kConnectedPrefix = "Connected: Direct (";
// The tunnel is active: the provider's message and the joiner's begin with these.
inline constexpr std::string_view kGrantActivePrefix = "Grant active:";
inline constexpr std::string_view kListeningPrefix = "Listening:";

}  // namespace cadrem::tunnel
