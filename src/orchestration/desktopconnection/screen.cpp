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
#include "orchestration/desktopconnection/network.h"
#include "orchestration/desktopconnection/terminal.h"
#include "screen/desktopinput/driver.h"
#include "screen/remoteinput/errors.h"
#include "screen/remotesession/input_message.h"
#include "screen/screenvideo/option_channel.h"
#include "screen/screenvideo/protocol.h"
#include "screen/screenvideo/provider_channel.h"
#include "screen/screenvideo/run.h"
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

using screenvideo::Options;

constexpr int64_t kDefaultMinutes = 60;

}  // namespace

std::shared_ptr<Connection> ScreenOps::create(Snapshot initial, Context ctx, Canceler cancel,
                                              bool remote, const ScreenDeps& deps) {
  auto c = std::make_shared<Connection>(std::move(initial), RunKind::kScreen, std::move(ctx),
                                        std::move(cancel));
  auto s = std::make_shared<ScreenState>();
  s->remote = remote;
  MutexLock lock(c->mu_);
  c->run_ = std::move(s);
  set_lifetime_locked(*c, deps.consent_window, deps.clock);
  return c;
}

void ScreenOps::set_lifetime_locked(Connection& c, std::chrono::nanoseconds d,
                                    const SteadyClock& clock) {
  stop_lifetime_locked(c);
  auto [timer, stop] = Context::with_timeout(c.ctx_, d, clock);
  c.screen()->lifetime_cancel = stop;
  // Ending by the parent or by stop_lifetime_locked() cancels nothing more than what has ended.
  c.screen()->lifetime_fn = timer.after_func([timer, cancel = c.cancel_] {
    if (timer.err() && timer.err()->is(kContextDeadlineExceeded)) cancel();
  });
}

void ScreenOps::stop_lifetime_locked(Connection& c) {
  ignore_result(c.screen()->lifetime_fn.stop(), "withdrawn, or it has run already");
  c.screen()->lifetime_cancel();
}

Status ScreenOps::start_close_task(Connection& c) {
  Status started = c.tasks_.try_spawn([&c] {
    c.ctx_.wait();
    c.input_->close();
    c.input_read_->close();
    std::shared_ptr<Event> run;
    {
      MutexLock lock(c.mu_);
      c.view_.phase = Phase::kClosed;
      close_locked(c);
      stop_lifetime_locked(c);
      run = c.payload_run_done_;
    }
    if (run) run->wait();
    c.mark_done();
  });
  // Without its task nothing would ever end the record: it ends here.
  if (!started) {
    c.cancel();
    c.mark_done();
  }
  return started;
}

void ScreenOps::close_locked(Connection& c) {
  ScreenState& s = *c.screen();
  c.view_.screen.reset();
  s.frames.clear();
  ++s.keyframe_epoch;
  s.keyframe = nullptr;
  s.feedback = false;
  c.view_.consent.clear();
  if (auto changed = s.frames.changed()) changed->set();  // writers see the end at once
}

std::function<void()> ScreenOps::bind_keyframe(Connection& c, std::function<void()> request) {
  MutexLock lock(c.mu_);
  if (c.view_.phase == Phase::kClosed || c.ctx_.done()) return [] {};
  const uint64_t mine = ++c.screen()->keyframe_epoch;
  c.screen()->keyframe = std::move(request);
  auto once = std::make_shared<std::once_flag>();
  return [&c, mine, once] {
    std::call_once(*once, [&] {
      MutexLock l(c.mu_);
      if (c.screen()->keyframe_epoch == mine) c.screen()->keyframe = nullptr;
    });
  };
}

bool ScreenOps::request_keyframe(Connection& c) {
  std::function<void()> request;
  {
    MutexLock lock(c.mu_);
    request = c.screen()->keyframe;
  }
  if (!request) return false;
  request();
  return true;
}

Result<std::optional<Bytes>> ScreenOps::video_frame(Connection& c, uint32_t after) {
  MutexLock lock(c.mu_);
  if (c.view_.phase != Phase::kActive || !c.view_.screen) return fail(kErrVideoNotActive);
  const screenvideo::Frame* f = c.screen()->frames.select(after);
  if (!f) return std::optional<Bytes>();
  return std::optional<Bytes>(screenvideo::binary(*f));
}

Result<std::string> ScreenOps::video_token(Connection& c, EntropySource& entropy) {
  MutexLock lock(c.mu_);
  if (c.view_.phase != Phase::kActive || !c.view_.screen || !c.screen())
    return fail(kErrVideoNotActive);
  if (c.screen()->video_token.empty()) {
    SecretBytes raw(kVideoTokenLength / 2);
    CADREM_TRY(entropy.read(std::span<uint8_t>(raw.data(), raw.size())));
    c.screen()->video_token = hex_encode(raw.view());
  }
  return c.screen()->video_token;
}

