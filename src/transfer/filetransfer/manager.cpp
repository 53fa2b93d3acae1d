/*
 * Keeps the table of transfer sessions and passes each user decision to the right one. create and
 * join both end in register_session, which fixes the deadline, enforces the limits and starts the
 * session; the other operations look the session up and call it. The mutex guards only the table
 * and the closed flag, and lookups hand out shared pointers, so slow session calls and waits run
 * without it. Closing leaves sessions in the table; stop and the destructor take them out.
 */
#include "transfer/filetransfer/manager.h"

#include "core/ignore.h"
#include "core/random.h"
#include "core/thread_annotations.h"
#include "transfer/filetransfer/errors.h"
#include "transfer/filetransfer/invitation.h"
#include "transfer/filetransfer/session.h"

namespace cadrem::filetransfer {

Manager::Manager(const Context& ctx, nativepairing::Config config, ManagerOptions options)
    : ctx_(ctx), env_(std::make_shared<SessionEnv>(std::move(config))) {
  Connector fallback = default_connector();
  // The two members fall back separately, so a caller can replace just one of them.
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
    // The table is emptied under the lock but the sessions are destroyed after it is released, so
    // waiting for their tasks does not hold mu_.
    MutexLock lock(mu_);
    sessions.swap(sessions_);
  }
  sessions.clear();  // each waits for its tasks
}

Status Manager::has_clocks() const {
  if (!env_->clock || !env_->wall) return fail(kErrStateInvalid, "no clocks");
  return ok();
}

std::string Manager::invitation_origin() const {
  return env_->config.invitation_origin.empty() ? env_->config.origin
                                                : env_->config.invitation_origin;
}

Result<std::shared_ptr<TransferSession>> Manager::find(std::string_view session_id) {
  MutexLock lock(mu_);
  auto it = sessions_.find(session_id);
  if (it == sessions_.end()) return fail(kErrSessionUnknown);
  // The caller gets its own reference, so the session stays alive even if stop() removes it from
  // the table meanwhile.
  return it->second;
}

Result<SessionSnapshot> Manager::create() {
  // Must come first: the wall clock is dereferenced below and may be null.
  CADREM_TRY(has_clocks());
  SecretBytes secret(32);
  CADREM_TRY(random_fill(secret.span()));
  CADREM_ASSIGN(std::string id, random_id());
  // The link is made while the secret is still here; the call below moves it into the session.
  CADREM_ASSIGN(Invitation inv, make_invitation_at(invitation_origin(), secret, env_->wall->now()));
  return register_session(std::move(id), SessionRole::kSender, std::move(inv.link),
                          std::move(secret), inv.deadline);
}

Result<SessionSnapshot> Manager::join(std::string_view text) {
  CADREM_TRY(has_clocks());
  CADREM_ASSIGN(ParsedInvitation parsed,
                parse_invitation_with_deadline(invitation_origin(), text, env_->wall->now()));
  CADREM_ASSIGN(std::string id, random_id());
  return register_session(std::move(id), SessionRole::kReceiver, "", std::move(parsed.secret),
                          parsed.deadline);
}

Result<SessionSnapshot> Manager::register_session(std::string id, SessionRole role,
                                                  std::string link, SecretBytes secret,
                                                  WallTime deadline) {
  // The secret is wiped as it goes on every failure.
  if (secret.size() != 32) return fail(kErrProtocolInvalid);
  const WallTime now = env_->wall->now();
  const WallTime cap = file_invitation_deadline(now);
  // An unset deadline (the default WallTime) and one beyond the limit both become the limit. A
  // deadline 100 seconds ahead is kept, one 400 seconds ahead is cut to at most 300.
  if (deadline == WallTime() || deadline > cap) deadline = cap;
  if (now >= deadline) return fail(kErrInvitationExpired);
  // Only the remaining time is carried over to the steady clock, so a later change of the wall
  // clock does not move the deadline.
  const SteadyTime steady_deadline = env_->clock->now() + (deadline - now);

  // The checks and the insertion share one lock; otherwise two calls at once could both see three
  // sessions and end up with five.
  MutexLock lock(mu_);
  if (closed_ || ctx_.done()) return fail(kErrSessionClosed);
  // Sessions that have ended still count here until stop() removes them.
  if (sessions_.size() >= kMaxSessions) return fail(kErrSessionBusy);
  auto s = std::make_shared<TransferSession>(env_, ctx_, id, role, std::move(link),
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

Status Manager::begin_source(std::string_view session_id, std::string_view path) {
  CADREM_ASSIGN(auto s, find(session_id));
  return s->begin_source(path);
}

Result<Offer> Manager::choose_source(std::string_view session_id, std::string_view path) {
  CADREM_ASSIGN(auto s, find(session_id));
  return s->choose_source(path);
}

Status Manager::accept(std::string_view session_id, std::string_view transfer_id,
                       std::string_view target) {
  CADREM_ASSIGN(auto s, find(session_id));
  return s->accept(transfer_id, target);
}

Status Manager::reject(std::string_view session_id, std::string_view transfer_id) {
  CADREM_ASSIGN(auto s, find(session_id));
  return s->reject(transfer_id);
}

Status Manager::cancel(std::string_view session_id, std::string_view transfer_id) {
  CADREM_ASSIGN(auto s, find(session_id));
  return s->cancel(transfer_id);
}

// Does its own lookup instead of using find(), because it also has to refuse once the manager is
// closed; state() and the other readers still work then.
Status Manager::discard(std::string_view session_id, std::string_view transfer_id) {
  std::shared_ptr<TransferSession> s;
  {
    MutexLock lock(mu_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return fail(kErrSessionUnknown);
    if (closed_) return fail(kErrSessionClosed);
    s = it->second;
  }
  return s->discard(transfer_id);
}

Status Manager::stop(std::string_view session_id) {
  CADREM_ASSIGN(auto s, find(session_id));
  s->notify_peer_end();
  s->close();
  bool ended = s->wait(kStopWait);
  // Waited for even if the first wait timed out, so both kinds of work get their chance to finish.
  bool idle = s->wait_discard(kStopWait);
  // On this failure the session stays in the table, so stop() can be called again.
  if (!ended || !idle) return fail(kErrTransportClosed);
  MutexLock lock(mu_);
  // The lock was not held during the waits, so another stop() may have removed the entry already;
  // the pointer check makes sure that only this session is erased.
  if (auto it = sessions_.find(session_id); it != sessions_.end() && it->second == s) {
    sessions_.erase(it);
  }
  return ok();
}

void Manager::close() {
  std::vector<std::shared_ptr<TransferSession>> all;
  {
    MutexLock lock(mu_);
    // A second call returns at once, even if the first is still waiting for its sessions.
    if (closed_) return;
    // Set under the same lock as the copy below, so no session can be registered after the copy
    // and be left unclosed.
    closed_ = true;
    for (const auto& [id, s] : sessions_) all.push_back(s);
  }
  for (const auto& s : all) {
    s->close();
    ignore_result(s->wait(kStopWait), "Close reports nothing");
    ignore_result(s->wait_discard(kStopWait), "likewise");
  }
}

}  // namespace cadrem::filetransfer
