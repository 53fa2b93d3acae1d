/*
 * Carries a screen or remote-control connection from consent to its end and serves its video to
 * local viewers. A lifetime timer bounds first the consent window and then, from activation, the
 * granted minutes; its expiry cancels the connection, and the task begun in start() then closes
 * the record. Viewers come in through a feed that checks their token and hands out stored frames,
 * while keyframe requests, feedback, options and input go the other way to the running pass. State
 * is shared under the connection's lock, and calls into the pass or a bound function are made
 * after releasing it.
 */
#include "orchestration/desktopconnection/screen.h"

#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

#include "core/encoding.h"
#include "core/ignore.h"
#include "core/json.h"
#include "core/rfc3339.h"
#include "orchestration/desktopconnection/errors.h"
#include "screen/remoteinput/errors.h"
#include "screen/remotesession/input_message.h"
#include "screen/screenvideo/protocol.h"
#include "screen/screenvideo/stream_end.h"

namespace cadrem::desktopconnection {
namespace {

// Members the value leaves out are zero, as in a fresh record.
Result<screenvideo::Options> decode_options(std::string_view value) {
  screenvideo::Options o;
  json::Reader r(value);
  CADREM_TRY(screenvideo::read_options(r, o, true));
  CADREM_TRY(r.finish());
  return o;
}

// Stands in for a provider's request of 0 minutes.
constexpr int64_t kDefaultMinutes = 60;

}  // namespace

// The consent window starts running with construction, so a connection that is never activated
// still ends by itself.
ScreenRun::ScreenRun(Connection& c, bool remote, const ScreenDeps& deps)
    : FeatureRun(c), remote_(remote) {
  MutexLock lock(c_.mu());
  set_lifetime_locked(deps.consent_window, deps.clock);
}

std::shared_ptr<Connection> ScreenRun::create(Snapshot initial, Context ctx, Canceler cancel,
                                              bool remote, const ScreenDeps& deps) {
  return std::make_shared<Connection>(
      std::move(initial), std::move(ctx), std::move(cancel),
      [&](Connection& c) { return std::make_unique<ScreenRun>(c, remote, deps); });
}

ScreenDeps ScreenRun::deps_of(const RunDeps& deps) {
  return ScreenDeps{deps.clock, deps.wall, deps.consent_window, deps.custody, deps.input_driver};
}

// Replaces the running timer, so at most one lifetime counts at a time: activate() uses this to
// exchange the consent window for the granted minutes.
void ScreenRun::set_lifetime_locked(std::chrono::nanoseconds d, const SteadyClock& clock) {
  stop_lifetime_locked();
  auto [timer, stop] = Context::with_timeout(c_.context(), d, clock);
  lifetime_cancel_ = stop;
  // Ending by the parent or by stop_lifetime_locked() cancels nothing more than what has ended.
  lifetime_fn_ = timer.after_func([timer, cancel = c_.canceler()] {
    if (timer.err() && timer.err()->is(kContextDeadlineExceeded)) cancel();
  });
}

void ScreenRun::stop_lifetime_locked() {
  ignore_result(lifetime_fn_.stop(), "withdrawn, or it has run already");
  lifetime_cancel_();
}

// Leaves one task waiting for the connection's context; every ending, by time or by stop, goes
// through it. The order matters: the phase is closed before the viewers are woken, and the record
// is marked done only after the payload run has returned.
Status ScreenRun::start(StartRequest&, const RunDeps&) {
  Status started = c_.tasks().try_spawn([this] {
    c_.context().wait();
    c_.close_pipe();
    std::shared_ptr<Event> run;
    {
      MutexLock lock(c_.mu());
      c_.view().phase = Phase::kClosed;
      close_locked();
      stop_lifetime_locked();
      // Taken under the lock but waited for after its release, because a run that is still
      // finishing may need the lock, as activate() does.
      run = c_.payload_run_locked();
    }
    if (run) run->wait();
    c_.mark_done();
  });
  // Without its task nothing would ever end the record: it ends here.
  if (!started) {
    c_.cancel();
    c_.mark_done();
  }
  return started;
}

// Leaves nothing for a viewer to fetch. Raising the epoch turns release functions handed out by
// earlier bind_keyframe() calls into no-ops.
void ScreenRun::close_locked() {
  c_.view().screen.reset();
  frames_.clear();
  ++keyframe_epoch_;
  keyframe_ = nullptr;
  feedback_ = false;
  c_.view().consent.clear();
  if (auto changed = frames_.changed()) changed->set();  // writers see the end at once
}

// Installs the function that asks for a keyframe and returns the one that withdraws it. A later
// binding replaces an earlier one, and the epoch keeps the old owner from removing it: if the
// first bind gets epoch 1 and the second 2, the first release finds 2 and leaves the second
// request in place. The returned function holds `this`, so it must not be called after the run is
// gone.
std::function<void()> ScreenRun::bind_keyframe(std::function<void()> request) {
  MutexLock lock(c_.mu());
  // A connection that is ending takes no binding; the caller still gets a function it can call.
  if (c_.view().phase == Phase::kClosed || c_.context().done()) return [] {};
  const uint64_t mine = ++keyframe_epoch_;
  keyframe_ = std::move(request);
  auto once = std::make_shared<std::once_flag>();
  return [this, mine, once] {
    std::call_once(*once, [&] {
      MutexLock l(c_.mu());
      if (keyframe_epoch_ == mine) keyframe_ = nullptr;
    });
  };
}

bool ScreenRun::request_keyframe() {
  std::function<void()> request;
  {
    MutexLock lock(c_.mu());
    // Copied so that it can be called without the lock, which the function itself may want to
    // take; a release in the meantime does not stop this one call.
    request = keyframe_;
  }
  if (!request) return false;
  request();
  return true;
}

// Has three outcomes: an error when no video is active, an empty optional when the store selects
// no frame for `after`, and otherwise the frame in its binary form.
Result<std::optional<Bytes>> ScreenRun::video_frame(uint32_t after) {
  MutexLock lock(c_.mu());
  if (c_.view().phase != Phase::kActive || !c_.view().screen) return fail(kErrVideoNotActive);
  const screenvideo::Frame* f = frames_.select(after);
  if (!f) return std::optional<Bytes>();
  return std::optional<Bytes>(screenvideo::binary(*f));
}

// Makes the token on first use and returns the same one afterwards, so viewers of one connection
// share it. Two hex digits stand for each byte, hence half the length in random bytes. A failed
// read leaves the token empty and the next call tries again.
Result<std::string> ScreenRun::video_token(EntropySource& entropy) {
  MutexLock lock(c_.mu());
  if (c_.view().phase != Phase::kActive || !c_.view().screen) return fail(kErrVideoNotActive);
  if (video_token_.empty()) {
    SecretBytes raw(kVideoTokenLength / 2);
    CADREM_TRY(entropy.read(std::span<uint8_t>(raw.data(), raw.size())));
    video_token_ = hex_encode(raw.view());
  }
  return video_token_;
}

// The count is checked and raised under one lock, so two viewers cannot both take the last place.
// Each true result must be matched by one leave_viewer(), or the place stays taken.
bool ScreenRun::admit_viewer(std::string_view token) {
  MutexLock lock(c_.mu());
  if (c_.view().phase != Phase::kActive || !c_.view().screen) return false;
  if (!video_token_equal(video_token_, token) || video_viewers_ >= int(kVideoViewers)) return false;
  ++video_viewers_;
  ignore_result(frames_.changed(),
                "called for its effect: the signal is made here when no frame has been stored yet");
  return true;
}

void ScreenRun::leave_viewer() {
  MutexLock lock(c_.mu());
  if (video_viewers_ > 0) --video_viewers_;
}

std::shared_ptr<Event> ScreenRun::video_changed() {
  MutexLock lock(c_.mu());
  return frames_.changed();
}

void ScreenRun::send_feedback(ByteView report) {
  std::shared_ptr<Pass> pass;
  {
    MutexLock lock(c_.mu());
    // The shared pointer keeps the pass alive through the call below, even if the run lets go of
    // it once the lock is released.
    if (pass_ && feedback_) pass = pass_;
  }
  if (pass) pass->send_feedback(report);
}

namespace {

// The connection as the video server sees it; a record of another kind shows no video.
class ConnectionFeed final : public VideoFeed {
 public:
  explicit ConnectionFeed(std::shared_ptr<Connection> c)
      : c_(std::move(c)), s_(c_->run_as<ScreenRun>()) {}
  bool admit(std::string_view token) override { return s_ && s_->admit_viewer(token); }
  void leave() override {
    if (s_) s_->leave_viewer();
  }
  Result<std::optional<Bytes>> next(uint32_t after) override {
    if (!s_) return fail(kErrVideoNotActive);
    return s_->video_frame(after);
  }
  std::shared_ptr<Event> changed() override {
    if (s_) return s_->video_changed();
    // Already set, so a waiter returns at once and learns from next() that there is no video.
    auto set = std::make_shared<Event>();  // no store to wait for
    set->set();
    return set;
  }
  const Context& context() const override { return c_->context(); }
  void keyframe() override {
    if (s_)
      ignore_result(s_->request_keyframe(), "with no requester bound there is nothing to ask");
  }
  void feedback(ByteView report) override {
    if (s_) s_->send_feedback(report);
  }

