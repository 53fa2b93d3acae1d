// Remembered connections: a pairing that asks to remember its peer, the enrolment of the saved
// grant once the route has claimed the payload channel, the watch that ends a bound entry once
// its grant is no longer usable, and the direct reconnection of a grant.
#include "orchestration/desktoppairing/saved.h"

#include <utility>

#include "core/ignore.h"
#include "core/json.h"
#include "core/white_space.h"
#include "orchestration/desktoppairing/entry.h"
#include "orchestration/desktoppairing/errors.h"
#include "orchestration/desktoppairing/link.h"
#include "orchestration/desktoppairing/manager.h"
#include "orchestration/desktoppairing/responder.h"
#include "orchestration/desktoppairing/routes.h"
#include "pairing/savedconnection/authentication.h"
#include "pairing/savedconnection/enrollment.h"
#include "pairing/savedconnection/errors.h"
#include "pairing/savedconnection/fresh_session.h"
#include "pairing/shortpairing/words.h"
#include "peer/payload/channel.h"
#include "peer/rendezvous/url.h"
#include "screen/screenvideo/options.h"
#include "terminal/terminalsession/records.h"

namespace cadrem::desktoppairing {
namespace {

using desktopconnection::action_text;
using desktopconnection::feature_text;
using desktopconnection::Phase;

// A screen source that starts with this, such as "window:12", is turned down by
// validate_saved_endpoint, so the person has to choose the window again.
constexpr std::string_view kWindowPrefix = "window:";

// The terminal options' members by their types; members of other versions are skipped.
Status check_terminal_options(std::string_view text) {
  // The values are read so that a member of the wrong type fails the decode; afterwards only the
  // credential is looked at, and only for being empty or not.
  std::string account, credential, shell, directory, note;
  int64_t port = 0, minutes = 0;
  auto decoded = json::decode_strict(as_bytes(text), [&](json::Reader& r) {
    return json::read_object(
        r,
        {
            {"accountID", [&](json::Reader& x) { return json::read(x, account); }},
            {"port", [&](json::Reader& x) { return json::read(x, port); }},
            {"credential", [&](json::Reader& x) { return json::read(x, credential); }},
            {"shell", [&](json::Reader& x) { return json::read(x, shell); }},
            {"directory", [&](json::Reader& x) { return json::read(x, directory); }},
            {"minutes", [&](json::Reader& x) { return json::read(x, minutes); }},
            {"note", [&](json::Reader& x) { return json::read(x, note); }},
        },
        true);
  });
  // Noted before the wipe, which destroys the value. The wipe in turn comes before the decode
  // result is looked at, so a text that fails after its credential was read is wiped too.
  const bool has_credential = !credential.empty();
  secure_wipe(credential);
  // A decode failure takes precedence over a credential: a text with both problems reports
  // kErrSavedTerminalInvalid.
  if (!decoded) return fail(kErrSavedTerminalInvalid);
  if (has_credential) return fail(kErrSavedAccountReverify);
  return ok();
}

}  // namespace

// Either half can end an entry: a failed pairing counts as ended even while its connection's phase
// is not final. resume relies on this to choose between returning an entry and starting a new one.
bool saved_live(const Snapshot& s) {
  return !desktopconnection::phase_final(s.connection.phase) &&
         !s.pairing.phase.is(PairingPhase::kFailed);
}

Status validate_saved_endpoint(Mode mode, Action action, std::string_view endpoint) {
  // The rules below concern what this device offers, so a joiner's endpoint passes whatever it
  // holds.
  if (action != Action::kProvide) return ok();
  if (mode == Mode::kScreen || mode == Mode::kRemote) {
    CADREM_ASSIGN(screenvideo::Request request, screenvideo::parse_request(endpoint));
    if (request.source.starts_with(kWindowPrefix)) return fail(kErrSavedWindowReselect);
    return ok();
  }
  if (mode == Mode::kSsh && endpoint.starts_with(terminalsession::kEndpointPrefix))
    return check_terminal_options(endpoint.substr(terminalsession::kEndpointPrefix.size()));
  // A tunnel endpoint, or an SSH endpoint without the terminal prefix, is accepted here without
  // being parsed.
  return ok();
}

void Manager::configure_saved(savedconnection::Store store) {
  MutexLock lock(saved_mu_);
  // The first store stays: a second call leaves it in place and does not replace it.
  if (!saved_) saved_ = std::move(store);
}

std::optional<savedconnection::Store> Manager::saved_store() {
  MutexLock lock(saved_mu_);
  // Hands out a copy, so callers use the store without holding saved_mu_; the result is empty
  // until configure_saved has run.
  return saved_;
}

Result<Snapshot> Manager::start_remembered(std::string_view feature, std::string_view action,
                                           std::string_view endpoint, std::string_view input,
                                           std::string_view expiry) {
  // Held until start_with returns. Code called from here should not go through saved_store(),
  // which takes the same mutex.
  MutexLock saved_lock(saved_mu_);
  if (!saved_) return fail(kErrSavedStoreUnavailable);
  auto mode = desktopconnection::parse_feature(feature);
  if (!mode || (*mode != Mode::kScreen && *mode != Mode::kRemote && *mode != Mode::kSsh &&
                *mode != Mode::kTunnel))
    return fail(kErrSavedFeatureInvalid);
  auto role = desktopconnection::parse_action(action);
  // For a joiner this keeps its defaults: the expiry text is read only when providing.
  RememberRequest remember;
  if (role == Action::kProvide) {
    CADREM_ASSIGN(remember.expires_at, savedconnection::expiry(expiry, wall_.unix_seconds()));
  } else if (role == Action::kJoin) {
    // Trimmed for the checks alone; start_with receives the input as it was typed.
    const std::string_view typed = trim_white_space(input);
    auto url = rendezvous::parse_url(typed);
    // An input with a scheme is treated as a link and must carry the remember mark; anything else
    // must normalize as pairing words.
    if (url && !url->scheme.empty()) {
      auto pairs = rendezvous::parse_query(url->query.value_or(""));
      auto marks =
          pairs ? rendezvous::query_values(*pairs, kKeyRemember) : std::vector<std::string>{};
      // The first mark decides: values "1", "0" pass and "0", "1" fail. A query that does not
      // parse yields no marks and fails the same way.
      if (marks.empty() || marks.front() != "1") return fail(kErrSavedLinkRequired);
    } else if (!shortpairing::normalize_words(typed)) {
      return fail(kErrSavedInputInvalid);
    }
  }
  // An unreadable action matches neither branch above and is caught here, before role is
  // dereferenced.
  if (!role) return fail(kErrFeatureInvalid);
  CADREM_TRY(validate_saved_endpoint(*mode, *role, endpoint));
  return start_with(StartArgs{
      *mode, *role, std::string(endpoint), std::string(input), {}, {}, std::nullopt, remember});
}

// Runs the exchange, stores the grant, binds it to the entry and starts the watch, in that order.
// A failure at any step returns before the later ones, so an entry is never bound to a grant that
// was not stored.
Status Manager::enroll_saved(const Context& ctx, const std::string& id,
                             const std::shared_ptr<Entry>& e, MessageChannel& channel,
                             int64_t expires_at) {
  auto store = saved_store();
  if (!store) return fail(kErrSavedStoreUnavailable);
  // This device's identity, wiped by its own buffer on every way out.
  CADREM_ASSIGN(SecretBytes identity, store->identity());
  const Mode mode = e->mode();
  const Action action = e->action();
  const std::string endpoint = e->endpoint();
  // The enrolment exchange, within its own bound.
  auto [enroll_ctx, enroll_cancel] = Context::with_timeout(ctx, kEnrollBound, clock_);
  CancelOnExit end_enroll(enroll_cancel);
  CADREM_ASSIGN(savedconnection::Grant grant,
                savedconnection::enroll(enroll_ctx, channel, identity.view(), feature_text(mode),
                                        action_text(action), endpoint, expires_at, saved_env()));
  // Nothing is kept for a pairing that ended or a grant that expired meanwhile.
  CADREM_TRY(ctx.check());
  // An expiry of 0 means the grant does not expire. Otherwise the named second is already too
  // late: with expires_at 1000, a clock at 999 passes and one at 1000 fails.
  auto expired = [&] { return grant.expires_at != 0 && wall_.unix_seconds() >= grant.expires_at; };
  if (expired()) return fail(savedconnection::kErrExpired);
  // Stored, then looked at again: it may have expired while it was written.
  CADREM_TRY(store->put(grant));
  if (expired()) return fail(savedconnection::kErrExpired);
  // Until this point check_saved finds an empty grant id for the entry and passes; from here on it
  // looks the grant up in the store.
  e->bind_grant(grant.id, grant.expires_at);
  // The grant's end ends the pairing.
  watch_saved(e->context(), id, grant.id, e->canceler());
  return ok();
}

// Passes for an unknown id and for an entry with no grant, as neither has anything to lose.
// Otherwise the store must still return the grant, and its error is handed on unchanged.
Status Manager::check_saved(std::string_view id) {
  auto e = find(id);
  if (!e) return ok();
  const std::string grant_id = e->saved_id();
  if (grant_id.empty()) return ok();
  auto store = saved_store();
  if (!store) return fail(kErrSavedStoreUnavailable);
  auto grant = store->get(grant_id);
  if (!grant) return fail(grant.error());
  return ok();
}

// Polls the store on a task of its own until the entry's context ends or the grant can no longer
// be read. Callers pass the entry's own context, so cancelling the entry also ends its watch.
void Manager::watch_saved(const Context& ctx, std::string id, std::string grant_id,
                          Canceler cancel) {
  // The task outlives this call, so it owns its ids, context and canceler; the manager is held by
  // plain pointer and must outlive the task.
  tasks_.spawn(
      [this, ctx, id = std::move(id), grant_id = std::move(grant_id), cancel = std::move(cancel)] {
        for (;;) {
          // A value here means the context ended first, so there is nothing left to stop. A grant
          // that is removed may go unnoticed for about one interval.
          if (clock_.wait_for({&ctx}, kSavedWatchInterval).has_value()) return;
          auto store = saved_store();
          // Any failed lookup ends the entry, as does a missing store; the reason is not examined.
          if (store && store->get(grant_id)) continue;
          // The entry's context is cancelled first, so its work is told to end even if stopping
          // the connection fails.
          cancel();
          ignore_result(stop_connection(id),
                        "the grant's end is what stops it; a stop error changes nothing");
          return;
        }
      });
}

// Prefers a live entry for the grant and falls back to an ended one, so callers must test the
// result with saved_live. Empty when no entry carries the grant.
std::optional<Snapshot> Manager::saved_session(std::string_view grant_id) {
  // The ids are copied so that mu_ is released before state(id) is called. An entry that
  // disappears in between gives no state and is skipped.
  std::vector<std::string> ids;
  {
    MutexLock lock(mu_);
    for (const auto& [id, e] : entries_) ids.push_back(id);
  }
  std::optional<Snapshot> ended;
  for (const auto& id : ids) {
    auto s = state(id);
    if (!s || s->saved_id != grant_id) continue;
    if (saved_live(*s)) return std::move(*s);
    // A later ended entry replaces an earlier one, so with two ended entries the last in map order
    // is returned.
    ended = std::move(*s);
  }
  return ended;
}

void Manager::stop_saved(std::string_view grant_id) {
  for (auto& s : snapshots()) {
    if (s.saved_id == grant_id)
      ignore_result(stop(s.connection.id), "each stop goes on past another's");
  }
}

Result<Snapshot> Manager::resume(std::string_view grant_id) {
  // Copied under the lock and called after its release: the copy keeps the responder alive, and
  // saved_mu_ is not held during its resume.
  std::shared_ptr<SavedResponder> background;
  {
    MutexLock lock(saved_mu_);
    background = background_;
  }
  if (background) return background->resume(grant_id);

  // Held to the end, so of two simultaneous calls for one grant the second finds the entry made by
  // the first and returns it if still live. The lock order here is saved_mu_, then mu_.
  MutexLock saved_lock(saved_mu_);
  if (!saved_) return fail(kErrSavedStoreUnavailable);
  CADREM_ASSIGN(savedconnection::Grant grant, saved_->get(grant_id));
  if (auto live = saved_session(grant_id); live && saved_live(*live)) return std::move(*live);
  // Checked before anything is registered, so a refused endpoint leaves no connection behind.
  CADREM_TRY(validate_saved_grant_endpoint(grant));
  CADREM_ASSIGN(std::string id, start_saved_entry(grant, std::nullopt));
  auto e = find(id);
  if (!e) return fail(kErrNotFound);
  // Must precede the task below, which moves the grant away.
  watch_saved(e->context(), id, grant.id, e->canceler());
  // The task shares ownership of the entry, so it stays valid even if it leaves the map. The
  // lambda is mutable so that the grant's secret can be replaced at the end.
  tasks_.spawn([this, id, e, grant = std::move(grant)]() mutable {
    // The entry shows how the reconnection ended, unless it was stopped.
    Status result = run_saved(e->context(), id, e, grant);
    // Must run before the cancel below: a context that is already done is taken as a deliberate
    // stop, and the error would not be shown.
    e->show_end([&](bool) -> std::optional<std::string> {
      if (result || e->context().done()) return std::nullopt;
      return result.error().text();
    });
    ignore_result(stop_connection(id), "the entry shows how the reconnection ended");
    grant.secret = SecretBytes();
    publish_terminal(id, e);
    // Cancelling also ends the watch. Done is marked last, once the end has been shown and
    // published.
    e->cancel();
    e->mark_done();
  });
  return state(id);
}

// Registers the connection first, because its id becomes the entry's key. Without a parent the
// entry's context hangs from the manager's own.
Result<std::string> Manager::start_saved_entry(const savedconnection::Grant& grant,
                                               std::optional<Context> parent) {
  auto kind = desktopconnection::parse_start_kind(grant.feature, grant.action);
  if (!kind) return fail(kErrSavedFeatureInvalid);
  const std::optional<Mode> mode = kind->feature;
  const std::optional<Action> action = kind->action;
  if (!connections_) return fail(kErrConnectionUnavailable);
  CADREM_ASSIGN(desktopconnection::StartRequest request,
                desktopconnection::parse_start_request(*mode, *action, grant.endpoint));
  CADREM_ASSIGN(desktopconnection::Snapshot registered, connections_->start(std::move(request)));
  auto [ctx, cancel] = Context::with_cancel(parent.value_or(ctx_));
  EntryStart start;
  start.saved_id = grant.id;
  start.mode = *mode;
  start.action = *action;
  start.endpoint = grant.endpoint;
  // The entry's lifetime is kept on both the wall clock and the running clock, and is separate
  // from the grant's own expiry set below.
  start.expires =
      Expiry{wall_.now() + std::chrono::duration_cast<WallTime::duration>(kSavedEntryLifetime),
             clock_.now() + kSavedEntryLifetime};
  start.authorization_expires_at = grant.expires_at;
  start.view.phase = ViewPhase::of(PairingPhase::kConfirming);
  auto e = std::make_shared<Entry>(ctx, cancel, std::move(start));
  {
    MutexLock lock(mu_);
    // Pruned under the same lock and before the insertion, so the new entry is not among those
    // considered.
    prune_ended_locked();
    entries_[registered.id] = e;
  }
  return registered.id;
}

Status Manager::validate_saved_grant_endpoint(const savedconnection::Grant& grant) {
  auto mode = desktopconnection::parse_feature(grant.feature);
  auto action = desktopconnection::parse_action(grant.action);
  if (!mode || !action) return fail(kErrSavedFeatureInvalid);
  return validate_saved_endpoint(*mode, *action, grant.endpoint);
}

// Runs the whole reconnection and returns when the feature ends or a step fails. The entry must
// already be in the map under id, since check_saved looks it up there and passes if it is absent.
Status Manager::run_saved(const Context& ctx, const std::string& id,
                          const std::shared_ptr<Entry>& e, const savedconnection::Grant& grant) {
  const bool creator = grant.action == action_text(Action::kProvide);
  auto store = saved_store();
  if (!store) return fail(kErrSavedStoreUnavailable);
  // The link to the grant's peer, met with the grant's secret.
  CADREM_ASSIGN(std::unique_ptr<nativepairing::Link> link,
                nativepairing::connect_persistent(ctx, config_, grant.secret.view(), creator));
  // The guards unwind in reverse order of declaration: the probe is detached, then the channel
  // closes, then the link beneath it.
  struct CloseLink {
    nativepairing::Link& l;
    ~CloseLink() { ignore_result(l.close(), "always no error"); }
  } close_link{*link};
  // A fresh session key while the grant still holds; the identity and the key are wiped by
  // their own buffers.
  CADREM_TRY(check_saved(id));
  CADREM_ASSIGN(SecretBytes identity, store->identity());
  CADREM_ASSIGN(SecretBytes fresh, savedconnection::fresh_session_key(
                                       ctx, *link->peer(), identity.view(), grant, saved_env()));
  // The payload channel under the fresh key.
  CADREM_ASSIGN(std::shared_ptr<payload::Channel> channel,
                payload::Channel::open(ctx, link->peer(), fresh.view(),
                                       creator ? payload::kRoleInitiator : payload::kRoleJoiner,
                                       entropy_, clock_));
  struct CloseChannel {
    payload::Channel& c;
    ~CloseChannel() { ignore_result(c.close(), "nobody is left to act on its result"); }
  } close_channel{*channel};
  // The channel is open and the key has no further use here; dropping it now keeps it from
  // lingering for the whole session.
  fresh = SecretBytes();
  // Both sides prove their identity and the provider records the grant's use, each step only
  // while the grant still holds.
  CADREM_TRY(check_saved(id));
  CADREM_TRY(savedconnection::authenticate(ctx, *channel, identity.view(), grant, saved_env()));
  identity = SecretBytes();
  if (creator) CADREM_TRY(store->confirm(grant.id));
  // Checked once more because authentication waits on the peer, and the grant may have gone
  // meanwhile. The entry is marked authenticated only after this passes.
  CADREM_TRY(check_saved(id));
  RouteEntry(e, id).mark_authenticated();
  // The peer answers measurements while the feature runs; detached before the channel closes.
  struct Detach {
    std::function<void()> stop;
    ~Detach() { stop(); }
  } detach{attach_connection_probe(ctx, id, e, link->peer())};
  return run_established(ctx, id, e, channel, creator);
}

}  // namespace cadrem::desktoppairing
