// The session's life: connecting, phases, closing, the end of a transfer and the snapshot. The
// sender's verbs and worker are in session_send.cpp, the receiver's in session_receive.cpp.
#include "transfer/filetransfer/session.h"

#include <algorithm>

#include "core/encoding.h"
#include "core/ignore.h"
#include "core/random.h"
#include "core/thread_annotations.h"
#include "transfer/filetransfer/errors.h"
#include "transfer/filetransfer/frame_io.h"
#include "transfer/filetransfer/prefix_phase.h"

namespace cadrem::filetransfer {
namespace {

// Takes a session from its invitation to a terminal phase and on to the end of its tasks. start()
// spawns run(), which starts the set-up timer, connects, exchanges hello records and hands over to
// run_sender() or receive_controls(); afterwards it ends the transport, waits for the counted
// workers and sets done_. finish_transfer() turns a transfer's outcome into its progress row and
// the session's phase. The phase, error text and transport pointers are shared under mu_, so
// methods copy or move what they need under the lock and stop, cancel and close after releasing
// it. A terminal phase withstands later failures here, but close() replaces it.
SessionRole opposite(SessionRole role) {
  return role == SessionRole::kSender ? SessionRole::kReceiver : SessionRole::kSender;
}

void close_both(MessageChannel* channel, SessionLink* link) {
  if (channel) ignore_result(channel->close(), "the failure that brought us here is what counts");
  if (link) link->close();
}

}  // namespace

std::string_view role_text(SessionRole role) {
  return role == SessionRole::kSender ? kRoleSender : kRoleReceiver;
}

std::string_view phase_text(SessionPhase phase) {
  switch (phase) {
    case SessionPhase::kConnecting:
      return kPhaseConnecting;
    case SessionPhase::kReady:
      return kPhaseReady;
    case SessionPhase::kPreparing:
      return kPhasePreparing;
    case SessionPhase::kOffer:
      return kPhaseOffer;
    case SessionPhase::kOffering:
      return kPhaseOffering;
    case SessionPhase::kVerifying:
      return kPhaseVerifying;
    case SessionPhase::kSending:
      return kPhaseSending;
    case SessionPhase::kReceiving:
      return kPhaseReceiving;
    case SessionPhase::kComplete:
      return kPhaseComplete;
    case SessionPhase::kFailed:
      return kPhaseFailed;
    case SessionPhase::kCancelled:
      return kPhaseCancelled;
    case SessionPhase::kClosed:
      return kPhaseClosed;
  }
  // Reached only by a value outside the enumeration. The switch has no default, so that a compiler
  // can warn when a new phase lacks its text.
  return kPhaseFailed;
}

bool terminal_phase(SessionPhase phase) {
  return phase == SessionPhase::kComplete || phase == SessionPhase::kFailed ||
         phase == SessionPhase::kCancelled || phase == SessionPhase::kClosed;
}

Result<std::string> random_id() {
  uint8_t raw[16];
  // A failed fill returns its error at once, so no id is ever built from the uninitialised bytes
  // of raw.
  CADREM_TRY(random_fill(raw));
  return hex_encode(ByteView(raw, sizeof raw));
}

// env must not be null: clock_ is bound through the env_ member, which is declared, and so
// initialised, before it, while the env parameter has been moved from by then.
TransferSession::TransferSession(std::shared_ptr<const SessionEnv> env, const Context& parent,
                                 std::string id, SessionRole role, std::string invitation,
                                 SecretBytes secret, SteadyTime deadline)
    : env_(std::move(env)),
      clock_(*env_->clock),
      id_(std::move(id)),
      role_(role),
      invitation_(std::move(invitation)),
      secret_(std::move(secret)),
      setup_deadline_(deadline) {
  // A child of the parent's context: cancelling the parent ends this session, while cancel_ ends
  // this session alone.
  std::tie(ctx_, cancel_) = Context::with_cancel(parent);
}

TransferSession::~TransferSession() {
  // The tasks hold a bare pointer to the session. Closing cancels the context they wait on, and
  // the join must follow before any member goes away.
  close();
  tasks_.join();
}

void TransferSession::start() {
  {
    MutexLock lock(mu_);
    if (started_) return;
    started_ = true;
  }
  tasks_.spawn([this] { run(); });
}

// ---- connection ----

Status TransferSession::connect() {
  SecretBytes copy;
  const bool creator = role_ == SessionRole::kSender;
  {
    MutexLock lock(mu_);
    // The secret is cloned under the lock and used outside it, because linking may block and
    // close() must be able to wipe secret_ meanwhile. The clone is dropped as soon as each
    // connector call returns.
    copy = secret_.clone();
  }
  auto linked = env_->connector.link(ctx_, env_->config, copy, creator);
  copy = SecretBytes();
  if (!linked) return std::unexpected(linked.error());
  std::shared_ptr<SessionLink> l = std::move(*linked);

  {
    MutexLock lock(mu_);
    copy = secret_.clone();
  }
  auto opened = env_->connector.channel(ctx_, *l, copy, creator);
  copy = SecretBytes();
  if (!opened) {
    // No member owns the link until commit_ready() stores it, so from here on each failure path
    // has to close it itself.
    l->close();
    return std::unexpected(opened.error());
  }
  std::shared_ptr<MessageChannel> ch = std::move(*opened);

  ControlEnvelope hello;
  hello.kind = kKindHello;
  hello.role = role_text(role_);
  // In a hello record the reason field carries capabilities. Here it announces that this side
  // understands the acknowledgement of a session end.
  hello.reason = kCapSessionEndAck;
  if (auto sent = send_control_payload(ctx_, *ch, hello); !sent) {
    close_both(ch.get(), l.get());
    return sent;
  }
  // No limit of its own: the set-up timer ends the wait by cancelling the context.
  auto first = ch->incoming().pop(ctx_);
  if (!first) {
    close_both(ch.get(), l.get());
    // A cancelled context also ends the wait, so its own error is preferred; a closed transport is
    // reported only when the context is still live.
    if (auto e = ctx_.err()) return std::unexpected(*e);
    return cadrem::fail(kErrTransportClosed);
  }
  auto record = decode_control(first->view());
  *first = SecretBytes();
  // The first record must be a hello from the other role. Two senders, or two receivers, on one
  // invitation both fail here.
  if (!record || record->kind != kKindHello || record->role != role_text(opposite(role_))) {
    close_both(ch.get(), l.get());
    return cadrem::fail(kErrProtocolInvalid);
  }
  {
    MutexLock lock(mu_);
    peer_end_ack_ = has_capability(record->reason, kCapSessionEndAck);
  }
  return commit_ready(std::move(l), std::move(ch));
}

// Decides the race between a finished connection and the set-up deadline in one locked step.
// Either ready_ is set here, after which expire_setup() does nothing, or the link and channel are
// closed and the session never becomes ready.
Status TransferSession::commit_ready(std::shared_ptr<SessionLink> l,
                                     std::shared_ptr<MessageChannel> ch) {
  bool expire;
  {
    MutexLock lock(mu_);
    // Two ways to be too late: the timer has already failed the session, or the deadline has
    // passed and the timer task has not yet run. In the second case expire_setup() below does the
    // timer's work.
    bool expired = phase_ == SessionPhase::kFailed && error_text_ == kErrInvitationExpired;
    bool passed = clock_.now() >= setup_deadline_;
    bool over = closed_ || terminal_locked();
    bool live = alive();
    expire = expired || (passed && !over && live);
    if (!expire && !over && live && l && ch) {
      // Built before ch is moved into channel_ two lines down; in the other order the transport
      // would wrap a null channel.
      transport_ = std::make_shared<ChannelTransport>(ch);
      link_ = std::move(l);
      channel_ = std::move(ch);
      ready_ = true;
      // A sender may have begun preparing its file while the connection was still being made, and
      // that phase must not be hidden by ready.
      phase_ = preparing_ ? SessionPhase::kPreparing : SessionPhase::kReady;
      invitation_.clear();
      return ok();
    }
  }
  close_both(ch.get(), l.get());
  if (expire) {
    expire_setup();
    return cadrem::fail(kErrInvitationExpired);
  }
  if (auto e = ctx_.err()) return std::unexpected(*e);
  return cadrem::fail(kErrTransportClosed);
}

void TransferSession::expire_setup() {
  {
    MutexLock lock(mu_);
    if (ready_ || closed_ || terminal_locked()) return;
    phase_ = SessionPhase::kFailed;
    error_text_ = kErrInvitationExpired;
    invitation_.clear();
  }
  // The phase is set before the cancel. run() then finds a dead context with a failed phase and
  // keeps the expiry text; any other phase it would turn into closed.
  cancel_();
}

// The first failure wins: a session already closed or terminal keeps its phase and text, but its
// context is cancelled all the same. No error given counts as a protocol fault. Takes mu_, so
// callers must not hold it.
void TransferSession::fail(std::optional<Error> err) {
  Error e = err ? *err : Error(kErrProtocolInvalid);
  {
    MutexLock lock(mu_);
    if (!closed_ && !terminal_locked()) {
      phase_ = SessionPhase::kFailed;
      error_text_ = safe_transfer_error(e).text();
      invitation_.clear();
    }
  }
  if (alive()) cancel_();
}

void TransferSession::advance_phase(SessionPhase p) {
  MutexLock lock(mu_);
  if (!closed_ && !terminal_locked()) phase_ = p;
}

void TransferSession::close() {
  std::function<void()> stop;
  std::shared_ptr<ChannelTransport> t;
  std::shared_ptr<SessionLink> l;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    // Overwrites even a terminal phase, so a completed session reads as closed from here on.
    phase_ = SessionPhase::kClosed;
    invitation_.clear();
    secret_ = SecretBytes();
    source_path_.clear();
    source_offer_.reset();
    offers_.clear();
    // The copied function owns what it needs, so it can still be called after finish_transfer()
    // has cleared active_stop_.
    stop = active_stop_;
    t = transport_;
    l = link_;
  }
  if (stop) stop();
  cancel_();
  if (t) ignore_result(t->close(), "closing is all that is left to do");
  if (l) l->close();
}

