// Test support: a private Xvfb server, client windows that paint a known pattern from their own
// connection, monitor layouts through RandR, and synthetic input through XTest.
#pragma once

#include <sys/types.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "platform/display/display.h"

namespace cadrem::platform::testing {

// A running Xvfb. start() points $DISPLAY at it; the destructor stops it and everything started
// beside it.
struct Conn;

class Xvfb {
 public:
  // Fails with a message naming the missing package when Xvfb is not installed.
  static Result<std::unique_ptr<Xvfb>> start(int width = 1280, int height = 800);
  ~Xvfb();

  const std::string& name() const { return name_; }
  // Starts openbox and waits until it manages the screen.
  Status start_window_manager();
  // Replaces the monitors: the first takes over the screen's output, the rest stand alone.
  Status set_monitors(const std::vector<Monitor>& monitors);
  // Sets RESOURCE_MANAGER on the root (for Xft.dpi).
  Status set_resources(const std::string& text);

 private:
  Xvfb() = default;
  pid_t server_ = -1;
  pid_t wm_ = -1;
  std::unique_ptr<Conn> probe_;
  std::string name_;
  std::string log_;
  std::string wm_config_;
  int monitor_names_ = 0;
};

enum class CursorKind { kDefault, kInvisible, kRedBlock };

// The 8 × 8 red cursor of kRedBlock has its hotspot here.
inline constexpr int kRedCursorHotX = 2;
inline constexpr int kRedCursorHotY = 3;

struct WindowSpec {
  Rect rect{100, 100, 200, 150};
  std::string title = "pattern";
  std::string wm_class = "PatternWindow";
  // 0xRRGGBB for each pixel of the window; the default is pattern_pixel.
  std::function<uint32_t(int, int)> pattern;
  bool override_redirect = false;
  bool map = true;
  bool paint = true;                   // false: the client never draws
  std::optional<uint32_t> background;  // background pixel; none leaves exposed areas alone
  std::vector<std::string> types;      // _NET_WM_WINDOW_TYPE_* names
  std::vector<std::string> states;     // _NET_WM_STATE_* names
  std::optional<WindowId> transient_for;
  std::optional<uint32_t> desktop;
  CursorKind cursor = CursorKind::kDefault;
};

// A deterministic colour for a pixel: every position of a 4096-wide area differs.
uint32_t pattern_pixel(int x, int y);

// A client window with its own connection and event thread; it repaints its pattern on every
// expose (unless told not to paint).
class TestWindow {
 public:
  static Result<std::unique_ptr<TestWindow>> create(const WindowSpec& spec);
  ~TestWindow();

  WindowId id() const { return id_; }
  const WindowSpec& spec() const { return spec_; }
  // Waits until the window has been drawn at least `count` times in all.
  bool wait_painted(int count = 1, int timeout_ms = 3000);
  int paints() const { return paints_.load(); }
  // The window's area in root coordinates, as the server has it now.
  Result<Rect> root_rect();
  Status destroy();
  Status unmap();
  Status map();
  Status raise();
  Status set_wm_state_iconic();  // what a window manager does when it iconifies
  Status set_focus();
  // The keycodes of the key presses the window has received.
  std::vector<uint8_t> keys_pressed();
  xcb_connection_t* connection() { return c_; }

 private:
  TestWindow() = default;
  void run();
  void paint_all();
  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
  WindowId id_ = 0;
  WindowSpec spec_;
  std::atomic<int> paints_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex keys_mu_;
  std::vector<uint8_t> keys_;
};

// Many plain mapped windows of one connection that never paint: cheap in numbers.
class WindowGroup {
 public:
  // Window i is 20 × 20 at i, i, titled "w<i>".
  static Result<std::unique_ptr<WindowGroup>> create(int count);
  ~WindowGroup();
  const std::vector<WindowId>& ids() const { return ids_; }

 private:
  WindowGroup() = default;
  std::unique_ptr<Conn> conn_;
  std::vector<WindowId> ids_;
};

// Sets _NET_CLIENT_LIST on the root, as a window manager would.
Status set_client_list(const std::vector<WindowId>& windows);
Status set_current_desktop(uint32_t desktop);

// Synthetic input through XTest.
class Input {
 public:
  static Result<std::unique_ptr<Input>> open();
  ~Input();
  Status move(int x, int y);
  Status button(int button, bool press);
  Status click(int button);
  // X keysyms, for example 0xFF1B Escape, 0xFF0D Return, 0xFFE1 Shift_L.
  Status key(uint32_t keysym, bool press);
  Status tap(uint32_t keysym);

 private:
  Input() = default;
  Result<uint8_t> keycode(uint32_t keysym);
  xcb_connection_t* c_ = nullptr;
  xcb_window_t root_ = 0;
};

// Reads one pixel of the root as 0xRRGGBB.
Result<uint32_t> root_pixel(int x, int y);

}  // namespace cadrem::platform::testing
