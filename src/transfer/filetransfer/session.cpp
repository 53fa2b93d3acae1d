#include "transfer/filetransfer/session.h"

#include <algorithm>

#include "core/encoding.h"
#include "core/random.h"
#include "transfer/filetransfer/errors.h"
#include "transfer/filetransfer/prefix_phase.h"
#include "transfer/filetransfer/sender.h"
#include "transfer/filetransfer/transfer_context.h"

namespace cadrem::filetransfer {
namespace {

bool cancellation(const Error& e) { return e.is(kErrCancelled) || e.is(kContextCanceled); }

std::string_view opposite_role(std::string_view role) {
  return role == kRoleSender ? kRoleReceiver : kRoleSender;
}

void close_both(MessageChannel* channel, SessionLink* link) {
  if (channel) (void)channel->close();  // the failure that brought us here is what counts
  if (link) link->close();
}

}  // namespace

Result<std::string> random_id() {
  uint8_t raw[16];
  CADREM_TRY(random_fill(raw));
  return hex_encode(ByteView(raw, sizeof raw));
}

TransferSession::TransferSession(std::shared_ptr<const SessionEnv> env_in, const Context& parent,
                                 std::string id_in, std::string role_in, std::string invitation_in,
                                 SecretBytes secret_in, SteadyTime deadline)
    : env(std::move(env_in)),
      id(std::move(id_in)),
      role(std::move(role_in)),
      invitation(std::move(invitation_in)),
      secret(std::move(secret_in)),
      setup_deadline(deadline) {
  std::tie(ctx, cancel) = Context::with_cancel(parent);
}

TransferSession::~TransferSession() {
  close();
  tasks_.join();
}

void TransferSession::start() {
  {
    std::lock_guard lock(mu);
    if (started_) return;
    started_ = true;
  }
  tasks_.spawn([this] { run(); });
}

// ---- connection ----

Status TransferSession::connect() {
  SecretBytes copy;
  bool creator;
  {
    std::lock_guard lock(mu);
    copy = secret.clone();
    creator = role == kRoleSender;
  }
  auto linked = env->connector.link(ctx, env->config, copy, creator);
  copy = SecretBytes();
  if (!linked) return std::unexpected(linked.error());
  std::shared_ptr<SessionLink> l = std::move(*linked);

  {
    std::lock_guard lock(mu);
    copy = secret.clone();
  }
  auto opened = env->connector.channel(ctx, *l, copy, creator);
  copy = SecretBytes();
  if (!opened) {
    l->close();
    return std::unexpected(opened.error());
  }
  std::shared_ptr<MessageChannel> ch = std::move(*opened);

  ControlEnvelope hello;
  hello.kind = kKindHello;
  hello.role = role;
  hello.reason = kCapSessionEndAck;
  if (auto sent = send_control_payload(ctx, *ch, hello); !sent) {
    close_both(ch.get(), l.get());
    return sent;
  }
  // No limit of its own: the set-up timer ends the wait by cancelling the context.
  auto first = ch->incoming().pop(ctx);
  if (!first) {
    close_both(ch.get(), l.get());
    if (auto e = ctx.err()) return std::unexpected(*e);
    return cadrem::fail(kErrTransportClosed);
  }
  auto record = decode_control(first->view());
  *first = SecretBytes();
  if (!record || record->kind != kKindHello || record->role != opposite_role(role)) {
    close_both(ch.get(), l.get());
    return cadrem::fail(kErrProtocolInvalid);
  }
  {
    std::lock_guard lock(mu);
    peer_end_ack = has_capability(record->reason, kCapSessionEndAck);
  }
  return commit_ready(std::move(l), std::move(ch));
}

Status TransferSession::commit_ready(std::shared_ptr<SessionLink> l,
                                     std::shared_ptr<MessageChannel> ch) {
  bool expire;
  {
    std::lock_guard lock(mu);
    bool expired = phase == kPhaseFailed && error_text == kErrInvitationExpired;
    bool passed = env->clock->now() >= setup_deadline;
    bool over = closed || terminal_locked();
    bool live = alive();
    expire = expired || (passed && !over && live);
    if (!expire && !over && live && l && ch) {
      transport = std::make_shared<ChannelTransport>(ch);
      link = std::move(l);
      channel = std::move(ch);
      ready = true;
      phase = preparing ? kPhasePreparing : kPhaseReady;
      invitation.clear();
      return ok();
    }
  }
  close_both(ch.get(), l.get());
  if (expire) {
    expire_setup();
    return cadrem::fail(kErrInvitationExpired);
  }
  if (auto e = ctx.err()) return std::unexpected(*e);
  return cadrem::fail(kErrTransportClosed);
}

void TransferSession::expire_setup() {
  {
    std::lock_guard lock(mu);
    if (ready || closed || terminal_locked()) return;
    phase = kPhaseFailed;
    error_text = kErrInvitationExpired;
    invitation.clear();
  }
  cancel();
}

void TransferSession::fail(std::optional<Error> err) {
  Error e = err ? *err : Error(kErrProtocolInvalid);
  {
    std::lock_guard lock(mu);
    if (!closed && !terminal_locked()) {
      phase = kPhaseFailed;
      error_text = safe_transfer_error(e).text();
      invitation.clear();
    }
  }
  if (alive()) cancel();
}

void TransferSession::advance_phase(std::string_view p) {
  std::lock_guard lock(mu);
  if (!closed && !terminal_locked()) phase = p;
}

void TransferSession::close() {
  std::function<void()> stop;
  std::shared_ptr<ChannelTransport> t;
  std::shared_ptr<SessionLink> l;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    closed = true;
    phase = kPhaseClosed;
    invitation.clear();
    secret = SecretBytes();
    source_path.clear();
    source_offer.reset();
    offers.clear();
    stop = active_stop;
    t = transport;
    l = link;
  }
  if (stop) stop();
  cancel();
  if (t) (void)t->close();  // closing is all that is left to do
  if (l) l->close();
}

