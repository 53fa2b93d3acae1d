// The desktop texts: the embedded desktop-copy.json (46 numbered texts in seven locales), parsed
// once, and the fixed start-up error messages.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace cadrem::desktopcontrol {

inline constexpr int kTextInstallFailed = 906;
inline constexpr int kTextRemoteApproval = 922;
inline constexpr int kTextFailed = 923;
inline constexpr int kTextTunnelApproval = 924;
inline constexpr int kTextStopConnection = 925;
inline constexpr int kTextLocalConnection = 926;

// locale → key → text.
using Catalogue = std::map<std::string, std::map<int, std::string>, std::less<>>;

// The embedded catalogue; its error when the file does not parse (the program stops then).
const Result<Catalogue>& desktop_copy();
Result<Catalogue> parse_catalogue(std::string_view json);

// The text in `locale`, else English, else empty.
std::string desktop_text(std::string_view locale, int key);
// desktop_text in the locale of preferences.json (read afresh), "system" resolved.
std::string desktop_local_text(int key);

// The one "%s" of a format text replaced by `arg`; nothing else in either is interpreted.
std::string format_text(std::string_view format, std::string_view arg);

// The message for a start-up error: the fixed text for the twelve known texts, else text 923
// with the error's text.
std::string startup_error_message(const Error& e);

}  // namespace cadrem::desktopcontrol
