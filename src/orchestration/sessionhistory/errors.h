// The error codes of the session history. Callers test them with Error::is.
#pragma once

#include <string_view>

namespace cadrem::sessionhistory {

// A bad folder, an unreadable or malformed file, a bad document, an out-of-range interval or no
// store.
inline constexpr std::string_view kErrInvalid = "CONNECTION_HISTORY_INVALID";
// A record that breaks the record rules.
inline constexpr std::string_view kErrSession = "CONNECTION_HISTORY_SESSION_INVALID";

}  // namespace cadrem::sessionhistory
