#include "orchestration/desktoppairing/responder.h"

#include <atomic>
#include <set>
#include <utility>
#include <vector>

#include "core/ignore.h"
#include "crypto/crypto.h"
#include "orchestration/desktoppairing/entry.h"
#include "orchestration/desktoppairing/errors.h"
#include "orchestration/desktoppairing/routes.h"
#include "orchestration/desktoppairing/saved.h"
#include "pairing/savedconnection/authentication.h"
#include "pairing/savedconnection/fresh_session.h"
#include "pairing/savedconnection/store.h"
#include "peer/nativepairing/link.h"
#include "peer/payload/channel.h"

namespace cadrem::desktoppairing {
namespace {

bool is(const SecretBytes& message, std::string_view text) {
  const ByteView v = message.view();
  return std::string_view(reinterpret_cast<const char*>(v.data()), v.size()) == text;
}

Error context_error(const Context& ctx) { return ctx.err().value_or(Error(kContextCanceled)); }

}  // namespace

SecretBytes background_locator(ByteView grant_secret) {
  crypto::Digest256 mac = crypto::hmac_sha256(grant_secret, as_bytes(kSavedBackgroundLabel));
  SecretBytes out(ByteView(mac.data(), mac.size()));
  secure_wipe(std::span<uint8_t>(mac.data(), mac.size()));
  return out;
}

struct SavedResponder::Activation {
  std::string id;
  std::shared_ptr<Entry> owner;
  Context ctx;
  Canceler cancel;
  std::atomic<bool> timer_stopped{false};
  bool running = false;  // its session has started; guarded by the worker's mu
  std::once_flag once;
};

struct SavedResponder::Worker {
  Worker(std::string id, Context ctx, Canceler cancel)
      : id(std::move(id)), ctx(std::move(ctx)), cancel(std::move(cancel)) {}
  const std::string id;
  const Context ctx;
  const Canceler cancel;
  Queue<int> notify{1};
  Event finished;
  Mutex mu;
  std::shared_ptr<Activation> activation GUARDED_BY(mu);
  bool ready GUARDED_BY(mu) = false;

