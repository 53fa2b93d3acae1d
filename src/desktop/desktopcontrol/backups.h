// Chat backups on this device: the settings file `backup-settings.json` in the base folder, the
// names of the local backup files and their pruning, and the chat identity's device name.
//
// A local backup is named "cadrem-local-<sha256 of the base path>-<UTC time>-<random>.backup";
// everything up to the hash's "-" is this installation's prefix, and pruning only ever touches
// files with that prefix, so two installations may share one backup folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace cadrem::desktopcontrol {

inline constexpr std::string_view kBackupSettingsFile = "backup-settings.json";
inline constexpr std::string_view kBackupSettingsTempPrefix = ".backup-settings-";
inline constexpr std::string_view kBackupTempPrefix = ".cadrem-backup-";
inline constexpr std::string_view kTempSuffix = ".tmp";
inline constexpr std::string_view kBackupSuffix = ".backup";
inline constexpr std::string_view kBackupFolderName = "Backups";
inline constexpr std::string_view kChatFolderName = "Chat";
inline constexpr size_t kMaxBackupSettingsRequest = 8192;
// Larger than any valid file (they are a few hundred bytes), small enough to read at once.
inline constexpr size_t kMaxBackupSettingsFile = 65536;
inline constexpr size_t kMaxDeviceName = 80;

inline constexpr std::string_view kBackupSettingsInvalid = "BACKUP_SETTINGS_INVALID";
inline constexpr std::string_view kBackupRetentionInvalid = "BACKUP_RETENTION_INVALID";
inline constexpr std::string_view kBackupFailed = "BACKUP_FAILED";
inline constexpr std::string_view kBackupCancelled = "CHAT_BACKUP_CANCELLED";
inline constexpr std::string_view kChatProfileUnavailable = "CHAT_PROFILE_UNAVAILABLE";

struct BackupSettings {
  bool enabled = true;
  int64_t hours = 24;
  int64_t keep = 7;
  std::string directory;
  std::string last;   // RFC 3339, UTC, whole seconds; empty: never
  std::string error;  // kBackupFailed after a failed backup
  friend bool operator==(const BackupSettings&, const BackupSettings&) = default;
};
// Every key, always, in the record's order.
void write_json(json::Writer& w, const BackupSettings& s);

BackupSettings default_backup_settings(const std::string& base);
bool backup_hours_valid(int64_t hours);
// Keep 1 to 30, hours 1, 6, 24 or 168, an absolute directory.
Status check_backup_settings(const BackupSettings& s);

// Reads the file over the defaults. Absent: the defaults. A read or parse failure comes with
// what was read so far; a record outside the rules is kBackupSettingsInvalid.
Result<BackupSettings> load_backup_settings(const std::string& base, BackupSettings& out);
// Compact JSON through a temporary file renamed over the old one.
Status write_backup_settings(const std::string& base, const BackupSettings& s);
// The page's request: enabled, hours and keep of at most 8192 bytes, missing keys false or zero.
// Any failure is kBackupSettingsInvalid.
Result<BackupSettings> parse_backup_request(std::string_view text);

std::string local_backup_prefix(const std::string& base);
// prefix + "20260102T030405.000000006Z" + "-" + random + ".backup".
std::string local_backup_name(std::string_view prefix, WallTime t, std::string_view random);
// Keeps the `keep` greatest names (the newest) of the regular files with the prefix and the
// backup suffix; the first failed removal ends pruning and is returned.
Status prune_local_backups(const std::string& folder, std::string_view prefix, int64_t keep);

// The host name cut to at most 80 bytes, never inside a UTF-8 character.
std::string device_name_from_host(std::string_view host);
// The computer's host name (empty when unreadable), so cut.
std::string device_name();

}  // namespace cadrem::desktopcontrol
