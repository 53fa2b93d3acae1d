// The input drivers of the desktop. On X11: pointer moves, buttons, the wheel and keys injected
// through XTest on a connection of its own, refused while this program runs as root, while the
// session is locked and, for a shared window once input has gone to it, while that window is not
// in the foreground. A keyboard grab (a menu, a popup) or a blanking screen saver refuses nothing:
// the input goes where a person's would, and it wakes a blanked screen as theirs does. On a GNOME
// Wayland session: the same input through mutter's RemoteDesktop session, with the same refusals
// of root and of a locked session. Also the stop control that ends a remote-control session this
// machine provides: the hot key Ctrl+Alt+Shift+End on X11; on Wayland, which has no global hot
// key, the shell's own stop control that closes mutter's session.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/steady_clock.h"
#include "platform/display/display.h"
#include "platform/display/input.h"
#include "platform/session/lock.h"
#include "platform/wayland/mutter.h"
#include "screen/remoteinput/event.h"

namespace cadrem::desktopinput {

inline constexpr std::string_view kErrElevated = "REMOTE_ELEVATED_PROCESS_DENIED";
inline constexpr std::string_view kErrDesktopUnavailable = "REMOTE_DESKTOP_UNAVAILABLE";
inline constexpr std::string_view kErrSecureDesktop = "REMOTE_SECURE_DESKTOP_DENIED";
inline constexpr std::string_view kErrNotForeground = "REMOTE_TARGET_NOT_FOREGROUND";
inline constexpr std::string_view kErrNoPointer = "REMOTE_PHYSICAL_POINTER_UNAVAILABLE";
inline constexpr std::string_view kErrPointOutside = "REMOTE_POINT_OUTSIDE_DESKTOP";
inline constexpr std::string_view kErrMoveRejected = "REMOTE_POINTER_MOVE_REJECTED";
inline constexpr std::string_view kErrInputRejected = "REMOTE_INPUT_REJECTED";
inline constexpr std::string_view kErrHotkeyUnavailable = "REMOTE_STOP_HOTKEY_UNAVAILABLE";

// The X keysym for a virtual-key code of remoteinput::key_code(), 0 for none.
uint32_t keysym_for(uint16_t virtual_key);
// The Linux evdev key code for a virtual-key code, 0 for none.
uint32_t evdev_for(uint16_t virtual_key);

class DesktopDriver : public remoteinput::Driver, public remoteinput::Wheel {
 public:
  // The driver of this session's desktop: mutter's on a Wayland session, X11's otherwise.
  // `clock` times the wait for the X server to show a moved pointer; `lock` says whether the
  // session is locked (none: the system's, over the bus).
  static Result<std::shared_ptr<DesktopDriver>> create(
      std::string_view source, const SteadyClock& clock,
      std::shared_ptr<platform::SessionLock> lock = nullptr);
};

class X11Driver final : public DesktopDriver {
 public:
  // The desktop's driver, as DesktopDriver::create (the name its callers know).
  static Result<std::shared_ptr<DesktopDriver>> create(
      std::string_view source, const SteadyClock& clock,
      std::shared_ptr<platform::SessionLock> lock = nullptr);
  static Result<std::shared_ptr<X11Driver>> create_x11(std::string_view source,
                                                       const SteadyClock& clock,
                                                       std::shared_ptr<platform::SessionLock> lock);

  Status button(uint8_t button, bool down) override;
  Status check() override;
  Status key(std::string_view code, bool down) override;
  Status move(uint16_t x, uint16_t y) override;
  Status wheel(int32_t delta) override;

 private:
  explicit X11Driver(const SteadyClock& clock) : clock_(clock) {}
  Status require_foreground();
  Status rejected(Status s);

  const SteadyClock& clock_;
  std::string source_;
  uint64_t target_ = 0;  // the shared window, 0 for other sources
  std::unique_ptr<platform::Display> display_;
  std::unique_ptr<platform::InputConnection> input_;
  std::shared_ptr<platform::SessionLock> lock_;
  // Set by the first injection; from then on a shared window must be in the foreground.
  std::atomic<bool> injected_{false};
};

// Input through mutter's RemoteDesktop session on a GNOME Wayland desktop. Pointer positions go
// to the stream of the monitor under them; what this driver holds pressed it lets go when it ends.
class WaylandDriver final : public DesktopDriver {
 public:
  static Result<std::shared_ptr<WaylandDriver>> create(
      std::string_view source, std::shared_ptr<platform::SessionLock> lock = nullptr);
  ~WaylandDriver() override;

  Status button(uint8_t button, bool down) override;
  Status check() override;
  Status key(std::string_view code, bool down) override;
  Status move(uint16_t x, uint16_t y) override;
  Status wheel(int32_t delta) override;

 private:
  WaylandDriver() = default;
  Status send(Status s);
  void hold(std::vector<uint32_t>& held, uint32_t code, bool down);

  std::string source_;
  std::shared_ptr<platform::MutterSession> session_;
  std::shared_ptr<platform::SessionLock> lock_;
  std::mutex mu_;  // the held lists
  std::vector<uint32_t> held_keys_;
  std::vector<uint32_t> held_buttons_;
};

// Registers the stop hot key on a task of its own; `stop` runs once, on that task, when it is
// pressed (on Wayland: when mutter's session closes). The returned function removes the key again
// and returns once it is free.
Result<std::function<void()>> watch_stop(const Context& ctx, std::function<void()> stop);

}  // namespace cadrem::desktopinput
