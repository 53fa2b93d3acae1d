// Public error codes: the one word of an error that may be stored (the connection log, the
// session history, saved-connection rows) or shown in place of its text. Everything else an
// error says (details, addresses, names) stays out of those records.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/error.h"

namespace cadrem::desktopcontrol {

inline constexpr std::string_view kCodeReleaseFailed = "REMOTE_INPUT_RELEASE_FAILED";
inline constexpr std::string_view kCodeReleasePending = "REMOTE_INPUT_RELEASE_PENDING";
inline constexpr std::string_view kCodeCanceled = "CONNECTION_CANCELED";
inline constexpr std::string_view kCodeTimeout = "CONNECTION_TIMEOUT";
inline constexpr std::string_view kCodeNetworkError = "CONNECTION_NETWORK_ERROR";
inline constexpr std::string_view kCodeOperationFailed = "OPERATION_FAILED";

// The codes that pass through as they are.
extern const std::array<std::string_view, 44> kAllowedCodes;

// The errors of the network layer: our own sockets and the Asio edge. Each one's detail is the
// system's reason, from which a time-out is told.
extern const std::array<std::string_view, 5> kNetworkLayerCodes;

// True when a line of `message` (split at line feeds) has the code as its text before the
// first ":" (the whole line without one), compared exactly.
bool has_input_release_failure(std::string_view message);
bool has_input_release_pending(std::string_view message);

// The public code of an error.
std::string connection_error_code(const Error& e);
// Empty for success.
std::string connection_error_code(const Status& s);
// Of an error that was flattened to its text (a snapshot's error field); empty for an empty
// text. Only the rules that read the text apply.
std::string connection_error_code_of_text(std::string_view text);

}  // namespace cadrem::desktopcontrol