void TransferSession::end_transport() {
  std::function<void()> stop;
  std::shared_ptr<ChannelTransport> t;
  std::shared_ptr<SessionLink> l;
  {
    std::lock_guard lock(mu);
    if (closed) return;
    // A receiver that keeps a partial file stays open so that it can be discarded later.
    if (!receive_worker_active && retained_checkpoints.empty()) closed = true;
    transport_ended = true;
    stop = active_stop;
    t = std::move(transport);
    l = std::move(link);
    channel.reset();
    invitation.clear();
    offers.clear();
  }
  if (stop) stop();
  cancel();
  if (t) (void)t->close();  // closing is all that is left to do
  if (l) l->close();
}

void TransferSession::end_transport_later() {
  tasks_.spawn([this] {
    // Either way the transport ends: at the delay, or at once when the session ends first.
    (void)env->clock->wait_until({&ctx}, env->clock->now() + kEndTransportDelay);
    end_transport();
  });
}

bool TransferSession::wait(std::chrono::nanoseconds timeout) const {
  return done_.wait_for(timeout);
}

void TransferSession::add_worker() {
  std::lock_guard lock(workers_mu_);
  ++workers_;
}

void TransferSession::worker_done() {
  std::lock_guard lock(workers_mu_);
  if (--workers_ == 0) workers_cv_.notify_all();
}

// ---- the run ----

void TransferSession::run_setup_timer() {
  auto woke = env->clock->wait_until({&setup_timer_stop_}, setup_deadline);
  if (!woke) expire_setup();  // the deadline came first
}

void TransferSession::run() {
  tasks_.spawn([this] { run_setup_timer(); });
  if (auto r = connect(); !r) {
    if (alive()) {
      Error e = safe_transfer_error(r.error());
      fail(e.is(kErrInvalid) ? Error(kErrConnectionFailed) : e);
    } else {
      std::lock_guard lock(mu);
      if (phase != kPhaseFailed) phase = kPhaseClosed;
    }
  } else {
    setup_timer_stop_.set();
    if (role == kRoleSender) {
      run_sender();
    } else {
      receive_controls();
    }
  }
  setup_timer_stop_.set();
  bool over;
  {
    std::lock_guard lock(mu);
    over = terminal_locked();
  }
  if (!over) fail(Error(kErrTransportClosed));
  end_transport();
  {
    std::lock_guard lock(mu);
    secret = SecretBytes();
  }
  {
    std::unique_lock lock(workers_mu_);
    workers_cv_.wait(lock, [&] { return workers_ == 0; });
  }
  done_.set();
}

