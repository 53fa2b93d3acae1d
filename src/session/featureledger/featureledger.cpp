/*
 * Enforces one capability grant: stream identifiers are admitted once, and frame bytes are charged
 * to a direction in two steps. A stream must be opened before reserve will hold bytes for it; the
 * Reservation then commits them to used_ or gives them back. Both classes change the same counters
 * under the ledger's mutex, and a Reservation shares ownership of its ledger, so it can settle
 * after other holders let go. The ledger's own refusals carry the authority code, except a lack of
 * bytes, which carries the budget code.
 */
#include "session/featureledger/featureledger.h"

#include <algorithm>
#include <string>

#include "core/secret_bytes.h"
#include "diagnostics/devicehealth/devicehealth.h"
#include "diagnostics/diagnosticbundle/records.h"
#include "diagnostics/logtail/logtail.h"
#include "diagnostics/networkdiagnostics/networkdiagnostics.h"
#include "diagnostics/servicestatus/servicestatus.h"

namespace cadrem::featureledger {
namespace {

constexpr size_t kIdSize = 16;
// share tests the range kHealth to kService, so these four must stay consecutive; kBundle lies
// outside it and has its own branch.
constexpr featurecap::Feature kHealth = 1281;
constexpr featurecap::Feature kNetwork = 1282;
constexpr featurecap::Feature kLog = 1283;
constexpr featurecap::Feature kService = 1284;
constexpr featurecap::Feature kBundle = 1285;

std::unexpected<Error> authority() { return fail(kErrAuthority); }

// The one-way diagnostic features: the producing direction named by the descriptor, or none.
std::optional<uint32_t> producer_of(const featurecap::Grant& g) {
  auto direction = [](auto decoded, auto wipe) -> std::optional<uint32_t> {
    if (!decoded) return std::nullopt;
    wipe(*decoded);
    return decoded->producer_direction;
  };
  switch (g.feature) {
    case kHealth:
      return direction(devicehealth::unmarshal_resource_descriptor(g.resource_descriptor),
                       [](auto& d) { secure_wipe(d.health_id); });
    case kNetwork:
      return direction(networkdiagnostics::unmarshal_resource_descriptor(g.resource_descriptor),
                       [](auto& d) { secure_wipe(d.diagnostics_id); });
    case kLog:
      return direction(logtail::unmarshal_resource_descriptor(g.resource_descriptor),
                       [](auto& d) { secure_wipe(d.tail_id); });
    case kService:
      return direction(servicestatus::unmarshal_resource_descriptor(g.resource_descriptor),
                       [](auto& d) { secure_wipe(d.status_id); });
    default:
      return std::nullopt;
  }
}

}  // namespace

// ---- Reservation ----

Reservation::Reservation(Reservation&& o) noexcept
    : ledger_(std::move(o.ledger_)),
      stream_(std::move(o.stream_)),
      direction_(o.direction_),
      amount_(o.amount_),
      state_(o.state_) {
  // The move only copies the state, so the source must be marked here. reserve destroys a
  // moved-from temporary while it still holds mu_, and release has to return before locking again.
  o.state_ = State::kReleased;
}

Reservation& Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    // Pending bytes held by the target go back first; once its fields are overwritten, nothing
    // could subtract them from reserved_.
    release();
    ledger_ = std::move(o.ledger_);
    stream_ = std::move(o.stream_);
    direction_ = o.direction_;
    amount_ = o.amount_;
    state_ = o.state_;
    o.state_ = State::kReleased;
  }
  return *this;
}

Status Reservation::commit(SteadyTime now) {
  if (!ledger_) return authority();
  std::lock_guard lock(ledger_->mu_);
  // The ledger may have expired or closed, or the stream ended, since reserve, so all of it is
  // tested again under the lock.
  if (state_ != State::kPending || !ledger_->live_locked(now) ||
      !ledger_->active_.contains(stream_)) {
    return authority();
  }
  // Both counters change under one lock and their sum stays the same, so the limit checked by
  // reserve still holds.
  ledger_->reserved_[direction_] -= amount_;
  ledger_->used_[direction_] += amount_;
  state_ = State::kCommitted;
  return ok();
}

void Reservation::release() {
  if (!ledger_ || state_ != State::kPending) return;
  std::lock_guard lock(ledger_->mu_);
  // No test of expiry or closure here: held bytes return even on a dead ledger.
  ledger_->reserved_[direction_] -= amount_;
  state_ = State::kReleased;
}