bool ScreenOps::admit_viewer(Connection& c, std::string_view token) {
  MutexLock lock(c.mu_);
  if (!c.screen() || c.view_.phase != Phase::kActive || !c.view_.screen) return false;
  ScreenState& s = *c.screen();
  if (!video_token_equal(s.video_token, token) || s.video_viewers >= int(kVideoViewers))
    return false;
  ++s.video_viewers;
  ignore_result(s.frames.changed(),
                "called for its effect: the signal is made here when no frame has been stored yet");
  return true;
}

void ScreenOps::leave_viewer(Connection& c) {
  MutexLock lock(c.mu_);
  if (c.screen() && c.screen()->video_viewers > 0) --c.screen()->video_viewers;
}

std::shared_ptr<Event> ScreenOps::video_changed(Connection& c) {
  MutexLock lock(c.mu_);
  if (c.screen()) return c.screen()->frames.changed();
  auto set = std::make_shared<Event>();  // no store to wait for
  set->set();
  return set;
}

void ScreenOps::send_feedback(Connection& c, ByteView report) {
  std::shared_ptr<Run> run;
  {
    MutexLock lock(c.mu_);
    if (c.screen() && c.screen()->run && c.screen()->feedback) run = c.screen()->run;
  }
  if (run) run->send_feedback(report);
}

namespace {

class ConnectionFeed final : public VideoFeed {
 public:
  explicit ConnectionFeed(std::shared_ptr<Connection> c) : c_(std::move(c)) {}
  bool admit(std::string_view token) override { return ScreenOps::admit_viewer(*c_, token); }
  void leave() override { ScreenOps::leave_viewer(*c_); }
  Result<std::optional<Bytes>> next(uint32_t after) override {
    return ScreenOps::video_frame(*c_, after);
  }
  std::shared_ptr<Event> changed() override { return ScreenOps::video_changed(*c_); }
  const Context& context() const override { return ScreenOps::context(*c_); }
  void keyframe() override {
    ignore_result(ScreenOps::request_keyframe(*c_),
                  "with no requester bound there is nothing to ask");
  }
  void feedback(ByteView report) override { ScreenOps::send_feedback(*c_, report); }

 private:
  const std::shared_ptr<Connection> c_;
};

}  // namespace

std::shared_ptr<VideoFeed> ScreenOps::video_feed(std::shared_ptr<Connection> c) {
  return std::make_shared<ConnectionFeed>(std::move(c));
}

void ScreenOps::activate(Connection& c, const ScreenDeps& deps) {
  MutexLock lock(c.mu_);
  if (c.view_.phase == Phase::kClosed || c.view_.phase == Phase::kActive) return;
  stop_lifetime_locked(c);
  if (c.view_.screen && c.view_.screen->minutes > 0) {
    const auto length = std::chrono::minutes(c.view_.screen->minutes);
    c.view_.screen->expires_at = format_rfc3339(deps.wall.now() + length);
    set_lifetime_locked(c, length, deps.clock);
  }
  c.view_.phase = Phase::kActive;
  c.view_.active_since = deps.wall.now();
}

Status ScreenOps::approve_saved(Connection& c) {
  MutexLock lock(c.mu_);
  switch (c.view_.phase) {
    case Phase::kClosed:
      return fail(kErrConnectionClosed);
    case Phase::kFailed:
      return fail(kErrConnectionFailed);
    case Phase::kApproval:
      break;
    default:
      return ok();  // nothing yet, or already under way
  }
  const bool screen = c.feature_ == Feature::kScreen || c.feature_ == Feature::kRemote;
  const bool network = c.view_.network.has_value();
  const bool terminal = c.view_.terminal.has_value();
  if (!(screen || network || terminal) || !c.approval()) return fail(kErrSavedApprovalUnsupported);
  if (network && c.view_.action == Action::kJoin) {
    CADREM_ASSIGN(const bool bound, NetworkOps::bind_for_saved_approval_locked(c));
    if (!bound) return ok();  // the caller tries again
  }
  c.view_.phase = Phase::kConnecting;
  c.approval()->set();
  return ok();
}

namespace {

void screen_view(const StartRequest& start, Snapshot& initial) {
  const screenvideo::Request& request = std::get<ScreenStart>(start.parsed).request;
  initial.phase = Phase::kAnswer;
  ScreenView view;
  view.source = request.source;
  view.options = request.options;
  view.minutes = !start.provider() ? -1 : request.minutes == 0 ? kDefaultMinutes : request.minutes;
  initial.screen = std::move(view);
}

Result<std::shared_ptr<Connection>> make_screen(StartRequest& start, const Snapshot& initial,
                                                Context ctx, Canceler cancel, const RunDeps& deps) {
  return ScreenOps::create(initial, std::move(ctx), std::move(cancel),
                           start.feature == Feature::kRemote, ScreenOps::deps_of(deps));
}

Status end_screen(Connection& c, StartRequest&, const RunDeps&) {
  return ScreenOps::start_close_task(c);
}

Result<RunEnd> run_screen(Connection& c, const Context& ctx,
                          std::shared_ptr<MessageChannel> channel, const RunHooks& hooks,
                          const RunDeps& deps) {
  Status run = ScreenOps::run(c, ctx, std::move(channel), hooks.ready, ScreenOps::deps_of(deps));
  if (run) return RunEnd::kOpen;
  const Error& e = run.error();
  // Held input is reported as it is, before anything else.
  if (e.is(remoteinput::kErrReleaseFailed) || e.is(remoteinput::kErrCustodyPending)) return fail(e);
  // The peer's orderly stop ends the pairing in order.
  if (e.is(screenvideo::kErrStopped)) return RunEnd::kClosed;
  return fail(e);
}

}  // namespace

