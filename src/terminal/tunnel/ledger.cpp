/*
 * Enforces one grant's limits on streams, identifiers, bytes, rate and time, with the counters
 * behind one mutex. A stream is opened with start_stream before consume will charge bytes to it,
 * and wait_consume puts a wait on the shared token bucket in front of that same charge. Running
 * out of time, bytes or identifiers revokes the whole grant, while one stream too many is merely
 * refused. The state changes under the lock, and the call that made the change raises the event
 * and ends the context after releasing it.
 */
#include "terminal/tunnel/ledger.h"

#include <cstring>

#include "terminal/tunnel/errors.h"
#include "terminal/tunnel/grant.h"

namespace cadrem::tunnel {
namespace {

bool to_id(ByteView b, std::array<uint8_t, 16>& out) {
  if (b.size() != 16) return false;
  std::memcpy(out.data(), b.data(), 16);
  return true;
}

}  // namespace

Result<std::shared_ptr<GrantLedger>> GrantLedger::create(const featurecap::Grant& grant,
                                                         SteadyTime now, const SteadyClock& clock) {
  // The encoding is discarded; only whether the grant can be encoded matters here.
  if (!featurecap::marshal_grant(grant) || grant.grant_id.size() != featurecap::kIdSize)
    return fail(kErrGrantInvalid);
  auto profile = featurecap::require_profile(grant.feature);
  if (!profile) return fail(kErrGrantInvalid);
  SteadyTime expires = now + std::chrono::milliseconds(grant.valid_for_ms);
  return std::shared_ptr<GrantLedger>(new GrantLedger(grant, expires, profile->maximum_rate,
                                                      profile->maximum_buffered_bytes, clock));
}

GrantLedger::GrantLedger(featurecap::Grant grant, SteadyTime expires_at, uint32_t rate,
                         uint32_t burst, const SteadyClock& clock)
    : grant_(std::move(grant)),
      clock_(clock),
      expires_at_(expires_at),
      limiter_(static_cast<double>(rate), burst, clock) {
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  revoked_ctx_ = ctx;
  end_revoked_ctx_ = cancel;
}

GrantLedger::~GrantLedger() {
  // The context ends here even without a revocation, so only done_ tells the two apart.
  end_revoked_ctx_();
  clear_grant(grant_);
}

// Returns true for the first revocation alone, so the signals are raised once and later reasons
// are dropped.
bool GrantLedger::revoke_locked(uint32_t reason) {
  if (revoked_) return false;
  revoked_ = true;
  reason_ = reason;
  return true;
}

void GrantLedger::raise() {
  done_.set();
  end_revoked_ctx_();
}

Status GrantLedger::available_locked(SteadyTime now, bool& raised) {
  if (revoked_) return fail(kErrGrantRevoked);
  if (now < expires_at_) return ok();
  // The call that discovers the expiry reports it as expired; later ones find revoked_ set and
  // report a revoked grant.
  raised = revoke_locked(kRevokeExpired);
  return fail(kErrGrantExpired);
}

void GrantLedger::revoke(uint32_t reason) {
  bool raised;
  {
    std::lock_guard lock(mu_);
    raised = revoke_locked(reason);
  }
  if (raised) raise();
}

Status GrantLedger::start_stream(ByteView id, SteadyTime now) {
  Id key;
  if (!to_id(id, key)) return fail(kErrStreamIdInvalid);
  bool raised = false;
  Status result = ok();
  {
    std::lock_guard lock(mu_);
    if (auto a = available_locked(now, raised); !a) {
      result = a;
    } else if (seen_.contains(key)) {
      result = fail(kErrStreamIdReused);
    } else if (seen_.size() >= kStreamIdBudget) {
      raised = revoke_locked(kRevokeIdBudget);
      result = fail(kErrStreamIdBudget);
    } else if (active_.size() < grant_.max_streams) {
      // Refused identifiers are not recorded, and end_stream leaves accepted ones here, so a
      // finished stream's identifier stays spent.
      seen_.insert(key);
      active_.insert(key);
    } else {
      result = fail(kErrStreamLimit);
    }
  }
  if (raised) raise();
  return result;
}

Status GrantLedger::consume(ByteView id, int64_t amount, SteadyTime now) {
  Id key;
  if (!to_id(id, key) || amount < 0) return fail(kErrByteAccountingInvalid);
  bool raised = false;
  Status result = ok();
  {
    std::lock_guard lock(mu_);
    uint64_t next = 0;
    if (auto a = available_locked(now, raised); !a) {
      result = a;
    } else if (!active_.contains(key)) {
      result = fail(kErrStreamNotActive);
    } else if (__builtin_add_overflow(used_, static_cast<uint64_t>(amount), &next) ||
               next > grant_.max_bytes) {
      // The refused amount is not added: with 1000 of 1000 bytes used, one more gives 1001, which
      // revokes and leaves used_ at 1000.
      raised = revoke_locked(kRevokeByteLimit);
      result = fail(kErrByteLimit);
    } else {
      used_ = next;
    }
  }
  if (raised) raise();
  return result;
}

Status GrantLedger::wait_consume(const Context& ctx, ByteView id, int64_t amount, SteadyTime now) {
  {
    bool raised = false;
    Status a = ok();
    {
      std::lock_guard lock(mu_);
      a = available_locked(now, raised);
    }
    if (raised) raise();
    CADREM_TRY(a);
  }
  // A request larger than the burst is more than the full bucket holds, so it is refused instead
  // of waited for.
  if (amount <= 0 || static_cast<uint64_t>(amount) > limiter_.burst())
    return fail(kErrRateAccountingInvalid);
  // The watcher: a revocation cancels the wait.
  auto [wait_ctx, cancel] = Context::with_cancel(ctx);
  AfterFunc watcher = revoked_ctx_.after_func([c = cancel] { c(); });
  Status waited = limiter_.wait(wait_ctx, static_cast<uint64_t>(amount));
  watcher.stop();
  cancel();
  // The clock is read again because `now` predates the wait; consume then rechecks the expiry and
  // that the stream is still active.
  if (waited) return consume(id, amount, clock_.now());
  // The caller's own cancellation takes precedence when the grant was revoked as well.
  if (auto e = ctx.err()) return std::unexpected(*e);
  if (done_.is_set()) return fail(kErrGrantRevoked);
  return waited;
}

void GrantLedger::end_stream(ByteView id) {
  Id key;
  if (!to_id(id, key)) return;
  std::lock_guard lock(mu_);
  active_.erase(key);
}

LedgerSnapshot GrantLedger::snapshot(SteadyTime now) {
  bool raised = false;
  LedgerSnapshot s;
  {
    std::lock_guard lock(mu_);
    if (!revoked_ && !(now < expires_at_)) raised = revoke_locked(kRevokeExpired);
    s = {static_cast<uint32_t>(active_.size()), used_, revoked_, reason_};
  }
  if (raised) raise();
  return s;
}

}  // namespace cadrem::tunnel
