// libssh's process-wide initialisation, done once before the first session or key.
#pragma once

#include <libssh/libssh.h>

#include <mutex>

namespace cadrem::sshterminal {

inline void ensure_libssh() {
  static std::once_flag once;
  std::call_once(once, [] { (void)ssh_init(); });
}

}  // namespace cadrem::sshterminal