void TransferSession::run_sender() {
  while (true) {
    std::shared_ptr<ChannelTransport> t;
    {
      std::lock_guard lock(mu);
      t = transport;
    }
    if (!t) return;
    auto woke = env->clock->wait_until({&t->done(), &ctx}, env->clock->now() + kSenderPoll);
    if (!woke) {
      start_provider_transfer();
      continue;
    }
    if (*woke == 0) fail(Error(kErrTransportClosed));
    return;
  }
}

void TransferSession::receive_controls() {
  std::shared_ptr<ChannelTransport> t;
  {
    std::lock_guard lock(mu);
    t = transport;
  }
  if (!t) {
    fail(Error(kErrTransportClosed));
    return;
  }
  while (true) {
    auto message = t->controls().pop(ctx);
    if (!message) {
      if (!ctx.done()) fail(Error(kErrTransportClosed));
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
    if (!rec.offer || rec.offer->transfer_id != rec.transfer_id || !validate_offer(*rec.offer)) {
      fail(Error(kErrProtocolInvalid));
      return;
    }
    bool fault = false;
    {
      std::lock_guard lock(mu);
      if (closed || !alive() || terminal_locked() || active || offers.size() >= kMaxPendingOffers) {
        return;  // dropped without an answer; the sender's budget ends its transfer
      }
      Offer o = *rec.offer;
      o.cumulative_ack = has_capability(rec.reason, kCapCumulativeAck);
      o.prefix_phase = has_capability(rec.reason, kCapPrefixPhase);
      if (auto it = offers.find(o.transfer_id); it != offers.end()) {
        fault = !(it->second == o);
      } else {
        offers.emplace(o.transfer_id, o);
        phase = kPhaseOffer;
      }
    }
    if (fault) fail(Error(kErrProtocolInvalid));
    return;
  }
  if (rec.kind == kKindCancel) {
    std::function<void()> stop;
    std::optional<Offer> removed;
    {
      std::lock_guard lock(mu);
      if (terminal_locked()) return;
      if (active && active->transfer_id == rec.transfer_id) {
        discard_transfer = true;
        stop = active_stop;
      } else if (auto it = offers.find(rec.transfer_id); it != offers.end()) {
        removed = it->second;
        offers.erase(it);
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
      std::lock_guard lock(mu);
      if (phase != kPhaseFailed && !closed) {
        phase = kPhaseClosed;
        error_text.clear();
        invitation.clear();
        offers.clear();
      }
      stop = active_stop;
      t = transport;
    }
    if (t) {
      auto [limited, end] = Context::with_timeout(ctx, kNoticeLimit, *env->clock);
      CancelOnExit done(end);
      ControlEnvelope ack;
      ack.kind = kKindSessionEndAck;
      ack.transfer_id = rec.transfer_id;
      (void)t->send_control(limited, ack);  // the sender stops either way
    }
    if (stop) stop();
    return;
  }
  if (rec.kind == kKindSourceReady || rec.kind == kKindSourceProgress) {
    handle_prefix_phase(rec);
    return;
  }
  fail(Error(kErrProtocolInvalid));
}

// ---- the receiver's prefix phase ----

void TransferSession::install_prefix_phase(const std::string& transfer_id, uint64_t offset,
                                           uint64_t size, std::function<void()> touch) {
  std::lock_guard lock(mu);
  if (closed || !alive() || !active || active->transfer_id != transfer_id) return;
  uint64_t start = std::min(offset, size);
  prefix_phase = PrefixPhaseState{transfer_id, start, start, 0, false, std::move(touch)};
}

void TransferSession::clear_prefix_phase(const std::string& transfer_id) {
  std::lock_guard lock(mu);
  if (prefix_phase && prefix_phase->transfer_id == transfer_id) prefix_phase.reset();
}

void TransferSession::handle_prefix_phase(const ControlEnvelope& rec) {
  // Records that do not fit are ignored, never a fault. The activity mark runs under the
  // session lock (session, then activity).
  std::lock_guard lock(mu);
  if (!prefix_phase || rec.transfer_id != prefix_phase->transfer_id || closed || !alive()) return;
  PrefixPhaseState& s = *prefix_phase;
  if (rec.kind == kKindSourceReady) {
    if (s.ready || rec.offset != s.start) return;
    s.ready = true;
  } else {
    if (s.ready || rec.offset <= s.last || rec.offset > s.limit) return;
    s.last = rec.offset;
  }
  if (s.touch) s.touch();
}

// ---- the sender's transfer ----

void TransferSession::start_provider_transfer() {
  std::lock_guard lock(mu);
  if (role != kRoleSender || !ready || closed || active || !source_offer || !transport) return;
  Offer o = *source_offer;
  auto tc = TransferContext::start(ctx, kInitialBudget, *env->clock);
  active = o;
  active_stop = [tc] { tc->stop(); };
  phase = kPhaseOffering;
  add_worker();
  tasks_.spawn([this, t = transport, tc, o, path = source_path] { sender_worker(t, tc, o, path); });
}

void TransferSession::sender_worker(std::shared_ptr<ChannelTransport> t,
                                    std::shared_ptr<TransferContext> tc, Offer offer,
                                    std::string path) {
  const Context& tctx = tc->context();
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
        if (auto e = tctx.err()) return std::unexpected(*e);
        return cadrem::fail(kErrTransportClosed);
      }
      auto r = decode_control(message->view());
      *message = SecretBytes();
      if (!r) return cadrem::fail(kErrProtocolInvalid);
      if (r->transfer_id != offer.transfer_id) continue;
      if (r->kind == kKindAccepting) {
        if (!negotiated) tc->touch();
        negotiated = true;
      } else if (r->kind == kKindVerifyProgress) {
        if (negotiated && r->offset > last_verified && r->offset <= offer.size) {
          last_verified = r->offset;
          tc->touch();
        }
      } else if (r->kind == kKindSessionEndAck) {
        (void)end_ack.try_push(true);  // one signal is enough
      } else if (r->kind == kKindCancel || r->kind == kKindReject) {
        if (r->kind == kKindReject && r->reason == kReasonCheckpointUnavailable) {
          return cadrem::fail(kErrPeerFailed);
        }
        return cadrem::fail(kErrCancelled);
      } else if (r->kind == kKindAccept) {
        return run_accepted_send(*t, *tc, offer, path, *r, negotiated);
      } else {
        return cadrem::fail(kErrProtocolInvalid);
      }
    }
  }();
  std::optional<Error> err;
  if (!result) err = transfer_result(*tc, result.error());
  tc->stop();
  if (err && cancellation(*err)) err = Error(kErrCancelled);
  finish_transfer(offer, err);
  worker_done();
}