Status ScreenOps::approve(Connection& c) {
  MutexLock lock(c.mu_);
  const bool payload_mode = c.feature_ == Feature::kScreen || c.feature_ == Feature::kRemote ||
                            c.view_.network || c.view_.terminal;
  const std::shared_ptr<Event> approval = c.approval();
  if (c.view_.phase != Phase::kApproval || !payload_mode || !approval) return fail(kErrInputState);
  c.view_.phase = Phase::kConnecting;
  approval->set();
  return ok();
}

Status ScreenOps::input(Connection& c, InputKind kind, std::string_view value) {
  MutexLock lock(c.mu_);
  const bool screen = c.view_.screen.has_value() && c.screen();
  const bool active = c.view_.phase == Phase::kActive;
  const bool provider = c.view_.action == Action::kProvide;
  switch (kind) {
    case InputKind::kScreenHdrCapabilities: {
      if (!screen || !active) return fail(kErrInputState);
      auto run = c.screen()->options_ready ? c.screen()->run : nullptr;
      lock.unlock();
      if (!run || (value != "true" && value != "false")) return fail(kErrHdrCapabilities);
      return run->set_local_hdr(value == "true");
    }
    case InputKind::kScreenOptions: {
      if (!screen) return fail(kErrInputState);
      auto run = c.screen()->options_ready ? c.screen()->run : nullptr;
      if (active && (!provider || run)) {
        lock.unlock();
        if (!run) return fail(kErrOptionsUnsupported);
        CADREM_ASSIGN(screenvideo::Options o, decode_options(value));
        return run->configure(o);
      }
      if (provider && c.view_.phase != Phase::kClosed) {
        CADREM_ASSIGN(screenvideo::Options o, decode_options(value));
        CADREM_TRY(o.validate());
        if (o.hdr) return fail(kErrHdrRequiresActive);
        c.view_.screen->options = o;
        return ok();
      }
      return fail(kErrInputState);
    }
    case InputKind::kRemoteInput: {
      if (c.feature_ != Feature::kRemote || provider || !active || !c.screen())
        return fail(kErrInputState);
      auto hook = c.screen()->run ? c.screen()->remote_send : nullptr;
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

Status screen_input(Connection& c, InputKind kind, std::string_view value, const RunDeps&) {
  switch (kind) {
    case InputKind::kApprove:
      return ScreenOps::approve(c);
    case InputKind::kScreenHdrCapabilities:
    case InputKind::kScreenOptions:
    case InputKind::kRemoteInput:
      return ScreenOps::input(c, kind, value);
    default:
      return not_answered(kind);
  }
}

}  // namespace

// The screen row of the feature table.
constinit const FeatureRun kScreenRun = {
    .kind = RunKind::kScreen,
    .limit = kPayloadConnectionLimit,
    // One screen or remote-control connection at a time.
    .excludes = [](Feature, Feature other) { return screen_feature(other); },
    .lifetime = std::nullopt,
    .view = screen_view,
    .make = make_screen,
    .end = end_screen,
    .run = run_screen,
    .input = screen_input};

ScreenDeps ScreenOps::deps_of(const RunDeps& deps) {
  return ScreenDeps{deps.clock, deps.wall, deps.consent_window, deps.custody, deps.input_driver};
}

ScreenDeps Manager::screen_deps() { return ScreenOps::deps_of(run_deps()); }

Status Manager::run_screen(const Context& ctx, std::string_view id,
                           std::shared_ptr<screenvideo::Channel> channel,
                           std::function<void()> ready) {
  CADREM_ASSIGN(auto record, connection(id));
  return ScreenOps::run(*record, ctx, std::move(channel), std::move(ready), screen_deps());
}

Result<std::optional<Bytes>> Manager::video_frame(std::string_view id, uint32_t after) {
  CADREM_ASSIGN(auto record, connection(id));
  return ScreenOps::video_frame(*record, after);
}

Status Manager::approve_saved_connection(std::string_view id) {
  CADREM_ASSIGN(auto record, connection(id));
  return ScreenOps::approve_saved(*record);
}

}  // namespace cadrem::desktopconnection
