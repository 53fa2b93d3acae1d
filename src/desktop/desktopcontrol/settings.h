// preferences.json and settings.json in the base folder, how "system" values resolve, and the
// page-state record. Both files are at most 4,096 bytes, written with two-space indentation and
// replaced whole (flushed, renamed), so a crash mid-write leaves the previous file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "core/thread_annotations.h"
#include "desktop/desktopcontrol/links.h"

namespace cadrem::desktopcontrol {

inline constexpr size_t kMaxSettingsFile = 4096;
inline constexpr std::string_view kPreferencesFile = "preferences.json";
inline constexpr std::string_view kSettingsFile = "settings.json";
inline const std::vector<std::string_view> kLocales = {"en", "zh", "hi", "es", "ar", "fr", "ru"};

// Keys "theme", "locale", "motion".
struct Preferences {
  std::string theme = "system";   // "system", "light", "dark"
  std::string locale = "system";  // "system" or one of kLocales
  std::string motion = "system";  // "system", "full", "reduced"
  Status validate() const;
  std::string resolved_locale() const;
  std::string resolved_theme() const;
  bool animate() const;
  // Sets "lang" and "theme" in the URL's query (keys sorted); a text that is no URL unchanged.
  std::string apply_url(std::string_view url) const;
  friend bool operator==(const Preferences&, const Preferences&) = default;
};

// Keys "terminalShell", "origin", "sshTarget", "tcpTarget", "listenPort".
struct Settings {
  std::string terminal_shell = "bash";  // empty, "bash" or "sh"
  std::string origin;                   // an accepted page origin
  std::string ssh_target = "127.0.0.1:22";
  std::string tcp_target = "127.0.0.1:8080";
  std::string listen_port = "2222";
  // `builtin` is the default origin and the only https origin allowed.
  Status validate(std::string_view builtin) const;
  // The feature page ("screen", "remote", "ssh", "tunnel") on the origin.
  Result<std::string> feature_url(std::string_view feature, std::string_view builtin) const;
  friend bool operator==(const Settings&, const Settings&) = default;
};
Settings default_settings(std::string_view builtin);

// The defaults that decide what a new connection grants its peer: how long it lasts, whether it
// is remembered, whether the peer may ask to change its configuration. They live in the base
// folder and reach the page only through the service: the page's own storage belongs to its
// origin, which whoever holds the loopback port while this program is stopped can serve.
// Keys "screenMinutes", "terminalMinutes", "chatMinutes", "networkMinutes", "allowRemoteConfig",
// "saveConnections".
inline constexpr std::string_view kConsentDefaultsFile = "connection-defaults.json";
inline constexpr std::string_view kConsentDefaultsInvalid = "DESKTOP_CONNECTION_DEFAULTS_INVALID";
inline constexpr std::string_view kConsentDefaultsTooLarge =
    "DESKTOP_CONNECTION_DEFAULTS_TOO_LARGE";
struct ConsentDefaults {
  int64_t screen_minutes = 60;  // each duration 60, 1440, 4320 or -1 (no limit)
  int64_t terminal_minutes = 60;
  int64_t chat_minutes = 60;
  int64_t network_minutes = 60;
  bool allow_remote_config = false;
  bool save_connections = false;
  Status validate() const;
  friend bool operator==(const ConsentDefaults&, const ConsentDefaults&) = default;
};

void write_json(json::Writer& w, const Preferences& p);
void write_json(json::Writer& w, const Settings& s);
void write_json(json::Writer& w, const ConsentDefaults& d);

// A file that failed to load gives the defaults and its error; a missing one the defaults alone.
Preferences load_preferences(const std::string& base, std::optional<Error>* error);
Settings load_settings(const std::string& base, std::string_view builtin,
                       std::optional<Error>* error);
Status save_preferences(const std::string& base, const Preferences& p);
// An empty shell is written as "bash".
Status save_settings(const std::string& base, Settings s, std::string_view builtin);

// A file that fails to load gives all six defaults (nothing granted) and its error.
ConsentDefaults load_consent_defaults(const std::string& base, std::optional<Error>* error);
// Merges the keys the page gives (any of the six, no other) over the stored record and writes
// the result owner-only; the record as now stored.
Result<ConsentDefaults> save_consent_defaults(const std::string& base, std::string_view change);

// Text from the page: all keys must be given (missing ones are empty and fail validation).
Result<Preferences> decode_preferences(std::string_view text);
Result<Settings> decode_settings(std::string_view text);

// LC_ALL, LC_MESSAGES, then LANG, normalised; "C" and "POSIX" are "en".
std::string system_locale();
// "fr_FR.UTF-8@euro" → "fr"; anything outside kLocales → "en".
std::string normalize_locale(std::string_view name);

// The desktop's colour scheme and animation setting (settings portal, then GSettings).
struct SystemAppearance {
  bool dark = false;
  bool animations = false;
};
SystemAppearance system_appearance();

// A file that failed to load, by name, and its error's code (say PLATFORM_FILE_OWNER_MISMATCH),
// so the page can say which file it could not use and why.
struct FileWarning {
  std::string file;
  std::string code;
};

// The record the page reads with State.
struct WebSnapshot {
  std::optional<DesktopLaunch> launch;
  Preferences preferences;
  Settings settings;
  std::string locale;
  std::string theme;
  bool animate = false;
  bool warning = false;
  std::vector<FileWarning> warnings;  // under "warnings", only when there are any
  std::string install;                // the start-up's registration error, only when it failed
};
void write_json(json::Writer& w, const WebSnapshot& s);
WebSnapshot web_snapshot(const std::string& base, std::string_view builtin,
                         const std::optional<DesktopLaunch>& launch);

// The settings files of one base folder, read and written one call at a time: a save never
// interleaves with another save or with a read of the page state. The lock is the files' own and
// stands alone.
class SettingsFiles {
 public:
  SettingsFiles(std::string base, std::string builtin, std::optional<DesktopLaunch> launch,
                std::string install_error)
      : base_(std::move(base)),
        builtin_(std::move(builtin)),
        launch_(std::move(launch)),
        install_error_(std::move(install_error)) {}

  // The page state, with the start-up's registration error.
  WebSnapshot snapshot();
  Preferences preferences();
  // The settings' terminal shell (the page-state read).
  std::string terminal_shell();
  Status save_preferences(const Preferences& p);
  Status save_settings(Settings s);
  ConsentDefaults consent_defaults();
  Result<ConsentDefaults> save_consent_defaults(std::string_view change);

 private:
  Mutex mu_;
  const std::string base_;
  const std::string builtin_;
  const std::optional<DesktopLaunch> launch_;
  const std::string install_error_;
};

}  // namespace cadrem::desktopcontrol
