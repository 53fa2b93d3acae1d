/*
 * Reads the local password database, either one entry by uid or the whole list, and copies each
 * entry into strings that outlive the C library's buffers.
 */
#include "terminal/sshterminal/user_db.h"

#include <pwd.h>
#include <unistd.h>

#include <mutex>

#include "terminal/sshterminal/fd.h"

namespace cadrem::sshterminal {

Result<UserEntry> user_by_uid(uint32_t uid) {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf may return -1 for no fixed limit; the size is only a first guess, doubled below on
  // ERANGE.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw;
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  if (rc != 0) return fail(system_error("getpwuid", rc));
  // getpwuid_r reports a missing user as success with a null result, so it is turned into ENOENT
  // here.
  if (found == nullptr) return fail(system_error("getpwuid", ENOENT));
  return UserEntry{pw.pw_uid, pw.pw_name, pw.pw_dir, pw.pw_shell};
}

std::vector<UserEntry> all_users() {
  // getpwent keeps its place in process-wide state.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::vector<UserEntry> out;
  ::setpwent();
  while (passwd* pw = ::getpwent())
    out.push_back({pw->pw_uid, pw->pw_name, pw->pw_dir, pw->pw_shell});
  ::endpwent();
  return out;
}

}  // namespace cadrem::sshterminal
