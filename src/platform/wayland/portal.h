// One window through the desktop's ScreenCast portal (org.freedesktop.portal.ScreenCast): the
// user chooses it in the system's dialog, or a restore token from an earlier session brings the
// same window back without one. Mutter lists no windows to ordinary callers, so this is the only
// way to a single window on GNOME. The session is ScreenCast only: it gives frames, no input.
//
// Threads: open() answers the portal's requests on its own thread; afterwards one GLib thread
// watches for the portal closing the session and one PipeWire thread loop receives frames.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "platform/wayland/frame.h"

namespace cadrem::platform {

// Nobody answered the portal's dialog in time; the request was withdrawn, dialog and all.
inline constexpr std::string_view kPortalNoAnswer = "DISPLAY_PORTAL_NO_ANSWER";
// The user cancelled the dialog.
inline constexpr std::string_view kPortalCancelled = "DISPLAY_PORTAL_CANCELLED";
// The portal ended the request (say, a grant it could not restore).
inline constexpr std::string_view kPortalRefused = "DISPLAY_PORTAL_REFUSED";

// How long a person gets to answer the dialog.
inline constexpr std::chrono::milliseconds kPortalAnswerWait{60'000};

// Ok when the session bus has a ScreenCast portal that offers windows (started on demand);
// kDisplayUnavailable saying why otherwise.
Status portal_windows_available();

// What the dialog offers: windows here; a monitor only where no window can be listed (a bare
// mutter without GNOME Shell lists none, so tests take the portal's path on a monitor).
enum class PortalSource : uint32_t { kMonitor = 1, kWindow = 2 };

class PortalWindowCast {
 public:
  // A session for one window: with `restore_token` the window of that earlier grant, which the
  // portal may still ask about; without, the dialog. Waits up to `answer_wait` for the answer.
  static Result<std::shared_ptr<PortalWindowCast>> open(
      std::string_view restore_token, std::chrono::milliseconds answer_wait = kPortalAnswerWait,
      PortalSource source = PortalSource::kWindow);
  ~PortalWindowCast();  // closes the session and waits for both threads
  PortalWindowCast(const PortalWindowCast&) = delete;
  PortalWindowCast& operator=(const PortalWindowCast&) = delete;

  // The grant that brings this window back in the next session; empty when the portal gave
  // none (the user turned remembering off in the dialog).
  const std::string& restore_token() const { return restore_token_; }
  // The window's size in pixels: the stream's once known, before that the portal's.
  std::pair<int64_t, int64_t> size();
  // The latest frame; waits up to `first_wait` while none has come yet.
  Result<RawFrame> frame(std::chrono::milliseconds first_wait);
  uint64_t frames();

  bool closed() const { return closed_.load(); }
  // Ends the session; later frames fail with kMutterSessionClosed. Any number of times.
  void close();

  struct Impl;

 private:
  PortalWindowCast() = default;
  std::string restore_token_;
  std::pair<int64_t, int64_t> portal_size_{0, 0};
  std::atomic<bool> closed_{false};
  std::unique_ptr<Impl> impl_;
};

}  // namespace cadrem::platform