void TransferSession::end_transport() {
  std::function<void()> stop;
  std::shared_ptr<ChannelTransport> t;
  std::shared_ptr<SessionLink> l;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    // A receiver that keeps a partial file stays open so that it can be discarded later.
    if (!receive_worker_active_ && retained_checkpoints_.empty()) closed_ = true;
    // Tells mark_receive_worker_finished() that the transport ended while its worker ran, so that
    // it calls end_transport() again. That second call finds the pointers already moved out and
    // only settles closed_.
    transport_ended_ = true;
    stop = active_stop_;
    t = std::move(transport_);
    l = std::move(link_);
    channel_.reset();
    invitation_.clear();
    offers_.clear();
  }
  if (stop) stop();
  cancel_();
  if (t) ignore_result(t->close(), "closing is all that is left to do");
  if (l) l->close();
}

void TransferSession::end_transport_later() {
  tasks_.spawn([this] {
    // Either way the transport ends: at the delay, or at once when the session ends first.
    ignore_result(clock_.wait_until({&ctx_}, clock_.now() + kEndTransportDelay),
                  "whichever ended the wait, what follows looks at the state again");
    end_transport();
  });
}

bool TransferSession::wait(std::chrono::nanoseconds timeout) const {
  return done_.wait_for(timeout);
}

