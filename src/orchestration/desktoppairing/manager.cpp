/*
 * Carries a pairing from its start request to its published end. start_with settles the secret and
 * expiry, registers the connection, stores an Entry under the connection's id and spawns two
 * tasks: a watcher for the expiry and a worker. The worker runs the routes, records the result,
 * cleans up, publishes the final snapshot and then marks the entry done. The other calls find the
 * entry by id; retry, stop and the pruning of old entries use the done mark to tell that the
 * worker is through.
 */
#include "orchestration/desktoppairing/manager.h"

#include <utility>

#include "core/ignore.h"
#include "core/queue.h"
#include "core/secret_bytes.h"
#include "core/white_space.h"
#include "orchestration/desktoppairing/entry.h"
#include "orchestration/desktoppairing/errors.h"
#include "orchestration/desktoppairing/failure.h"
#include "orchestration/desktoppairing/link.h"
#include "orchestration/desktoppairing/responder.h"
#include "orchestration/desktoppairing/routes.h"
#include "pairing/pairingcode/pairingcode.h"
#include "pairing/shortpairing/words.h"

namespace cadrem::desktoppairing {
namespace {

using desktopconnection::feature_text;

// A scheme (RFC 3986 section 3.1) and its colon: text that means to be a URL.
bool has_scheme(std::string_view s) {
  const size_t colon = s.find(':');
  // A colon must follow at least one character: ":x" and "abc" have no scheme.
  if (colon == 0 || colon == std::string_view::npos) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(s[0])) return false;
  for (char c : s.substr(1, colon - 1)) {
    // A blank ends the match, so "one two: three" is not taken for a URL and goes on to be read as
    // words.
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

// ---- Manager ----

std::shared_ptr<Manager> Manager::create(Context ctx,
                                         std::shared_ptr<desktopconnection::Registry> connections,
                                         nativepairing::Config config, Environment env) {
  // The constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<Manager>(
      new Manager(std::move(ctx), std::move(connections), std::move(config), std::move(env)));
}

// The clocks and the entropy source are kept as references and must outlive the manager.
// with_real_routes runs while the members declared after routes_, such as mu_, entries_ and
// tasks_, do not exist yet, so it must not use them.
Manager::Manager(Context ctx, std::shared_ptr<desktopconnection::Registry> connections,
                 nativepairing::Config config, Environment env)
    : ctx_(std::move(ctx)),
      connections_(std::move(connections)),
      config_(std::move(config)),
      clock_(env.clock),
      wall_(env.wall),
      entropy_(env.entropy),
      routes_(with_real_routes(std::move(env.routes))),
      invitation_lifetime_(env.invitation_lifetime) {}

Manager::~Manager() {
  close();
  std::vector<std::shared_ptr<Entry>> all;
  {
    MutexLock lock(mu_);
    for (auto& [id, e] : entries_) all.push_back(e);
  }
  // close() ends the pairings, but a watcher whose failed pairing may still be retried sleeps
  // until the expiry. Retiring the entries wakes it; without this the join could last as long as
  // the invitation.
  for (auto& e : all) e->retire();
  tasks_.join();
}

Status Manager::stop_connection(std::string_view id) {
  if (!connections_) return fail(kErrConnectionUnavailable);
  return connections_->stop(id);
}

// The caller gets shared ownership, so the entry stays valid even if it is pruned from the map
// meanwhile.
std::shared_ptr<Entry> Manager::find(std::string_view id) {
  MutexLock lock(mu_);
  auto it = entries_.find(id);
  return it == entries_.end() ? nullptr : it->second;
}

Result<Snapshot> Manager::start(std::string_view mode, std::string_view action,
                                std::string_view endpoint, std::string_view input) {
  auto kind = desktopconnection::parse_start_kind(mode, action);
  if (!kind) return fail(kErrFeatureInvalid);
  return start_with(StartArgs{kind->feature,
                              kind->action,
                              std::string(endpoint),
                              std::string(input),
                              {},
                              {},
                              std::nullopt,
                              std::nullopt});
}

// Shared by first starts and retries. Configuration, input and expiry are checked before the
// registry is touched, so a refusal there leaves nothing to undo. After the registration, a
// failure to build the link or to spawn a task has to stop the connection again.
Result<Snapshot> Manager::start_with(StartArgs args) {
  // The service configuration; the invitation origin must be a URL to build links on.
  if (config_.origin.empty() || config_.issuer.empty() || config_.issuers.empty())
    return fail(kErrServiceConfiguration);
  const std::string& origin_text =
      config_.invitation_origin.empty() ? config_.origin : config_.invitation_origin;
  auto origin = rendezvous::parse_url(origin_text);
  if (!origin) return fail(kErrServiceConfiguration, "invitation origin");

  // The invitation's expiry: a retry keeps the old one.
  const WallTime wall_now = wall_.now();
  const SteadyTime steady_now = clock_.now();
  // The expiry is held on both clocks, read together so that the two forms name the same moment.
  Expiry expires = args.expires.value_or(
      Expiry{wall_now + std::chrono::duration_cast<WallTime::duration>(invitation_lifetime_),
             steady_now + invitation_lifetime_});

  // The provider's secret and words, drawn anew or kept from the failed pairing; the joiner's
  // secret from its link, or its words.
  SecretBytes secret;
  std::string words;
  bool via_words = false;
  bool temporary_saved_link = false;
  if (args.action == Action::kProvide) {
    // A first start passes no earlier secret and draws a new one. retry refuses a provider whose
    // kept secret has another size, so a retry does not slip into a new draw.
    if (args.previous.size() == kSecretSize) {
      secret = args.previous.clone();
      words = args.previous_words;
    } else {
      secret = SecretBytes(kSecretSize);
      CADREM_TRY(entropy_.read(secret.span()));
      CADREM_ASSIGN(words, shortpairing::generate_words());
    }
  } else {
    const std::string_view typed = trim_white_space(args.input);
    auto url = rendezvous::parse_url(typed);
    // Text with a scheme that does not parse is a broken link; reported as such, it is not tried
    // as words.
    if (!url && has_scheme(typed)) return fail(kErrLinkInvalid);
    if (!url || url->scheme.empty()) {
      CADREM_ASSIGN(words, shortpairing::normalize_words(typed));
      via_words = true;
    } else {
      CADREM_ASSIGN(JoinLink link, parse_join_link(*url, *origin, args.mode));
      if (link.invite_expires_ms) {
        const WallTime invite{std::chrono::duration_cast<WallTime::duration>(
            std::chrono::milliseconds(*link.invite_expires_ms))};
        // A link can shorten the expiry but not extend it. With 300 s left locally and 120 s in
        // the link, 180 s come off the steady time too. A link that ended 10 s ago puts the steady
        // time 10 s in the past, which the check below refuses.
        if (invite < expires.wall) {
          expires.steady -=
              std::chrono::duration_cast<std::chrono::nanoseconds>(expires.wall - invite);
          expires.wall = invite;
        }
      }
      // A local request to remember the peer takes precedence over the link's flag.
      if (!args.remember) temporary_saved_link = link.remember;
      secret = std::move(link.secret);
    }
  }

  // The secret is wiped on every way out by its own buffer.
  if (expires.steady <= steady_now) return fail(kErrInvitationExpired);

  // The connection is registered: its endpoint is read only now, after the link.
  if (!connections_) return fail(kErrConnectionUnavailable);
  CADREM_ASSIGN(desktopconnection::StartRequest request,
                desktopconnection::parse_start_request(args.mode, args.action, args.endpoint));
  CADREM_ASSIGN(desktopconnection::Snapshot registered, connections_->start(std::move(request)));
  const std::string id = registered.id;

  // A collaboration's context ends at the expiry; the others' expiry timer cancels them.
  auto [ctx, cancel] = args.mode == Mode::kCollaboration
                           ? Context::with_deadline(ctx_, expires.steady, clock_)
                           : Context::with_cancel(ctx_);

  EntryStart start;
  start.mode = args.mode;
  start.action = args.action;
  start.endpoint = args.endpoint;
  start.expires = expires;
  start.view.words = words;
  start.view.phase = ViewPhase::of(PairingPhase::kWaiting);
  start.remember = args.remember;
  start.via_words = via_words;
  start.temporary_saved_link = temporary_saved_link;
  // A joiner's path follows from its input. A provider's is not set here, because its two routes
  // race for it.
  if (args.action == Action::kJoin) start.path = via_words ? Path::kWords : Path::kLink;

  // What the provider shows: the link and its QR frames.
  if (args.action == Action::kProvide) {
    LinkQuery q;
    q.invite_expires_ms = unix_ms(expires.wall);
    if (registered.terminal) {
      q.mode = kModeTerminal;
    } else if (args.mode == Mode::kSsh && registered.network) {
      q.mode = kModeService;
    }
    q.remember = args.remember.has_value();
    auto link = build_link(*origin, args.mode, q, secret);
    // A failed link is carried on as a failed QR result, so one check handles both.
    Result<std::vector<std::string>> qr =
        link ? pairingcode::encode_frames(*link)
             : Result<std::vector<std::string>>(fail(link.error()));
    if (!qr) {
      cancel();
      ignore_result(stop_connection(id), "the start's own error is what the caller needs");
      return fail(qr.error());
    }
    start.view.link = std::move(*link);
    start.view.qr = std::move(*qr);
  }

  start.secret = std::move(secret);
  start.connection_hold = connections_->hold(id);
  auto e = std::make_shared<Entry>(ctx, cancel, std::move(start));

  {
    MutexLock lock(mu_);
    // Done here so that the map does not grow with each start; ended pairings have no other point
    // of removal in this file than this and a failed spawn.
    prune_ended_locked();
    // The entry must be in the map before the worker starts, because the worker's final snapshot
    // is read through state(), which looks it up by id.
    entries_[id] = e;
  }
  // A collaboration passes false, since its context already carries the deadline.
  Status spawned =
      tasks_.try_spawn([this, e] { watch_expiry(e, e->mode() != Mode::kCollaboration); });
  if (spawned) spawned = tasks_.try_spawn([this, id, e] { run_worker(id, e); });
  if (!spawned) {
    // Without its threads the pairing is a failed start, and leaves nothing behind.
    {
      MutexLock lock(mu_);
      entries_.erase(id);
    }
    // The expiry watcher may already be running when the worker's spawn fails; retiring the entry
    // lets it go. Marking it done releases a caller that found the entry and waits for its end.
    e->retire();
    e->cancel();
    e->mark_done();
    ignore_result(stop_connection(id), "the start's own error is what the caller needs");
    e->release_connection();
    return fail(spawned.error());
  }
  return state(id);
}

// Waits for whichever comes first: the entry's retirement, its worker's end or the expiry. A wait
// that returns a value was ended by an event, an empty one by the time.
void Manager::watch_expiry(std::shared_ptr<Entry> e, bool cancels) {
  const SteadyTime at = e->expires().steady;
  if (clock_.wait_until({&e->retired(), &e->done()}, at)) {
    if (e->retired().is_set()) return;
    // A pairing that ended and cannot be retried has nothing left to time (its worker cleaned up
    // at its end): its thread goes now, not at the invitation's expiry.
    if (!e->can_retry()) return;
    // The failed pairing can still be retried, so its secret is kept until the expiry. The done
    // event is left out of this wait: it is set already and would end it at once.
    if (clock_.wait_until({&e->retired()}, at)) return;
  }
  // The expiry timer of the modes without a context deadline.
  if (cancels && e->expire()) e->cancel();
  // After its expiry a pairing can no longer be retried and its secret goes, once the worker
  // is done with it.
  if (wait_any({&e->done(), &e->retired()}).value_or(1) != 0) return;
  // Reached when done was the ready item, index 0; retirement is index 1 and returns above.
  e->end_retry();
}

// A joiner runs the one route its input chose. A provider runs both, and its result is that of the
// route recorded as the entry's path.
Status Manager::run_routes(const std::string& id, const std::shared_ptr<Entry>& e) {
  Path path = e->path();
  auto run = [&](const Route& route, const Context& ctx) -> Status {
    if (!route) return fail(kErrPathInvalid, "no route");
    RouteEntry handle(e, id);
    // A link that cannot get its threads or sockets fails the pairing, not the process.
    return guard_resources([&] { return route(ctx, handle); });
  };
  if (e->action() == Action::kJoin)
    return run(path == Path::kWords ? routes_.words : routes_.link, e->context());

  // The provider races both routes; the one that owns the connection decides.
  auto [link_ctx, link_cancel] = Context::with_cancel(e->context());
  auto [words_ctx, words_cancel] = Context::with_cancel(e->context());
  // Gives the entry the means to cancel either route while the race is on; end_race below closes
  // that period.
  e->set_race(link_cancel, words_cancel);
  Status link_result = ok();
  Status words_result = ok();
  std::vector<UniqueFunction<Status()>> both;
  both.push_back([&, c = link_ctx] { return run(routes_.link, c); });
  both.push_back([&, c = words_ctx] { return run(routes_.words, c); });
  race(std::move(both), [&](size_t which, Status result) {
    // A route that ends without owning the connection stops nothing: if the link fails while no
    // path is claimed, the words can still succeed.
    const Path owner = e->path();
    if (which == 0) {
      link_result = std::move(result);
      // This cancels the parent context of both routes, so the words route ends as well. An owning
      // words route, below, cancels the link alone.
      if (owner == Path::kLink) e->cancel();
    } else {
      words_result = std::move(result);
      if (owner == Path::kWords) link_cancel();
    }
  });
  path = e->end_race();
  link_cancel();
  e->cancel();
  if (path == Path::kWords) return words_result;
  if (path == Path::kLink) return link_result;
  // No route took the connection: the link's failure is reported, or the words' result if the link
  // has none.
  return link_result ? words_result : link_result;
}

void Manager::run_worker(std::string id, std::shared_ptr<Entry> e) {
  // The words exchange ends with the pairing's context.
  auto routes_ended = std::make_shared<Event>();
  // Closes the words session as soon as the context ends, while the routes may still be running.
  // The second event lets this task go when the routes end first.
  Status watching = tasks_.try_spawn([e, routes_ended] {
    ignore_result(wait_any({&e->context(), routes_ended.get()}),
                  "without a time-out: always a ready item");
    if (routes_ended->is_set()) return;
    e->close_short_session();
  });
  // If the watcher cannot be spawned no route runs, and the spawn error is settled like a worker's
  // failure.
  Status result = watching ? run_routes(id, e) : watching;
  // Must come before finish_entry, whose published snapshot is to show this result.
  e->settle(result, clock_, connections_.get(), id);
  // Set before finish_entry cancels the context, so a watcher still waiting then returns without
  // closing the session.
  routes_ended->set();
  finish_entry(id, e);
  // Its link is closed by now: the connection no longer needs to count for it.
  e->release_connection();
}

// The done mark comes last: whoever sees it may rely on the clean-up and the final snapshot being
// finished. Setting it earlier would let retry or the pruning overtake them.
void Manager::finish_entry(const std::string& id, const std::shared_ptr<Entry>& e) {
  e->clean_up();
  publish_terminal(id, e);
  e->cancel();
  e->mark_done();
}

void Manager::publish_terminal(const std::string& id, const std::shared_ptr<Entry>& e) {
  auto current = connections_ ? state(id) : Result<Snapshot>(fail(kErrConnectionUnavailable));
  // When the registry no longer knows the connection, the entry's own snapshot is used, so the end
  // is still published.
  Snapshot snap = current ? std::move(*current) : e->own_snapshot(id);
  Snapshot redacted = redact_terminal_snapshot(snap);
  std::function<void(const Snapshot&)> observer;
  {
    MutexLock lock(mu_);
    // Keeping the snapshot and reading the observer happen under one lock. An observer registering
    // at the same time therefore either gets this snapshot here or collects it as undelivered, not
    // both and not neither.
    if (!e->keep_terminal(redacted, terminal_observer_ != nullptr)) return;
    observer = terminal_observer_;
  }
  // Called without the lock, so the observer may call back into methods that take mu_.
  if (observer) observer(redacted);
}

// Drops an entry once its worker is done and its connection is final or can no longer be read. One
// that is done but whose connection still runs stays, so state() keeps working for it.
void Manager::prune_ended_locked() {
  for (auto it = entries_.begin(); it != entries_.end();) {
    bool gone = false;
    if (it->second->done().is_set()) {
      auto s = connections_ ? connections_->state(it->first)
                            : Result<desktopconnection::Snapshot>(fail(kErrConnectionUnavailable));
      gone = !s || desktopconnection::phase_final(s->phase);
    }
    if (gone) {
      // Wakes the expiry watcher, which holds its own reference and would otherwise keep the entry
      // alive until the expiry.
      it->second->retire();
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

// Needs both the registry's and the entry's half; a connection without a pairing is reported as
// not found.
Result<Snapshot> Manager::state(std::string_view id) {
  if (!connections_) return fail(kErrConnectionUnavailable);
  CADREM_ASSIGN(desktopconnection::Snapshot connection, connections_->state(id));
  auto e = find(id);
  if (!e) return fail(kErrNotFound);
  return e->snapshot(std::move(connection), clock_);
}

std::vector<Snapshot> Manager::snapshots() {
  std::vector<std::string> ids;
  {
    MutexLock lock(mu_);
    // state() takes mu_ itself through find(), so the ids are copied first. A pairing that goes
    // away in between is left out of the result.
    for (const auto& [id, e] : entries_) ids.push_back(id);
  }
  std::vector<Snapshot> out;
  for (const auto& id : ids)
    if (auto s = state(id)) out.push_back(std::move(*s));
  return out;
}

Status Manager::confirm(std::string_view id, std::string_view value) {
  auto e = find(id);
  if (!e) return fail(kErrNotFound);
  return e->confirm(value, entropy_);
}

// An id without a pairing still stops a connection of that name. Otherwise the mode sets the
// order: a collaboration cancels its pairing and then stops the connection, the other modes the
// reverse.
Status Manager::stop(std::string_view id_text) {
  const std::string id(id_text);
  auto e = find(id);
  if (!e) return stop_connection(id);
  e->show_stopped();
  const Mode mode = e->mode();
  // A run over the payload channel ends first, so that it can tell the peer the end is orderly
  // before the pairing's link goes.
  const bool stops_first =
      mode == Mode::kScreen || mode == Mode::kRemote || mode == Mode::kSsh || mode == Mode::kTunnel;
  Status result = ok();
  if (stops_first) result = stop_connection(id);
  e->cancel();
  // With the worker gone nobody else cleans up after this stop. The worker has done it once
  // already, so clean_up must bear being called again.
  if (e->done().is_set()) e->clean_up();
  if (mode == Mode::kRemote && result) {
    // A remote pairing's stop waits for the worker, because a failure to release held input shows
    // up in the entry's error and must reach the caller. If stopping the connection failed, the
    // wait is skipped and that error is returned.
    if (!clock_.wait_for({&e->done()}, kRemoteStopWait)) return fail(kErrRemoteStopTimeout);
    if (auto safety = input_safety_text(e->error())) return fail(*safety);
    return ok();
  }
  if (stops_first) return result;
  return stop_connection(id);
}

Result<Snapshot> Manager::retry(std::string_view id) {
  auto e = find(id);
  if (!e) return fail(kErrNotFound);
  // Until the worker is done, the old pairing's secret and result are still in use.
  if (!e->done().is_set()) return fail(kErrStillRunning);
  CADREM_ASSIGN(Entry::RetryCopy copy, e->retry_copy(clock_));
  StartArgs args;
  args.previous = std::move(copy.secret);
  args.previous_words = std::move(copy.words);
  const std::string link = std::move(copy.link);
  args.mode = e->mode();
  args.action = e->action();
  args.endpoint = std::move(copy.endpoint);
  args.expires = e->expires();
  args.remember = e->remember();
  const bool via_words = e->via_words();
  if (args.action == Action::kProvide && args.previous.size() != kSecretSize)
    return fail(kErrInvitationExpired);
  // A joiner that came by link gets a fresh link built from its secret. The query stays empty
  // because the expiry and the remember request travel in args.
  if (args.action == Action::kJoin && args.previous.size() == kSecretSize && !via_words) {
    auto origin = rendezvous::parse_url(
        config_.invitation_origin.empty() ? config_.origin : config_.invitation_origin);
    if (!origin) return fail(kErrServiceConfiguration, "invitation origin");
    CADREM_ASSIGN(args.input, build_link(*origin, args.mode, {}, args.previous));
  } else {
    args.input = !link.empty() ? link : args.previous_words;
  }
  // The old pairing is stopped after the checks above, so a retry they refuse leaves it as it was.
  ignore_result(stop(id), "the old pairing has failed already; how its stop ends changes nothing");
  Result<Snapshot> out = start_with(std::move(args));
  return out;
}

void Manager::close() {
  std::shared_ptr<SavedResponder> background;
  {
    MutexLock lock(saved_mu_);
    background = background_;
  }
  // Canceled before the ids are collected and outside saved_mu_.
  if (background) background->cancel();
  std::vector<std::string> ids;
  {
    MutexLock lock(mu_);
    for (const auto& [id, e] : entries_) ids.push_back(id);
  }
  // stop() takes mu_ itself, hence the copied ids. Pairings are stopped one after another, and a
  // remote one can take up to kRemoteStopWait.
  for (const auto& id : ids)
    ignore_result(stop(id), "closing goes on past any one pairing's error");
}

bool Manager::wait_ended(std::string_view id, std::chrono::milliseconds bound) {
  auto e = find(id);
  if (!e) return true;
  // True means the worker finished within the bound, not that the pairing succeeded.
  return clock_.wait_for({&e->done()}, bound).has_value();
}

void Manager::register_terminal_observer(std::function<void(const Snapshot&)> observer) {
  if (!observer) return;
  std::vector<Snapshot> replay;
  {
    MutexLock lock(mu_);
    if (terminal_observer_) return;
    // Set under the same lock that collects the undelivered snapshots, so an end published from
    // now on goes straight to the observer.
    terminal_observer_ = observer;
    for (auto& [id, e] : entries_) {
      if (auto s = e->take_undelivered()) replay.push_back(std::move(*s));
    }
  }
  // Runs without the lock, so a worker may deliver a newer end before or during this replay; the
  // observer must not rely on order or on one call at a time.
  for (const auto& s : replay) observer(s);
}

std::optional<Snapshot> Manager::terminal_snapshot(std::string_view id) {
  MutexLock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second->terminal_snapshot();
}

}  // namespace cadrem::desktoppairing
