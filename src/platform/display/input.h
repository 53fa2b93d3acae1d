// Input on the X11 display: synthetic events through XTest, the pointer's position, the input
// focus and grabbed hot keys. Each object has
// its own connection, so that none shares an event queue or an error path with another user.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/error.h"
#include "platform/display/display.h"

namespace cadrem::platform {

// The server has no XTest extension.
inline constexpr std::string_view kDisplayNoXTest = "DISPLAY_XTEST_UNAVAILABLE";
// The hot key is held by another client.
inline constexpr std::string_view kDisplayKeyTaken = "DISPLAY_KEY_TAKEN";

class InputConnection {
 public:
  // DISPLAY_UNAVAILABLE without a server, DISPLAY_XTEST_UNAVAILABLE without XTest.
  static Result<std::unique_ptr<InputConnection>> open();
  ~InputConnection();
  InputConnection(const InputConnection&) = delete;
  InputConnection& operator=(const InputConnection&) = delete;

  // Absolute, in root coordinates.
  Status motion(int64_t x, int64_t y);
  // X buttons: 1 left, 2 middle, 3 right, 4 and 5 the wheel.
  Status button(uint8_t button, bool press);
  Status key(uint8_t keycode, bool press);
  // The first keycode whose mapping carries the keysym.
  Result<uint8_t> keycode(uint32_t keysym);

  Result<Pointer> pointer();
  // The window holding the input focus, none when the focus is on nothing or the root.
  Result<std::optional<WindowId>> input_focus();
  // Waits until the server has handled everything sent so far.
  Status sync();

 private:
  InputConnection() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A key grabbed on the root with its modifiers, also with Lock and NumLock's modifier, so that it
// answers whatever those two are. Released when destroyed.
class KeyGrab {
 public:
  // kDisplayKeyTaken when another client (or another grab of ours) holds the combination.
  static Result<std::unique_ptr<KeyGrab>> grab(uint32_t keysym, uint16_t modifiers);
  ~KeyGrab();
  KeyGrab(const KeyGrab&) = delete;
  KeyGrab& operator=(const KeyGrab&) = delete;

  // True when the key was pressed within `timeout`; false when not. A broken connection is an
  // error.
  Result<bool> wait_press(std::chrono::milliseconds timeout);

 private:
  KeyGrab() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cadrem::platform
