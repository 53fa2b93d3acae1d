// The input driver on the X11 desktop: pointer moves, buttons, the wheel and keys injected
// through XTest on a connection of its own, refused while this program runs as root, while the
// session is locked and, for a shared window once input has gone to it, while that window is not
// in the foreground. A keyboard grab (a menu, a popup) or a blanking screen saver refuses nothing:
// the input goes where a person's would, and it wakes a blanked screen as theirs does. Also the
// stop hot key, Ctrl+Alt+Shift+End, that ends a remote-control session this machine provides.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/steady_clock.h"
#include "platform/display/display.h"
#include "platform/display/input.h"
#include "platform/session/lock.h"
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

class X11Driver final : public remoteinput::Driver, public remoteinput::Wheel {
 public:
  // `clock` times the wait for the X server to show a moved pointer; `lock` says whether the
  // session is locked (none: the system's, over the bus).
  static Result<std::shared_ptr<X11Driver>> create(
      std::string_view source, const SteadyClock& clock,
      std::shared_ptr<platform::SessionLock> lock = nullptr);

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

// Registers the stop hot key on a task of its own; `stop` runs once, on that task, when it is
// pressed. The returned function removes the key again and returns once it is free.
Result<std::function<void()>> watch_stop(const Context& ctx, std::function<void()> stop);

}  // namespace cadrem::desktopinput
