/*
 * Runs an Exchange on one driver task and carries its frames over a transport. Attaching checks
 * its input, builds the exchange and spawns run, which waits on received frames, the transport's
 * end, the session's context and a resend tick. Frames from the driver and from the caller's
 * approve, confirm and retry all go out through send, whose lock lets one batch through at a time
 * and guards the resend window. Driver and caller may both call close, and the first recorded
 * failure stays readable through err.
 */
#include "pairing/shortpairing/session.h"

#include "core/ignore.h"

namespace cadrem::shortpairing {

// The checks come before the spawn, so a refusal leaves the transport unused and no task running.
Result<std::unique_ptr<Session>> Session::attach_with_intent(
    const Context& ctx, bool creator, std::string_view words, std::shared_ptr<Transport> transport,
    const PersistenceIntent& intent, const Clock& clock, const SteadyClock& steady) {
  if (!transport) return fail(kTransportInvalid);
  if (auto e = ctx.err()) return std::unexpected(*e);
  CADREM_ASSIGN(auto exchange, Exchange::new_with_intent(creator, words, intent, clock));
  // The caller's deadline is on a steady clock; the exchange keeps wall-clock instants.
  if (auto left = ctx.time_left()) exchange->limit_deadline(clock.now() + *left);
  auto [child, cancel] = Context::with_timeout(ctx, kSessionLife, steady);
  std::unique_ptr<Session> s(
      new Session(std::move(exchange), std::move(transport), child, cancel, clock, steady));
  Session* self = s.get();
  // The task holds a bare pointer: moving the unique_ptr to the caller does not move the Session,
  // and the destructor joins the task before the members go.
  s->tasks_.spawn([self, creator] { self->run(creator); });
  return s;
}

Session::Session(std::unique_ptr<Exchange> exchange, std::shared_ptr<Transport> transport,
                 Context ctx, Canceler cancel, const Clock& clock, const SteadyClock& steady)
    : exchange_(std::move(exchange)),
      transport_(std::move(transport)),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      clock_(clock),
      steady_(steady) {}

Session::~Session() {
  // Without this the join could wait out the rest of the session's life, as run may be parked on
  // the context.
  close();
  tasks_.join();
}

std::optional<Error> Session::err() const {
  std::lock_guard lock(mu_);
  return failure_;
}

bool Session::record(Error e) {
  std::lock_guard lock(mu_);
  // Later failures are dropped, so err reports the cause and not what the shutdown brought after
  // it. The constant true lets callers record and end the loop in one expression.
  if (!failure_) failure_ = std::move(e);
  return true;
}

void Session::close() {
  // Each send's context is a child of this one, so cancelling also ends the context of a send in
  // progress.
  cancel_();
  exchange_->close();
  ignore_result(transport_->close(), "the session is closing; the transport's own end is no news");
}

Status Session::send(std::vector<Bytes> frames, bool reset) {
  std::lock_guard lock(send_mu_);
  if (auto e = ctx_.err()) return std::unexpected(*e);
  if (frames.empty()) return ok();
  // An empty batch has already returned, so a retry with nothing to repeat leaves the window
  // alone. The driver's tick passes false; otherwise each repeat would renew its own window.
  if (reset) retry_until_ = clock_.now() + kResendWindow;
  for (const Bytes& f : frames) {
    auto [bounded, cancel] = Context::with_timeout(ctx_, kSendBound, steady_);
    CancelOnExit release(cancel);
    CADREM_TRY(transport_->send_frame(bounded, f));
    exchange_->sent(f);
  }
  return ok();
}

Status Session::approve(ByteView secret, std::string_view mode) {
  CADREM_ASSIGN(Bytes f, exchange_->approve(secret, mode));
  return send({std::move(f)}, true);
}

Status Session::confirm(std::string_view code) {
  CADREM_ASSIGN(Bytes f, exchange_->confirm(code));
  return send({std::move(f)}, true);
}

Status Session::retry() {
  std::vector<Bytes> frames;
  if (auto f = exchange_->retry()) frames.push_back(std::move(*f));
  return send(std::move(frames), true);
}

void Session::run(bool creator) {
  Queue<SecretBytes>& incoming = transport_->incoming_frames();
  const Waitable* signal = transport_->done_signal();
  const Waitable& transport_done = signal ? *signal : never_;

  // Feeds one frame to the exchange and sends its answer; true when the task must end.
  auto feed = [&](const SecretBytes& f, bool answer) -> bool {
    auto reply = exchange_->handle(f);
    if (!reply) return record(std::move(reply).error());
    if (!answer || !*reply) return false;
    std::vector<Bytes> out;
    out.push_back(std::move(**reply));
    if (auto st = send(std::move(out), true); !st) return record(std::move(st).error());
    return false;
  };

  bool end = false;
  if (!creator) {
    auto hello = exchange_->request();
    if (!hello) {
      end = record(std::move(hello).error());
    } else if (auto st = send({std::move(*hello)}, true); !st) {
      end = record(std::move(st).error());
    }
  }

  SteadyTime next_tick = steady_.now() + kResendTick;
  while (!end) {
    // Wake for the resend tick, or at the exchange's deadline to end it on time.
    SteadyTime wake = next_tick;
    if (auto due = exchange_->expire_due(clock_.now())) {
      // The wait runs on the steady clock, so the wall-clock deadline is turned into a distance
      // from now: due in 200 ms with the tick 500 ms away wakes in 200 ms.
      wake = std::min(wake, steady_.now() + std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                *due - clock_.now()));
    }
    auto which = steady_.wait_until({&incoming, &transport_done, &ctx_}, wake);
    if (!which) {
      // A wake for the deadline alone is not a tick and must not repeat a frame.
      const bool tick = steady_.now() >= next_tick;
      if (tick) next_tick = steady_.now() + kResendTick;
      Snapshot s = exchange_->state();
      if (s.phase == Phase::kClosed) {
        if (clock_.now() >= s.deadline) record(Error(kInvitationExpired));
        break;
      }
      if (!tick) continue;
      bool in_window;
      {
        // The lock ends with this block because send takes the same non-recursive mutex.
        std::lock_guard lock(send_mu_);
        in_window = clock_.now() < retry_until_;
      }
      if (!in_window || s.phase == Phase::kCompleted) continue;
      std::vector<Bytes> frames;
      if (auto f = exchange_->retry()) frames.push_back(std::move(*f));
      if (auto st = send(std::move(frames), false); !st) end = record(std::move(st).error());
      continue;
    }
    if (*which == 0) {
      auto f = incoming.try_pop();
      if (!f) {
        if (incoming.closed()) break;  // no more frames: end quietly
        continue;
      }
      end = feed(*f, true);
      continue;
    }
    if (*which == 1) {
      // The transport ended: take in what had already arrived, answer nothing.
      while (!end) {
        // Draining sends nothing, so send's context check is not reached; look here to stop on a
        // cancel.
        if (ctx_.done()) {
          end = true;
          break;
        }
        auto f = incoming.try_pop();
        if (!f) break;
        end = feed(*f, false);
      }
      if (end) break;
      Snapshot s = exchange_->state();
      if (s.phase != Phase::kCompleted && s.phase != Phase::kExhausted) {
        record(Error(clock_.now() >= s.deadline ? kInvitationExpired : kTransportClosed));
      }
      break;
    }
    // The session's context ended: by its time-out or the caller's deadline, or cancelled.
    if (auto e = ctx_.err(); e && e->text() == kContextDeadlineExceeded) {
      record(Error(kInvitationExpired));
    }
    break;
  }

  const Phase phase = exchange_->state().phase;
  // The outcome is announced before the wait, so done can be set while the task still lives.
  if ((phase == Phase::kCompleted || phase == Phase::kExhausted) && !ctx_.done()) {
    // Keep the outcome readable until the session's context ends.
    done_.set();
    ctx_.wait();
    close();
    return;
  }
  // Here close comes first, so whoever waits on done finds the exchange and transport already
  // closed.
  close();
  done_.set();
}

}  // namespace cadrem::shortpairing