 private:
  const std::shared_ptr<Connection> c_;
  ScreenRun* const s_;  // the record's run, which lives as long as the record
};

}  // namespace

std::shared_ptr<VideoFeed> ScreenRun::video_feed(std::shared_ptr<Connection> c) {
  return std::make_shared<ConnectionFeed>(std::move(c));
}

// Moves the connection to active and starts its granted time. Repeated calls and calls after
// closing change nothing, so a second call cannot extend the time.
void ScreenRun::activate(const ScreenDeps& deps) {
  MutexLock lock(c_.mu());
  Snapshot& v = c_.view();
  if (v.phase == Phase::kClosed || v.phase == Phase::kActive) return;
  stop_lifetime_locked();
  // A joiner's view starts with -1 minutes and gets no timer here. With 60, the shown expiry is
  // the wall time plus 60 minutes, while the timer itself counts on the steady clock.
  if (v.screen && v.screen->minutes > 0) {
    const auto length = std::chrono::minutes(v.screen->minutes);
    v.screen->expires_at = format_rfc3339(deps.wall.now() + length);
    set_lifetime_locked(length, deps.clock);
  }
  v.phase = Phase::kActive;
  v.active_since = deps.wall.now();
}

Status ScreenRun::approve_saved_locked() {
  c_.view().phase = Phase::kConnecting;
  approval_->set();
  return ok();
}

Result<RunEnd> ScreenRun::run(const Context& ctx, std::shared_ptr<MessageChannel> channel,
                              const RunHooks& hooks, const RunDeps& deps) {
  Status run = run_screen(ctx, std::move(channel), hooks.ready, deps_of(deps));
  if (run) return RunEnd::kOpen;
  const Error& e = run.error();
  // Held input is reported as it is, before anything else.
  if (e.is(remoteinput::kErrReleaseFailed) || e.is(remoteinput::kErrCustodyPending)) return fail(e);
  // The peer's orderly stop ends the pairing in order.
  if (e.is(screenvideo::kErrStopped)) return RunEnd::kClosed;
  return fail(e);
}

Status ScreenRun::input(InputKind kind, std::string_view value, const RunDeps&) {
  switch (kind) {
    case InputKind::kApprove: {
      MutexLock lock(c_.mu());
      return approve_locked(*approval_);
    }
    case InputKind::kScreenHdrCapabilities:
    case InputKind::kScreenOptions:
    case InputKind::kRemoteInput:
      return screen_input(kind, value);
    default:
      return not_answered(kind);
  }
}

// Answers the three screen inputs. What a case needs from the shared state is copied under the
// lock, which is released before calling the pass or the hook.
Status ScreenRun::screen_input(InputKind kind, std::string_view value) {
  MutexLock lock(c_.mu());
  Snapshot& v = c_.view();
  const bool screen = v.screen.has_value();
  const bool active = v.phase == Phase::kActive;
  const bool provider = v.action == Action::kProvide;
  switch (kind) {
    case InputKind::kScreenHdrCapabilities: {
      if (!screen || !active) return fail(kErrInputState);
      auto pass = options_ready_ ? pass_ : nullptr;
      lock.unlock();
      if (!pass || (value != "true" && value != "false")) return fail(kErrHdrCapabilities);
      return pass->set_local_hdr(value == "true");
    }
    case InputKind::kScreenOptions: {
      if (!screen) return fail(kErrInputState);
      auto pass = options_ready_ ? pass_ : nullptr;
      // While active, a joiner without a ready pass is refused, but a provider without one falls
      // through and has its options stored in the view instead.
      if (active && (!provider || pass)) {
        lock.unlock();
        if (!pass) return fail(kErrOptionsUnsupported);
        CADREM_ASSIGN(screenvideo::Options o, decode_options(value));
        return pass->configure(o);
      }
      if (provider && v.phase != Phase::kClosed) {
        CADREM_ASSIGN(screenvideo::Options o, decode_options(value));
        CADREM_TRY(o.validate());
        // HDR is accepted only by way of a ready pass. This check and the validation come before
        // the assignment, so refused options leave the stored ones unchanged.
        if (o.hdr) return fail(kErrHdrRequiresActive);
        v.screen->options = o;
        return ok();
      }
      return fail(kErrInputState);
    }
    case InputKind::kRemoteInput: {
      // Input flows only from the joiner of an active remote-control connection; a provider or a
      // plain screen connection is refused.
      if (!remote_ || provider || !active) return fail(kErrInputState);
      auto hook = pass_ ? remote_send_ : nullptr;
      lock.unlock();
      if (!hook) return fail(remotesession::kErrNotActive);
      CADREM_ASSIGN(remoteinput::Event e, remotesession::decode(as_bytes(value)));
      return hook(e);
    }
    default:
      return fail(kErrInputState);
  }
}

namespace {

// The parsed request must hold a ScreenStart, otherwise std::get throws.
void screen_view(const StartRequest& start, Snapshot& initial) {
  const screenvideo::Request& request = std::get<ScreenStart>(start.parsed).request;
  initial.phase = Phase::kAnswer;
  ScreenView view;
  view.source = request.source;
  view.options = request.options;
  // A provider asking for 0 gets 60 and one asking for 15 gets 15; a joiner gets -1 whatever its
  // request says.
  view.minutes = !start.provider() ? -1 : request.minutes == 0 ? kDefaultMinutes : request.minutes;
  initial.screen = std::move(view);
}

Result<std::shared_ptr<Connection>> make_screen(StartRequest& start, const Snapshot& initial,
                                                Context ctx, Canceler cancel, const RunDeps& deps) {
  return ScreenRun::create(initial, std::move(ctx), std::move(cancel),
                           start.feature == Feature::kRemote, ScreenRun::deps_of(deps));
}

}  // namespace

// The screen row of the makers.
constinit const RunMaker kScreenMaker = {
    .kind = RunKind::kScreen,
    .limit = kPayloadConnectionLimit,
    // One screen or remote-control connection at a time.
    .excludes = [](Feature, Feature other) { return screen_feature(other); },
    .lifetime = std::nullopt,
    .view = screen_view,
    .make = make_screen};

// `record` keeps the connection, and with it the run behind the raw pointer, alive until the call
// returns, even if the manager drops it meanwhile.
Status Manager::run_screen(const Context& ctx, std::string_view id,
                           std::shared_ptr<screenvideo::Channel> channel,
                           std::function<void()> ready) {
  CADREM_ASSIGN(auto record, connection(id));
  auto* screen = record->run_as<ScreenRun>();
  if (!screen) return fail(kErrScreenSessionInvalid);
  return screen->run_screen(ctx, std::move(channel), std::move(ready),
                            ScreenRun::deps_of(run_deps()));
}

Result<std::optional<Bytes>> Manager::video_frame(std::string_view id, uint32_t after) {
  CADREM_ASSIGN(auto record, connection(id));
  auto* screen = record->run_as<ScreenRun>();
  // A record of another kind gives the same error as a screen connection that is not active.
  if (!screen) return fail(kErrVideoNotActive);
  return screen->video_frame(after);
}

}  // namespace cadrem::desktopconnection
