/*
 * Holds the state of one pairing attempt, from its invitation to the end that is published for it:
 * the view the page sees, the secret, the route taken and the cancelers of the racing routes.
 * Workers change it while the page and the manager read copies, so methods lock mu_, and those
 * that cancel a route or close the words session do so after letting it go. The link and words
 * routes compete through path_, where the first claim stands. A words pairing also waits for the
 * persistence intent before it settles whether to remember the peer. settle() and the clean-up
 * methods drop secrets no retry needs.
 */
#include "orchestration/desktoppairing/entry.h"

#include <utility>

#include "core/ignore.h"
#include "orchestration/desktoppairing/errors.h"
#include "orchestration/desktoppairing/routes.h"

namespace cadrem::desktoppairing {
namespace {

// The link carries the secret and the words stand for it: wiped, not only emptied.
void clear_shown(View& v) {
  // The wipe has to come before clear(), which sets the length to zero and may leave the old
  // characters in the buffer.
  secure_wipe(v.link);
  secure_wipe(v.words);
  v.link.clear();
  v.words.clear();
  v.qr.clear();
}

}  // namespace

Entry::Entry(Context ctx, Canceler cancel, EntryStart start)
    : ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      mode_(start.mode),
      action_(start.action),
      expires_(start.expires),
      remember_(start.remember),
      via_words_(start.via_words),
      temporary_saved_link_(start.temporary_saved_link),
      view_(std::move(start.view)),
      secret_(std::move(start.secret)),
      endpoint_(std::move(start.endpoint)),
      saved_id_(std::move(start.saved_id)),
      authorization_expires_at_(start.authorization_expires_at),
      path_(start.path),
      connection_hold_(std::move(start.connection_hold)) {}

void Entry::release_connection() {
  // Declared outside the locked block so that it outlives the lock. The move leaves
  // connection_hold_ null, so a second call releases nothing.
  std::shared_ptr<void> hold;
  {
    MutexLock lock(mu_);
    hold = std::move(connection_hold_);
  }
  // `hold` lets the connection go here, with no lock of the pairing held.
}

// ---- what the page and the manager read ----

Snapshot Entry::snapshot(desktopconnection::Snapshot connection, const SteadyClock& clock) const {
  Snapshot out;
  out.connection = std::move(connection);
  MutexLock lock(mu_);
  out.pairing = view_;
  out.pairing.expires_at = expires_.wall;
  const auto left = expires_.steady - clock.now();
  if (left <= std::chrono::nanoseconds(0)) {
    // Changes the returned copy only; view_ keeps its own can_retry until another method ends it.
    out.pairing.can_retry = false;
    out.pairing.remaining_seconds = 0;
  } else {
    // Rounds up, so the page shows 0 only once the time is really over: 1 ns left gives 1, 1.5 s
    // gives 2 and exactly 2 s stays 2.
    out.pairing.remaining_seconds =
        (std::chrono::duration_cast<std::chrono::nanoseconds>(left).count() + 999'999'999) /
        1'000'000'000;
  }
  out.authorization_expires_at = authorization_expires_at_;
  out.saved_id = saved_id_;
  return out;
}

// Fills the connection half from the pairing's own fields, for use without a registry snapshot.
// Every phase but failed is reported as closed, even one still in progress, and the remaining
// seconds are not worked out here as snapshot() does.
Snapshot Entry::own_snapshot(const std::string& id) const {
  Snapshot snap;
  MutexLock lock(mu_);
  snap.connection.id = id;
  snap.connection.feature = mode_;
  snap.connection.action = action_;
  snap.connection.error = view_.error;
  snap.connection.phase = view_.phase.is(PairingPhase::kFailed) ? desktopconnection::Phase::kFailed
                                                                : desktopconnection::Phase::kClosed;
  snap.pairing = view_;
  return snap;
}

View Entry::view() const {
  MutexLock lock(mu_);
  return view_;
}

bool Entry::claimed() const {
  MutexLock lock(mu_);
  return claimed_;
}

bool Entry::closed() const {
  MutexLock lock(mu_);
  return view_.phase.is(PairingPhase::kClosed);
}

bool Entry::can_retry() const {
  MutexLock lock(mu_);
  return view_.can_retry;
}

std::string Entry::error() const {
  MutexLock lock(mu_);
  return view_.error;
}

std::string Entry::saved_id() const {
  MutexLock lock(mu_);
  return saved_id_;
}

std::string Entry::endpoint() const {
  MutexLock lock(mu_);
  return endpoint_;
}

// The caller gets its own clone, which stays usable after settle() or a clean-up has dropped
// secret_.
SecretBytes Entry::secret() const {
  MutexLock lock(mu_);
  return secret_.clone();
}

std::string Entry::words() const {
  MutexLock lock(mu_);
  return view_.words;
}

Path Entry::path() const {
  MutexLock lock(mu_);
  return path_;
}

Result<Entry::RetryCopy> Entry::retry_copy(const SteadyClock& clock) const {
  MutexLock lock(mu_);
  // Checked and copied under one lock, so the four values belong to the same state. The exact
  // moment of expiry already counts as expired.
  if (!view_.phase.is(PairingPhase::kFailed) || !view_.can_retry || clock.now() >= expires_.steady)
    return fail(kErrInvitationExpired);
  return RetryCopy{secret_.clone(), view_.words, view_.link, endpoint_};
}

// ---- the routes ----

Status Entry::claim(Path route) {
  if (route == Path::kNone) return fail(kErrPathInvalid);
  std::optional<Canceler> words;
  {
    MutexLock lock(mu_);
    // The first claim fixes the route and a repeat of the same one succeeds, which run_courier()
    // needs on the words route after confirm() has set it. With path_ at kWords, a claim for kLink
    // fails.
    if (path_ == Path::kNone) path_ = route;
    if (path_ != route) return fail(kErrPathClaimed);
    if (route == Path::kLink) words = words_cancel_;
  }
  // Called without the lock, so that whatever the cancel sets off can use this entry. Only a link
  // claim cancels its rival here; for words, confirm() and finish_short_intent() do it.
  if (words) (*words)();
  return ok();
}

void Entry::mark_authenticated() {
  MutexLock lock(mu_);
  // Collaboration stays unauthenticated here, although run_courier() makes this call for every
  // mode.
  authenticated_ = mode_ == Mode::kScreen || mode_ == Mode::kRemote;
}

void Entry::mark_claimed() {
  MutexLock lock(mu_);
  claimed_ = true;
}

void Entry::set_phase(ViewPhase phase) {
  MutexLock lock(mu_);
  // Closed is final for this method, so a late report from a worker can't reopen a stopped
  // pairing.
  if (!view_.phase.is(PairingPhase::kClosed)) view_.phase = phase;
}

void Entry::show_connected() {
  MutexLock lock(mu_);
  if (!view_.phase.is(PairingPhase::kClosed)) view_.phase = ViewPhase::of(PairingPhase::kConnected);
  // From here on it applies to a closed view too: the link, words and code must not stay visible
  // whatever the phase.
  claimed_ = true;
  clear_shown(view_);
  view_.code.clear();
}

void Entry::show_closed() {
  MutexLock lock(mu_);
  view_.phase = ViewPhase::of(PairingPhase::kClosed);
}

Status Entry::claim_profile(const SteadyClock& clock) {
  std::shared_ptr<shortpairing::Session> session;
  {
    MutexLock lock(mu_);
    // Expiry is tested under the same lock that takes the pairing, and a refusal leaves the view
    // and claimed_ as they were.
    if (clock.now() >= expires_.steady) return fail(kErrInvitationExpired);
    claimed_ = true;
    view_.phase = ViewPhase::of(PairingPhase::kConfirming);
    view_.can_retry = false;
    clear_shown(view_);
    view_.code.clear();
    session = short_session_;
  }
  if (session) session->close();
  return ok();
}

void Entry::set_race(Canceler link, Canceler words) {
  MutexLock lock(mu_);
  link_cancel_ = std::move(link);
  words_cancel_ = std::move(words);
}

// Drops both cancelers without calling them and returns the route that won, or kNone when neither
// claimed.
Path Entry::end_race() {
  MutexLock lock(mu_);
  link_cancel_.reset();
  words_cancel_.reset();
  return path_;
}

// ---- the words exchange ----

void Entry::set_short_session(std::shared_ptr<shortpairing::Session> session) {
  MutexLock lock(mu_);
  short_session_ = std::move(session);
}

// Keeps the pointer, so confirm() and later calls still find the session; without one this does
// nothing.
void Entry::close_short_session() {
  std::shared_ptr<shortpairing::Session> session;
  {
    MutexLock lock(mu_);
    session = short_session_;
  }
  if (session) session->close();
}

Status Entry::confirm(std::string_view value, EntropySource& entropy) {
  std::optional<Canceler> link_cancel;
  {
    MutexLock lock(mu_);
    if (!short_session_) return fail(kErrNotReady);
    // A joiner only passes its value to the session. Everything below is the creator's approval,
    // which doesn't use the value.
    if (action_ == Action::kJoin) return short_session_->confirm(value);
    if (path_ == Path::kLink) return fail(kErrPathClaimed);
    if (short_session_->state().phase != shortpairing::Phase::kApproval)
      return fail(kErrApprovalState);
    SecretBytes fresh(kSecretSize);
    // Both fallible steps come before path_ changes. If either fails, no route is claimed and the
    // link can still win.
    CADREM_TRY(entropy.read(fresh.span()));
    CADREM_TRY(short_session_->approve(fresh, desktopconnection::feature_text(mode_)));
    path_ = Path::kWords;
    short_secret_ = std::move(fresh);
    link_cancel = std::move(link_cancel_);
    // Moving from an optional leaves it engaged with a moved-from value, so the reset is what
    // makes it empty.
    link_cancel_.reset();
  }
  if (link_cancel) (*link_cancel)();
  return ok();
}

void Entry::show_words(const shortpairing::Snapshot& s) {
  MutexLock lock(mu_);
  const ViewPhase& p = view_.phase;
  // The exchange may report after the pairing has moved on. Such a report is dropped, or it would
  // overwrite an end, a connection or the link's progress with an older words phase.
  if (p.is(PairingPhase::kClosed) || p.is(PairingPhase::kFailed) ||
      p.is(PairingPhase::kConnected) || p.is(PairingPhase::kConfirming) || p.words_exhausted() ||
      path_ == Path::kLink)
    return;
  view_.phase = ViewPhase::words_phase(s.phase);
  view_.code = s.verification_code;
  // A default WallTime stands for no deadline. A real one is capped at the invitation's expiry: a
  // deadline of 12:05 with expiry at 12:03 is shown as 12:03.
  if (s.deadline == WallTime{}) {
    view_.verification_deadline.reset();
  } else {
    view_.verification_deadline = s.deadline > expires_.wall ? expires_.wall : s.deadline;
  }
  view_.attempts_remaining = s.attempts_remaining;
}

// The caller holds mu_. The first intent stands and later ones are ignored; it is stored before
// the event is set, so a woken waiter finds it.
void Entry::set_short_intent_locked(const shortpairing::PersistenceIntent& intent) {
  if (short_intent_) return;
  short_intent_ = intent;
  short_intent_done_.set();
}

void Entry::set_short_intent(const shortpairing::PersistenceIntent& intent) {
  MutexLock lock(mu_);
  set_short_intent_locked(intent);
}

void Entry::set_delivered(SecretBytes secret, const shortpairing::PersistenceIntent& intent) {
  MutexLock lock(mu_);
  secret_ = std::move(secret);
  set_short_intent_locked(intent);
}

SecretBytes Entry::short_secret() const {
  MutexLock lock(mu_);
  return short_secret_.clone();
}

void Entry::finish_short_intent() {
  std::optional<Canceler> link_cancel;
  bool words;
  {
    MutexLock lock(mu_);
    // Taken out whichever route won, but called below only if words did; otherwise it is dropped
    // uncalled and the link runs on.
    link_cancel = std::move(link_cancel_);
    link_cancel_.reset();
    words_cancel_.reset();
    short_secret_ = SecretBytes();
    words = path_ == Path::kWords;
    // Nobody waits for an intent that can no longer come.
    if (words && !short_intent_) short_intent_done_.set();
  }
  if (words && link_cancel) (*link_cancel)();
}

Result<std::optional<RememberRequest>> Entry::negotiated_remember(const Context& ctx) const {
  std::optional<shortpairing::PersistenceIntent> intent;
  Path path;
  {
    MutexLock lock(mu_);
    intent = short_intent_;
    path = path_;
  }
  // Only the words route waits, and without mu_, which the setters of the intent need. On the link
  // route a missing intent is no error and remember_ alone decides.
  if (path == Path::kWords && !intent) {
    // Without a time-out one of the two is always ready in the end.
    ignore_result(wait_any({&short_intent_done_, &ctx}),
                  "whichever ended the wait, what follows looks at the state again");
    if (!short_intent_done_.is_set()) return fail(kErrPersistenceNegotiation);
    {
      MutexLock lock(mu_);
      intent = short_intent_;
    }
    // finish_short_intent() also sets the event when no intent came, so a set event alone doesn't
    // prove there is one.
    if (!intent) return fail(kErrPersistenceNegotiation);
  }
  if (!remember_ || (intent && !intent->requested)) return std::optional<RememberRequest>();
  return std::optional<RememberRequest>(RememberRequest{remember_->expires_at});
}

// ---- the end ----

void Entry::settle(const Status& result, const SteadyClock& clock,
                   desktopconnection::Registry* connections, std::string_view id) {
  MutexLock lock(mu_);
  const bool closed = view_.phase.is(PairingPhase::kClosed);
  // On a closed view an ordinary failure changes no phase, as it is usually just the stop taking
  // effect; an input safety stop is published even then.
  if (!result && (!closed || input_safety_stop(result.error()))) {
    publish_worker_failure(failure_fields(), result.error(), clock.now());
    // Under the lock: the registry calls nothing back into the pairing manager.
    if (connections)
      ignore_result(connections->stop(id), "the pairing's own failure is what the view shows");
  } else if (!closed) {
    view_.phase = ViewPhase::of(PairingPhase::kConnected);
    view_.can_retry = false;
    secret_ = SecretBytes();
    view_.code.clear();
    clear_shown(view_);
  }
  // retry_copy() is what hands the endpoint out again, so it is kept only while a retry is
  // possible.
  if (!view_.can_retry) endpoint_.clear();
}

bool Entry::expire() {
  MutexLock lock(mu_);
  return publish_expiry(failure_fields());
}

void Entry::end_retry() {
  MutexLock lock(mu_);
  // Must come before the clean-up, which keeps the secret and endpoint while can_retry is set.
  view_.can_retry = false;
  clean_up_locked();
}

void Entry::clean_up() {
  MutexLock lock(mu_);
  clean_up_locked();
}

// The caller holds mu_. A failed pairing that can be retried keeps both values for retry_copy(); a
// closed one loses them even if can_retry is still set.
void Entry::clean_up_locked() {
  if (!view_.can_retry || view_.phase.is(PairingPhase::kClosed)) {
    secret_ = SecretBytes();
    endpoint_.clear();
  }
}

void Entry::show_stopped() {
  MutexLock lock(mu_);
  view_.phase = ViewPhase::of(PairingPhase::kClosed);
  view_.can_retry = false;
  clear_shown(view_);
}

void Entry::show_end(const std::function<std::optional<std::string>(bool claimed)>& failure) {
  MutexLock lock(mu_);
  if (view_.phase.is(PairingPhase::kClosed)) return;
  // The callback runs with mu_ held, so it must not call back into this entry. It isn't called at
  // all on a closed view.
  if (std::optional<std::string> text = failure(claimed_)) {
    view_.phase = ViewPhase::of(PairingPhase::kFailed);
    view_.error = std::move(*text);
  } else {
    view_.phase = ViewPhase::of(PairingPhase::kClosed);
  }
}

void Entry::bind_grant(const std::string& grant_id, int64_t expires_at) {
  MutexLock lock(mu_);
  saved_id_ = grant_id;
  authorization_expires_at_ = expires_at;
  claimed_ = true;
  view_.can_retry = false;
}

// ---- connection measurement ----

void Entry::set_peer(std::shared_ptr<webrtcpeer::Peer> peer) {
  MutexLock lock(mu_);
  peer_ = std::move(peer);
}

void Entry::clear_peer(const std::shared_ptr<webrtcpeer::Peer>& peer) {
  MutexLock lock(mu_);
  // Compares first, so a late clear for an earlier peer leaves a newer one in place.
  if (peer_ == peer) peer_.reset();
}

Entry::Probe Entry::probe_session(const Clock& wall, const SteadyClock& clock) {
  MutexLock lock(mu_);
  // Made on first use and then shared; the clocks passed by later calls are ignored. The peer
  // returned with it may be null.
  if (!probe_) probe_ = std::make_shared<connectionprobe::Session>(wall, clock);
  return {peer_, probe_};
}

std::shared_ptr<connectionprobe::Session> Entry::probe() const {
  MutexLock lock(mu_);
  return probe_;
}

// ---- the published end ----

bool Entry::keep_terminal(Snapshot s, bool delivered) {
  MutexLock lock(mu_);
  // The first end kept is final, and false tells a later caller that its snapshot was not taken.
  if (terminal_snapshot_) return false;
  terminal_snapshot_ = std::move(s);
  if (delivered) terminal_delivered_ = true;
  return true;
}

std::optional<Snapshot> Entry::take_undelivered() {
  MutexLock lock(mu_);
  if (!terminal_snapshot_ || terminal_delivered_) return std::nullopt;
  // Marked under the same lock as the check, so only one caller gets the snapshot from here.
  // terminal_snapshot() can still read it afterwards.
  terminal_delivered_ = true;
  return terminal_snapshot_;
}

std::optional<Snapshot> Entry::terminal_snapshot() const {
  MutexLock lock(mu_);
  return terminal_snapshot_;
}

// ---- RouteEntry ----

Mode RouteEntry::mode() const { return e_->mode(); }
// These calls only forward, and the entry locks for each one separately, so its state may change
// between two of them.
bool RouteEntry::creator() const { return e_->creator(); }
SecretBytes RouteEntry::secret() const { return e_->secret(); }
std::string RouteEntry::words() const { return e_->words(); }
Status RouteEntry::claim(Path route) { return e_->claim(route); }
void RouteEntry::mark_authenticated() { e_->mark_authenticated(); }
void RouteEntry::mark_claimed() { e_->mark_claimed(); }
void RouteEntry::set_phase(ViewPhase phase) { e_->set_phase(phase); }
void RouteEntry::set_short_session(std::shared_ptr<shortpairing::Session> session) {
  e_->set_short_session(std::move(session));
}

}  // namespace cadrem::desktoppairing
