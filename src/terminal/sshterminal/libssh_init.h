#include "core/ignore.h"
// libssh's process-wide initialisation, done once before the first session or key.
#pragma once

#include <libssh/libssh.h>

#include <mutex>

namespace cadrem::sshterminal {

inline void ensure_libssh() {
  static std::once_flag once;
  std::call_once(once, [] {
    ignore_result(ssh_init(), "libssh's own clean-up; nothing can be done about its failure here");
  });
}

}  // namespace cadrem::sshterminal
