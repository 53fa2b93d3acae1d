// The installed copy in the base folder, the cadrem:// scheme registered for the current user
// with that copy as its handler, and opening a URL in the default browser.
//
// Linux renames over a running executable, so a running installed copy never blocks an update.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/error.h"

namespace cadrem::desktopcontrol {

inline constexpr std::string_view kInstalledName = "cadrem-desktop";
inline constexpr std::string_view kStagingPrefix = ".cadrem-update-";
inline constexpr std::string_view kDesktopEntryName = "cadrem-desktop.desktop";
inline constexpr std::string_view kSchemeMime = "x-scheme-handler/cadrem";
// The icon's name in the desktop entry and in the icon theme.
inline constexpr std::string_view kIconName = "cadrem-desktop";
inline constexpr std::string_view kInstallCloseRunningCopy = "DESKTOP_INSTALL_CLOSE_RUNNING_COPY";

// Copies `source` to <folder>/cadrem-desktop (mode 0700, folder 0700) through a staging file,
// unless it is that file already or has the same SHA-256. Returns the installed path. A staging
// file that cannot take the installed copy's name is removed and the failure is
// "DESKTOP_INSTALL_CLOSE_RUNNING_COPY: " with the system's reason; so is a folder that refuses
// the staging file while an installed copy is there.
Result<std::string> install_desktop_binary(const std::string& source, const std::string& folder);
Result<bool> desktop_binaries_equal(const std::string& a, const std::string& b);

// The desktop entry that runs `installed` with "--open %u" for cadrem:// links.
Result<std::string> desktop_entry(std::string_view installed);
// One argument of an Exec line: quoted, with the quoting and the string escapes applied.
std::string desktop_exec_quote(std::string_view arg);
// The program's path as the first word of an Exec line: as it stands when it holds no character
// the entry rules reserve, else quoted. A path with "%" (or not UTF-8) no launcher can run:
// "DESKTOP_INSTALL_PATH_UNSUPPORTED".
Result<std::string> desktop_exec_path(std::string_view path);

// One of the program's icons: a square of `size` pixels as PNG bytes.
struct DesktopIcon {
  int size = 0;
  std::string png;
};
// Each icon as ${XDG_DATA_HOME:-~/.local/share}/icons/hicolor/<n>x<n>/apps/cadrem-desktop.png;
// a file that holds those bytes already is left alone.
Status install_desktop_icons(std::span<const DesktopIcon> icons);

// The scheme's handler: the entry for `installed` in ${XDG_DATA_HOME:-~/.local/share}/applications
// and the default handler in mimeapps.list.
Status register_desktop_handler(const std::string& installed);
// Installs the running program into `base`, registers it as the scheme's handler and installs
// its icons; a base folder that no entry can name is refused before anything is written.
Status register_desktop_protocol(const std::string& base, std::span<const DesktopIcon> icons = {});

// xdg-open with the text as its one argument (no shell); "DESKTOP_BROWSER_OPEN_FAILED" when it
// cannot start, exits non-zero or the text holds a NUL.
Status open_browser(std::string_view url);

}  // namespace cadrem::desktopcontrol