Status TransferSession::run_accepted_send(ChannelTransport& t, TransferContext& tc,
                                          const Offer& offer, const std::string& path,
                                          const ControlEnvelope& accept, bool negotiated) {
  tc.touch();
  advance_phase(kPhaseSending);
  ProgressFn store = throttle_progress([this](const Progress& p) {
    (void)progress.update(p);  // a ninth transfer cannot happen in a one-file session
  });
  ProgressFn report = [&tc, store](const Progress& p) {
    tc.touch();
    store(p);
  };
  std::unique_ptr<PhaseProgressPublisher> publisher;
  std::unique_ptr<ProgressNotifier> notifier;
  PhaseFn phase_fn;
  if (negotiated) {
    publisher = std::make_unique<PhaseProgressPublisher>(tc.context(), &t, offer.transfer_id,
                                                         std::string(kKindSourceProgress),
                                                         [&tc] { tc.stop(); });
    notifier = std::make_unique<ProgressNotifier>(
        [p = publisher.get()](const Progress& r) { p->publish(r.bytes); },
        [clock = env->clock] { return clock->now(); });
    phase_fn = [&](const Progress& r) -> Status {
      if (r.phase == kPhaseVerifying) {
        tc.touch();
        notifier->report(r);
        if (auto e = publisher->err()) return std::unexpected(*e);
        return ok();
      }
      if (r.phase == kPhaseSourceReady) {
        tc.touch();
        CADREM_TRY(publisher->close());
        ControlEnvelope ready_rec;
        ready_rec.offset = r.bytes;
        ready_rec.kind = kKindSourceReady;
        ready_rec.transfer_id = offer.transfer_id;
        return send_phase_control(tc.context(), &t, ready_rec);
      }
      return ok();
    };
  }
  Status sent = send_with_window_progress(tc.context(), t, path, offer, accept.offset,
                                          accept.prefix_sha256, report, phase_fn, kSendWindow);
  if (publisher) {
    auto closed_pub = publisher->close();
    if (sent && !closed_pub) return closed_pub;
  }
  return sent;
}

