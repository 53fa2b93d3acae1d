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

Status Manager::run_words(const Context& ctx, const std::string& id,
                          const std::shared_ptr<Entry>& e, bool creator) {
  std::string words = e->words();
  const Mode mode = e->mode();
  shortpairing::PersistenceIntent local;
  local.requested = e->remember().has_value();
  local.expires_at = e->remember() ? e->remember()->expires_at : 0;
  const SteadyTime expires = e->expires().steady;
  // The words, wiped by their own buffer on every way out, after everything below.
  struct WipeWords {
    std::string& w;
    ~WipeWords() { secure_wipe(w); }
  } wipe_words{words};
  CADREM_ASSIGN(SecretBytes locator, shortpairing::locator_secret(words));

  // The locator link: returns once the peer with the same words is there over a direct path.
  CADREM_ASSIGN(std::unique_ptr<nativepairing::Link> link,
                nativepairing::connect(ctx, config_, locator.view(), creator));
  struct CloseLink {
    nativepairing::Link& l;
    ~CloseLink() { ignore_result(l.close(), "always no error"); }
  } close_link{*link};

  // The exchange carries the local intent and runs until the pairing expires at the
  // latest.
  auto [deadline_ctx, deadline_cancel] = Context::with_deadline(ctx, expires, clock_);
  CancelOnExit end_deadline(deadline_cancel);
  CADREM_ASSIGN(std::unique_ptr<shortpairing::Session> attached,
                shortpairing::Session::attach_with_intent(deadline_ctx, creator, words,
                                                          link->peer(), local, wall_, clock_));
  std::shared_ptr<shortpairing::Session> session(std::move(attached));
  e->set_short_session(session);
  // On every way out, in this order: the entry forgets the exchange, the intent is settled, the
  // exchange closes; then the deadline, the locator link and the locator secret go with their
  // scopes.
  struct Leave {
    Entry& e;
    shortpairing::Session& s;
    ~Leave() {
      e.set_short_session(nullptr);
      e.finish_short_intent();
      s.close();
    }
  } leave{*e, *session};

  // The view follows the exchange until it completes or ends.
  const std::string_view own_mode = desktopconnection::feature_text(mode);
  for (;;) {
    const shortpairing::Snapshot snap = session->state();
    if (!creator && !snap.mode.empty() && snap.mode != own_mode) return fail(kErrFeatureMismatch);
    e->show_words(snap);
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

  // The provider connects with the secret it approved with.
  if (creator) {
    e->set_short_intent(session->remote_intent());
    SecretBytes secret = e->short_secret();
    if (secret.size() != kSecretSize) return fail(kErrShortSecretUnavailable);
    return run_courier(ctx, id, e, std::move(secret), creator, Path::kWords);
  }
  // The joiner connects with the secret the provider delivered, for the same feature.
  CADREM_ASSIGN(shortpairing::Delivered delivered, session->take_secret_with_intent());
  if (delivered.mode != own_mode) return fail(kErrFeatureMismatch);
  e->set_delivered(delivered.secret.clone(), delivered.intent);
  return run_courier(ctx, id, e, std::move(delivered.secret), creator, Path::kWords);
}

}  // namespace cadrem::desktoppairing
