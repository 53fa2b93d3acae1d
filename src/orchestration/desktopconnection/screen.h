// The screen fields of a connection record and the operations on them. Private to the package.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/random.h"
#include "core/steady_clock.h"
#include "orchestration/desktopconnection/connection.h"
#include "orchestration/desktopconnection/feature_run.h"
#include "orchestration/desktopconnection/manager.h"
#include "orchestration/desktopconnection/video_frames.h"
#include "orchestration/desktopconnection/video_socket.h"
#include "screen/remotesession/session.h"
#include "screen/screenvideo/channel.h"
#include "screen/screenvideo/options.h"

namespace cadrem::desktopconnection {

inline constexpr auto kPageMessageSendLimit = std::chrono::milliseconds(250);

inline constexpr std::string_view kErrScreenSessionInvalid = "SCREEN_SESSION_INVALID";
inline constexpr std::string_view kErrScreenSessionRunning = "SCREEN_SESSION_ALREADY_RUNNING";
inline constexpr std::string_view kErrScreenSessionExpired = "SCREEN_SESSION_EXPIRED";
inline constexpr std::string_view kErrHdrCapture = "HDR_CAPTURE_UNSUPPORTED";
inline constexpr std::string_view kErrHdrReceiver = "HDR_RECEIVER_UNSUPPORTED";
inline constexpr std::string_view kErrOptionsNotActive = "SCREEN_OPTIONS_NOT_ACTIVE";
inline constexpr std::string_view kErrTerminalFormatOwned =
    "SCREEN_TERMINAL_FORMAT_OWNED_BY_VIEWER";
inline constexpr std::string_view kErrConnectionClosed = "DESKTOP_CONNECTION_CLOSED";
inline constexpr std::string_view kErrConnectionFailed = "DESKTOP_CONNECTION_FAILED";
inline constexpr std::string_view kErrSavedApprovalUnsupported =
    "DESKTOP_SAVED_APPROVAL_UNSUPPORTED";
inline constexpr std::string_view kErrInputInvalid = "DESKTOP_CONNECTION_INPUT_INVALID";
inline constexpr std::string_view kErrInputState = "DESKTOP_CONNECTION_INPUT_STATE";
inline constexpr std::string_view kErrHdrCapabilities = "HDR_CAPABILITIES_UNAVAILABLE";
inline constexpr std::string_view kErrOptionsUnsupported = "SCREEN_OPTIONS_UNSUPPORTED";
inline constexpr std::string_view kErrHdrRequiresActive = "HDR_REQUIRES_ACTIVE_SESSION";
inline constexpr std::string_view kErrVideoNotActive = "SCREEN_VIDEO_NOT_ACTIVE";

// Guarded by the record's lock.
struct ScreenState {
  bool remote = false;
  std::shared_ptr<Event> approval = std::make_shared<Event>();
  // The consent window, then the expiry: a context that cancels the connection when it ends
  // by its deadline; withdrawn by stopping the function and ending the context.
  AfterFunc lifetime_fn;
  Canceler lifetime_cancel;

  std::function<Status(const screenvideo::Options&)> configure;
  std::function<Status(bool)> hdr;
  remotesession::SendFunction remote_send;

  FrameStore frames;
  std::string video_token;
  int video_viewers = 0;
  std::function<void()> keyframe;
  uint64_t keyframe_epoch = 0;
  std::function<void(ByteView)> feedback;
};

// What a screen run needs of its manager.
struct ScreenDeps {
  const SteadyClock& clock;
  const Clock& wall;
  std::chrono::nanoseconds consent_window;
  std::function<std::shared_ptr<remoteinput::Custody>()> custody;
  InputDriverFactory input_driver;
};

class ScreenOps {
 public:
  // A new record with its screen fields; the consent window runs from here.
  static std::shared_ptr<Connection> create(Snapshot initial, Context ctx, Canceler cancel,
                                            bool remote, const ScreenDeps& deps);
  static ScreenDeps deps_of(const RunDeps& deps);
  // Waits for the connection's end, closes the record and waits for a running run; then
  // `done`.
  static Status start_close_task(Connection& c);
  // Under the record's lock: what closing does to the screen fields.
  static void close_locked(Connection& c);

  static Status run(Connection& c, const Context& ctx,
                    std::shared_ptr<screenvideo::Channel> channel, std::function<void()> ready,
                    const ScreenDeps& deps);
  static Status approve_saved(Connection& c);
  // The local approval of a screen, network or terminal connection.
  static Status approve(Connection& c);
  // The page's screen kinds: "screen-hdr-capabilities", "screen-options", "remote-input".
  static Status input(Connection& c, InputKind kind, std::string_view value);

  // Registers the key-frame requester; the release undoes only this binding.
  static std::function<void()> bind_keyframe(Connection& c, std::function<void()> request);
  // The page's key-frame request: calls the bound requester, outside the lock; false without.
  static bool request_keyframe(Connection& c);
  // The next video record for a reader that last had `after`; none when nothing is due.
  static Result<std::optional<Bytes>> video_frame(Connection& c, uint32_t after);
  // The connection's video token, made on first use and kept for its life.
  static Result<std::string> video_token(Connection& c, EntropySource& entropy);
  // The connection as the video server sees it, and what it does there: a viewer counted in
  // under the token and the limit, and counted out; the store's signal; a receiver report handed
  // to the bound hook outside the lock.
  static std::shared_ptr<VideoFeed> video_feed(std::shared_ptr<Connection> c);
  static bool admit_viewer(Connection& c, std::string_view token);
  static void leave_viewer(Connection& c);
  static std::shared_ptr<Event> video_changed(Connection& c);
  static void send_feedback(Connection& c, ByteView report);
  static const Context& context(const Connection& c) { return c.ctx_; }

 private:
  static void set_lifetime_locked(Connection& c, std::chrono::nanoseconds d,
                                  const SteadyClock& clock);
  static void stop_lifetime_locked(Connection& c);
  static void activate(Connection& c, const ScreenDeps& deps);
};

}  // namespace cadrem::desktopconnection
