#include "transfer/filetransfer/manager.h"

#include <sys/stat.h>

#include "core/random.h"
#include "transfer/filetransfer/checkpoint.h"
#include "transfer/filetransfer/errors.h"
#include "transfer/filetransfer/frame_io.h"
#include "transfer/filetransfer/invitation.h"
#include "transfer/filetransfer/prefix_phase.h"
#include "transfer/filetransfer/receiver.h"
#include "transfer/filetransfer/session.h"
#include "transfer/filetransfer/source.h"
#include "transfer/filetransfer/transfer_context.h"

namespace cadrem::filetransfer {
namespace {

std::unexpected<Error> public_form(const Error& e) {
  return std::unexpected(safe_transfer_error(e));
}

// Fails with `exists_code` when anything is at `path` (not following a link), with the public
// form of a failure to look.
Status nothing_at(const std::string& path, std::string_view exists_code) {
  auto entry = fs::lstat_entry(path);
  if (!entry) return public_form(entry.error());
  if (*entry) return fail(exists_code);
  return ok();
}

Progress row(const Offer& offer, std::string_view phase) {
  Progress p;
  p.transfer_id = offer.transfer_id;
  p.name = offer.name;
  p.phase = phase;
  p.total = offer.size;
  return p;
}

// The preparation of a sender's source, after begin_preparation marked it.
Result<Offer> prepare_source(TransferSession& s, const std::string& path) {
  ProgressFn keep = throttle_progress([&s](const Progress& p) {
    std::lock_guard lock(s.mu);
    if (!s.closed && s.alive()) s.preparation = p;
  });
  auto prepared = prepare_context(s.ctx, path, keep);
  Result<Offer> out = fail(kErrSessionClosed);
  bool start = false;
  {
    std::lock_guard lock(s.mu);
    s.preparing = false;
    s.preparation.reset();
    if (!s.closed && s.alive() && !s.terminal_locked()) {
      s.phase = s.ready ? kPhaseReady : kPhaseConnecting;
      if (!prepared) {
        Error e = safe_transfer_error(prepared.error());
        s.error_text = e.text();
        out = std::unexpected(e);
      } else {
        s.source_path = path;
        s.source_offer = *prepared;
        out = *prepared;
        start = s.ready;
      }
    }
  }
  if (out) {
    (void)s.progress.update(row(*out, kPhaseOffering));  // the session's first transfer
    if (start) s.start_provider_transfer();
  }
  s.worker_done();
  return out;
}

// One accepted offer, from the checkpoint to the end of the receive. Its outcome becomes the
// transfer's progress row and the session's phase.
void accept_worker(TransferSession& s, std::shared_ptr<TransferContext> tc, const Offer& offer,
                   const std::string& target, std::shared_ptr<TargetLease> lease) {
  const Context& tctx = tc->context();
  const std::string& tid = offer.transfer_id;
  std::shared_ptr<ChannelTransport> t;
  {
    std::lock_guard lock(s.mu);
    t = s.transport;
  }
  auto now = [clock = s.env->clock] { return clock->now(); };
  ProgressFn store = [&s](const Progress& p) {
    (void)s.progress.update(p);  // a ninth transfer cannot happen in a one-file session
  };

  Status outcome = ok();
  std::unique_ptr<ReceiveCheckpoint> checkpoint;
  bool opened = false;
  if (!t) outcome = fail(kErrTransportClosed);
  std::unique_ptr<PhaseProgressPublisher> publisher;
  std::unique_ptr<ProgressNotifier> to_peer;
  if (outcome && offer.prefix_phase) {
    tc->touch();
    ControlEnvelope accepting;
    accepting.kind = kKindAccepting;
    accepting.transfer_id = tid;
    outcome = send_phase_control(tctx, t.get(), accepting);
    if (outcome) {
      publisher = std::make_unique<PhaseProgressPublisher>(
          tctx, t.get(), tid, std::string(kKindVerifyProgress), [tc] { tc->stop(); });
      to_peer = std::make_unique<ProgressNotifier>(
          [p = publisher.get()](const Progress& r) { p->publish(r.bytes); }, now);
    }
  }
  if (outcome) {
    ProgressNotifier local(store, now);
    ByteCountFn verified = [&](uint64_t n) {
      tc->touch();
      Progress p = row(offer, kPhaseVerifying);
      p.bytes = n;
      if (to_peer) to_peer->report(p);
      local.report(p);
    };
    auto open = open_checkpoint(tctx, target, verified, offer);
    if (publisher) {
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
    if (!tctx.done() && t) {
      auto [limited, end] = Context::with_timeout(s.ctx, kNoticeLimit, *s.env->clock);
      CancelOnExit done(end);
      ControlEnvelope reject;
      reject.kind = kKindReject;
      reject.transfer_id = tid;
      reject.reason = kReasonCheckpointUnavailable;
      (void)t->send_control(limited, reject);  // the transfer has failed either way
    }
  } else {
    const uint64_t resume = checkpoint->state().offset;
    if (offer.prefix_phase) s.install_prefix_phase(tid, resume, offer.size, [tc] { tc->touch(); });
    ControlEnvelope accept;
    accept.offset = resume;
    accept.prefix_sha256 = checkpoint->state().prefix_sha256;
    accept.kind = kKindAccept;
    accept.transfer_id = tid;
    outcome = t->send_control(tctx, accept);
    if (outcome) {
      s.advance_phase(kPhaseReceiving);
      ProgressNotifier receiving(store, now);
      ReceiveHooks hooks;
      bool prefix_cleared = false;  // once: the session lock is not taken for every frame
      hooks.report = [&](const Progress& p) {
        if (!prefix_cleared && p.phase == kPhaseReceiving && p.bytes > resume) {
          s.clear_prefix_phase(tid);
          prefix_cleared = true;
        }
        tc->touch();
        receiving.report(p);
      };
      hooks.discard_requested = [&s] {
        std::lock_guard lock(s.mu);
        return s.discard_transfer;
      };
      hooks.clear_prefix_phase = [&s, tid] { s.clear_prefix_phase(tid); };
      CreateFileFn create = [file = checkpoint->file()](const std::string&) {
        return Result<std::shared_ptr<ReceiveFile>>(file);
      };
      outcome = receive_with_state_and_prefix_phase(tctx, *t, offer, target, create,
                                                    checkpoint.get(), hooks);
    }
  }
  if (checkpoint) (void)checkpoint->file()->close();  // the outcome is already decided

  const bool custody = outcome || commit_custody_required(outcome.error());
  bool discard;
  {
    std::lock_guard lock(s.mu);
    discard = s.discard_transfer;
  }
  if (discard && !custody) {
    if (auto removed = discard_selected_checkpoint(target, offer); !removed) {
      outcome = fail(kErrCheckpointInvalid);
    }
  }
  if (!outcome) outcome = std::unexpected(transfer_result(*tc, outcome.error()));
  tc->stop();
  const bool retained = !custody && retained_checkpoint_files(target, offer);
  lease->release();
  if (retained) s.retain_terminal_checkpoint(offer, target);
  s.finish_transfer(offer, outcome ? std::nullopt : std::optional<Error>(outcome.error()));
  s.clear_prefix_phase(tid);
  s.mark_receive_worker_finished(tid);
  s.worker_done();
}

}  // namespace

Manager::Manager(const Context& ctx, nativepairing::Config config, ManagerOptions options)
    : ctx_(ctx), env_(std::make_shared<SessionEnv>()) {
  env_->config = std::move(config);
  Connector fallback = default_connector();
  env_->connector.link = options.connector.link ? options.connector.link : fallback.link;
  env_->connector.channel =
      options.connector.channel ? options.connector.channel : fallback.channel;
  env_->clock = options.clock;
  env_->wall = options.wall;
}

Manager::~Manager() {
  close();
  std::map<std::string, std::shared_ptr<TransferSession>, std::less<>> sessions;
  {
    std::lock_guard lock(mu_);
    sessions.swap(sessions_);
  }
  sessions.clear();  // each waits for its tasks
}

std::string Manager::invitation_origin() const {
  return env_->config.invitation_origin.empty() ? env_->config.origin
                                                : env_->config.invitation_origin;
}

Result<std::shared_ptr<TransferSession>> Manager::find(std::string_view session_id) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return fail(kErrSessionUnknown);
  return it->second;
}

Result<SessionSnapshot> Manager::create() {
  SecretBytes secret(32);
  CADREM_TRY(random_fill(secret.span()));
  CADREM_ASSIGN(std::string id, random_id());
  CADREM_ASSIGN(Invitation inv, make_invitation_at(invitation_origin(), secret, env_->wall->now()));
  return register_session(std::move(id), std::string(kRoleSender), std::move(inv.link),
                          std::move(secret), inv.deadline);
}

Result<SessionSnapshot> Manager::join(std::string_view text) {
  CADREM_ASSIGN(ParsedInvitation parsed,
                parse_invitation_with_deadline(invitation_origin(), text, env_->wall->now()));
  CADREM_ASSIGN(std::string id, random_id());
  return register_session(std::move(id), std::string(kRoleReceiver), "", std::move(parsed.secret),
                          parsed.deadline);
}

Result<SessionSnapshot> Manager::register_session(std::string id, std::string role,
                                                  std::string link, SecretBytes secret,
                                                  WallTime deadline) {
  // The secret is wiped as it goes on every failure.
  if (secret.size() != 32 || (role != kRoleSender && role != kRoleReceiver)) {
    return fail(kErrProtocolInvalid);
  }
  const WallTime now = env_->wall->now();
  const WallTime cap = file_invitation_deadline(now);
  if (deadline == WallTime() || deadline > cap) deadline = cap;
  if (now >= deadline) return fail(kErrInvitationExpired);
  const SteadyTime steady_deadline = env_->clock->now() + (deadline - now);

  std::lock_guard lock(mu_);
  if (closed_ || ctx_.done()) return fail(kErrSessionClosed);
  if (sessions_.size() >= kMaxSessions) return fail(kErrSessionBusy);
  auto s = std::make_shared<TransferSession>(env_, ctx_, id, std::move(role), std::move(link),
                                             std::move(secret), steady_deadline);
  sessions_.emplace(id, s);
  s->start();
  return s->snapshot();
}

Result<SessionSnapshot> Manager::state(std::string_view session_id) {
  CADREM_ASSIGN(auto s, find(session_id));
  return s->snapshot();
}

Result<std::vector<Offer>> Manager::offers(std::string_view session_id) {
  CADREM_ASSIGN(auto s, find(session_id));
  return s->snapshot().offers;
}

Result<std::vector<Progress>> Manager::transfers(std::string_view session_id) {
  CADREM_ASSIGN(auto s, find(session_id));
  return s->snapshot().transfers;
}

Result<std::shared_ptr<TransferSession>> Manager::begin_preparation(std::string_view session_id) {
  CADREM_ASSIGN(auto s, find(session_id));
  if (s->role != kRoleSender) return fail(kErrSessionRoleInvalid);
  std::lock_guard lock(s->mu);
  if (s->closed || !s->alive() || s->terminal_locked() || s->preparing || s->active ||
      s->source_offer) {
    return fail(kErrSessionBusy);
  }
  s->preparing = true;
  s->phase = kPhasePreparing;
  s->error_text.clear();
  s->add_worker();
  return s;
}

Status Manager::begin_source(std::string_view session_id, std::string_view path) {
  CADREM_ASSIGN(auto s, begin_preparation(session_id));
  s->spawn([raw = s.get(), p = std::string(path)] {
    (void)prepare_source(*raw, p);  // a failure shows as the session's phase and error
  });
  return ok();
}

Result<Offer> Manager::choose_source(std::string_view session_id, std::string_view path) {
  CADREM_ASSIGN(auto s, begin_preparation(session_id));
  return prepare_source(*s, std::string(path));
}

Status Manager::accept(std::string_view session_id, std::string_view transfer_id,
                       std::string_view target) {
  CADREM_ASSIGN(auto s, find(session_id));
  if (s->role != kRoleReceiver) return fail(kErrSessionRoleInvalid);
  const std::string tid(transfer_id);
  auto pending = [&]() -> const Offer* {
    auto it = s->offers.find(tid);
    if (it == s->offers.end() || s->active || !s->ready || s->closed || s->terminal_locked()) {
      return nullptr;
    }
    return &it->second;
  };
  Offer offer;
  {
    std::lock_guard lock(s->mu);
    const Offer* o = pending();
    if (!o) return fail(kErrConsentRequired);
    offer = *o;
  }
  // The file system and the target lock are dealt with outside the session lock.
  auto abs = target_path(target);
  if (!abs) return public_form(abs.error());
  CADREM_TRY(nothing_at(*abs, kErrTargetExists));
  auto lease = acquire_target_lease(*abs);
  if (!lease) return public_form(lease.error());
  auto held = std::make_shared<TargetLease>(std::move(*lease));

  std::shared_ptr<TransferContext> tc;
  {
    std::lock_guard lock(s->mu);
    const Offer* o = pending();
    if (!o || !(*o == offer)) {
      held->release();
      return fail(kErrConsentRequired);
    }
    tc = TransferContext::start(s->ctx, kInitialBudget, *env_->clock);
    s->discard_transfer = false;
    s->active = offer;
    s->active_stop = [tc] { tc->stop(); };
    s->receive_worker_active = true;
    s->phase = kPhaseVerifying;
    s->offers.erase(tid);
    s->add_worker();
  }
  (void)s->progress.update(row(offer, kPhaseVerifying));  // the session's one transfer
  s->spawn([raw = s.get(), tc, offer, target = *abs, held] {
    accept_worker(*raw, tc, offer, target, held);
  });
  return ok();
}

Status Manager::reject(std::string_view session_id, std::string_view transfer_id) {
  CADREM_ASSIGN(auto s, find(session_id));
  if (s->role != kRoleReceiver) return fail(kErrSessionRoleInvalid);
  Offer offer;
  std::shared_ptr<ChannelTransport> t;
  {
    std::lock_guard lock(s->mu);
    auto it = s->offers.find(transfer_id);
    if (it == s->offers.end() || !s->ready || s->closed) return fail(kErrConsentRequired);
    offer = it->second;
    s->offers.erase(it);
    t = s->transport;
  }
  ControlEnvelope rec;
  rec.kind = kKindReject;
  rec.transfer_id = offer.transfer_id;
  rec.reason = kReasonUserRejected;
  Status sent = t ? t->send_control(s->ctx, rec) : Status(fail(kErrTransportClosed));
  if (!sent) {
    s->finish_transfer(offer, sent.error());
    return sent;
  }
  s->finish_transfer(offer, Error(kErrCancelled));
  return ok();
}

Status Manager::cancel(std::string_view session_id, std::string_view transfer_id) {
  CADREM_ASSIGN(auto s, find(session_id));
  std::function<void()> stop;
  std::shared_ptr<ChannelTransport> t;
  Offer offer;
  bool connected;
  {
    std::lock_guard lock(s->mu);
    if (!s->active || s->active->transfer_id != transfer_id) return fail(kErrSessionBusy);
    s->discard_transfer = true;
    stop = s->active_stop;
    t = s->transport;
    offer = *s->active;
    connected = s->ready && t;
  }
  if (stop) stop();
  if (connected) {
    auto [limited, end] = Context::with_timeout(s->ctx, kNoticeLimit, *env_->clock);
    CancelOnExit done(end);
    (void)filetransfer::cancel(limited, *t, offer);  // the notices are a courtesy
    ControlEnvelope rec;
    rec.kind = kKindCancel;
    rec.transfer_id = offer.transfer_id;
    rec.reason = kReasonUserCancelled;
    (void)t->send_control(limited, rec);
  }
  return ok();
}

Status Manager::discard(std::string_view session_id, std::string_view transfer_id) {
  std::shared_ptr<TransferSession> s;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return fail(kErrSessionUnknown);
    if (closed_) return fail(kErrSessionClosed);
    s = it->second;
  }
  const std::string tid(transfer_id);
  RetainedCheckpoint entry;
  {
    std::lock_guard lock(s->mu);
    if (s->role != kRoleReceiver) return fail(kErrSessionRoleInvalid);
    if (s->closed) return fail(kErrSessionClosed);
    if (s->active || s->receive_worker_active) return fail(kErrSessionBusy);
    auto it = s->retained_checkpoints.find(tid);
    if (it == s->retained_checkpoints.end()) return fail(kErrDiscardUnavailable);
    entry = it->second;
  }
  if (!s->begin_discard(tid)) {
    std::lock_guard lock(s->mu);
    return fail(s->closed ? kErrSessionClosed : kErrSessionBusy);
  }
  struct EndDiscard {
    TransferSession& s;
    const std::string& tid;
    ~EndDiscard() { s.end_discard(tid); }
  } end_discard{*s, tid};

