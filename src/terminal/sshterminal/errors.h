// The error codes of the terminal back-ends, the loopback SSH server and the SSH client.
#pragma once

#include <string_view>

namespace cadrem::sshterminal {

inline constexpr std::string_view kErrArguments = "TERMINAL_ARGUMENTS_INVALID";
inline constexpr std::string_view kErrUnsupported = "TERMINAL_PLATFORM_UNSUPPORTED";
inline constexpr std::string_view kErrLimit = "TERMINAL_RESOURCE_LIMIT";
inline constexpr std::string_view kErrConsent = "TERMINAL_CONSENT_DENIED";

inline constexpr std::string_view kErrElevated = "TERMINAL_ELEVATED_ENDPOINT_DENIED";
inline constexpr std::string_view kElevatedDetail = "run Cadrem as an ordinary user";
inline constexpr std::string_view kErrDirectory = "TERMINAL_DIRECTORY_INVALID";
inline constexpr std::string_view kErrProcessCleanupTimeout = "TERMINAL_PROCESS_CLEANUP_TIMEOUT";
inline constexpr std::string_view kErrDescendantCleanupTimeout =
    "TERMINAL_DESCENDANT_CLEANUP_TIMEOUT";
// A failed system call; the detail names the call and the system's reason.
inline constexpr std::string_view kErrSystem = "TERMINAL_SYSTEM_ERROR";
// Reading past the end of a byte stream.
inline constexpr std::string_view kErrEndOfInput = "TERMINAL_END_OF_INPUT";
// Using a stream or process that was closed.
inline constexpr std::string_view kErrClosed = "TERMINAL_CLOSED";
inline constexpr std::string_view kErrShortWrite = "TERMINAL_SHORT_WRITE";

inline constexpr std::string_view kErrPortUnavailable = "TERMINAL_PORT_UNAVAILABLE";
inline constexpr std::string_view kErrAuthDenied = "TERMINAL_AUTH_DENIED";
inline constexpr std::string_view kErrOutputDrainTimeout = "TERMINAL_OUTPUT_DRAIN_TIMEOUT";

inline constexpr std::string_view kErrKeyInvalid = "TERMINAL_KEY_INVALID";
inline constexpr std::string_view kErrHandshakeFailed = "TERMINAL_SSH_HANDSHAKE_FAILED";
inline constexpr std::string_view kErrHostKeyMismatch = "TERMINAL_HOST_KEY_MISMATCH";
inline constexpr std::string_view kErrAuthFailed = "TERMINAL_SSH_AUTH_FAILED";
inline constexpr std::string_view kErrSessionFailed = "TERMINAL_SSH_SESSION_FAILED";
// The remote session ended without an exit status (the connection was lost, or Ctrl-] ended it).
inline constexpr std::string_view kErrExitStatusMissing = "TERMINAL_EXIT_STATUS_MISSING";
// connect's text for a non-zero exit status adds "_" and the status, as the consoles show it;
// run_session gives the status itself.
inline constexpr std::string_view kErrRemoteExit = "TERMINAL_REMOTE_EXIT";

inline constexpr std::string_view kErrAccountUnavailable = "TERMINAL_ACCOUNT_UNAVAILABLE";
inline constexpr std::string_view kErrAccountPipe = "TERMINAL_ACCOUNT_PIPE_FAILED";
inline constexpr std::string_view kErrAccountLogin = "TERMINAL_ACCOUNT_LOGIN_FAILED";
inline constexpr std::string_view kErrAccountStart = "TERMINAL_ACCOUNT_START_FAILED";
inline constexpr std::string_view kErrAccountLimit = "TERMINAL_ACCOUNT_LIMIT";
inline constexpr std::string_view kErrAccountVerify = "TERMINAL_ACCOUNT_VERIFY_REQUIRED";
inline constexpr std::string_view kErrAccountProcessEnded = "TERMINAL_ACCOUNT_PROCESS_ENDED";

}  // namespace cadrem::sshterminal