// Called before the worker is spawned, never from inside it, or run() could see a count of zero
// and finish while a worker is about to start.
void TransferSession::add_worker() {
  MutexLock lock(workers_mu_);
  ++workers_;
}

void TransferSession::worker_done() {
  MutexLock lock(workers_mu_);
  if (--workers_ == 0) workers_cv_.notify_all();
}

// ---- the run ----

void TransferSession::run_setup_timer() {
  SteadyTime deadline;
  {
    MutexLock lock(mu_);
    deadline = setup_deadline_;
  }
  // run() sets the stop event on success and on failure alike, so the timer task does not sleep on
  // to the deadline and hold up the destructor's join.
  auto woke = clock_.wait_until({&setup_timer_stop_}, deadline);
  if (!woke) expire_setup();  // the deadline came first
}

void TransferSession::run() {
  tasks_.spawn([this] { run_setup_timer(); });
  if (auto r = connect(); !r) {
    if (alive()) {
      Error e = safe_transfer_error(r.error());
      // A plain invalid error says little to the user at this stage, so it is shown as a failed
      // connection; other errors keep their public form.
      fail(e.is(kErrInvalid) ? Error(kErrConnectionFailed) : e);
    } else {
      MutexLock lock(mu_);
      // The context died during the connection. An expired invitation has already marked the
      // session failed; otherwise it was closed or its parent cancelled.
      if (phase_ != SessionPhase::kFailed) phase_ = SessionPhase::kClosed;
    }
  } else {
    setup_timer_stop_.set();
    if (role_ == SessionRole::kSender) {
      run_sender();
    } else {
      receive_controls();
    }
  }
  setup_timer_stop_.set();
  bool over;
  {
    MutexLock lock(mu_);
    over = terminal_locked();
  }
  // Whatever ended the role's work, the phase must be terminal before the wait for workers. On the
  // receiver this also makes acceptable_locked() refuse, so no new worker can join the count.
  if (!over) fail(Error(kErrTransportClosed));
  end_transport();
  {
    MutexLock lock(mu_);
    secret_ = SecretBytes();
  }
  {
    MutexLock lock(workers_mu_);
    workers_cv_.wait(lock.native(), [&]() REQUIRES(workers_mu_) { return workers_ == 0; });
  }
  // Set last, so a true result from wait() means that the transport has been ended and the counted
  // workers are done.
  done_.set();
}

