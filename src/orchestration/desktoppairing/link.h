// Pairing invitation links on the service's web origin:
//   <origin><mode path>?inviteExpires=<unix
//   ms>[&mode=terminal|service][&remember=1]#pair.v1.<secret>
// The paths, query keys and the fragment are shared with the web pages behind them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret_bytes.h"
#include "orchestration/desktoppairing/view.h"
#include "peer/rendezvous/url.h"

namespace cadrem::desktoppairing {

inline constexpr std::string_view kPathSsh = "/ssh";
inline constexpr std::string_view kPathTunnel = "/tunnel";
inline constexpr std::string_view kPathScreen = "/screen";
inline constexpr std::string_view kPathRemote = "/remote";
inline constexpr std::string_view kPathSessions = "/sessions";
inline constexpr std::string_view kKeyInviteExpires = "inviteExpires";
inline constexpr std::string_view kKeyMode = "mode";
inline constexpr std::string_view kKeyRemember = "remember";
inline constexpr std::string_view kModeTerminal = "terminal";
inline constexpr std::string_view kModeService = "service";
inline constexpr std::string_view kFragmentPrefix = "pair.v1.";

// "/sessions" for collaboration, "/" and the mode otherwise.
std::string_view mode_path(Mode mode);

struct LinkQuery {
  std::optional<int64_t> invite_expires_ms;
  std::string_view mode = {};  // empty, kModeTerminal or kModeService
  bool remember = false;
};

// The link on a copy of `origin`: the mode's path, the query with its keys sorted, and the
// secret in unpadded base64url after the fragment prefix.
Result<std::string> build_link(const rendezvous::Url& origin, Mode mode, const LinkQuery& query,
                               ByteView secret);

struct JoinLink {
  SecretBytes secret;
  std::optional<int64_t> invite_expires_ms;
  bool remember = false;  // the first `remember` value is exactly "1"
};

// A joiner's link, checked against the invitation origin (scheme and authority byte for byte,
// no user information) and the mode: another mode's path is "PAIRING_FEATURE_MISMATCH", any
// other misfit "PAIRING_LINK_INVALID".
Result<JoinLink> parse_join_link(const rendezvous::Url& link, const rendezvous::Url& origin,
                                 Mode mode);

}  // namespace cadrem::desktoppairing
