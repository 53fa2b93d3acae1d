/*
 * Works out per-user folder paths from the environment, with the password database as a second
 * source for the home folder. It only builds strings and creates no folder.
 */
#include "platform/files/app_data.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace cadrem::platform {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

std::string home_dir() {
  std::string home = env("HOME");
  if (!home.empty()) return home;
  // sysconf gives -1 when the system sets no fixed limit, hence the fallback size.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir)
    return found->pw_dir;
  return {};
}

Result<std::string> app_data_dir() {
  std::string base = env("LOCALAPPDATA");
  if (base.empty()) {
    base = env("XDG_DATA_HOME");
    // The XDG rules say a relative value is to be ignored.
    if (base.empty() || base.front() != '/') {
      std::string home = home_dir();
      if (home.empty()) return fail(kAppDataUnavailable);
      base = home + "/.local/share";
    }
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  // With trailing slashes stripped, "/tmp/la/" and "/tmp/la" give the same result; a base of "/"
  // ends as "/Cadrem/Desktop".
  return base + "/Cadrem/Desktop";
}

}  // namespace cadrem::platform
