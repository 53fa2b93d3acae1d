// The receiving side of a session: the sender's control records, the user's accept, reject and
// discard, and the accept worker that opens the checkpoint and receives the file.
#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "core/ignore.h"
#include "core/thread_annotations.h"
#include "transfer/filetransfer/errors.h"
#include "transfer/filetransfer/prefix_phase.h"
#include "transfer/filetransfer/receiver.h"
#include "transfer/filetransfer/session.h"
#include "transfer/filetransfer/source.h"
#include "transfer/filetransfer/transfer_context.h"

namespace cadrem::filetransfer {
namespace {

// Runs the receiver's half of a session. receive_controls() reads the sender's records one after
// another on the run task and stores offers; accept() claims one and spawns accept_worker(), so
// that a cancel can still be read while the file arrives. The worker opens the checkpoint, answers
// the sender, receives, and records what can still be resumed or discarded before it reports the
// end. offers_, active_, discard_transfer_ and retained_checkpoints_ are shared under mu_, which
// is released for file and network work, so accept() and discard() check their conditions again
// after it.
std::unexpected<Error> public_form(const Error& e) {
  return std::unexpected(safe_transfer_error(e));
}

// Fails with `exists_code` when anything is at `path` (not following a link), with the public
// form of a failure to look.
Status nothing_at(const std::string& path, std::string_view exists_code) {
  auto entry = fs::lstat_entry(path);
  if (!entry) return public_form(entry.error());
  if (*entry) return cadrem::fail(exists_code);
  return ok();
}

}  // namespace

// ---- the sender's records ----

void TransferSession::receive_controls() {
  std::shared_ptr<ChannelTransport> t;
  {
    MutexLock lock(mu_);
    t = transport_;
  }
  // end_transport() moves the pointer out, so it can already be gone if the session was ended
  // between the connection and this point.
  if (!t) {
    fail(Error(kErrTransportClosed));
    return;
  }
  while (true) {
    auto message = t->controls().pop(ctx_);
    if (!message) {
      // A cancelled context is not a fault of the transport: whoever cancelled has set the phase,
      // or run() will.
      if (!ctx_.done()) fail(Error(kErrTransportClosed));
      return;
    }
    auto record = decode_control(message->view());
    *message = SecretBytes();
    if (!record) {
      fail(record.error());
      return;
    }
    handle_receiver_control(std::move(*record));
  }
}

void TransferSession::handle_receiver_control(ControlEnvelope rec) {
  if (rec.kind == kKindHello) return;  // the first one was the connection's
  if (rec.kind == kKindOffer) {
    // The id stands both in the record and in the offer inside it; the two must agree, since later
    // records name the transfer by id alone.
    if (!rec.offer || rec.offer->transfer_id != rec.transfer_id || !validate_offer(*rec.offer)) {
      fail(Error(kErrProtocolInvalid));
      return;
    }
    bool fault = false;
    {
      MutexLock lock(mu_);
      if (closed_ || !alive() || terminal_locked() || active_ ||
          offers_.size() >= kMaxPendingOffers) {
        return;  // dropped without an answer; the sender's budget ends its transfer
      }
      Offer o = *rec.offer;
      // The sender's capabilities travel in the record's reason and are kept with the offer, so
      // that the worker later knows whether to run the prefix phase.
      o.cumulative_ack = has_capability(rec.reason, kCapCumulativeAck);
      o.prefix_phase = has_capability(rec.reason, kCapPrefixPhase);
      if (auto it = offers_.find(o.transfer_id); it != offers_.end()) {
        // A repeat of the same offer is harmless, while the same id with other contents is a
        // fault. It is only noted here because fail() takes mu_ itself.
        fault = !(it->second == o);
      } else {
        offers_.emplace(o.transfer_id, o);
        phase_ = SessionPhase::kOffer;
      }
    }
    if (fault) fail(Error(kErrProtocolInvalid));
    return;
  }
  if (rec.kind == kKindCancel) {
    std::function<void()> stop;
    std::optional<Offer> removed;
    {
      MutexLock lock(mu_);
      if (terminal_locked()) return;
      // A running transfer is only stopped and marked for discard; its worker then cleans up and
      // reports the end. A pending offer has no worker, so its end is reported below. An unknown
      // id is ignored.
      if (active_ && active_->transfer_id == rec.transfer_id) {
        discard_transfer_ = true;
        stop = active_stop_;
      } else if (auto it = offers_.find(rec.transfer_id); it != offers_.end()) {
        removed = it->second;
        offers_.erase(it);
      }
    }
    if (stop) {
      stop();
    } else if (removed) {
      finish_transfer(*removed, Error(kErrCancelled));
    }
    return;
  }
  if (rec.kind == kKindSessionEnd) {
    std::function<void()> stop;
    std::shared_ptr<ChannelTransport> t;
    {
      MutexLock lock(mu_);
      // The phase becomes closed before the worker is stopped, so finish_transfer() finds a
      // terminal phase and gives an unfinished transfer's row that phase. A failed session keeps
      // its error.
      if (phase_ != SessionPhase::kFailed && !closed_) {
        phase_ = SessionPhase::kClosed;
        error_text_.clear();
        invitation_.clear();
        offers_.clear();
      }
      stop = active_stop_;
      t = transport_;
    }
    // Acknowledged whatever the phase, because the sender may be waiting for this record, though
    // it waits no longer than its own limit.
    if (t) {
      auto [limited, end] = Context::with_timeout(ctx_, kNoticeLimit, clock_);
      CancelOnExit done(end);
      ControlEnvelope ack;
      ack.kind = kKindSessionEndAck;
      ack.transfer_id = rec.transfer_id;
      ignore_result(t->send_control(limited, ack), "the sender stops either way");
    }
    if (stop) stop();
    return;
  }
  if (rec.kind == kKindSourceReady || rec.kind == kKindSourceProgress) {
    handle_prefix_phase(rec);
    return;
  }
  // A kind that is not handled above ends the session; nothing is skipped in the hope that it was
  // optional.
  fail(Error(kErrProtocolInvalid));
}

// ---- the prefix phase ----

void TransferSession::install_prefix_phase(const std::string& transfer_id, uint64_t offset,
                                           uint64_t size, std::function<void()> touch) {
  MutexLock lock(mu_);
  if (closed_ || !alive() || !active_ || active_->transfer_id != transfer_id) return;
  // The resume offset is both the value that source-ready must name and the highest progress
  // allowed, and it is held to the file's size: offset 5000 for a file of 4000 bytes gives 4000.
  uint64_t start = std::min(offset, size);
  prefix_phase_ = PrefixPhaseState{transfer_id, start, start, 0, false, std::move(touch)};
}

void TransferSession::clear_prefix_phase(const std::string& transfer_id) {
  MutexLock lock(mu_);
  if (prefix_phase_ && prefix_phase_->transfer_id == transfer_id) prefix_phase_.reset();
}

void TransferSession::handle_prefix_phase(const ControlEnvelope& rec) {
  // Records that do not fit are ignored, never a fault. The activity mark runs under the
  // session lock (session, then activity).
  MutexLock lock(mu_);
  if (!prefix_phase_ || rec.transfer_id != prefix_phase_->transfer_id || closed_ || !alive()) {
    return;
  }
  PrefixPhaseState& s = *prefix_phase_;
  // Ready is taken once and only with the exact start; progress must rise and stay within the
  // limit. With a start of 4096, progress 1024 then 4096 counts, a second 1024 does not, and ready
  // at 4096 ends the phase. With a start of 0 no progress fits, only ready.
  if (rec.kind == kKindSourceReady) {
    if (s.ready || rec.offset != s.start) return;
    s.ready = true;
  } else {
    if (s.ready || rec.offset <= s.last || rec.offset > s.limit) return;
    s.last = rec.offset;
  }
  // Only records that moved the phase forward count as activity; repeats do not.
  if (s.touch) s.touch();
}

// ---- the user's verbs ----

const Offer* TransferSession::acceptable_locked(const std::string& transfer_id) const {
  // The pointer leads into offers_, so it is good only while mu_ is held and until the entry is
  // erased. Callers copy the offer.
  auto it = offers_.find(transfer_id);
  if (it == offers_.end() || active_ || !ready_ || closed_ || terminal_locked()) return nullptr;
  return &it->second;
}

Status TransferSession::accept(std::string_view transfer_id, std::string_view target) {
  if (role_ != SessionRole::kReceiver) return cadrem::fail(kErrSessionRoleInvalid);
  const std::string tid(transfer_id);
  Offer offer;
  {
    MutexLock lock(mu_);
    const Offer* o = acceptable_locked(tid);
    if (!o) return cadrem::fail(kErrConsentRequired);
    offer = *o;
  }
  // The file system and the target lock are dealt with outside the session lock. The target
  // is made absolute and its checkpoint names derived here, once, for everything below.
  auto resolved = receive_target(target, offer);
  if (!resolved) return public_form(resolved.error());
  // Checked before the lease is taken: an existing file is never a target, whatever the offer
  // says.
  CADREM_TRY(nothing_at(resolved->path, kErrTargetExists));
  auto lease = acquire_target_lease(resolved->path);
  if (!lease) return public_form(lease.error());
  auto held = std::make_shared<TargetLease>(std::move(*lease));

  std::shared_ptr<TransferContext> tc;
  {
    MutexLock lock(mu_);
    const Offer* o = acceptable_locked(tid);
    // The lock was released for the file work, so the offer may have been cancelled, rejected or
    // accepted by another call meanwhile. Only the very offer the user agreed to is started.
    if (!o || !(*o == offer)) {
      held->release();
      return cadrem::fail(kErrConsentRequired);
    }
    tc = TransferContext::start(ctx_, kInitialBudget, clock_);
    discard_transfer_ = false;
    active_ = offer;
    // The function shares ownership of the transfer context, so cancel() or close() can call a
    // copy of it even after the worker has returned.
    active_stop_ = [tc] { tc->stop(); };
    receive_worker_active_ = true;
    phase_ = SessionPhase::kVerifying;
    offers_.erase(tid);
    // Counted under the same lock that makes the offer active and before the spawn, so run()
    // cannot finish between the two.
    add_worker();
  }
  // Written before the spawn, so this first row cannot overwrite one that the worker has already
  // reported.
  ignore_result(progress_.update(offer_progress(offer, kPhaseVerifying)),
                "the session's one transfer");
  tasks_.spawn([this, tc, offer, target = std::move(*resolved), held] {
    accept_worker(tc, offer, target, held);
  });
  return ok();
}

Status TransferSession::reject(std::string_view transfer_id) {
  if (role_ != SessionRole::kReceiver) return cadrem::fail(kErrSessionRoleInvalid);
  Offer offer;
  std::shared_ptr<ChannelTransport> t;
  {
    MutexLock lock(mu_);
    auto it = offers_.find(transfer_id);
    if (it == offers_.end() || !ready_ || closed_) return cadrem::fail(kErrConsentRequired);
    offer = it->second;
    // Taken out before the lock is released, so a concurrent accept() cannot start what is being
    // refused.
    offers_.erase(it);
    t = transport_;
  }
  ControlEnvelope rec;
  rec.kind = kKindReject;
  rec.transfer_id = offer.transfer_id;
  rec.reason = kReasonUserRejected;
  Status sent = t ? t->send_control(ctx_, rec) : Status(cadrem::fail(kErrTransportClosed));
  if (!sent) {
    // A refusal that could not be sent ends the transfer with the send's error; one that was sent
    // ends it as cancelled. Either way the session is over, as it carries one file.
    finish_transfer(offer, sent.error());
    return sent;
  }
  finish_transfer(offer, Error(kErrCancelled));
  return ok();
}

bool TransferSession::begin_discard(const std::string& transfer_id) {
  MutexLock lock(mu_);
  if (transfer_id.empty() || closed_ || active_ || receive_worker_active_ ||
      discarding_.contains(transfer_id) || discard_active_ > 0) {
    return false;
  }
  // Each discard gets a new event. Waiters hold their own pointer to the event they began with, so
  // a later discard does not prolong their wait.
  discard_idle_ = std::make_shared<Event>();
  ++discard_active_;
  discarding_.insert(transfer_id);
  return true;
}

void TransferSession::end_discard(const std::string& transfer_id) {
  MutexLock lock(mu_);
  discarding_.erase(transfer_id);
  if (discard_active_ > 0 && --discard_active_ == 0) discard_idle_->set();
}

bool TransferSession::wait_discard(std::chrono::nanoseconds timeout) {
  std::shared_ptr<Event> idle;
  {
    MutexLock lock(mu_);
    if (!discard_idle_) {
      // No discard has ever run: an event that is already set makes the wait succeed at once.
      discard_idle_ = std::make_shared<Event>();
      discard_idle_->set();
    }
    idle = discard_idle_;
  }
  // Zero or a negative timeout only polls.
  if (timeout <= std::chrono::nanoseconds::zero()) return idle->is_set();
  return idle->wait_for(timeout);
}

Status TransferSession::discard(std::string_view transfer_id) {
  const std::string tid(transfer_id);
  RetainedCheckpoint entry;
  {
    MutexLock lock(mu_);
    if (role_ != SessionRole::kReceiver) return cadrem::fail(kErrSessionRoleInvalid);
    if (closed_) return cadrem::fail(kErrSessionClosed);
    if (active_ || receive_worker_active_) return cadrem::fail(kErrSessionBusy);
    auto it = retained_checkpoints_.find(tid);
    if (it == retained_checkpoints_.end()) return cadrem::fail(kErrDiscardUnavailable);
    entry = it->second;
  }
  // Checks the session again, since the lock was released after the first look, and admits one
  // discard at a time for the whole session.
  if (!begin_discard(tid)) {
    MutexLock lock(mu_);
    return cadrem::fail(closed_ ? kErrSessionClosed : kErrSessionBusy);
  }
  // Ends the discard on every return below. The checks further down return while holding mu_, but
  // their lock sits in an inner block and is released before this destructor takes mu_ again.
  struct EndDiscard {
    TransferSession& s;
    const std::string& tid;
    ~EndDiscard() { s.end_discard(tid); }
  } end_discard{*this, tid};

  // The folder is checked again as when the receive was accepted; the names stay those derived
  // then.
  const ReceiveTarget& target = entry.target;
  if (auto again = target_path(target.path); !again) return public_form(again.error());
  CADREM_TRY(nothing_at(target.path, kErrDiscardUnavailable));
  auto lease = acquire_target_lease(target.path);
  if (!lease) return public_form(lease.error());
  {
    MutexLock lock(mu_);
    if (closed_) return cadrem::fail(kErrSessionClosed);
    if (active_) return cadrem::fail(kErrSessionBusy);
    // The entry must still be the one copied above, with the same target path and the same offer,
    // before any file is removed on its word.
    auto it = retained_checkpoints_.find(tid);
    if (it == retained_checkpoints_.end() || it->second.target.path != target.path ||
        !(it->second.offer == entry.offer)) {
      return cadrem::fail(kErrDiscardUnavailable);
    }
  }
  // Looked at again now that the lease is held: a file may have appeared at the target after the
  // first look.
  CADREM_TRY(nothing_at(target.path, kErrDiscardUnavailable));

  const CheckpointPaths& paths = target.files;
  auto journal = fs::lstat_entry(paths.journal);
  if (!journal) return public_form(journal.error());
  // The journal must be there, be a regular file and be no larger than a journal may be. The look
  // does not follow links, so a symbolic link fails too. The partial file may be missing, but if
  // present it must be regular.
  if (!*journal || !S_ISREG((*journal)->st_mode) ||
      static_cast<uint64_t>((*journal)->st_size) > kMaxJournalBytes) {
    return cadrem::fail(kErrCheckpointInvalid);
  }
  auto partial = fs::lstat_entry(paths.partial);
  if (!partial) return public_form(partial.error());
  if (*partial && !S_ISREG((*partial)->st_mode)) return cadrem::fail(kErrCheckpointInvalid);

  if (auto removed = discard_selected_checkpoint(target, entry.offer); !removed) {
    return public_form(removed.error());
  }
  // Success means that both files are really gone. The entry is forgotten only after this, so a
  // discard that fails part way can be tried again.
  for (const std::string* path : {&paths.partial, &paths.journal}) {
    auto left = fs::lstat_entry(*path);
    if (!left) return public_form(left.error());
    if (*left) return cadrem::fail(kErrCheckpointInvalid);
  }
  {
    MutexLock lock(mu_);
    retained_checkpoints_.erase(tid);
  }
  set_discardable_progress(tid, false);
  return ok();
}

// ---- the accept worker ----

// One accepted offer, from the checkpoint to the end of the receive. Its outcome becomes the
// transfer's progress row and the session's phase.
void TransferSession::accept_worker(std::shared_ptr<TransferContext> tc, const Offer& offer,
                                    const ReceiveTarget& target,
                                    std::shared_ptr<TargetLease> lease) {
  const std::string& tid = offer.transfer_id;
  std::shared_ptr<ChannelTransport> t;
  {
    MutexLock lock(mu_);
    t = transport_;
  }
  Status outcome = t ? receive_accepted(*tc, *t, offer, target) : cadrem::fail(kErrTransportClosed);

  // True after success and for the errors after which the files belong to the commit; then they
  // are neither removed nor kept for a later discard.
  const bool custody = outcome || commit_custody_required(outcome.error());
  bool discard;
  {
    MutexLock lock(mu_);
    discard = discard_transfer_;
  }
  if (discard && !custody) {
    if (auto removed = discard_selected_checkpoint(target, offer); !removed) {
      // A partial file that could not be removed replaces the cancel as the outcome, so the user
      // learns that something was left behind.
      outcome = cadrem::fail(kErrCheckpointInvalid);
    }
  }
  // Worked out before tc is stopped below, while the context still shows how the receive itself
  // ended.
  if (!outcome) outcome = std::unexpected(transfer_result(*tc, outcome.error()));
  tc->stop();
  // Looked up while the lease is still held, so the answer describes what this receive left.
  const bool retained = !custody && retained_checkpoint_files(target);
  lease->release();
  if (retained) {
    MutexLock lock(mu_);
    // Recorded before the worker is marked finished; otherwise end_transport() would find nothing
    // retained and close the session, and the partial file could no longer be discarded.
    retained_checkpoints_[tid] = RetainedCheckpoint{target, offer};
  }
  finish_transfer(offer, outcome ? std::nullopt : std::optional<Error>(outcome.error()));
  // The phase's touch function refers to tc by reference. It runs under mu_ and clearing takes
  // mu_, so after this call it cannot run on a context that is gone.
  clear_prefix_phase(tid);
  mark_receive_worker_finished(tid);
  // Comes last, because run() may set done_ as soon as the count reaches zero.
  worker_done();
}

// The checkpoint (with the prefix phase when the offer asks for it), the accept and the receive.
Status TransferSession::receive_accepted(TransferContext& tc, ChannelTransport& t,
                                         const Offer& offer, const ReceiveTarget& target) {
  const Context& tctx = tc.context();
  const std::string& tid = offer.transfer_id;
  auto now = [this] { return clock_.now(); };
  ProgressFn store = [this](const Progress& p) {
    ignore_result(progress_.update(p), "a ninth transfer cannot happen in a one-file session");
  };

  Status outcome = ok();
  std::unique_ptr<ReceiveCheckpoint> checkpoint;
  std::unique_ptr<PhaseProgressPublisher> publisher;
  std::unique_ptr<ProgressNotifier> to_peer;
  if (offer.prefix_phase) {
    tc.touch();
    ControlEnvelope accepting;
    accepting.kind = kKindAccepting;
    accepting.transfer_id = tid;
    // Sent before the checkpoint is opened, so the sender hears from this side before the
    // verification of a long partial file begins.
    outcome = send_phase_control(tctx, &t, accepting, clock_);
    if (outcome) {
      publisher = std::make_unique<PhaseProgressPublisher>(
          tctx, &t, tid, std::string(kKindVerifyProgress), [&tc] { tc.stop(); }, clock_);
      // Holds a bare pointer to the publisher. It is declared after it and so destroyed first.
      to_peer = std::make_unique<ProgressNotifier>(
          [p = publisher.get()](const Progress& r) { p->publish(r.bytes); }, now);
    }
  }
  bool opened = false;
  if (outcome) {
    ProgressNotifier local(store, now);
    ByteCountFn verified = [&](uint64_t n) {
      // Every count marks activity, so a long verification is not taken for a stalled transfer.
      tc.touch();
      Progress p = offer_progress(offer, kPhaseVerifying);
      p.bytes = n;
      if (to_peer) to_peer->report(p);
      local.report(p);
    };
    auto open = open_checkpoint(tctx, target, verified, offer);
    if (publisher) {
      // Closed before the accept goes out, so the verification's progress is finished with first.
      // A failed close matters only if the checkpoint opened; otherwise the open's error is the
      // one to report.
      auto closed = publisher->close();
      if (open && !closed) outcome = closed;
    }
    if (!open) {
      outcome = std::unexpected(open.error());
    } else {
      checkpoint = std::move(*open);
      opened = static_cast<bool>(outcome);
    }
  }

  if (!opened) {
    // The refusal is sent only if the transfer's context is still live, and under ctx_ with its
    // own short limit.
    if (!tctx.done()) {
      auto [limited, end] = Context::with_timeout(ctx_, kNoticeLimit, clock_);
      CancelOnExit done(end);
      ControlEnvelope reject;
      reject.kind = kKindReject;
      reject.transfer_id = tid;
      reject.reason = kReasonCheckpointUnavailable;
      ignore_result(t.send_control(limited, reject), "the transfer has failed either way");
    }
  } else {
    const uint64_t resume = checkpoint->state().offset;
    // Installed before the accept is sent, since the sender's answer may arrive on the run task at
    // once and would be ignored without it.
    if (offer.prefix_phase) install_prefix_phase(tid, resume, offer.size, [&tc] { tc.touch(); });
    ControlEnvelope accept;
    accept.offset = resume;
    accept.prefix_sha256 = checkpoint->state().prefix_sha256;
    accept.kind = kKindAccept;
    accept.transfer_id = tid;
    outcome = t.send_control(tctx, accept);
    if (outcome) {
      advance_phase(SessionPhase::kReceiving);
      ProgressNotifier receiving(store, now);
      ReceiveHooks hooks;
      bool prefix_cleared = false;  // once: the session lock is not taken for every frame
      hooks.report = [&](const Progress& p) {
        // The first byte past the resume point shows that the sender has finished with the prefix.
        // Resuming at 4096, a report of 4096 keeps the phase and one of 5120 clears it.
        if (!prefix_cleared && p.phase == kPhaseReceiving && p.bytes > resume) {
          clear_prefix_phase(tid);
          prefix_cleared = true;
        }
        tc.touch();
        receiving.report(p);
      };
      hooks.discard_requested = [this] {
        MutexLock lock(mu_);
        return discard_transfer_;
      };
      hooks.clear_prefix_phase = [this, tid] { clear_prefix_phase(tid); };
      // The path argument is ignored: the receive writes to the file that the checkpoint already
      // opened instead of creating another.
      CreateFileFn create = [file = checkpoint->file()](const std::string&) {
        return Result<std::shared_ptr<ReceiveFile>>(file);
      };
      outcome = receive_with_state_and_prefix_phase(tctx, t, offer, target, create,
                                                    checkpoint.get(), hooks, clock_);
    }
  }
  // Reached on every path, so a file that was opened is closed even if the publisher or the accept
  // failed.
  if (checkpoint) ignore_result(checkpoint->file()->close(), "the outcome is already decided");
  return outcome;
}

void TransferSession::mark_receive_worker_finished(const std::string& transfer_id) {
  bool ended, retained;
  {
    MutexLock lock(mu_);
    receive_worker_active_ = false;
    ended = transport_ended_;
    retained = retained_checkpoints_.contains(transfer_id);
  }
  // The earlier end_transport() left the session open for this worker. Now that the flag is down,
  // a second call closes it unless a checkpoint is retained.
  if (ended) end_transport();
  if (retained) set_discardable_progress(transfer_id, true);
}

}  // namespace cadrem::filetransfer
