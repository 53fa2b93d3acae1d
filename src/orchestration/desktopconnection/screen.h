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
#include "core/thread_annotations.h"
#include "orchestration/desktopconnection/connection.h"
#include "orchestration/desktopconnection/feature_run.h"
#include "orchestration/desktopconnection/manager.h"
#include "orchestration/desktopconnection/video_frames.h"
#include "orchestration/desktopconnection/video_socket.h"
#include "screen/remotesession/session.h"
#include "screen/screenvideo/channel.h"
#include "screen/screenvideo/option_channel.h"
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
  class Run;  // one payload run, screen.cpp

  // A new record with its screen fields; the consent window runs from here.
  static std::shared_ptr<Connection> create(Snapshot initial, Context ctx, Canceler cancel,
                                            bool remote, const ScreenDeps& deps);
  static ScreenDeps deps_of(const RunDeps& deps);
  // Waits for the connection's end, closes the record and waits for a running run; then
  // `done`.
  static Status start_close_task(Connection& c);
  // What closing does to the screen fields.
  static void close_locked(Connection& c) REQUIRES(c.mu_);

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
                                  const SteadyClock& clock) REQUIRES(c.mu_);
  static void stop_lifetime_locked(Connection& c) REQUIRES(c.mu_);
  static void activate(Connection& c, const ScreenDeps& deps);
};

// Guarded by the record's lock.
struct ScreenState {
  bool remote = false;
  std::shared_ptr<Event> approval = std::make_shared<Event>();
  // The consent window, then the expiry: a context that cancels the connection when it ends
  // by its deadline; withdrawn by stopping the function and ending the context.
  AfterFunc lifetime_fn;
  Canceler lifetime_cancel;
  // The payload run while it runs: what the page's input and the video server reach of it, and
  // what it offers them, each from the step that makes it on.
  std::shared_ptr<ScreenOps::Run> run;
  bool options_ready = false;
  remotesession::SendFunction remote_send;
  bool feedback = false;  // whether the viewer's receiver reports reach its provider

  FrameStore frames;
  std::string video_token;
  int video_viewers = 0;
  std::function<void()> keyframe;
  uint64_t keyframe_epoch = 0;
};

// The option channel as the provider's policy sees it: gone once the run has ended.
class HeldOptions {
 public:
  void set(std::shared_ptr<screenvideo::OptionChannel> oc) {
    MutexLock lock(mu_);
    oc_ = std::move(oc);
  }
  bool both_ready() {
    MutexLock lock(mu_);
    return oc_ && oc_->local_hdr() && oc_->peer_hdr();
  }

 private:
  Mutex mu_;
  std::shared_ptr<screenvideo::OptionChannel> oc_ GUARDED_BY(mu_);
};

// One payload run of a screen or remote-control connection, from its approval to its end. The
// record holds it while it runs: the page's input and the video server reach its option
// channel, its remote input and its feedback through it, each from the step that makes it on;
// what it offers is kept in the screen fields, under the record's lock. A caller that took it just
// before the end may still call it: it keeps what it uses.
class ScreenOps::Run {
 public:
  Run(Connection& c, ScreenDeps deps, std::shared_ptr<screenvideo::Channel> channel,
      Context run_context, bool provider, bool remote, std::string source)
      : c_(c),
        deps_(std::move(deps)),
        channel_(std::move(channel)),
        run_context_(std::move(run_context)),
        provider_(provider),
        remote_(remote),
        source_(std::move(source)) {}

  // The page's options: the provider's own policy, or the viewer's request to its provider.
  Status configure(const screenvideo::Options& o) {
    return provider_ ? policy(o, true) : options_->request(o);
  }
  Status set_local_hdr(bool ready) { return options_->set_local_hdr(ready); }
  // A receiver report of the viewer's page, sent within 250 ms or dropped.
  void send_feedback(ByteView report);
  void send_keyframe_request();

  // Waits for the approval, then runs the video (and the remote input) to its end.
  Status go(const std::shared_ptr<Event>& approval, const std::function<void()>& ready);
  // The end, in order, after go() and whatever it returned.
  Status finish(Status result, const Context& ctx);

 private:
  // The provider's policy for options from the page (`local`) or the viewer; it sees the option
  // channel once it exists.
  Status policy(const screenvideo::Options& o, bool local);
  screenvideo::Options current();
  bool enabled();
  void frame(const screenvideo::Frame& f);
  void stats(const screenvideo::Stats& s);
  Status run_remote(screenvideo::Channel& video, const screenvideo::RunParams& p);

  Connection& c_;
  const ScreenDeps deps_;
  const std::shared_ptr<screenvideo::Channel> channel_;
  const Context run_context_;
  const bool provider_;
  const bool remote_;
  const std::string source_;

  bool approved_ = false;
  std::shared_ptr<screenvideo::OptionChannel> options_;
  HeldOptions held_;  // the option channel as the policy sees it: gone once the run has ended
  std::function<void()> stop_watch_;
  std::shared_ptr<remoteinput::CustodySlot> slot_;
};

}  // namespace cadrem::desktopconnection
