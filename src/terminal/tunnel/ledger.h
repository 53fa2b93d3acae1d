// The grant ledger: one per grant on each device, shared by the loop and every stream bridge of
// the grant in both directions. It enforces the stream count, the budget of 1024 stream
// identifiers, the aggregate byte budget, the byte rate and the expiry, and carries revocation,
// which is one-way and keeps its first reason.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/steady_clock.h"
#include "core/token_bucket.h"
#include "records/featurecap/records.h"

namespace cadrem::tunnel {

// Revocation reasons.
inline constexpr uint32_t kRevokeExpired = 1;
inline constexpr uint32_t kRevokeCancelled = 2;
inline constexpr uint32_t kRevokeByteLimit = 3;
inline constexpr uint32_t kRevokeIdBudget = 4;

inline constexpr size_t kStreamIdBudget = 1024;

struct LedgerSnapshot {
  uint32_t active = 0;
  uint64_t used = 0;
  bool revoked = false;
  uint32_t reason = 0;
};

class GrantLedger {
 public:
  // The grant must encode and its feature have a profile; else "TUNNEL_GRANT_INVALID". The
  // ledger expires `valid_for_ms` after `now` on `clock`, which also paces the rate and must
  // outlive the ledger.
  static Result<std::shared_ptr<GrantLedger>> create(const featurecap::Grant& grant, SteadyTime now,
                                                     const SteadyClock& clock);
  ~GrantLedger();
  GrantLedger(const GrantLedger&) = delete;
  GrantLedger& operator=(const GrantLedger&) = delete;

  Status start_stream(ByteView id, SteadyTime now);
  Status consume(ByteView id, int64_t amount, SteadyTime now);
  // Waits for `amount` rate tokens without holding the ledger, then consumes. A revocation
  // during the wait ends it with "TUNNEL_GRANT_REVOKED".
  Status wait_consume(const Context& ctx, ByteView id, int64_t amount, SteadyTime now);
  void end_stream(ByteView id);
  void revoke(uint32_t reason);
  LedgerSnapshot snapshot(SteadyTime now);
  // Set at the first revocation.
  const Event& done() const { return done_; }
  // Ends at the first revocation, for waits that take a context.
  const Context& revoked_context() const { return revoked_ctx_; }
  const featurecap::Grant& grant() const { return grant_; }
  const SteadyClock& clock() const { return clock_; }

 private:
  using Id = std::array<uint8_t, 16>;
  GrantLedger(featurecap::Grant grant, SteadyTime expires_at, uint32_t rate, uint32_t burst,
              const SteadyClock& clock);
  // With mu_ held; a true result means this call revoked and the caller raises the signals
  // once mu_ is released.
  Status available_locked(SteadyTime now, bool& raised);
  bool revoke_locked(uint32_t reason);
  void raise();

  featurecap::Grant grant_;
  const SteadyClock& clock_;
  const SteadyTime expires_at_;
  std::mutex mu_;
  std::set<Id> active_;
  std::set<Id> seen_;
  uint64_t used_ = 0;
  bool revoked_ = false;
  uint32_t reason_ = 0;
  TokenBucket limiter_;
  Event done_;
  Context revoked_ctx_;
  Canceler end_revoked_ctx_;
};

}  // namespace cadrem::tunnel
