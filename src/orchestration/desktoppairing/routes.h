// What the routes share inside the package: the texts and bounds of the hand-over. Private to
// the package.
#pragma once

#include <chrono>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/frame_transport.h"
#include "core/steady_clock.h"
#include "orchestration/desktopconnection/errors.h"
#include "orchestration/desktopconnection/manager.h"
#include "orchestration/desktoppairing/entry.h"
#include "orchestration/desktoppairing/view.h"
#include "pairing/shortpairing/words.h"

namespace cadrem::desktoppairing {

inline constexpr std::string_view kErrShortSecretUnavailable = "PAIRING_SHORT_SECRET_UNAVAILABLE";
inline constexpr std::string_view kErrPersistenceNegotiation =
    "PAIRING_PERSISTENCE_NEGOTIATION_FAILED";
inline constexpr std::string_view kErrAttemptsExhausted = "PAIRING_ATTEMPTS_EXHAUSTED";
inline constexpr std::string_view kErrTransportClosed = "PAIRING_TRANSPORT_CLOSED";
inline constexpr std::string_view kErrSshProfileMismatch = "SSH_PROFILE_VERSION_MISMATCH";
inline constexpr std::string_view kErrSshProfileClosed = "SSH_PROFILE_CLOSED";
inline constexpr std::string_view kErrClosedBeforeReady = desktopconnection::kErrClosedBeforeReady;
// How a terminal session's channel reports its orderly end.
inline constexpr std::string_view kErrEndOfStream = desktopconnection::kErrEndOfStream;

// The SSH profile exchange, byte for byte.
inline constexpr std::string_view kSshProfileTerminal = "cadrem.ssh.profile.v2:terminal";
inline constexpr std::string_view kSshProfileService = "cadrem.ssh.profile.v2:service";
inline constexpr std::string_view kSshProfileAck = "cadrem.ssh.profile-ack.v2";
inline constexpr std::chrono::seconds kSshProfileBound{10};

inline constexpr std::chrono::milliseconds kWordsPoll{50};

// A terminal that ended before it was ready did not work, even when it ended in order.
Status terminal_end_error(Status result, bool ready);

// The provider announces whether its SSH connection is a terminal or shares network services;
// the joiner switches its connection to that kind and acknowledges. Within 10 s in all. Then the
// pairing is claimed, unless it has expired meanwhile.
Status exchange_ssh_profile(const Context& ctx, desktopconnection::Registry& connections,
                            const std::string& id, Entry& e, MessageChannel& channel, bool creator,
                            const SteadyClock& clock);

}  // namespace cadrem::desktoppairing
