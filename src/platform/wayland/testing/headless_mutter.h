// Test support: a headless GNOME Wayland session of its own (a private session bus, PipeWire,
// WirePlumber and `mutter --headless --wayland --no-x11`) in a private runtime folder, and a
// client window that paints known colours and reports the input it gets.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"

namespace cadrem::platform {
class MutterSession;
}

namespace cadrem::platform::testing {

// start() points this process at the session (the bus, WAYLAND_DISPLAY, XDG_SESSION_TYPE, the
// XDG folders; DISPLAY unset); the destructor ends every process it started, by id, puts the
// environment back and removes the folder.
class HeadlessMutter {
 public:
  // Fails with the missing program's name when a package is not installed. Ready once mutter's
  // ScreenCast and RemoteDesktop answer on the bus.
  static Result<std::unique_ptr<HeadlessMutter>> start(int width = 1280, int height = 720);
  ~HeadlessMutter();
  HeadlessMutter(const HeadlessMutter&) = delete;
  HeadlessMutter& operator=(const HeadlessMutter&) = delete;

  const std::string& dir() const { return dir_; }
  // How long start() took until mutter answered.
  std::chrono::milliseconds startup() const { return startup_; }
  // The environment of a process of this session (for a child the test starts).
  std::vector<std::string> environment() const;
  // Ends mutter alone (its sessions close with it).
  void stop_compositor();

 private:
  HeadlessMutter() = default;
  std::string dir_;
  std::vector<pid_t> pids_;  // bus, pipewire, wireplumber, mutter
  pid_t mutter_ = -1;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env_;
  std::chrono::milliseconds startup_{0};
};

// The test client, full screen on the session's only monitor.
class WaylandClient {
 public:
  static Result<std::unique_ptr<WaylandClient>> start(const HeadlessMutter& session, uint32_t rgb);
  ~WaylandClient();
  // "colour RRGGBB", "animate 1"…
  void send(const std::string& command);
  // The first line received since the start that begins with `prefix`, after `from` (an index
  // into lines()); waits up to `timeout`.
  std::optional<std::string> wait_line(const std::string& prefix, std::chrono::milliseconds timeout,
                                       size_t from = 0);
  std::vector<std::string> lines();

 private:
  WaylandClient() = default;
  void read_loop();
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::thread reader_;
};

// Answers the ScreenCast portal's dialog as a person at the machine would, through `direct`, a
// mutter session of the test's own: waits up to `wait` for the dialog to show in the screen's
// centre, then shares its first source (Tab selects it, two more reach Share, Return presses
// it), cancels it (Escape) or leaves it be.
enum class DialogAnswer { kShare, kCancel, kNone };
Status answer_portal_dialog(MutterSession& direct, DialogAnswer answer,
                            std::chrono::milliseconds wait);

// True when the calling test should run its body here. As root it runs the current test again in
// a child of this binary as the unprivileged user nobody (input is refused to root, and the
// session is an ordinary user's), checks that it passed and returns false.
bool run_here_unprivileged();

}  // namespace cadrem::platform::testing
