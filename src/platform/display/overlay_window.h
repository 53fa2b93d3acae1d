// A full-area window above everything else (override-redirect), with the keyboard grabbed and a
// cross cursor, drawn from a client-side buffer. The region selection draws on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/error.h"
#include "platform/display/display.h"

namespace cadrem::platform {

inline constexpr uint32_t kKeyEscape = 0xFF1B;
inline constexpr uint32_t kKeyReturn = 0xFF0D;
inline constexpr uint32_t kKeyPadEnter = 0xFF8D;

struct OverlayEvent {
  enum class Kind {
    kExpose,
    kKeyPress,
    kButtonPress,
    kButtonRelease,
    kMotion,
    kFocusLost,       // another window took the input focus
    kDisplayChanged,  // monitors or screen size changed
    kClosed,          // the window was unmapped or destroyed by someone else
  };
  Kind kind = Kind::kExpose;
  int64_t x = 0;  // window coordinates
  int64_t y = 0;
  int button = 0;
  uint32_t keysym = 0;  // unshifted keysym of the key
  bool shift = false;   // Shift held
};

class OverlayWindow {
 public:
  // Opens the window over `area` (root coordinates) and waits until it is shown. `name` becomes
  // its title and WM_CLASS.
  static Result<std::unique_ptr<OverlayWindow>> open(Display& display, const Rect& area,
                                                     std::string_view name);
  ~OverlayWindow();  // destroys the window and wipes the buffer
  OverlayWindow(const OverlayWindow&) = delete;
  OverlayWindow& operator=(const OverlayWindow&) = delete;

  int64_t width() const;
  int64_t height() const;
  // The back buffer: rows of 32-bit native-endian xRGB pixels (cairo's RGB24), `stride` bytes
  // apart. Drawn by the caller, shown with present().
  uint8_t* pixels();
  int64_t stride() const;
  Status present(const Rect& r);

  // The next event, or nothing once `timeout` has passed.
  Result<std::optional<OverlayEvent>> next_event(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  explicit OverlayWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace cadrem::platform