// ---- either side's verbs ----

Status TransferSession::cancel(std::string_view transfer_id) {
  std::function<void()> stop;
  std::shared_ptr<ChannelTransport> t;
  Offer offer;
  bool connected;
  {
    MutexLock lock(mu_);
    if (!active_ || active_->transfer_id != transfer_id) return cadrem::fail(kErrSessionBusy);
    // Set before the stop, so that a receive worker woken by it already sees that the partial file
    // is to be removed.
    discard_transfer_ = true;
    stop = active_stop_;
    t = transport_;
    offer = *active_;
    connected = ready_ && t;
  }
  if (stop) stop();
  if (connected) {
    // One limit covers both notices together. It derives from ctx_, which stays live when only the
    // transfer is stopped.
    auto [limited, end] = Context::with_timeout(ctx_, kNoticeLimit, clock_);
    CancelOnExit done(end);
    ignore_result(filetransfer::cancel(limited, *t, offer), "the notices are a courtesy");
    ControlEnvelope rec;
    rec.kind = kKindCancel;
    rec.transfer_id = offer.transfer_id;
    rec.reason = kReasonUserCancelled;
    ignore_result(t->send_control(limited, rec),
                  "best effort: the peer also learns of the cancel when the transport ends");
  }
  return ok();
}

void TransferSession::notify_peer_end() {
  std::shared_ptr<ChannelTransport> t;
  std::string transfer_id;
  {
    MutexLock lock(mu_);
    // Asked only while an offer is out and only of a peer that announced the capability in its
    // hello; any other peer would never answer and the full wait would be wasted.
    if (!peer_end_ack_ || role_ != SessionRole::kSender || phase_ != SessionPhase::kOffering ||
        !active_ || closed_) {
      return;
    }
    t = transport_;
    transfer_id = active_->transfer_id;
  }
  if (!t || transfer_id.empty()) return;
  auto [limited, end] = Context::with_timeout(ctx_, kNoticeLimit, clock_);
  CancelOnExit done(end);
  ControlEnvelope rec;
  rec.kind = kKindSessionEnd;
  rec.transfer_id = transfer_id;
  if (t->send_control(limited, rec))
    ignore_result(end_ack_.pop(limited), "nothing is reported either way");
}

// ---- the end of a transfer ----

