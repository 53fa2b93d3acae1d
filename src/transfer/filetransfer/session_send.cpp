// The sending side of a session: preparing the source, offering it once the link is ready, and
// the transfer worker that sends it.
#include <memory>

#include "core/ignore.h"
#include "core/thread_annotations.h"
#include "transfer/filetransfer/errors.h"
#include "transfer/filetransfer/prefix_phase.h"
#include "transfer/filetransfer/sender.h"
#include "transfer/filetransfer/session.h"
#include "transfer/filetransfer/source.h"
#include "transfer/filetransfer/transfer_context.h"

namespace cadrem::filetransfer {
// ---- preparing the source ----

Status TransferSession::begin_preparation() {
  // Only a sending session may prepare a source.
  if (role_ != SessionRole::kSender) return cadrem::fail(kErrSessionRoleInvalid);
  MutexLock lock(mu_);
  // The tests and the marking below share one hold of mu_, so of two callers racing here only one
  // gets through and the other is told busy. An existing source_offer_ also refuses, so a prepared
  // source is not replaced by this route.
  if (closed_ || !alive() || terminal_locked() || preparing_ || active_ || source_offer_) {
    return cadrem::fail(kErrSessionBusy);
  }
  preparing_ = true;
  phase_ = SessionPhase::kPreparing;
  error_text_.clear();
  // Counted before any task exists and balanced by worker_done at the end of prepare_source, so a
  // caller that gets ok from here must run prepare_source exactly once.
  add_worker();
  return ok();
}

// Returns as soon as the session is marked; the hashing runs in a spawned task.
Status TransferSession::begin_source(std::string_view path) {
  CADREM_TRY(begin_preparation());
  // The path is copied into an owned string because the caller's view may be gone when the task
  // runs.
  tasks_.spawn([this, p = std::string(path)] {
    ignore_result(prepare_source(p), "a failure shows as the session's phase and error");
  });
  return ok();
}

// Does the same work on the calling thread, so it blocks until the whole file is hashed.
Result<Offer> TransferSession::choose_source(std::string_view path) {
  CADREM_TRY(begin_preparation());
  return prepare_source(std::string(path));
}

// After begin_preparation marked the session.
Result<Offer> TransferSession::prepare_source(const std::string& path) {
  ProgressFn keep = throttle_progress(
      [this](const Progress& p) {
        MutexLock lock(mu_);
        if (!closed_ && alive()) preparation_ = p;
      },
      clock_);
  // Runs without mu_: hashing can take long, and the progress callback above takes the lock
  // itself.
  auto prepared = prepare_context(ctx_, path, keep);
  // This error stands if the session closed or ended during hashing; the offer is then dropped.
  Result<Offer> out = cadrem::fail(kErrSessionClosed);
  bool start = false;
  {
    MutexLock lock(mu_);
    preparing_ = false;
    preparation_.reset();
    if (!closed_ && alive() && !terminal_locked()) {
      // A failed preparation returns to this phase too, with the error text set and source_offer_
      // still empty, so begin_preparation can accept another file.
      phase_ = ready_ ? SessionPhase::kReady : SessionPhase::kConnecting;
      if (!prepared) {
        Error e = safe_transfer_error(prepared.error());
        error_text_ = e.text();
        out = std::unexpected(e);
      } else {
        source_path_ = path;
        source_offer_ = *prepared;
        out = *prepared;
        // Remembered here and acted on after the lock is released, since start_provider_transfer
        // takes mu_ itself.
        start = ready_;
      }
    }
  }
  if (out) {
    ignore_result(progress_.update(offer_progress(*out, kPhaseOffering)),
                  "the session's first transfer");
    // If the link was not ready, the polling in run_sender starts the transfer later.
    if (start) start_provider_transfer();
  }
  worker_done();
  return out;
}

// ---- offering and sending ----

void TransferSession::run_sender() {
  // Each round copies the transport under the lock, and the shared pointer keeps it alive during
  // the wait. A timeout is the cue to try starting the transfer.
  while (true) {
    std::shared_ptr<ChannelTransport> t;
    {
      MutexLock lock(mu_);
      t = transport_;
    }
    if (!t) return;
    auto woke = clock_.wait_until({&t->done(), &ctx_}, clock_.now() + kSenderPoll);
    if (!woke) {
      start_provider_transfer();
      continue;
    }
    // Index 0 is the transport's done signal; index 1 is the session's own context ending, which
    // is no transport failure.
    if (*woke == 0) fail(Error(kErrTransportClosed));
    return;
  }
}

// Reached from both prepare_source and run_sender. The guard and the setting of active_ share one
// hold of mu_, so overlapping calls start a single worker; a call that comes too early does
// nothing.
void TransferSession::start_provider_transfer() {
  MutexLock lock(mu_);
  if (role_ != SessionRole::kSender || !ready_ || closed_ || active_ || !source_offer_ ||
      !transport_) {
    return;
  }
  Offer o = *source_offer_;
  auto tc = TransferContext::start(ctx_, kInitialBudget, clock_);
  active_ = o;
  // The closure shares ownership of tc, so the stop function stays usable even after the worker
  // has let go of it.
  active_stop_ = [tc] { tc->stop(); };
  phase_ = SessionPhase::kOffering;
  add_worker();
  // The worker gets its own copies, taken under mu_, and need not read the session's fields for
  // them.
  tasks_.spawn(
      [this, t = transport_, tc, o, path = source_path_] { sender_worker(t, tc, o, path); });
}

void TransferSession::sender_worker(std::shared_ptr<ChannelTransport> t,
                                    std::shared_ptr<TransferContext> tc, Offer offer,
                                    std::string path) {
  const Context& tctx = tc->context();
  // Wrapped in a lambda so that every early return still passes through the cleanup below it.
  auto result = [&]() -> Status {
    ControlEnvelope rec;
    rec.kind = kKindOffer;
    rec.transfer_id = offer.transfer_id;
    rec.reason = kOfferCapabilities;
    rec.offer = offer;
    CADREM_TRY(t->send_control(tctx, rec));
    bool negotiated = false;
    uint64_t last_verified = 0;
    while (true) {
      auto message = t->controls().pop(tctx);
      if (!message) {
        // The context's own error is preferred, so a stopped transfer is not reported as a closed
        // transport.
        if (auto e = tctx.err()) return std::unexpected(*e);
        return cadrem::fail(kErrTransportClosed);
      }
      auto r = decode_control(message->view());
      *message = SecretBytes();
      if (!r) return cadrem::fail(kErrProtocolInvalid);
      if (r->transfer_id != offer.transfer_id) continue;
      if (r->kind == kKindAccepting) {
        // Only the first accepting message touches the context; repeats do not.
        if (!negotiated) tc->touch();
        negotiated = true;
      } else if (r->kind == kKindVerifyProgress) {
        // Only a rising offset within the file counts as progress. With size 100, the offsets 40,
        // 40, 30, 120, 70 touch the context at 40 and 70 only.
        if (negotiated && r->offset > last_verified && r->offset <= offer.size) {
          last_verified = r->offset;
          tc->touch();
        }
      } else if (r->kind == kKindSessionEndAck) {
        ignore_result(end_ack_.try_push(true), "one signal is enough");
      } else if (r->kind == kKindCancel || r->kind == kKindReject) {
        if (r->kind == kKindReject && r->reason == kReasonCheckpointUnavailable) {
          return cadrem::fail(kErrPeerFailed);
        }
        return cadrem::fail(kErrCancelled);
      } else if (r->kind == kKindAccept) {
        // The remaining work happens in this call. If no accepting message came first, negotiated
        // is false and no phase messages are sent.
        return run_accepted_send(*t, *tc, offer, path, *r, negotiated);
      } else {
        return cadrem::fail(kErrProtocolInvalid);
      }
    }
  }();
  std::optional<Error> err;
  if (!result) err = transfer_result(*tc, result.error());
  tc->stop();
  // Different forms of cancellation are folded into one code before the result is recorded.
  if (err && is_cancellation(*err)) err = Error(kErrCancelled);
  finish_transfer(offer, err);
  worker_done();
}

Status TransferSession::run_accepted_send(ChannelTransport& t, TransferContext& tc,
                                          const Offer& offer, const std::string& path,
                                          const ControlEnvelope& accept, bool negotiated) {
  tc.touch();
  advance_phase(SessionPhase::kSending);
  ProgressFn store = throttle_progress(
      [this](const Progress& p) {
        ignore_result(progress_.update(p), "a ninth transfer cannot happen in a one-file session");
      },
      clock_);
  // The touch sits outside the throttle, so every report counts as activity even when the stored
  // progress skips it.
  ProgressFn report = [&tc, store](const Progress& p) {
    tc.touch();
    store(p);
  };
  // The notifier holds a raw pointer to the publisher, so it is declared second and destroyed
  // first.
  std::unique_ptr<PhaseProgressPublisher> publisher;
  std::unique_ptr<ProgressNotifier> notifier;
  PhaseFn phase_fn;
  if (negotiated) {
    publisher = std::make_unique<PhaseProgressPublisher>(
        tc.context(), &t, offer.transfer_id, std::string(kKindSourceProgress), [&tc] { tc.stop(); },
        clock_);
    notifier = std::make_unique<ProgressNotifier>(
        [p = publisher.get()](const Progress& r) { p->publish(r.bytes); },
        [this] { return clock_.now(); });
    phase_fn = [&](const Progress& r) -> Status {
      if (r.phase == kPhaseVerifying) {
        tc.touch();
        notifier->report(r);
        // An error the publisher has recorded surfaces here, at the next verifying report.
        if (auto e = publisher->err()) return std::unexpected(*e);
        return ok();
      }
      if (r.phase == kPhaseSourceReady) {
        tc.touch();
        // The ready message goes out only once the publisher has closed without error.
        CADREM_TRY(publisher->close());
        ControlEnvelope ready_rec;
        ready_rec.offset = r.bytes;
        ready_rec.kind = kKindSourceReady;
        ready_rec.transfer_id = offer.transfer_id;
        return send_phase_control(tc.context(), &t, ready_rec, clock_);
      }
      return ok();
    };
  }
  Status sent =
      send_with_window_progress(tc.context(), t, path, offer, accept.offset, accept.prefix_sha256,
                                report, phase_fn, kSendWindow, clock_);
  if (publisher) {
    auto closed_pub = publisher->close();
    // The sending error takes precedence; a failure to close is returned only when the sending
    // itself succeeded.
    if (sent && !closed_pub) return closed_pub;
  }
  return sent;
}

}  // namespace cadrem::filetransfer