// ---- the end of a transfer ----

void TransferSession::finish_transfer(const Offer& offer, std::optional<Error> err) {
  auto has = [&](std::string_view code) { return err && err->is(code); };
  const bool cleanup = has(kErrCommitCleanupPending);
  const bool unconfirmed = has(kErrPeerUnconfirmed);
  const bool committed = !err || cleanup || unconfirmed;
  std::string rphase, rtext;
  if (cleanup) {
    rphase = kPhaseComplete;
    rtext = std::string(kErrCommitCleanupPending);
    if (unconfirmed) rtext += "\n" + std::string(kErrPeerUnconfirmed);
  } else if (unconfirmed) {
    rphase = kPhaseComplete;
    rtext = kErrPeerUnconfirmed;
  } else if (!err) {
    rphase = kPhaseComplete;
  } else if (cancellation(*err)) {
    rphase = kPhaseCancelled;
    rtext = kErrCancelled;
  } else {
    rphase = kPhaseFailed;
    rtext = safe_transfer_error(err).text();
  }

  uint64_t bytes = 0, resumed = 0;
  for (const Progress& p : progress.list()) {
    if (p.transfer_id == offer.transfer_id) {
      bytes = p.bytes;
      resumed = p.resumed_bytes;
    }
  }

  Progress record;
  record.resumed_bytes = resumed;
  record.transfer_id = offer.transfer_id;
  record.name = offer.name;
  record.bytes = bytes;
  record.total = offer.size;
  record.phase = rphase;
  record.error = rtext;
  {
    std::lock_guard lock(mu);
    record.can_discard = rphase != kPhaseComplete && !receive_worker_active &&
                         retained_checkpoints.contains(offer.transfer_id);
    if (!terminal_locked()) {
      if (committed) {
        phase = kPhaseComplete;
        error_text = rtext;
      } else if (rphase == kPhaseCancelled) {
        phase = kPhaseCancelled;
        error_text = kErrCancelled;
      } else if (alive()) {
        phase = kPhaseFailed;
        error_text = rtext;
      }
    } else if (phase == kPhaseComplete) {
      record.phase = kPhaseComplete;
      if (!error_text.empty()) record.error = error_text;
    } else if (!committed) {
      record.phase = phase;
      record.error = error_text;
    }
    if (active && active->transfer_id == offer.transfer_id) {
      active.reset();
      active_stop = nullptr;
    }
    if (source_offer && source_offer->transfer_id == offer.transfer_id) {
      source_offer.reset();
      source_path.clear();
    }
    offers.erase(offer.transfer_id);
  }
  (void)progress.update(record);  // a ninth transfer cannot happen in a one-file session
  if (alive() && !has(kErrTransportClosed) && !has(kErrTimeout)) {
    end_transport_later();
  } else {
    end_transport();
  }
}

