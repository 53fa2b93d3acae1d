/*
 * Input comes in through apply on the caller's thread, while the owner's own worker waits for the
 * session's end and for the next check of held input. Both sides take mu_, and the methods ending
 * in _locked expect it to be held. A close first ends the owner, then releases what is held, then
 * may leave a notice; closed_ is never reset. finalize seals the result and joins the worker,
 * which needs mu_ itself, so that join happens without the lock.
 */
#include "screen/remoteinput/owner.h"

#include <limits>
#include <vector>

#include "core/ignore.h"
#include "core/task_group.h"
#include "screen/remoteinput/custody.h"
#include "screen/remoteinput/errors.h"

namespace cadrem::remoteinput {

namespace {

// Without a second error the first goes back unjoined.
Error join(Error a, const std::optional<Error>& b) {
  if (!b) return a;
  return Error::join({std::move(a), *b});
}

Status result(const std::optional<Error>& e) {
  if (e) return fail(*e);
  return ok();
}

// A cancelled session gives an error that matches both kErrLeaseEnded and the session's own code;
// an owner closed while its session still runs gives kErrLeaseEnded alone.
Error lease_ended(const Context& session) {
  if (auto e = session.err()) return Error::join({Error(kErrLeaseEnded), *e});
  return Error(kErrLeaseEnded);
}

}  // namespace

Result<std::shared_ptr<Owner>> Owner::new_for_session(const Context& ctx,
                                                      std::shared_ptr<Driver> driver,
                                                      const SteadyClock& clock) {
  // The session is looked at before the driver, so an ended session is reported even if the driver
  // would refuse as well.
  if (!ctx.can_end() || !driver) return fail(kErrLeaseInvalid);
  if (auto e = ctx.err()) return fail(*e);
  CADREM_TRY(driver->check());
  auto o = std::shared_ptr<Owner>(new Owner(ctx, std::move(driver), clock));
  // The worker gets a raw pointer: a shared one would keep the owner alive for as long as the
  // worker runs, and the destructor that stops it would not be reached.
  o->worker_.spawn([raw = o.get()] { raw->run_worker(); });
  return o;
}

Owner::Owner(const Context& ctx, std::shared_ptr<Driver> driver, const SteadyClock& clock)
    : driver_(std::move(driver)), clock_(clock), session_(ctx) {
  // Points into the object driver_ keeps alive; null when the driver has no wheel, and wheel
  // events are then refused.
  wheel_ = dynamic_cast<Wheel*>(driver_.get());
}

Owner::~Owner() { stop_worker(); }

// Call it without mu_. The flag is set before the wake-up, since a worker woken first could find
// it unset and go back to waiting.
void Owner::stop_worker() {
  {
    std::lock_guard lock(mu_);
    worker_stop_ = true;
  }
  ignore_result(wake_.try_push(0), "a wake-up already queued does as well");
  worker_.join();  // not the worker itself, when it drops the last reference
}

// Each round copies the state under the lock and waits without it, so apply is not held up by the
// wait.
void Owner::run_worker() {
  for (;;) {
    bool watch = false;
    bool armed = false;
    SteadyTime until{};
    uint64_t epoch = 0;
    {
      std::lock_guard lock(mu_);
      if (worker_stop_) return;
      watch = watch_session_;
      armed = guard_armed_;
      until = guard_at_;
      epoch = guard_epoch_;
    }
    if (watch && session_.done()) {
      // Afterwards the owner is closed and watch_session_ is false, so the next round does not
      // come back here.
      close_if_open(kCloseLeaseEnded, lease_ended(session_));
      continue;
    }
    // Without a guard the wait is only for a wake-up; an hour is as good as forever.
    if (!armed) until = clock_.now() + std::chrono::hours(1);
    // An ended session would end every wait at once, so it is left out when no longer watched.
    Result<size_t> r =
        watch ? clock_.wait_until({&wake_, &session_}, until) : clock_.wait_until({&wake_}, until);
    ignore_result(wake_.try_pop(), "a wake-up only says: look again");
    // The epoch names the guard this wait was for; if it was disarmed or armed anew meanwhile, the
    // check drops out.
    if (!r && armed) check_held_input(epoch);
  }
}

std::optional<CloseNotice> Owner::latest_close_notice() {
  std::lock_guard lock(mu_);
  return latest_;
}

void Owner::publish_locked(bool releasing) {
  if (!custody_) return;
  CustodySlot::OwnerState s;
  s.held_keys = int64_t(keys_.size());
  s.held_buttons = int64_t(buttons_.size());
  s.attempts = release_attempts_;
  s.closed = closed_;
  custody_->publish(this, s, releasing);
}

Status Owner::apply(const Event& e) {
  std::lock_guard lock(mu_);
  return apply_locked(e);
}

Status Owner::apply_locked(const Event& e) {
  // The lease.
  if (closed_ || session_.done()) {
    Error cause = lease_ended(session_);
    // A sealed owner, or a closed one with custody, makes no more driver calls and repeats its
    // kept release error. Any other closed owner goes on to the close below, which tries again to
    // release what is still held.
    if (sealed_ || (custody_ && closed_)) {
      if (latest_ && latest_->reason == kCloseGuardFailure && latest_->cause) {
        cause = Error::join({std::move(cause), *latest_->cause});
      }
      return fail(join(std::move(cause), release_err_));
    }
    auto rel = close_with_reason_locked(kCloseLeaseEnded, cause);
    return fail(join(std::move(cause), rel));
  }
  // The custody; from here on the slot is published on the way out.
  struct PublishOnExit {
    Owner* o;
    ~PublishOnExit() {
      if (o) o->publish_locked(false);
    }
  } publish{nullptr};
  if (custody_) {
    if (auto b = custody_->begin_input(this); !b) {
      auto rel = close_with_reason_locked(kCloseGuardFailure, b.error());
      return fail(join(b.error(), rel));
    }
    // Set only once begin_input has accepted the event. The destructor runs before apply gives up
    // mu_, on failing returns too.
    publish.o = this;
  }
  if (auto c = driver_->check(); !c) {
    auto rel = close_with_reason_locked(kCloseGuardFailure, c.error());
    return fail(join(c.error(), rel));
  }
  // The rate: at most 480 events of any kind, valid or not, per window.
  const SteadyTime now = clock_.now();
  // The window is fixed, not sliding: it starts with the first event after the last one ran out.
  // With 480 events at 0 ms, one at 999 ms makes the count 481 and is refused, while one at 1000
  // ms starts again at 1.
  if (!period_ || now - *period_ >= kRateWindow) {
    period_ = now;
    count_ = 0;
  }
  if (++count_ > kEventsPerWindow) {
    auto rel = close_with_reason_locked(kCloseExplicit, std::nullopt);
    return fail(join(Error(kErrRateLimit), rel));
  }
  if (e.type == "release") {
    auto err = release_locked();
    if (!err) {
      watch_held_input_locked();
      return ok();
    }
    if (custody_) {
      // Bound: its slot shows the failure; a second pass would only repeat it.
      end_locked();
      return fail(*err);
    }
    // The close makes a second release pass, so a key whose release fails is tried twice for this
    // one event.
    auto rel = close_with_reason_locked(kCloseExplicit, std::nullopt);
    return fail(join(*err, rel));
  }
  bool drove = true;
  if (auto r = event_locked(e, drove); !r) {
    auto rel = close_with_reason_locked(kCloseExplicit, std::nullopt);
    return fail(join(r.error(), rel));
  }
  // An event that changed nothing leaves the guard as it is.
  if (drove) watch_held_input_locked();
  return ok();
}

// The held sets change only after the driver has accepted the call, so a key whose release failed
// still counts as held and the close tries it again.
Status Owner::event_locked(const Event& e, bool& drove) {
  if (e.type == "move") return driver_->move(e.x, e.y);
  if (e.type == "button") {
    if (e.button > 2) return fail(kErrButtonInvalid);
    // True when the button is already as asked. Unlike a repeated key-down, a repeated button-down
    // is dropped.
    if (buttons_.contains(e.button) == e.down) {
      drove = false;
      return ok();
    }
    CADREM_TRY(driver_->move(e.x, e.y));
    CADREM_TRY(driver_->button(e.button, e.down));
    if (e.down) {
      buttons_.insert(e.button);
    } else {
      buttons_.erase(e.button);
    }
    return ok();
  }
  if (e.type == "key") {
    if (!key_code(e.code)) return fail(kErrKeyInvalid);
    if (!e.down && !keys_.contains(e.code)) {
      drove = false;
      return ok();
    }
    CADREM_TRY(driver_->key(e.code, e.down));  // a second key-down is the key's auto-repeat
    if (e.down) {
      keys_.insert(e.code);
    } else {
      keys_.erase(e.code);
    }
    return ok();
  }
  if (e.type == "wheel") {
    if (!wheel_ || e.delta == 0 || e.delta > kMaxWheelDelta || e.delta < -kMaxWheelDelta) {
      return fail(kErrWheelInvalid);
    }
    return wheel_->wheel(e.delta);
  }
  return fail(kErrEventInvalid);
}

// closed_ is read before end_locked sets it, so a repeated close releases again but leaves no
// second notice. The release comes before the notice, which carries its result.
std::optional<Error> Owner::close_with_reason_locked(std::string_view reason,
                                                     std::optional<Error> cause) {
  const bool was_closed = closed_;
  end_locked();
  auto rel = release_locked();
  if (!was_closed && reason != kCloseExplicit) {
    CloseNotice n{std::string(reason), std::move(cause), rel};
    latest_ = n;
    ignore_result(notices_.try_push(std::move(n)), "dropped when nobody took the one before");
  }
  return rel;
}

void Owner::close_if_open(std::string_view reason, Error cause) {
  std::lock_guard lock(mu_);
  // An apply may have closed the owner since the worker last looked.
  if (closed_) return;
  ignore_result(close_with_reason_locked(reason, std::move(cause)),
                "the notice carries the result");
}

void Owner::end_locked() {
  closed_ = true;
  watch_session_ = false;
  if (guard_armed_) {
    guard_armed_ = false;
    // A check already on its way with the old epoch then does nothing.
    ++guard_epoch_;
  }
}

std::optional<Error> Owner::release_locked() {
  // Only passes with something held count, and the count stops at its maximum instead of wrapping
  // to 0.
  if (holds_locked() && release_attempts_ < std::numeric_limits<uint32_t>::max()) {
    ++release_attempts_;
  }
  publish_locked(true);
  std::vector<Error> errors;
  // Loops over a copy because the body erases from the set. A key that fails stays held, and the
  // rest are still tried.
  for (const std::string& k : std::set<std::string>(keys_)) {
    if (auto r = driver_->key(k, false); r) {
      keys_.erase(k);
    } else {
      errors.push_back(r.error());
    }
  }
  for (uint8_t b : std::set<uint8_t>(buttons_)) {
    if (auto r = driver_->button(b, false); r) {
      buttons_.erase(b);
    } else {
      errors.push_back(r.error());
    }
  }
  // Only the latest pass counts: a retry that succeeds clears the earlier failure.
  release_err_.reset();
  if (!errors.empty()) release_err_ = Error::join(std::move(errors));
  publish_locked(false);
  return release_err_;
}

void Owner::watch_held_input_locked() {
  if (!closed_ && holds_locked()) {
    // Keeps the time already set, so steady input cannot put the check off: with a key down at 0
    // ms and another at 60 ms, it is still due at 100 ms.
    if (guard_armed_) return;
    ++guard_epoch_;
    guard_armed_ = true;
    guard_at_ = clock_.now() + kGuardInterval;
    // The worker may be waiting for a later time and has to read guard_at_ again.
    ignore_result(wake_.try_push(0), "a full queue already says: look again");
    return;
  }
  if (guard_armed_) {
    guard_armed_ = false;
    ++guard_epoch_;
  }
}

void Owner::check_held_input(uint64_t epoch) {
  std::lock_guard lock(mu_);
  if (epoch != guard_epoch_ || !guard_armed_) return;
  // Cleared first, or the call at the end would take the guard for armed and set no new time.
  guard_armed_ = false;
  if (closed_ || !holds_locked()) return;
  if (custody_ && custody_->blocked(this)) {
    ignore_result(close_with_reason_locked(kCloseGuardFailure, Error(kErrCustodyPending)),
                  "a release failure is kept for the session's result");
    return;
  }
  if (session_.done()) {
    ignore_result(close_with_reason_locked(kCloseLeaseEnded, lease_ended(session_)),
                  "a release failure is kept for the session's result");
    return;
  }
  if (auto c = driver_->check(); !c) {
    ignore_result(close_with_reason_locked(kCloseGuardFailure, c.error()),
                  "a release failure is kept for the session's result");
    return;
  }
  watch_held_input_locked();
}

Status Owner::close() {
  std::lock_guard lock(mu_);
  // Without custody, a closed but unsealed owner goes past this line and retries its release.
  if (sealed_ || (custody_ && closed_)) return result(release_err_);
  return result(close_with_reason_locked(kCloseExplicit, std::nullopt));
}

Status Owner::finalize() {
  std::optional<Error> out;
  {
    std::lock_guard lock(mu_);
    if (sealed_) return result(release_err_);
    sealed_ = true;
    // An owner already closed is not released again; its last release result becomes the final
    // one.
    out = closed_ ? release_err_ : close_with_reason_locked(kCloseExplicit, std::nullopt);
  }
  stop_worker();
  return result(out);
}

}  // namespace cadrem::remoteinput
