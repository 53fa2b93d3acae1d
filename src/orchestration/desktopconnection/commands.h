// The console commands a collaboration session accepts from the page, and the one console line
// each becomes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace cadrem::desktopconnection {

inline constexpr std::string_view kErrCommandInvalid = "DESKTOP_COMMAND_INVALID";
inline constexpr std::string_view kErrCommandArgumentInvalid = "DESKTOP_COMMAND_ARGUMENT_INVALID";
inline constexpr std::string_view kErrCommandTooLarge = "DESKTOP_COMMAND_TOO_LARGE";

inline constexpr size_t kMaxCommandLine = 60'000;

// "/" + name, and the arguments after one space each. The name must be a known command with
// its exact number of arguments ("DESKTOP_COMMAND_INVALID"); every argument non-empty and free
// of CR, LF, NUL, space and tab, except that the last argument of "send" and "document-insert"
// may hold spaces and tabs ("DESKTOP_COMMAND_ARGUMENT_INVALID"); at most 60,000 bytes in all
// ("DESKTOP_COMMAND_TOO_LARGE").
Result<std::string> command_line(std::string_view name, const std::vector<std::string>& args);

}  // namespace cadrem::desktopconnection
