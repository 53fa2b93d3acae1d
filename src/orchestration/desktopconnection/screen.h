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

// A screen or remote-control connection's run: its consent window and expiry, its payload run
// while one goes on, what that run offers the page and the video server, the frames it stored and
// the video socket's token and viewers.
class ScreenRun final : public FeatureRun {
 public:
  class Pass;  // one payload run, screen_run.cpp

  // A new record with its screen run; the consent window runs from here.
  static std::shared_ptr<Connection> create(Snapshot initial, Context ctx, Canceler cancel,
                                            bool remote, const ScreenDeps& deps);
  static ScreenDeps deps_of(const RunDeps& deps);
  ScreenRun(Connection& c, bool remote, const ScreenDeps& deps);

  RunKind kind() override { return RunKind::kScreen; }
  // Waits for the connection's end, closes the record and waits for a running run; then
  // `done`.
  Status start(StartRequest& request, const RunDeps& deps) override;
  Result<RunEnd> run(const Context& ctx, std::shared_ptr<MessageChannel> channel,
                     const RunHooks& hooks, const RunDeps& deps) override;
  // "approve", and the screen kinds: "screen-hdr-capabilities", "screen-options", "remote-input".
  Status input(InputKind kind, std::string_view value, const RunDeps& deps) override;

  // The payload run, for a caller that names it; returns when it and its end are over.
  Status run_screen(const Context& ctx, std::shared_ptr<screenvideo::Channel> channel,
                    std::function<void()> ready, const ScreenDeps& deps);

  // Registers the key-frame requester; the release undoes only this binding.
  std::function<void()> bind_keyframe(std::function<void()> request);
  // The page's key-frame request: calls the bound requester, outside the lock; false without.
  bool request_keyframe();
  // The next video record for a reader that last had `after`; none when nothing is due.
  Result<std::optional<Bytes>> video_frame(uint32_t after);
  // The connection's video token, made on first use and kept for its life.
  Result<std::string> video_token(EntropySource& entropy);
  // The connection as the video server sees it, and what it does there: a viewer counted in
  // under the token and the limit, and counted out; the store's signal; a receiver report handed
  // to the bound hook outside the lock. A record of another kind shows no video.
  static std::shared_ptr<VideoFeed> video_feed(std::shared_ptr<Connection> c);
  bool admit_viewer(std::string_view token);
  void leave_viewer();
  std::shared_ptr<Event> video_changed();
  void send_feedback(ByteView report);

 protected:
  // The screen fields as a stop leaves them.
  void close_locked() override REQUIRES(c_.mu());
  Status approve_saved_locked() override REQUIRES(c_.mu());

 private:
  Status screen_input(InputKind kind, std::string_view value);
  void set_lifetime_locked(std::chrono::nanoseconds d, const SteadyClock& clock) REQUIRES(c_.mu());
  void stop_lifetime_locked() REQUIRES(c_.mu());
  void activate(const ScreenDeps& deps);

  const bool remote_;
  const std::shared_ptr<Event> approval_ = std::make_shared<Event>();
  // The consent window, then the expiry: a context that cancels the connection when it ends
  // by its deadline; withdrawn by stopping the function and ending the context.
  AfterFunc lifetime_fn_ GUARDED_BY(c_.mu());
  Canceler lifetime_cancel_ GUARDED_BY(c_.mu());
  // The payload run while it runs: what the page's input and the video server reach of it, and
  // what it offers them, each from the step that makes it on.
  std::shared_ptr<Pass> pass_ GUARDED_BY(c_.mu());
  bool options_ready_ GUARDED_BY(c_.mu()) = false;
  remotesession::SendFunction remote_send_ GUARDED_BY(c_.mu());
  bool feedback_ GUARDED_BY(c_.mu()) = false;  // the viewer's receiver reports reach its provider

  FrameStore frames_ GUARDED_BY(c_.mu());
  std::string video_token_ GUARDED_BY(c_.mu());
  int video_viewers_ GUARDED_BY(c_.mu()) = 0;
  std::function<void()> keyframe_ GUARDED_BY(c_.mu());
  uint64_t keyframe_epoch_ GUARDED_BY(c_.mu()) = 0;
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
// screen run holds it while it runs: the page's input and the video server reach its option
// channel, its remote input and its feedback through it, each from the step that makes it on;
// what it offers is kept in the screen run's fields, under the record's lock. A caller that took
// it just before the end may still call it: it keeps what it uses.
class ScreenRun::Pass {
 public:
  Pass(ScreenRun& s, ScreenDeps deps, std::shared_ptr<screenvideo::Channel> channel,
       Context run_context, bool provider, bool remote, std::string source)
      : s_(s),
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

  ScreenRun& s_;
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
