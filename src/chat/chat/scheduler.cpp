// The peer scheduler: from the store alone, which members the local member should be connected
// to; one peer run per such member connects (LAN first, then the peer connection), upgrades to
// TLS, runs the sync session and retries with a growing back-off.
#include "chat/chat/engine.h"
#include "chat/chat/errors.h"
#include "chat/chat/tls.h"
#include "core/random.h"

namespace cadrem::chat {

// The first pass runs at once. A wait that times out leads to the next pass, and the end of ctx_
// leaves the loop.
void Engine::schedule() {
  do {
    reconcile();
  } while (!options_.steady_clock->wait_for({&ctx_}, options_.schedule_period));
}

// Builds the wanted members from the newest record of each conversation, then cancels runs no
// longer wanted and starts the ones that are lacking. A storage failure returns before runs_ is
// touched, so existing connections stay up.
void Engine::reconcile() {
  auto all = store_.manifests();
  if (!all) {
    report_failure(Error::wrap(kErrStorage, all.error()));
    return;
  }
  const std::string self_id = store_.self().id;
  const int64_t now = now_unix();
  std::map<std::string, Member> desired;
  for (const auto& [conv, chain] : *all) {
    const Manifest& m = chain.back();
    if (!store_.connection_allowed(conv, now)) continue;
    Flags f = store_.flags(conv);
    if (!m.find(self_id)) continue;
    if (!f.paused && !f.left) {
      for (const Member& p : m.members) {
        if (p.id == self_id) continue;
        auto it = desired.find(p.id);
        // Member ids repeat across conversations. The record met first keeps its place, and one
        // with a different exchange key is reported and skipped.
        if (it != desired.end() && it->second.exchange != p.exchange) {
          report_failure(Error(kErrDenied, "a member under two exchange keys"));
          continue;
        }
        desired[p.id] = p;
      }
    } else if (f.left && m.kind == kKindGroup && m.owner != self_id) {
      // Keeps the connection over which the owner learns that this member left.
      if (const Member* owner = m.find(m.owner)) desired[owner->id] = *owner;
    }
  }
  std::lock_guard lock(mu_);
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (desired.count(it->first) == 0) {
      // The task shares ownership of its PeerRun, so it can still finish after the entry is erased
      // here.
      it->second->cancel();
      it = runs_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [id, member] : desired) {
    if (runs_.count(id) != 0) continue;
    // With 33 wanted members and a limit of 32, the last one waits until a later pass finds a free
    // place.
    if (runs_.size() >= options_.max_runs) break;
    auto [rctx, rcancel] = Context::with_cancel(ctx_);
    auto run = std::make_shared<PeerRun>();
    run->cancel = rcancel;
    runs_.emplace(id, run);
    tasks_.spawn([this, rctx = rctx, member = member, run] { run_peer(rctx, member, run); });
  }
}

void Engine::run_peer(Context ctx, Member p, std::shared_ptr<PeerRun> run) {
  auto secret = peer_secret(store_.identity(), p);
  if (!secret) {
    report_failure(secret.error());
    return;
  }
  // Both ends compare the same two ids, so exactly one of them gets true and the roles in the dial
  // and in TLS are opposite.
  const bool first = store_.self().id < p.id;
  std::chrono::nanoseconds delay = options_.first_retry;
  while (!ctx.done()) {
    Stream conn;
    bool direct = false;
    Error attempt = Error(kErrConnectionFailed);
    if (lan_) {
      if (auto c = lan_->dial(ctx, p)) {
        conn = *c;
        direct = true;
      }
    }
    auto [cctx, ccancel] = Context::with_cancel(ctx);
    if (!direct) {
      // The limit covers the dial alone: the stream it returns lives on with cctx.
      auto [timer, tcancel] = Context::with_timeout(Context::background(), options_.connect_timeout,
                                                    *options_.steady_clock);
      AfterFunc limit = timer.after_func([c = ccancel] { c(); });
      auto c = dial_(cctx, *secret, first);
      // Stopped as soon as the dial returns, since a later expiry would cancel cctx and with it
      // the new stream.
      limit.stop();
      tcancel();
      if (c) {
        conn = *c;
      } else {
        attempt = c.error();
      }
    }
    if (conn) {
      // Cancelling the run closes the stream even during the TLS upgrade, before session has set
      // up its own closer.
      AfterFunc closer = ctx.after_func([conn] { conn->close(); });
      Stream session_conn = conn;
      bool ok = true;
      if (!direct) {
        auto s = secure(ctx, conn, store_.identity(), first, p.id, *options_.clock);
        if (s) {
          session_conn = s->conn;
        } else {
          attempt = s.error();
          ok = false;
        }
      }
      if (ok) {
        {
          std::lock_guard lock(mu_);
          run->online = true;
          last_error_.clear();
        }
        Wire w(session_conn, options_.reply_queue);
        attempt = session(ctx, w, p);
        // A session that got going resets the back-off, however it ended; only attempts that fail
        // before one keep lengthening the wait.
        delay = options_.first_retry;
      }
      // For a LAN stream both names mean the same connection, so it is closed twice here.
      session_conn->close();
      conn->close();
      closer.stop();
    }
    ccancel();
    {
      std::lock_guard lock(mu_);
      run->online = false;
    }
    // A cancelled run ends without reporting its last attempt as a failure.
    if (ctx.done()) break;
    report_failure(attempt);
    uint8_t jitter = 0;
    if (!random_fill(std::span<uint8_t>(&jitter, 1))) jitter = 0;
    Backoff step = backoff_step(delay, jitter, options_.max_retry);
    if (options_.steady_clock->wait_for({&ctx}, step.wait)) break;
    delay = step.next;
  }
}

}  // namespace cadrem::chat
