// Puts one file where the desktop program reads it at start and reads it back through the
// program's own loader: the first input byte picks the file, the rest is its content. A user or
// another program may have changed any of them; whatever a loader hands on must keep the rules
// its writer keeps.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "desktop/desktopcontrol/backups.h"
#include "desktop/desktopcontrol/connection_log.h"
#include "desktop/desktopcontrol/settings.h"
#include "orchestration/sessionhistory/session.h"
#include "orchestration/sessionhistory/store.h"
#include "pairing/savedconnection/grant.h"
#include "pairing/savedconnection/store.h"
#include "platform/files/data_protection.h"
#include "terminal/networkprofiles/profiles.h"
#include "terminal/networksession/selection.h"

namespace {

using namespace cadrem;
using namespace cadrem::desktopcontrol;

// Loading, validating and building the default settings all take this same value, so their results
// can be compared.
constexpr std::string_view kBuiltin = "https://cadrem.example";

void check(bool ok) {
  if (!ok) std::abort();
}

// A private folder for this process's files; the master key of the sealed store lives in it.
const std::string& base() {
  // Runs once per process. mkdtemp fills in the X's in place with a unique name, so fuzzers
  // running side by side don't overwrite each other's files. The subfolders are made here because
  // put creates files but not folders.
  static const std::string dir = [] {
    std::string t = (std::filesystem::temp_directory_path() / "cadrem-fuzz-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) std::abort();
    ::setenv("XDG_DATA_HOME", (t + "/data").c_str(), 1);
    ::mkdir((t + "/history").c_str(), 0700);
    ::mkdir((t + "/saved").c_str(), 0700);
    return t;
  }();
  return dir;
}

// Truncates first, so nothing of a longer earlier input stays behind the new content. A failure
// here is the harness's own and aborts, as the loader would otherwise read the wrong bytes.
void put(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) std::abort();
    // A write may take fewer bytes than asked: if 60 of 100 go out, the loop carries on with the
    // last 40.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
}

// Accepts lowercase digits only, so an id with an uppercase A to F fails.
bool hex32(std::string_view s) {
  if (s.size() != 32) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

void preferences(std::string_view text) {
  put(base() + "/" + std::string(kPreferencesFile), text);
  std::optional<Error> error;
  // The loader returns preferences whatever the file holds and reports trouble through the error.
  // The result must therefore be valid in both cases, and equal the defaults when an error is set.
  Preferences p = load_preferences(base(), &error);
  check(p.validate().has_value());
  if (error) check(p == Preferences{});
  // The bare decoder may return values that break the rules, so its validation result is dropped;
  // this only looks for crashes.
  if (auto d = decode_preferences(text)) (void)d->validate();
}

void settings(std::string_view text) {
  put(base() + "/" + std::string(kSettingsFile), text);
  std::optional<Error> error;
  Settings s = load_settings(base(), kBuiltin, &error);
  // Same contract as for preferences: usable settings come back even from a damaged file, and an
  // error means exactly the defaults.
  check(s.validate(kBuiltin).has_value());
  if (error) check(s == default_settings(kBuiltin));
  if (auto d = decode_settings(text)) (void)d->validate(kBuiltin);
}

void consent(std::string_view text) {
  put(base() + "/" + std::string(kConsentDefaultsFile), text);
  std::optional<Error> error;
  ConsentDefaults d = load_consent_defaults(base(), &error);
  check(d.validate().has_value());
  if (error) check(d == ConsentDefaults{});
}

void connection_log(std::string_view text) {
  put(base() + "/" + std::string(kLogFile), text);
  auto rows = read_connection_logs(base());
  // Here damage may surface as a refusal, but rows that are returned must stay within the cap,
  // however many the file holds.
  if (!rows) return;
  check(rows->size() <= kMaxLogRows);
}

void history(std::string_view text) {
  const std::string folder = base() + "/history";
  put(folder + "/" + sessionhistory::kFileName, text);
  auto store = sessionhistory::Store::open(folder, system_clock());
  // Opening must succeed whatever the file holds; bad content may only show as a failed list.
  check(store.has_value());
  auto sessions = store->list();
  if (!sessions) return;
  for (const auto& s : *sessions) check(sessionhistory::validate_session(s).has_value());
}

void profiles(std::string_view text) {
  // The profile reader takes the path of the file itself, where most of the other loaders take its
  // folder.
  const std::string path = base() + "/" + std::string(networkprofiles::kFileName);
  put(path, text);
  auto list = networkprofiles::list(path);
  if (!list) return;
  check(list->size() <= networkprofiles::kMaxProfiles);
  for (const auto& p : *list) {
    check(hex32(p.id));
    // A name needs at least one character that isn't white space, so an empty or blank one aborts.
    check(p.name.find_first_not_of(" \t\n\r\v\f") != std::string::npos);
    check(p.feature == "ssh" || p.feature == "tunnel");
    check(p.role == "join" || p.role == "provide");
    check(networksession::validate(p.targets).has_value());
    // Ports are either left out or given one for each target: 3 targets go with 0 or 3 ports.
    check(p.ports.empty() || p.ports.size() == p.targets.size());
  }
}

// The store is sealed for the user; the harness seals the input so that its decoder sees it.
void saved(std::string_view text) {
  // A fixed time makes an input behave the same on every run, which replaying a crash depends on.
  static const FakeClock clock(1'750'000'000);
  const std::string folder = base() + "/saved";
  // The folder line above has already called base(), which sets XDG_DATA_HOME; sealing before that
  // would use the user's real data folder.
  auto sealed = platform::protect_for_user(as_bytes(text));
  check(sealed.has_value());
  put(folder + "/" + savedconnection::kStoreFileName,
      std::string_view(reinterpret_cast<const char*>(sealed->data()), sealed->size()));
  auto store = savedconnection::Store::open(folder, clock);
  check(store.has_value());
  auto grants = store->list();
  if (!grants) return;
  for (const auto& g : *grants) check(savedconnection::validate_grant(g).has_value());
}

void backups(std::string_view text) {
  put(base() + "/" + std::string(kBackupSettingsFile), text);
  BackupSettings out = default_backup_settings(base());
  auto loaded = load_backup_settings(base(), out);
  if (!loaded) return;
  check(check_backup_settings(*loaded).has_value());
  // Reached only when the same text also loaded as stored settings. A parsed request may still
  // break the rules, so the verdict is dropped.
  if (auto r = parse_backup_request(text)) (void)check_backup_settings(*r);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  // The remainder picks the file: a first byte of 14 gives 6, the sealed store. A lone byte writes
  // an empty file, or seals an empty text.
  switch (data[0] % 8) {
    case 0: preferences(text); break;
    case 1: settings(text); break;
    case 2: consent(text); break;
    case 3: connection_log(text); break;
    case 4: history(text); break;
    case 5: profiles(text); break;
    case 6: saved(text); break;
    default: backups(text); break;
  }
  return 0;
}
