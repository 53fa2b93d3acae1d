/*
 * Reads, checks and writes the backup settings, names and prunes the local backup files, and
 * shortens the host name to a device name. The settings file and the page's request share one
 * member reader but start from different values: loading begins with the defaults, so a missing
 * key is harmless, while a request begins with zeros, so a missing number is refused. Backup names
 * are a prefix made from the base path and then a sortable UTC time; pruning relies on the first
 * to pick its files and on the second to order them.
 */
#include "desktop/desktopcontrol/backups.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <functional>
#include <vector>

#include "core/encoding.h"
#include "crypto/crypto.h"
#include "platform/files/directory.h"

namespace cadrem::desktopcontrol {

// The keys must stay those that apply_members looks for: it skips a key it does not know, so a
// renamed one would load as its default without an error.
void write_json(json::Writer& w, const BackupSettings& s) {
  w.begin_object()
      .member("enabled", s.enabled)
      .member("hours", s.hours)
      .member("keep", s.keep)
      .member("directory", s.directory)
      .member("last", s.last)
      .member("error", s.error)
      .end_object();
}

BackupSettings default_backup_settings(const std::string& base) {
  BackupSettings s;
  s.directory = base + "/" + std::string(kBackupFolderName);
  return s;
}

bool backup_hours_valid(int64_t hours) {
  return hours == 1 || hours == 6 || hours == 24 || hours == 168;
}

Status check_backup_settings(const BackupSettings& s) {
  if (s.keep < 1 || s.keep > 30) return fail(kBackupSettingsInvalid, "keep");
  if (!backup_hours_valid(s.hours)) return fail(kBackupSettingsInvalid, "hours");
  if (!s.directory.starts_with('/')) return fail(kBackupSettingsInvalid, "directory");
  return ok();
}

namespace {

// Applies the known members of an object to `out`; a member of the wrong type is invalid.
Status apply_members(const json::Value& v, BackupSettings& out) {
  if (v.type != json::Type::kObject) return fail(kBackupSettingsInvalid, "not an object");
  for (const auto& [key, value] : v.members) {
    if (key == "enabled") {
      if (value.type != json::Type::kBool) return fail(kBackupSettingsInvalid, key);
      out.enabled = value.boolean;
    } else if (key == "hours" || key == "keep") {
      auto n = value.type == json::Type::kNumber ? value.as_int64() : std::nullopt;
      if (!n) return fail(kBackupSettingsInvalid, key);
      (key == "hours" ? out.hours : out.keep) = *n;
    } else if (key == "directory" || key == "last" || key == "error") {
      if (value.type != json::Type::kString) return fail(kBackupSettingsInvalid, key);
      (key == "directory" ? out.directory : key == "last" ? out.last : out.error) = value.text;
    }
  }
  return ok();
}

}  // namespace

Result<BackupSettings> load_backup_settings(const std::string& base, BackupSettings& out) {
  // Set before anything can fail, so a caller that gets an error finds no older values in `out`,
  // though it may find refused ones from the file.
  out = default_backup_settings(base);
  auto dir = platform::Directory::open(base);
  if (!dir) {
    if (dir.error().is(platform::kNotFound)) return out;
    return std::unexpected(dir.error());
  }
  auto data = dir->read_private_file(kBackupSettingsFile, kMaxBackupSettingsFile);
  if (!data) {
    if (data.error().is(platform::kNotFound)) return out;
    return std::unexpected(data.error());
  }
  CADREM_ASSIGN(json::Value v, json::parse(data->view()));
  CADREM_TRY(apply_members(v, out));
  CADREM_TRY(check_backup_settings(out));
  return out;
}

Status write_backup_settings(const std::string& base, const BackupSettings& s) {
  json::Writer w;
  write_json(w, s);
  CADREM_TRY(platform::create_private_dirs(base));
  CADREM_ASSIGN(auto dir, platform::Directory::open(base));
  return dir.replace_file(kBackupSettingsFile, as_bytes(w.str()), kBackupSettingsTempPrefix,
                          kTempSuffix);
}

Result<BackupSettings> parse_backup_request(std::string_view text) {
  if (text.size() > kMaxBackupSettingsRequest) return fail(kBackupSettingsInvalid, "too large");
  auto v = json::parse(text);
  if (!v) return fail(kBackupSettingsInvalid, v.error().code());
  BackupSettings r;
  r.enabled = false;
  // Zero is outside the rules for hours and for keep, so a request without either fails the checks
  // below.
  r.hours = 0;
  r.keep = 0;
  CADREM_TRY(apply_members(*v, r));
  // check_backup_settings would not do here: it also wants an absolute directory, which a request
  // need not carry.
  if (r.keep < 1 || r.keep > 30) return fail(kBackupSettingsInvalid, "keep");
  if (!backup_hours_valid(r.hours)) return fail(kBackupSettingsInvalid, "hours");
  return r;
}

std::string local_backup_prefix(const std::string& base) {
  // The digest is always 64 hex digits, so prefixes are all 78 characters long and the prefix of
  // one base path cannot begin another's.
  auto digest = crypto::sha256(as_bytes(base));
  return "cadrem-local-" + hex_encode(ByteView(digest.data(), digest.size())) + "-";
}

std::string local_backup_name(std::string_view prefix, WallTime t, std::string_view random) {
  auto since = t.time_since_epoch();
  // floor keeps the nanoseconds from 0 to 999999999 before 1970 too: half a second before it gives
  // second -1 and 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  // Room for every value the fields' types allow: an optimised build proves the shorter buffer
  // could truncate and refuses it.
  char stamp[96];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02dT%02d%02d%02d.%09lldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long long>(nanos));
  std::string name(prefix);
  name += stamp;
  name += '-';
  name += random;
  name += kBackupSuffix;
  return name;
}