  auto abs = target_path(entry.target);
  if (!abs) return public_form(abs.error());
  CADREM_TRY(nothing_at(*abs, kErrDiscardUnavailable));
  auto lease = acquire_target_lease(*abs);
  if (!lease) return public_form(lease.error());
  {
    std::lock_guard lock(s->mu);
    if (s->closed) return fail(kErrSessionClosed);
    if (s->active) return fail(kErrSessionBusy);
    auto it = s->retained_checkpoints.find(tid);
    if (it == s->retained_checkpoints.end() || it->second.target != entry.target ||
        !(it->second.offer == entry.offer)) {
      return fail(kErrDiscardUnavailable);
    }
  }
  CADREM_TRY(nothing_at(*abs, kErrDiscardUnavailable));

  const CheckpointPaths paths = checkpoint_paths(*abs, entry.offer);
  auto journal = fs::lstat_entry(paths.journal);
  if (!journal) return public_form(journal.error());
  if (!*journal || !S_ISREG((*journal)->st_mode) ||
      static_cast<uint64_t>((*journal)->st_size) > kMaxJournalBytes) {
    return fail(kErrCheckpointInvalid);
  }
  auto partial = fs::lstat_entry(paths.partial);
  if (!partial) return public_form(partial.error());
  if (*partial && !S_ISREG((*partial)->st_mode)) return fail(kErrCheckpointInvalid);

