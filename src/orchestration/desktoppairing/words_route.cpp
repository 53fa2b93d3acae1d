// The words route: both devices hold three words, meet on a short-lived locator link derived
// from them, run the short pairing, and then connect with the secret the provider delivered.
#include <memory>
#include <string>
#include <utility>

#include "core/ignore.h"
#include "orchestration/desktoppairing/entry.h"
#include "orchestration/desktoppairing/errors.h"
#include "orchestration/desktoppairing/manager.h"
#include "orchestration/desktoppairing/routes.h"
#include "pairing/shortpairing/session.h"
#include "pairing/shortpairing/words.h"

namespace cadrem::desktoppairing {

void update_words_view(Entry& e, const shortpairing::Snapshot& s) {
  std::lock_guard lock(e.mu);
  const ViewPhase& p = e.view.phase;
  if (p.is(PairingPhase::kClosed) || p.is(PairingPhase::kFailed) ||
      p.is(PairingPhase::kConnected) || p.is(PairingPhase::kConfirming) || p.words_exhausted() ||
      e.path == Path::kLink)
    return;
  e.view.phase = ViewPhase::words_phase(s.phase);
  e.view.code = s.verification_code;
  if (s.deadline == WallTime{}) {
    e.view.verification_deadline.reset();
  } else {
    e.view.verification_deadline = s.deadline > e.expires.wall ? e.expires.wall : s.deadline;
  }
  e.view.attempts_remaining = s.attempts_remaining;
}

void set_short_intent_locked(Entry& e, const shortpairing::PersistenceIntent& intent) {
  if (e.short_intent) return;
  e.short_intent = intent;
  e.short_intent_done.set();
}

void set_short_intent(Entry& e, const shortpairing::PersistenceIntent& intent) {
  std::lock_guard lock(e.mu);
  set_short_intent_locked(e, intent);
}

void finish_short_intent(Entry& e) {
  std::optional<Canceler> link_cancel;
  bool words;
  {
    std::lock_guard lock(e.mu);
    link_cancel = std::move(e.link_cancel);
    e.link_cancel.reset();
    e.words_cancel.reset();
    e.short_secret = SecretBytes();
    words = e.path == Path::kWords;
    // Nobody waits for an intent that can no longer come.
    if (words && !e.short_intent) e.short_intent_done.set();
  }
  if (words && link_cancel) (*link_cancel)();
}

Result<std::optional<RememberRequest>> Manager::negotiated_remember(
    const Context& ctx, const std::shared_ptr<Entry>& e) {
  std::optional<RememberRequest> local;
  std::optional<shortpairing::PersistenceIntent> intent;
  Path path;
  {
    std::lock_guard lock(e->mu);
    local = e->remember;
    intent = e->short_intent;
    path = e->path;
  }
  if (path == Path::kWords && !intent) {
    // Without a time-out one of the two is always ready in the end.
    ignore_result(wait_any({&e->short_intent_done, &ctx}),
                  "whichever ended the wait, what follows looks at the state again");
    if (!e->short_intent_done.is_set()) return fail(kErrPersistenceNegotiation);
    {
      std::lock_guard lock(e->mu);
      intent = e->short_intent;
    }
    if (!intent) return fail(kErrPersistenceNegotiation);
  }
  if (!local || (intent && !intent->requested)) return std::optional<RememberRequest>();
  return std::optional<RememberRequest>(RememberRequest{local->expires_at});
}

Status Manager::run_words(const Context& ctx, const std::string& id,
                          const std::shared_ptr<Entry>& e, bool creator) {
  std::string words;
  Mode mode;
  shortpairing::PersistenceIntent local;
  SteadyTime expires;
  {
    std::lock_guard lock(e->mu);
    words = e->view.words;
    mode = e->mode;
    local.requested = e->remember.has_value();
    local.expires_at = e->remember ? e->remember->expires_at : 0;
    expires = e->expires.steady;
  }
  // 1. Wiped by its own buffer on every way out, after everything below.
  struct WipeWords {
    std::string& w;
    ~WipeWords() { secure_wipe(w); }
  } wipe_words{words};
  CADREM_ASSIGN(SecretBytes locator, shortpairing::locator_secret(words));

  // 2. Returns once the peer with the same words is there over a direct path.
  CADREM_ASSIGN(std::unique_ptr<nativepairing::Link> link,
                nativepairing::connect(ctx, config_, locator.view(), creator));
  struct CloseLink {
    nativepairing::Link& l;
    ~CloseLink() { ignore_result(l.close(), "always no error"); }
  } close_link{*link};

  // 3. and 4. The exchange carries the local intent and runs until the pairing expires at the
  // latest.
  auto [deadline_ctx, deadline_cancel] = Context::with_deadline(ctx, expires, clock_);
  CancelOnExit end_deadline(deadline_cancel);
  CADREM_ASSIGN(std::unique_ptr<shortpairing::Session> attached,
                shortpairing::Session::attach_with_intent(deadline_ctx, creator, words,
                                                          link->peer(), local, wall_, clock_));
  std::shared_ptr<shortpairing::Session> session(std::move(attached));
  {
    std::lock_guard lock(e->mu);
    e->short_session = session;
  }
  // 8. In this order: `short` cleared, the intent settled, the session closed; then the
  // deadline, the locator link and the locator secret go with their scopes.
  struct Leave {
    Entry& e;
    shortpairing::Session& s;
    ~Leave() {
      {
        std::lock_guard lock(e.mu);
        e.short_session.reset();
      }
      finish_short_intent(e);
      s.close();
    }
  } leave{*e, *session};

  // 5.
  const std::string_view own_mode = desktopconnection::feature_text(mode);
  for (;;) {
    const shortpairing::Snapshot snap = session->state();
    if (!creator && !snap.mode.empty() && snap.mode != own_mode) return fail(kErrFeatureMismatch);
    update_words_view(*e, snap);
    if (snap.phase == shortpairing::Phase::kClosed) {
      const bool expired = snap.deadline != WallTime{} && wall_.now() >= snap.deadline;
      return fail(expired ? kErrInvitationExpired : kErrTransportClosed);
    }
    if (snap.phase == shortpairing::Phase::kExhausted) return fail(kErrAttemptsExhausted);
    if (snap.phase == shortpairing::Phase::kCompleted) break;
    if (auto err = session->err()) return fail(*err);
    CADREM_TRY(ctx.check());
    ignore_result(clock_.wait_for({&ctx}, kWordsPoll), "either way: look again");
  }

  // 6.
  if (creator) {
    set_short_intent(*e, session->remote_intent());
    SecretBytes secret;
    {
      std::lock_guard lock(e->mu);
      secret = e->short_secret.clone();
    }
    if (secret.size() != 32) return fail(kErrShortSecretUnavailable);
    return run_courier(ctx, id, e, std::move(secret), creator, Path::kWords);
  }
  // 7.
  CADREM_ASSIGN(shortpairing::Delivered delivered, session->take_secret_with_intent());
  if (delivered.mode != own_mode) return fail(kErrFeatureMismatch);
  {
    std::lock_guard lock(e->mu);
    e->secret = delivered.secret.clone();
    set_short_intent_locked(*e, delivered.intent);
  }
  return run_courier(ctx, id, e, std::move(delivered.secret), creator, Path::kWords);
}

}  // namespace cadrem::desktoppairing