Status prune_local_backups(const std::string& folder, std::string_view prefix, int64_t keep) {
  // Checked before the cast to size_t below, where -1 would become a huge index and nothing would
  // be pruned.
  if (keep < 1) return fail(kBackupRetentionInvalid);
  CADREM_ASSIGN(auto dir, platform::Directory::open(folder));
  CADREM_ASSIGN(auto names, dir.entries());
  std::vector<std::string> ours;
  for (auto& name : names) {
    if (!name.starts_with(prefix) || !name.ends_with(kBackupSuffix)) continue;
    auto info = dir.stat(name);
    if (info && info->kind == platform::EntryKind::kRegular) ours.push_back(std::move(name));
  }
  // After the prefix comes a zero-padded UTC time, so descending byte order is newest first. With
  // five files and keep 3, indexes 3 and 4, the two oldest, are removed; with no more than `keep`
  // files the loop does not run.
  std::sort(ours.begin(), ours.end(), std::greater<>());
  for (size_t i = static_cast<size_t>(keep); i < ours.size(); ++i) {
    if (::unlinkat(dir.fd(), ours[i].c_str(), 0) != 0) {
      return std::unexpected(platform::errno_error("unlink", errno));
    }
  }
  return ok();
}

std::string device_name_from_host(std::string_view host) {
  if (host.size() <= kMaxDeviceName) return std::string(host);
  // host[cut] is the first byte left out, in range because the name is longer than the limit. For
  // 27 three-byte characters the cut starts at 80, steps back over the continuation bytes at 80
  // and 79 and stops at the lead byte at 78.
  size_t cut = kMaxDeviceName;
  // Back off over continuation bytes to the lead byte of the character that would be split.
  while (cut > 0 && (static_cast<unsigned char>(host[cut]) & 0xC0) == 0x80) --cut;
  return std::string(host.substr(0, cut));
}

std::string device_name() {
  // Zero-filled and offered one byte short, so a name cut by gethostname still ends in a NUL.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "";
  return device_name_from_host(host);
}

}  // namespace cadrem::desktopcontrol