  if (auto removed = discard_selected_checkpoint(*abs, entry.offer); !removed) {
    return public_form(removed.error());
  }
  for (const std::string* path : {&paths.partial, &paths.journal}) {
    auto left = fs::lstat_entry(*path);
    if (!left) return public_form(left.error());
    if (*left) return fail(kErrCheckpointInvalid);
  }
  {
    std::lock_guard lock(s->mu);
    s->retained_checkpoints.erase(tid);
  }
  s->set_discardable_progress(tid, false);
  return ok();
}

Status Manager::stop(std::string_view session_id) {
  CADREM_ASSIGN(auto s, find(session_id));
  s->notify_peer_end();
  s->close();
  bool ended = s->wait(kStopWait);
  bool idle = s->wait_discard(kStopWait);
  if (!ended || !idle) return fail(kErrTransportClosed);
  std::lock_guard lock(mu_);
  if (auto it = sessions_.find(session_id); it != sessions_.end() && it->second == s) {
    sessions_.erase(it);
  }
  return ok();
}

void Manager::close() {
  std::vector<std::shared_ptr<TransferSession>> all;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (const auto& [id, s] : sessions_) all.push_back(s);
  }
  for (const auto& s : all) {
    s->close();
    (void)s->wait(kStopWait);          // Close reports nothing
    (void)s->wait_discard(kStopWait);  // likewise
  }
}

}  // namespace cadrem::filetransfer
