// The per-user application-data folder.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace cadrem::platform {

inline constexpr std::string_view kAppDataUnavailable = "PLATFORM_APP_DATA_UNAVAILABLE";

// "$LOCALAPPDATA/Cadrem/Desktop" when LOCALAPPDATA is set (tests point it anywhere), else
// "${XDG_DATA_HOME:-$HOME/.local/share}/Cadrem/Desktop". Read afresh on every call; creates
// nothing (create_private_dirs does).
Result<std::string> app_data_dir();

// The account's home folder: $HOME when set, else the password database's entry for the
// effective user; empty when neither is known.
std::string home_dir();

}  // namespace cadrem::platform