void TransferSession::finish_transfer(const Offer& offer, std::optional<Error> err) {
  auto has = [&](std::string_view code) { return err && err->is(code); };
  const bool cleanup = has(kErrCommitCleanupPending);
  const bool unconfirmed = has(kErrPeerUnconfirmed);
  // These two errors mean that the file itself was committed, so the transfer counts as complete
  // and the error is kept as a note beside it.
  const bool committed = !err || cleanup || unconfirmed;
  SessionPhase rphase;
  std::string rtext;
  if (cleanup) {
    rphase = SessionPhase::kComplete;
    rtext = std::string(kErrCommitCleanupPending);
    if (unconfirmed) rtext += "\n" + std::string(kErrPeerUnconfirmed);
  } else if (unconfirmed) {
    rphase = SessionPhase::kComplete;
    rtext = kErrPeerUnconfirmed;
  } else if (!err) {
    rphase = SessionPhase::kComplete;
  } else if (is_cancellation(*err)) {
    rphase = SessionPhase::kCancelled;
    rtext = kErrCancelled;
  } else {
    rphase = SessionPhase::kFailed;
    rtext = safe_transfer_error(err).text();
  }

  uint64_t bytes = 0, resumed = 0;
  // The final row starts from the counts of the last one: a receive that fails at 700 of 1000
  // bytes ends as 700 of 1000. An offer refused before any progress has no row and ends at 0.
  for (const Progress& p : progress_.list()) {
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
  record.phase = phase_text(rphase);
  record.error = rtext;
  {
    MutexLock lock(mu_);
    // A receive worker calls this while still marked active, so the flag is false here and
    // mark_receive_worker_finished() raises it later.
    record.can_discard = rphase != SessionPhase::kComplete && !receive_worker_active_ &&
                         retained_checkpoints_.contains(offer.transfer_id);
    if (!terminal_locked()) {
      if (committed) {
        phase_ = SessionPhase::kComplete;
        error_text_ = rtext;
      } else if (rphase == SessionPhase::kCancelled) {
        phase_ = SessionPhase::kCancelled;
        error_text_ = kErrCancelled;
      } else if (alive()) {
        // With a dead context the phase is left as it is; run() settles it when it finds no
        // terminal phase.
        phase_ = SessionPhase::kFailed;
        error_text_ = rtext;
      }
    } else if (phase_ == SessionPhase::kComplete) {
      record.phase = kPhaseComplete;
      if (!error_text_.empty()) record.error = error_text_;
    } else if (!committed) {
      // An uncommitted transfer takes over the phase and text that ended the session first. A
      // committed one keeps its complete row even when the session has failed.
      record.phase = phase_text(phase_);
      record.error = error_text_;
    }
    if (active_ && active_->transfer_id == offer.transfer_id) {
      active_.reset();
      active_stop_ = nullptr;
    }
    if (source_offer_ && source_offer_->transfer_id == offer.transfer_id) {
      source_offer_.reset();
      source_path_.clear();
    }
    offers_.erase(offer.transfer_id);
  }
  ignore_result(progress_.update(record), "a ninth transfer cannot happen in a one-file session");
  // After an ordinary end the transport stays up for kEndTransportDelay. With a dead context, a
  // closed transport or a timeout it is ended at once.
  if (alive() && !has(kErrTransportClosed) && !has(kErrTimeout)) {
    end_transport_later();
  } else {
    end_transport();
  }
}

void TransferSession::set_discardable_progress(const std::string& transfer_id, bool can_discard) {
  progress_.modify(transfer_id, [&](Progress& p) { p.can_discard = can_discard; });
}

SessionSnapshot TransferSession::snapshot() {
  SessionSnapshot s;
  bool discards, over;
  std::set<std::string> retained;
  std::shared_ptr<SessionLink> l;
  {
    MutexLock lock(mu_);
    s.id = id_;
    s.role = role_text(role_);
    s.phase = phase_text(phase_);
    s.invitation = invitation_;
    s.error = error_text_;
    s.preparation = preparation_;
    if (source_offer_) s.offers.push_back(*source_offer_);
    for (const auto& [tid, o] : offers_) s.offers.push_back(o);
    s.transfers = progress_.list();
    discards = role_ == SessionRole::kReceiver && !closed_ && !active_ && !receive_worker_active_ &&
               discard_active_ == 0;
    for (const auto& [tid, r] : retained_checkpoints_) retained.insert(tid);
    l = link_;
    over = terminal_locked();
  }
  // Asked after the lock is released, through a shared pointer that keeps the link alive if the
  // session drops it meanwhile.
  if (l && !over) s.connection_path = l->connection_path();
  auto by_id = [](const auto& a, const auto& b) { return a.transfer_id < b.transfer_id; };
  std::sort(s.offers.begin(), s.offers.end(), by_id);
  std::sort(s.transfers.begin(), s.transfers.end(), by_id);
  for (Progress& p : s.transfers) {
    bool ended = p.phase == kPhaseFailed || p.phase == kPhaseCancelled || p.phase == kPhaseClosed;
    // Worked out afresh for each snapshot, not taken from the row: the session must be open and
    // idle, the transfer ended without completing, and its checkpoint still retained.
    p.can_discard = discards && ended && retained.contains(p.transfer_id);
  }
  return s;
}

}  // namespace cadrem::filetransfer
