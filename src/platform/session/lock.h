// Whether the desktop session this process runs in is locked: logind's LockedHint of the
// session and, where a screen saver service answers on the session bus, its GetActive (such a
// service is the locker; the X server's own screen saver only blanks and is no lock).
#pragma once

#include <memory>
#include <string_view>

#include "core/error.h"

namespace cadrem::platform {

// A source is there but gave no usable answer.
inline constexpr std::string_view kSessionLockUnreadable = "SESSION_LOCK_UNREADABLE";

class SessionLock {
 public:
  virtual ~SessionLock() = default;
  // True while the session is locked. No logind, no session for this process and no screen
  // saver service each mean no lock to read, so not locked.
  virtual Result<bool> locked() = 0;
};

// The system bus and the session bus of this process's environment, connected on first use and
// kept (reconnected once when a connection broke). Safe to call from several threads.
std::shared_ptr<SessionLock> bus_session_lock();

}  // namespace cadrem::platform
