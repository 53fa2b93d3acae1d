// The error codes of saved connections. Callers test them with Error::is, which also finds them
// inside wrapped and joined errors.
#pragma once

namespace cadrem::savedconnection {

// The store.
inline constexpr const char* kErrStore = "SAVED_CONNECTION_STORE_INVALID";
inline constexpr const char* kErrCapacity = "SAVED_CONNECTION_CAPACITY_REACHED";
inline constexpr const char* kErrDenied = "SAVED_CONNECTION_DENIED";
inline constexpr const char* kErrClock = "SAVED_CONNECTION_CLOCK_ROLLBACK";
inline constexpr const char* kErrExists = "SAVED_CONNECTION_ALREADY_EXISTS";
// Made afresh whenever the lock file is held past the wait.
inline constexpr const char* kStoreBusy = "SAVED_CONNECTION_STORE_BUSY";

// The protocols.
inline constexpr const char* kErrInvalidChannel = "SAVED_CONNECTION_CHANNEL_INVALID";
inline constexpr const char* kErrInvalidIdentity = "SAVED_CONNECTION_IDENTITY_INVALID";
inline constexpr const char* kErrInvalidGrant = "SAVED_CONNECTION_GRANT_INVALID";
inline constexpr const char* kErrProtocol = "SAVED_CONNECTION_PROTOCOL_INVALID";
inline constexpr const char* kErrAuthentication = "SAVED_CONNECTION_AUTHENTICATION_FAILED";
inline constexpr const char* kErrExpired = "SAVED_CONNECTION_EXPIRED";
inline constexpr const char* kErrRevoked = "SAVED_CONNECTION_REVOKED";
inline constexpr const char* kErrPaused = "SAVED_CONNECTION_PAUSED";
inline constexpr const char* kErrTimeout = "SAVED_CONNECTION_TIMEOUT";
inline constexpr const char* kErrDeclined = "SAVED_CONNECTION_DECLINED";
// The peer does not speak the fresh-session-key exchange (an older or other program).
inline constexpr const char* kVersionRequired = "SAVED_SESSION_VERSION_REQUIRED";

}  // namespace cadrem::savedconnection
