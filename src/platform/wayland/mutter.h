// Mutter's own remote-desktop interfaces on the session bus: a RemoteDesktop session linked to
// a ScreenCast session that records every monitor, frames through PipeWire (shared memory only)
// and input into the streams. Mutter asks nobody for consent on these; GNOME Shell shows its
// indicator while a session runs, and its stop control ends the session (`closed()`).
//
// Threads: one GLib thread delivers mutter's signals, one PipeWire thread loop receives frames;
// every public call may come from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/display/display.h"
#include "platform/wayland/frame.h"

namespace cadrem::platform {

// Mutter's session was closed (by the shell's stop control, or the compositor went away).
inline constexpr std::string_view kMutterSessionClosed = "DISPLAY_SESSION_CLOSED";

struct MutterMonitor {
  std::string connector;  // "Meta-0" on a headless mutter
  Rect rect;              // in the layout's coordinates (logical pixels)
  bool primary = false;
};

// The logical monitors of DisplayConfig.GetCurrentState, one connector each; exactly one is
// primary (the first when mutter names none).
Result<std::vector<MutterMonitor>> mutter_monitors();

class MutterSession {
 public:
  // Creates and starts the sessions and waits (bounded) for every monitor's stream.
  static Result<std::shared_ptr<MutterSession>> open();
  // The open session this process already has, or a new one: capture, previews and input share
  // one stream per monitor while anyone holds it.
  static Result<std::shared_ptr<MutterSession>> shared();
  ~MutterSession();  // stops the sessions and waits for both threads
  MutterSession(const MutterSession&) = delete;
  MutterSession& operator=(const MutterSession&) = delete;

  const std::vector<MutterMonitor>& monitors() const { return monitors_; }
  // The latest frame of monitor `i`; waits up to `first_wait` while none has come yet. Frames
  // come only when the screen changes, so the last one stays valid while it is still.
  Result<RawFrame> frame(size_t i, std::chrono::milliseconds first_wait);
  // The negotiated size of monitor `i`'s stream, 0 × 0 before it is known.
  std::pair<int64_t, int64_t> stream_size(size_t i);
  // Frames received on monitor `i` so far.
  uint64_t frames(size_t i);

  // Absolute pointer position in the pixels of monitor `i`'s stream.
  Status motion(size_t i, double x, double y);
  // Linux evdev codes (BTN_LEFT, KEY_A…). The session's first key waits about 300 ms after a
  // throw-away Shift, without which a headless seat loses it.
  Status button(int32_t evdev, bool pressed);
  Status key(uint32_t evdev, bool pressed);
  // One notch a step; positive steps scroll down (axis 0) or right (axis 1).
  Status scroll(uint32_t axis, int32_t steps);

  bool closed() const { return closed_.load(); }
  // Stops the sessions; later input fails with kMutterSessionClosed. Any number of times.
  void close();

  struct Impl;

 private:
  MutterSession() = default;
  Status input(const char* method, struct _GVariant* args);

  std::vector<MutterMonitor> monitors_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> warmed_{false};
  std::unique_ptr<Impl> impl_;
};

}  // namespace cadrem::platform