void TransferSession::retain_terminal_checkpoint(const Offer& offer, const std::string& target) {
  if (target.empty()) return;
  std::lock_guard lock(mu);
  retained_checkpoints[offer.transfer_id] = RetainedCheckpoint{target, offer};
}

void TransferSession::mark_receive_worker_finished(const std::string& transfer_id) {
  bool ended, retained;
  {
    std::lock_guard lock(mu);
    receive_worker_active = false;
    ended = transport_ended;
    retained = retained_checkpoints.contains(transfer_id);
  }
  if (ended) end_transport();
  if (retained) set_discardable_progress(transfer_id, true);
}

bool TransferSession::begin_discard(const std::string& transfer_id) {
  std::lock_guard lock(mu);
  if (transfer_id.empty() || closed || active || receive_worker_active ||
      discarding.contains(transfer_id) || discard_active > 0) {
    return false;
  }
  discard_idle = std::make_shared<Event>();
  ++discard_active;
  discarding.insert(transfer_id);
  return true;
}

void TransferSession::end_discard(const std::string& transfer_id) {
  std::lock_guard lock(mu);
  discarding.erase(transfer_id);
  if (discard_active > 0 && --discard_active == 0) discard_idle->set();
}

bool TransferSession::wait_discard(std::chrono::nanoseconds timeout) {
  std::shared_ptr<Event> idle;
  {
    std::lock_guard lock(mu);
    if (!discard_idle) {
      discard_idle = std::make_shared<Event>();
      discard_idle->set();
    }
    idle = discard_idle;
  }
  if (timeout <= std::chrono::nanoseconds::zero()) return idle->is_set();
  return idle->wait_for(timeout);
}

void TransferSession::set_discardable_progress(const std::string& transfer_id, bool can_discard) {
  progress.modify(transfer_id, [&](Progress& p) { p.can_discard = can_discard; });
}

void TransferSession::notify_peer_end() {
  std::shared_ptr<ChannelTransport> t;
  std::string transfer_id;
  {
    std::lock_guard lock(mu);
    if (!peer_end_ack || role != kRoleSender || phase != kPhaseOffering || !active || closed) {
      return;
    }
    t = transport;
    transfer_id = active->transfer_id;
  }
  if (!t || transfer_id.empty()) return;
  auto [limited, end] = Context::with_timeout(ctx, kNoticeLimit, *env->clock);
  CancelOnExit done(end);
  ControlEnvelope rec;
  rec.kind = kKindSessionEnd;
  rec.transfer_id = transfer_id;
  if (t->send_control(limited, rec)) (void)end_ack.pop(limited);  // nothing is reported either way
}

SessionSnapshot TransferSession::snapshot() {
  SessionSnapshot s;
  bool discards, over;
  std::set<std::string> retained;
  std::shared_ptr<SessionLink> l;
  {
    std::lock_guard lock(mu);
    s.id = id;
    s.role = role;
    s.phase = phase;
    s.invitation = invitation;
    s.error = error_text;
    s.preparation = preparation;
    if (source_offer) s.offers.push_back(*source_offer);
    for (const auto& [tid, o] : offers) s.offers.push_back(o);
    s.transfers = progress.list();
    discards = role == kRoleReceiver && !closed && !active && !receive_worker_active &&
               discard_active == 0;
    for (const auto& [tid, r] : retained_checkpoints) retained.insert(tid);
    l = link;
    over = terminal_locked();
  }
  if (l && !over) s.connection_path = l->connection_path();
  auto by_id = [](const auto& a, const auto& b) { return a.transfer_id < b.transfer_id; };
  std::sort(s.offers.begin(), s.offers.end(), by_id);
  std::sort(s.transfers.begin(), s.transfers.end(), by_id);
  for (Progress& p : s.transfers) {
    bool ended = p.phase == kPhaseFailed || p.phase == kPhaseCancelled || p.phase == kPhaseClosed;
    p.can_discard = discards && ended && retained.contains(p.transfer_id);
  }
  return s;
}

}  // namespace cadrem::filetransfer
