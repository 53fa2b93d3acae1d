// Test support: a private dbus-daemon that stands for both the system and the session bus of
// this process, with stand-ins for logind (this process's session and its LockedHint) and for a
// screen saver service (GetActive). What they answer can change while the bus runs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "core/error.h"

namespace cadrem::platform::testing {

// A dbus-daemon of the test's own, ended with this object (and with the test process, however it
// ends). Its address is what clients are pointed at.
class PrivateDbus {
 public:
  static Result<std::unique_ptr<PrivateDbus>> start();
  ~PrivateDbus();
  const std::string& address() const { return address_; }

 private:
  PrivateDbus() = default;
  pid_t daemon_ = -1;
  std::string address_;
};

struct LockBusServes {
  bool logind = true;
  bool saver = false;  // org.freedesktop.ScreenSaver
};

class LockBus {
 public:
  // Points DBUS_SYSTEM_BUS_ADDRESS and DBUS_SESSION_BUS_ADDRESS at the bus until destroyed.
  static Result<std::unique_ptr<LockBus>> start(LockBusServes serves = {});
  ~LockBus();

  std::atomic<bool> in_session{true};     // false: logind knows no session for this process
  std::atomic<bool> locked{false};        // the session's LockedHint
  std::atomic<bool> saver_active{false};  // the screen saver's GetActive
  // An error name that logind answers the LockedHint read with; none answers the value.
  std::atomic<const char*> refusal{nullptr};

 private:
  LockBus() = default;
  void serve(LockBusServes serves, std::atomic<int>* ready);
  std::unique_ptr<PrivateDbus> bus_;
  std::string address_;
  std::thread server_;
  std::atomic<bool> stop_{false};
};

}  // namespace cadrem::platform::testing
