// A screen connection's payload run: from the approval, the option channel and the video (and
// the remote input) to the end in its order.
#include <algorithm>
#include <limits>
#include <utility>

#include "core/ignore.h"
#include "orchestration/desktopconnection/errors.h"
#include "orchestration/desktopconnection/screen.h"
#include "screen/desktopinput/driver.h"
#include "screen/remoteinput/errors.h"
#include "screen/screenvideo/gpu_reader.h"
#include "screen/screenvideo/option_channel.h"
#include "screen/screenvideo/protocol.h"
#include "screen/screenvideo/provider_channel.h"
#include "screen/screenvideo/run.h"
#include "screen/screenvideo/stream_end.h"

namespace cadrem::desktopconnection {
namespace {

using screenvideo::Options;

// The viewer's request for a key frame, sent to its provider as these bytes alone.
constexpr std::string_view kKeyframeMessage = "CVK3";
// A backend name in the statistics that starts with this prefix makes the policy refuse HDR.
constexpr std::string_view kGdiBackend = "GDI /";

// Sends one page message to the peer within 250 ms; a failure is dropped, the page asks again.
void send_briefly(const Context& run, const SteadyClock& clock, screenvideo::Channel& channel,
                  ByteView message) {
  // The limit hangs on the run's context, so the end of the run cuts a send short before the 250
  // ms are over.
  auto [ctx, cancel] = Context::with_timeout(run, kPageMessageSendLimit, clock);
  ignore_result(channel.send(ctx, message),
                "a page that does not take the message in time misses it");
  cancel();
}

}  // namespace

// Uses only members fixed at construction, so a caller that took the pass just before its end can
// still call it.
void ScreenRun::Pass::send_feedback(ByteView report) {
  send_briefly(run_context_, deps_.clock, *channel_, report);
}

void ScreenRun::Pass::send_keyframe_request() {
  send_briefly(run_context_, deps_.clock, *channel_, as_bytes(kKeyframeMessage));
}

// Checks in two stages, because the HDR probe runs without the record's lock: first what HDR
// needs, then, under the lock, whether the record still takes options. They are stored only when
// every check has passed.
Status ScreenRun::Pass::policy(const Options& o, bool local) {
  CADREM_TRY(o.validate());
  if (o.hdr) {
    std::string backend;
    bool in_force = false;
    {
      MutexLock lock(s_.c_.mu());
      if (s_.c_.view().screen) {
        if (s_.c_.view().screen->stats) backend = s_.c_.view().screen->stats->backend;
        in_force = s_.c_.view().screen->options.hdr;
      }
    }
    // Before the first statistics the backend is empty and this check passes.
    if (backend.starts_with(kGdiBackend)) return fail(kErrHdrCapture);
    if (!held_.both_ready()) return fail(kErrHdrReceiver);
    // Only turning HDR on is probed; a change of frame rate with HDR already in force skips it.
    if (!in_force) CADREM_TRY(screenvideo::probe_hdr(run_context_, source_, o, deps_.clock));
  }
  MutexLock lock(s_.c_.mu());
  // The record may have closed while the probe ran unlocked, so the phase is looked at only here,
  // under the lock that also covers the store.
  if (s_.c_.view().phase != Phase::kActive || !s_.c_.view().screen)
    return fail(kErrOptionsNotActive);
  const Options& now = s_.c_.view().screen->options;
  // Once a terminal format is in force the provider's own page may still change other options, but
  // not the compression; a viewer's request, with `local` false, may.
  if (local && screenvideo::is_terminal_compression(now.compression) &&
      o.compression != now.compression)
    return fail(kErrTerminalFormatOwned);
  // Asked again, as readiness may have gone during the probe. This takes the holder's lock inside
  // the record's, so code under the holder's lock must not take the record's.
  if (o.hdr && !held_.both_ready()) return fail(kErrHdrReceiver);
  s_.c_.view().screen->options = o;
  return ok();
}

// Returns a copy, so the caller holds no lock; without a screen view it falls back to the
// defaults.
Options ScreenRun::Pass::current() {
  MutexLock lock(s_.c_.mu());
  return s_.c_.view().screen ? s_.c_.view().screen->options : screenvideo::default_options();
}

// For the provider an active record is enough; the viewer also needs statistics that say options
// can be requested.
bool ScreenRun::Pass::enabled() {
  MutexLock lock(s_.c_.mu());
  if (s_.c_.view().phase != Phase::kActive || !s_.c_.view().screen) return false;
  return provider_ || (s_.c_.view().screen->stats && s_.c_.view().screen->stats->requested_options);
}

void ScreenRun::Pass::frame(const screenvideo::Frame& f) {
  MutexLock lock(s_.c_.mu());
  // The provider sees its own frames here too: only the viewer's were received.
  if (!provider_) {
    // The sum stops at the maximum instead of wrapping: with `before` 10 below it and a frame of
    // 20 bytes, the count becomes the maximum.
    const uint64_t before = s_.c_.view().payload_received_bytes.value_or(0);
    const uint64_t size = f.data.size();
    s_.c_.view().payload_received_bytes = before > std::numeric_limits<uint64_t>::max() - size
                                            ? std::numeric_limits<uint64_t>::max()
                                            : before + size;
  }
  // Comes after the byte count, so a late frame still counts as received but no longer changes the
  // view or the store.
  if (s_.c_.view().phase != Phase::kActive || s_.c_.context().done() || !s_.c_.view().screen)
    return;
  s_.c_.view().screen->width = f.width;
  s_.c_.view().screen->height = f.height;
  ++s_.c_.view().screen->frames;
  s_.frames_.add(f);
}

void ScreenRun::Pass::stats(const screenvideo::Stats& s) {
  screenvideo::Stats copy = s;
  if (provider_) {
    copy.hdr_control = true;
    copy.hdr_ready = held_.both_ready();
  }
  MutexLock lock(s_.c_.mu());
  // The count of one run only grows; its last record may come after the close.
  if (provider_ && s.delivery) {
    // The larger value stays: after 5000, a late record of 4000 leaves 5000.
    s_.c_.view().payload_sent_bytes = std::max(s_.c_.view().payload_sent_bytes.value_or(0),
                                             s.delivery->payload_bytes_send_completed);
  }
  if (s_.c_.view().screen) s_.c_.view().screen->stats = std::move(copy);
}

// Everything made here is kept in members or ends with this call, so finish() can undo a run that
// failed at any step.
Status ScreenRun::Pass::go(const std::shared_ptr<Event>& approval,
                           const std::function<void()>& ready) {
  // The year is only an upper bound. The consent window ends the wait by cancelling the
  // connection, which run_screen links to this context.
  ignore_result(deps_.clock.wait_for({approval.get(), &run_context_}, std::chrono::hours(24 * 365)),
                "the approval and the context are looked at themselves");
  // Approval is tested first, so it wins when both have happened; the cancelled context then ends
  // the stream.
  if (!approval->is_set()) {
    if (run_context_.err()) return fail(*run_context_.err());
    return fail(kContextCanceled);
  }
  approved_ = true;

  screenvideo::OptionChannel::ApplyFunction apply;
  // Only the provider applies options from the other side; the viewer hands over an empty
  // function.
  if (provider_) apply = [this](const Options& o) { return policy(o, false); };
  // The callbacks capture this pass, so finish() must close the channel before the pass may go.
  options_ = screenvideo::new_option_channel(
      run_context_, *channel_, std::move(apply), [this] { return current(); },
      [this] { return enabled(); }, deps_.clock);
  held_.set(options_);
  {
    MutexLock lock(s_.c_.mu());
    // Set only after `options_` exists, because configure() and set_local_hdr() use that pointer
    // unchecked.
    s_.options_ready_ = true;
  }

  std::unique_ptr<screenvideo::ProviderVideoChannel> provider_channel;
  screenvideo::Channel* video = options_.get();
  if (provider_) {
    // `video` will point to this object, so it has to live until the stream returns.
    provider_channel = std::make_unique<screenvideo::ProviderVideoChannel>(
        *options_,
        [this](std::function<void()> request) { return s_.bind_keyframe(std::move(request)); });
    video = provider_channel.get();
  }

  screenvideo::RunParams p(deps_.clock, deps_.wall);
  p.provider = provider_;
  p.source = source_;
  p.options = [this] { return current(); };
  p.active = [this, ready] {
    s_.activate(deps_);
    if (ready) ready();
  };
  p.frame = [this](const screenvideo::Frame& f) { frame(f); };
  p.stats = [this](const screenvideo::Stats& s) { stats(s); };
  // The stream hands back what ended it, so even an ordinary stop comes out of here as an error.
  if (!remote_) return fail(screenvideo::run(run_context_, *video, p));
  return run_remote(*video, p);
}

Status ScreenRun::Pass::run_remote(screenvideo::Channel& video, const screenvideo::RunParams& p) {
  std::shared_ptr<remoteinput::Driver> driver;
  if (provider_) {
    // Kept in a member, so that finish() can cancel the slot when a later step here fails.
    CADREM_ASSIGN(slot_, deps_.custody()->reserve(run_context_));
    s_.c_.set_custody_slot(slot_);
    if (deps_.input_driver) {
      CADREM_ASSIGN(driver, deps_.input_driver(source_));
    } else {
      CADREM_ASSIGN(driver, desktopinput::X11Driver::create(source_, deps_.clock));
    }
    CADREM_ASSIGN(stop_watch_, desktopinput::watch_stop(run_context_, s_.c_.canceler()));
  }
  remotesession::SessionParams sp(p);
  sp.driver = std::move(driver);
  sp.slot = slot_;
  // The send function is stored before the record is activated, so input finds it as soon as the
  // connection is active.
  sp.active = [this, active = p.active](remotesession::SendFunction send) {
    {
      MutexLock lock(s_.c_.mu());
      s_.remote_send_ = std::move(send);
    }
    active();
  };
  return fail(remotesession::run_video_with_custody(run_context_, video, sp));
}

// Takes the parts down from the outside in: the page's input, the custody, the option channel, and
// last the word to the peer.
Status ScreenRun::Pass::finish(Status result, const Context& ctx) {
  if (remote_ && approved_) {
    MutexLock lock(s_.c_.mu());
    s_.remote_send_ = nullptr;
  }
  // Each may be missing when run_remote failed partway.
  if (remote_ && provider_ && approved_) {
    if (stop_watch_) stop_watch_();
    if (slot_) slot_->cancel();
  }
  if (approved_) {
    MutexLock lock(s_.c_.mu());
    s_.options_ready_ = false;
  }
  if (options_)
    ignore_result(options_->close(),
                  "closed for its tasks to be joined; the connection's own result counts");
  held_.set(nullptr);
  const bool ended = ctx.done() || s_.c_.context().done();
  // A stop ends the option channel beside the stream, which may then report its own close
  // first: the stop is still the reason.
  if (!result && ended && !result.error().is(screenvideo::kErrInputRelease))
    result = fail(ctx.err() ? *ctx.err() : *s_.c_.context().err());
  const Error* error = result ? nullptr : &result.error();
  // Goes out on the payload channel itself, as the option channel over it is closed by now.
  ignore_result(screenvideo::end_screen_stream(*channel_, screenvideo::end_message(error, ended),
                                               deps_.clock),
                "the connection's own result is the one reported");
  return result;
}

Status ScreenRun::run_screen(const Context& ctx, std::shared_ptr<screenvideo::Channel> channel,
                             std::function<void()> ready, const ScreenDeps& deps) {
  // The record, checked and marked as under way.
  std::shared_ptr<Event> run_done;
  bool provider = false;
  std::string source;
  {
    MutexLock lock(c_.mu());
    Snapshot& v = c_.view();
    if (v.phase == Phase::kClosed) return fail(kErrScreenSessionInvalid);
    // The event in this slot marks the record as taken; a second caller is refused until the end
    // of this function clears it.
    if (c_.payload_run_locked()) return fail(kErrScreenSessionRunning);
    if (c_.context().done()) return fail(kErrScreenSessionExpired);
    set_lifetime_locked(deps.consent_window, deps.clock);
    run_done = std::make_shared<Event>();
    c_.payload_run_locked() = run_done;
    v.phase = Phase::kApproval;
    v.consent.clear();
    provider = v.action == Action::kProvide;
    if (v.screen) source = v.screen->source;
  }
  // A context of its own lets the connection's end stop this run without cancelling the caller's
  // context.
  auto [run_ctx, run_cancel] = Context::with_cancel(ctx);
  auto pass = std::make_shared<Pass>(*this, deps, channel, run_ctx, provider, remote_, source);
  // The viewer asks its provider for key frames and passes its page's receiver reports on.
  std::function<void()> release_keyframe;
  if (!provider) release_keyframe = bind_keyframe([pass] { pass->send_keyframe_request(); });
  {
    MutexLock lock(c_.mu());
    pass_ = pass;
    feedback_ = !provider;
  }
  // The connection's end ends the run.
  AfterFunc link = c_.context().after_func([cancel = run_cancel] { cancel(); });

  // go() is evaluated first, as an argument, so finish() follows whichever way it returned.
  Status result = pass->finish(pass->go(approval_, ready), ctx);

  ignore_result(link.stop(), "the hook goes either way; it may already have run");
  if (!provider) release_keyframe();
  {
    MutexLock lock(c_.mu());
    feedback_ = false;
    if (pass_ == pass) pass_.reset();
  }
  run_cancel();
  // Set only after the pass is withdrawn and its context cancelled, so whoever waits on it finds
  // the run over.
  run_done->set();
  {
    MutexLock lock(c_.mu());
    if (c_.payload_run_locked() == run_done) c_.payload_run_locked().reset();
  }
  return result;
}

}  // namespace cadrem::desktopconnection
