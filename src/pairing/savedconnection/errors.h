// The error codes of saved connections. Callers test them with Error::is, which also finds them
// inside wrapped and joined errors.
#pragma once

#include <string_view>

namespace cadrem::savedconnection {

// The store.
inline constexpr std::string_view kErrStore = "SAVED_CONNECTION_STORE_INVALID";
inline constexpr std::string_view kErrCapacity = "SAVED_CONNECTION_CAPACITY_REACHED";
inline constexpr std::string_view kErrDenied = "SAVED_CONNECTION_DENIED";
inline constexpr std::string_view kErrClock = "SAVED_CONNECTION_CLOCK_ROLLBACK";
inline constexpr std::string_view kErrExists = "SAVED_CONNECTION_ALREADY_EXISTS";
// Made afresh whenever the lock file is held past the wait.
inline constexpr std::string_view kStoreBusy = "SAVED_CONNECTION_STORE_BUSY";

// The protocols.
inline constexpr std::string_view kErrInvalidChannel = "SAVED_CONNECTION_CHANNEL_INVALID";
inline constexpr std::string_view kErrInvalidIdentity = "SAVED_CONNECTION_IDENTITY_INVALID";
inline constexpr std::string_view kErrInvalidGrant = "SAVED_CONNECTION_GRANT_INVALID";
inline constexpr std::string_view kErrProtocol = "SAVED_CONNECTION_PROTOCOL_INVALID";
inline constexpr std::string_view kErrAuthentication = "SAVED_CONNECTION_AUTHENTICATION_FAILED";
inline constexpr std::string_view kErrExpired = "SAVED_CONNECTION_EXPIRED";
inline constexpr std::string_view kErrRevoked = "SAVED_CONNECTION_REVOKED";
inline constexpr std::string_view kErrPaused = "SAVED_CONNECTION_PAUSED";
inline constexpr std::string_view kErrTimeout = "SAVED_CONNECTION_TIMEOUT";
inline constexpr std::string_view kErrDeclined = "SAVED_CONNECTION_DECLINED";
// The peer does not speak the fresh-session-key exchange (an older or other program).
inline constexpr std::string_view kVersionRequired = "SAVED_SESSION_VERSION_REQUIRED";

}  // namespace cadrem::savedconnection