  std::shared_ptr<Activation> current() {
    MutexLock lock(mu);
    return activation;
  }
  void wake() { ignore_result(notify.try_push(1), "one queued wake-up is enough"); }
};

SavedResponder::SavedResponder(Manager& m, Context ctx, Canceler cancel,
                               Manager::SavedValidate validate, Manager::SavedObserver on_session)
    : m_(m),
      ctx_(std::move(ctx)),
      cancel_(std::move(cancel)),
      validate_(std::move(validate)),
      on_session_(std::move(on_session)) {}

void SavedResponder::start() {
  m_.tasks_.spawn([self = shared_from_this()] { self->run(); });
}

void SavedResponder::run() {
  for (;;) {
    if (ctx_.done()) break;
    auto store = m_.saved_store();
    auto grants =
        store ? store->list()
              : Result<std::vector<savedconnection::Grant>>(fail(kErrSavedStoreUnavailable));
    if (grants) {
      const int64_t now = m_.wall_.unix_seconds();
      std::set<std::string, std::less<>> wanted;
      for (auto& g : *grants) {
        g.secret = SecretBytes();
        if (!savedconnection::grant_allowed(g, now)) continue;
        wanted.insert(g.id);
        ignore_result(worker(g.id), "none only while the responder ends");
      }
      MutexLock lock(mu_);
      for (auto& [id, w] : workers_) {
        if (!wanted.contains(id)) w->cancel();
      }
    }
    if (m_.clock_.wait_for({&ctx_}, kResponderScan).has_value()) break;
  }
  std::vector<std::shared_ptr<Worker>> all;
  {
    MutexLock lock(mu_);
    for (auto& [id, w] : workers_) {
      w->cancel();
      all.push_back(w);
    }
  }
  for (auto& w : all) w->finished.wait();
}

std::shared_ptr<SavedResponder::Worker> SavedResponder::worker(const std::string& grant_id) {
  MutexLock lock(mu_);
  if (ctx_.done()) return nullptr;
  if (auto it = workers_.find(grant_id); it != workers_.end()) return it->second;
  auto [ctx, cancel] = Context::with_cancel(ctx_);
  auto w = std::make_shared<Worker>(grant_id, ctx, cancel);
  workers_[grant_id] = w;
  m_.tasks_.spawn([self = shared_from_this(), w] {
    self->run_worker(w);
    {
      MutexLock lock(self->mu_);
      if (auto it = self->workers_.find(w->id); it != self->workers_.end() && it->second == w)
        self->workers_.erase(it);
    }
    w->cancel();
    w->finished.set();
  });
  return w;
}

bool SavedResponder::wait(const std::shared_ptr<Worker>& w, std::chrono::nanoseconds d) {
  auto got = m_.clock_.wait_for({&w->ctx, &w->notify}, d);
  if (got && *got == 0) return false;
  ignore_result(w->notify.try_pop(), "a wake-up is used up by waking");
  return !w->ctx.done();
}

void SavedResponder::run_worker(const std::shared_ptr<Worker>& w) {
  std::chrono::nanoseconds backoff = kBackoffFirst;
  while (!w->ctx.done()) {
    // The worker ends with its grant.
    auto store = m_.saved_store();
    if (!store) break;
    auto grant = store->get(w->id);
    if (!grant) break;
    // A session of the grant runs elsewhere: no background link meanwhile.
    if (!w->current()) {
      if (auto s = m_.saved_session(w->id); s && saved_live(*s)) {
        grant->secret = SecretBytes();
        if (!wait(w, kResponderScan)) break;
        continue;
      }
    }
    // The attempt's result belongs to the activation it sent or ran, else to the one waiting on
    // it; a request made after that activation ended waits for the next attempt.
    std::shared_ptr<Activation> subject;
    Status result = serve(w, *grant, subject);
    grant->secret = SecretBytes();
    bool was_ready;
    {
      MutexLock lock(w->mu);
      was_ready = w->ready;
      w->ready = false;
      if (!subject) subject = w->activation;
    }
    finish(w, subject, result);
    // An attempt that got as far as ready starts the back-off again; else it doubles.
    if (was_ready) backoff = kBackoffFirst;
    if (!wait(w, backoff)) break;
    if (backoff < kBackoffDoubleBelow) backoff *= 2;
  }
  finish(w, w->current(), fail(kContextCanceled));
}

Status SavedResponder::serve(const std::shared_ptr<Worker>& w, const savedconnection::Grant& grant,
                             std::shared_ptr<Activation>& subject) {
  // The attempt's own context.
  auto [actx, acancel] = Context::with_cancel(w->ctx);
  CancelOnExit end_attempt(acancel);
  auto store = m_.saved_store();
  if (!store) return fail(kErrSavedStoreUnavailable);
  // The grant watcher: a grant that goes ends the attempt.
  m_.tasks_.spawn([&m = m_, actx = actx, acancel = acancel, id = grant.id, s = *store]() mutable {
    while (!m.clock_.wait_for({&actx}, kSavedWatchInterval).has_value()) {
      if (!s.get(id)) {
        acancel();
        return;
      }
    }
  });
  // The background link, in the room derived from the grant's secret.
  const bool creator = grant.action == desktopconnection::action_text(Action::kProvide);
  SecretBytes locator = background_locator(grant.secret.view());
  CADREM_ASSIGN(std::unique_ptr<nativepairing::Link> link,
                nativepairing::connect_persistent(actx, m_.config_, locator.view(), creator));
  locator = SecretBytes();
  struct CloseLink {
    nativepairing::Link& l;
    ~CloseLink() { ignore_result(l.close(), "always no error"); }
  } close_link{*link};
  const std::shared_ptr<webrtcpeer::Peer> peer = link->peer();
  // The peer watcher: the link's end ends the attempt.
  m_.tasks_.spawn([actx = actx, acancel = acancel, peer] {
    if (const Waitable* ended = peer->done_signal()) {
      ignore_result(wait_any({&actx, ended}), "without a time-out: always a ready item");
    } else {
      actx.wait();
    }
    acancel();
  });
  // A fresh session key, the payload channel under it and both identities proved; the identity
  // and the key are wiped by their own buffers.
  CADREM_ASSIGN(SecretBytes identity, store->identity());
  CADREM_ASSIGN(SecretBytes fresh, savedconnection::fresh_session_key(actx, *peer, identity.view(),
                                                                      grant, m_.saved_env()));
  CADREM_ASSIGN(std::shared_ptr<payload::Channel> channel,
                payload::Channel::open(actx, peer, fresh.view(),
                                       creator ? payload::kRoleInitiator : payload::kRoleJoiner,
                                       m_.entropy_, m_.clock_));
  struct CloseChannel {
    payload::Channel& c;
    ~CloseChannel() { ignore_result(c.close(), "nobody is left to act on its result"); }
  } close_channel{*channel};
  fresh = SecretBytes();
  CADREM_TRY(savedconnection::authenticate(actx, *channel, identity.view(), grant, m_.saved_env()));
  identity = SecretBytes();
  if (creator) CADREM_TRY(store->confirm(grant.id));
  {
    MutexLock lock(w->mu);
    w->ready = true;
  }

  // The start loop: either side's start, or a local request, begins the activation.
  Queue<SecretBytes>& incoming = channel->incoming();
  bool sent = false;
  std::shared_ptr<Activation> a;
  SteadyTime tick = m_.clock_.now() + kActivationTick;
  for (;;) {
    // A local request sends our start once.
    a = w->current();
    if (a && !sent) {
      subject = a;
      if (a->ctx.done()) return fail(context_error(a->ctx));
      CADREM_TRY(channel->send(actx, as_bytes(kSavedStart)));
      sent = true;
    }
    // Waits for the peer, a wake-up or the tick; an activation that ended meanwhile ends the
    // attempt.
    auto got = m_.clock_.wait_until({&actx, &incoming, &w->notify}, tick);
    if (!got) {
      tick = m_.clock_.now() + kActivationTick;
      if (a && a->ctx.done()) {
        subject = a;
        return fail(context_error(a->ctx));
      }
      continue;
    }
    if (*got == 0) return fail(context_error(actx));
    if (*got == 2) {
      ignore_result(w->notify.try_pop(), "only drains a wake-up; the state is looked at again");
      continue;
    }
    std::optional<SecretBytes> message = incoming.try_pop();
    if (!message) {
      if (incoming.closed()) return fail(kErrEndOfStream);
      continue;
    }
    // The peer's refusal ends the attempt; anything but a start is refused.
    if (is(*message, kSavedUnavailable)) {
      ignore_result(channel->send(actx, as_bytes(kSavedUnavailableAck)), "the refusal decides");
      return fail(kErrSavedPeerUnavailable);
    }
    if (!is(*message, kSavedStart)) return fail(kErrSavedStartInvalid);
    // A start crossing ours, or the peer's: begin finds or makes the one activation.
    if (!a) {
      auto begun = begin(w);
      if (!begun) {
        if (channel->send(actx, as_bytes(kSavedUnavailable))) {
          ignore_result(m_.clock_.wait_for({&actx, &incoming}, kRefusalAckWait),
                        "any answer will do");
        }
        return fail(begun.error());
      }
      a = *begun;
    }
    subject = a;
    // Our start answers the peer's, and the grant must still hold.
    if (!sent) {
      CADREM_TRY(channel->send(actx, as_bytes(kSavedStart)));
      sent = true;
    }
    CADREM_TRY(m_.check_saved(a->id));
    break;
  }
  // From now on the activation's end ends the attempt.
  a->timer_stopped = true;
  {
    MutexLock lock(w->mu);
    a->running = true;
  }
  AfterFunc follow = a->ctx.after_func([acancel] { acancel(); });
  struct StopFollow {
    AfterFunc& f;
    ~StopFollow() { ignore_result(f.stop(), "whether it ran changes nothing"); }
  } stop_follow{follow};
  // The peer answers measurements while the session runs.
  struct Detach {
    std::function<void()> stop;
    ~Detach() { stop(); }
  } detach{m_.attach_connection_probe(actx, a->id, a->owner, peer)};
  // The approval task: the local approval, and the page told once the session is active.
  auto approval = std::make_shared<Queue<Error>>(1);
  m_.tasks_.spawn([self = shared_from_this(), actx = actx, acancel = acancel, a, approval] {
    Manager& m = self->m_;
    for (;;) {
      if (!m.connections_) return;
      Status approved = m.connections_->approve_saved_connection(a->id);
      if (!approved) {
        ignore_result(approval->try_push(approved.error()), "the waiter takes the first verdict");
        acancel();
        return;
      }
      if (auto s = m.connections_->state(a->id);
          s && s->phase == desktopconnection::Phase::kActive) {
        self->notify_session(a->id);
        return;
      }
      if (m.clock_.wait_for({&actx}, kApprovalTick).has_value()) return;
    }
  });
  // The session runs as after a fresh pairing; a refused approval is the attempt's result.
  Status result = m_.run_established(actx, a->id, a->owner, channel, creator);
  if (auto refused = approval->try_pop()) return fail(std::move(*refused));
  return result;
}

Result<std::shared_ptr<SavedResponder::Activation>> SavedResponder::begin(
    const std::shared_ptr<Worker>& w) {
  MutexLock lock(w->mu);
  // An activation that has not ended is the answer; an ended one makes way.
  if (w->ctx.done()) return fail(context_error(w->ctx));
  if (w->activation) {
    std::shared_ptr<Activation> old = w->activation;
    if (!ended(*old)) return old;
    // Its session is over though not yet finished: a new request starts a new session once the
    // old connection has let go of what it held. A session that ran is finished by its attempt;
    // one that never started, here.
    if (old->running) {
      ignore_result(m_.stop_connection(old->id), "the new start reports what still runs");
    } else {
      old->cancel();
      finish_once(*old, fail(kContextCanceled));
    }
    w->activation.reset();
  }
  // The grant as stored now, checked by the manager and by the caller.
  auto store = m_.saved_store();
  if (!store) return fail(kErrSavedStoreUnavailable);
  CADREM_ASSIGN(savedconnection::Grant grant, store->get(w->id));
  CADREM_TRY(m_.validate_saved_grant_endpoint(grant));
  if (validate_) CADREM_TRY(validate_(grant));
  if (w->ctx.done()) return fail(context_error(w->ctx));
  // Its connection and entry, ended by the activation's time limit unless a session started.
  CADREM_ASSIGN(std::string id, m_.start_saved_entry(grant, w->ctx));
  auto e = m_.find(id);
  if (!e) return fail(kErrNotFound);
  auto a = std::make_shared<Activation>();
  a->id = id;
  a->owner = e;
  a->ctx = e->context();
  a->cancel = e->canceler();
  m_.clock_.call_at(m_.clock_.now() + kActivationLimit, [weak = std::weak_ptr<Activation>(a)] {
    if (auto a = weak.lock(); a && !a->timer_stopped) a->cancel();
  });
  w->activation = a;
  m_.watch_saved(a->ctx, id, grant.id, a->cancel);
  if (on_session_) {
    if (auto s = m_.state(id)) on_session_(*s);
  }
  return a;
}

bool SavedResponder::ended(Activation& a) {
  if (a.ctx.done()) return true;
  if (a.owner->closed()) return true;
  auto s = m_.state(a.id);
  return !s || !saved_live(*s);
}

void SavedResponder::finish(const std::shared_ptr<Worker>& w, const std::shared_ptr<Activation>& a,
                            const Status& result) {
  if (!a) return;
  finish_once(*a, result);
  MutexLock lock(w->mu);
  if (w->activation == a) w->activation.reset();
}

void SavedResponder::finish_once(Activation& a, const Status& result) {
  std::call_once(a.once, [&] {
    // What the entry shows, unless it was stopped.
    a.timer_stopped = true;
    a.owner->show_end([&](bool claimed) -> std::optional<std::string> {
      const bool failed = !result && !a.ctx.done() && !result.error().is(kErrEndOfStream) &&
                          !(claimed && result.error().is(kContextCanceled));
      if (!failed) return std::nullopt;
      return std::string(kErrSavedReconnectFailed);
    });
    a.cancel();
    ignore_result(m_.stop_connection(a.id), "the entry shows how the session ended");
    m_.publish_terminal(a.id, a.owner);
    a.owner->mark_done();
    notify_session(a.id);
  });
}

void SavedResponder::notify_session(const std::string& id) {
  if (!on_session_) return;
  if (auto s = m_.state(id)) on_session_(*s);
}

Result<Snapshot> SavedResponder::resume(std::string_view grant_id) {
  // A grant that is stored, and no session of it running already.
  if (ctx_.done()) return fail(context_error(ctx_));
  auto store = m_.saved_store();
  if (!store) return fail(kErrSavedStoreUnavailable);
  {
    CADREM_ASSIGN(savedconnection::Grant grant, store->get(grant_id));
    grant.secret = SecretBytes();
  }
  if (auto live = m_.saved_session(grant_id); live && saved_live(*live)) return std::move(*live);
  // The grant's worker begins the activation and wakes up to send the start.
  auto w = worker(std::string(grant_id));
  if (!w) return fail(kContextCanceled);
  CADREM_ASSIGN(std::shared_ptr<Activation> a, begin(w));
  w->wake();
  return m_.state(a->id);
}

}  // namespace cadrem::desktoppairing

namespace cadrem::desktoppairing {

void Manager::start_saved_responder(const Context& ctx, SavedValidate validate,
                                    SavedObserver on_session) {
  std::shared_ptr<SavedResponder> started;
  {
    MutexLock lock(saved_mu_);
    if (!saved_ || background_ || ctx.done() || ctx_.done()) return;
    auto [rctx, rcancel] = Context::with_cancel(ctx);
    background_ = std::make_shared<SavedResponder>(*this, rctx, rcancel, std::move(validate),
                                                   std::move(on_session));
    started = background_;
  }
  started->start();
}

}  // namespace cadrem::desktoppairing