// ---- Ledger ----

Result<std::shared_ptr<Ledger>> Ledger::create(const featurecap::Request& request,
                                               const featurecap::Grant& grant, SteadyTime now) {
  CADREM_TRY(featurecap::validate_grant_within_request(request, grant));
  CADREM_ASSIGN(Bytes encoded, featurecap::marshal_grant(grant));
  CADREM_ASSIGN(featurecap::Grant own, featurecap::unmarshal_grant(encoded));
  const SteadyTime expires = now + std::chrono::milliseconds(grant.valid_for_ms);
  return std::shared_ptr<Ledger>(new Ledger(std::move(own), expires));
}

Status Ledger::open_stream(ByteView id, SteadyTime now) {
  std::lock_guard lock(mu_);
  const Bytes key(id.begin(), id.end());
  // seen_ only grows, so kMaxSeenStreams caps the identifiers admitted over the grant's whole
  // life, while active_ shrinks on close and caps those open at once.
  if (id.size() != kIdSize || !live_locked(now) || seen_.contains(key) ||
      seen_.size() >= kMaxSeenStreams || active_.size() >= grant_.max_streams) {
    return authority();
  }
  seen_.insert(key);
  active_.insert(key);
  return ok();
}

void Ledger::close_stream(ByteView id) {
  if (id.size() != kIdSize) return;
  std::lock_guard lock(mu_);
  active_.erase(Bytes(id.begin(), id.end()));
}

void Ledger::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  active_.clear();
}

bool Ledger::active(ByteView id, SteadyTime now) const {
  if (id.size() != kIdSize) return false;
  std::lock_guard lock(mu_);
  return live_locked(now) && active_.contains(Bytes(id.begin(), id.end()));
}

// Features other than the one-way diagnostics split the budget, an odd byte to direction 1. The
// diagnostic streams and the bundle flow one way only, so the producing direction carries all of
// it: the descriptor asks for its whole sealed maximum, which half a budget could not hold.
std::optional<uint64_t> Ledger::share(uint32_t direction) const {
  // Takes no lock, since it reads only the const grant_; reserve calls it with mu_ already held.
  const uint64_t max = grant_.max_bytes;
  if (grant_.feature == kBundle) {
    auto d = diagnosticbundle::unmarshal_resource_descriptor(grant_.resource_descriptor);
    if (!d) return std::nullopt;
    const bool producer = d->direction == direction;
    const uint64_t sealed = d->maximum_sealed_bytes;
    diagnosticbundle::zero_descriptor(*d);
    return producer ? std::min(sealed, max) : 0;
  }
  if (grant_.feature >= kHealth && grant_.feature <= kService) {
    const auto producer = producer_of(grant_);
    if (!producer) return std::nullopt;
    return *producer == direction ? max : 0;
  }
  // A budget of 5 gives 3 to direction 1 and 2 to direction 2.
  return direction == 1 ? max / 2 + max % 2 : max / 2;
}

uint64_t Ledger::used(uint32_t direction) const {
  std::lock_guard lock(mu_);
  return direction == 1 || direction == 2 ? used_[direction - 1] : 0;
}

Result<Reservation> Ledger::reserve(ByteView stream, uint32_t direction, int64_t amount,
                                    SteadyTime now) {
  std::lock_guard lock(mu_);
  const Bytes key(stream.begin(), stream.end());
  // These tests come before the arithmetic: the direction becomes an array index and the amount an
  // unsigned number.
  if (stream.size() != kIdSize || (direction != 1 && direction != 2) || amount <= 0 ||
      !live_locked(now) || !active_.contains(key)) {
    return authority();
  }
  const auto limit = share(direction);
  if (!limit) return authority();
  const size_t d = direction - 1;
  const auto a = static_cast<uint64_t>(amount);
  // Testing a first keeps the subtraction from wrapping below zero. With a limit of 32,768 and
  // 32,000 already counted, 769 leaves 31,999 and is refused, while 768 leaves 32,000 and fits.
  if (a > *limit || used_[d] + reserved_[d] > *limit - a) {
    return fail(kErrBudget);
  }
  reserved_[d] += a;
  return Reservation(shared_from_this(), key, d, a);
}

}  // namespace cadrem::featureledger
