// The invitation link of a file-transfer session:
//   <origin>/sessions?inviteExpires=<Unix milliseconds>#pair.v1.<43-character secret>
// on the invitation origin (else the service origin), valid for 300 seconds.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/secret_bytes.h"

namespace cadrem::filetransfer {

inline constexpr auto kInvitationLifetime = std::chrono::seconds(300);
inline constexpr std::string_view kInvitationPath = "/sessions";
inline constexpr std::string_view kInvitationExpiresKey = "inviteExpires";
inline constexpr std::string_view kInvitationFragmentPrefix = "pair.v1.";

// `now` plus 300 seconds, truncated to whole milliseconds.
WallTime file_invitation_deadline(WallTime now);

struct Invitation {
  std::string link;
  WallTime deadline;  // the expiry written into the link
};
// "FILE_TRANSFER_PROTOCOL_INVALID" without a usable origin or for a secret other than 32 bytes.
// `origin` is the invitation origin, else the service origin.
Result<Invitation> make_invitation_at(std::string_view origin, ByteView secret, WallTime now);

struct ParsedInvitation {
  SecretBytes secret;
  WallTime deadline;
};
// Reads a link strictly: the origin's scheme and host (with its port) exactly, no user
// information, the path "/sessions", at most the one query key "inviteExpires" with one decimal
// value above 0 (it may shorten the five minutes from now, never lengthen them), and the
// fragment "pair.v1." with a canonical 43-character secret. White space around it is ignored.
// "FILE_TRANSFER_INVITATION_INVALID", or "FILE_TRANSFER_INVITATION_EXPIRED" once the deadline
// is not after now; "FILE_TRANSFER_PROTOCOL_INVALID" without a usable origin.
Result<ParsedInvitation> parse_invitation_with_deadline(std::string_view origin,
                                                        std::string_view text, WallTime now);

}  // namespace cadrem::filetransfer
