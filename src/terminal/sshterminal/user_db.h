// The local user database (getpwuid_r and getpwent).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"

namespace cadrem::sshterminal {

struct UserEntry {
  uint32_t uid = 0;
  std::string name;
  std::string home;
  std::string shell;
};

// kErrSystem when there is no such user.
Result<UserEntry> user_by_uid(uint32_t uid);
// Every entry, in the database's order.
std::vector<UserEntry> all_users();

}  // namespace cadrem::sshterminal
