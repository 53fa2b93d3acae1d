// Requests and grants: what this side asks for, what it approves, and what it may do now.
#include <algorithm>

#include "core/encoding.h"
#include "core/random.h"
#include "core/thread_annotations.h"
#include "session/peersession/session.h"
#include "session/peersession/session_helpers.h"

namespace cadrem::peersession {

using namespace helpers;
using namespace std::chrono_literals;

namespace {
constexpr uint32_t kRevokeReason = 3;
}  // namespace

// ---- requests and grants ----

bool Session::valid_feature_request(const featurecap::Request& r) const {
  // These bounds hold for each feature: 1 to 300,000 ms, exactly one stream and a budget above
  // zero. The row then adds its own: for messages 16,384 bytes pass and 16,385 do not.
  if (r.requested_duration_ms < 1 || r.requested_duration_ms > 300'000 || r.max_streams != 1 ||
      r.max_bytes == 0) {
    return false;
  }
  const FeatureRow* row = feature_row(r.feature);
  return row && r.max_bytes <= row->max_budget &&
         row->descriptor_valid(r.resource_descriptor, r.max_bytes);
}

Result<Bytes> Session::request_feature(uint32_t feature, ByteView descriptor, uint32_t max_bytes) {
  // A second operation is refused at once instead of waiting for the first. The guard below adopts
  // the lock that try_lock took, so each return releases it.
  if (!operation_.try_lock()) return state_invalid();
  MutexLock op(operation_, kAdoptLock);
  const FeatureRow* row = feature_row(feature);
  if (!row || max_bytes == 0 || max_bytes > row->max_budget) return state_invalid();
  Bytes id(kIdSize);
  CADREM_TRY(entropy_.read(id));
  featurecap::Request r{.generation = kGeneration,
                        .request_id = id,
                        .feature = feature,
                        .resource_descriptor = copy(descriptor),
                        .requested_duration_ms = 60'000,
                        .max_streams = 1,
                        .max_bytes = max_bytes};
  if (!valid_feature_request(r) || !offers(feature)) return state_invalid();
  // Raised only after validation; 300,000 is still within the limit checked there, and the request
  // must have its final duration before it is encoded.
  if (row->long_lived) r.requested_duration_ms = 300'000;
  CADREM_ASSIGN(Bytes encoded, featurecap::marshal_request(r));
  const SteadyTime now = clock_.now();
  {
    MutexLock lock(mu_);
    if (!available() || !negotiated_ || !remote_features_.contains(feature) ||
        outgoing_.size() >= kMaxPending || seen_outgoing_.has(id, now)) {
      return state_invalid();
    }
    // Recorded before the send, so an answer that comes quickly can find its pending request. The
    // send itself happens after mu_ is released; if it fails, the whole session fails with that
    // error.
    seen_outgoing_.remember(id, now + kRequestDeadline, now);
    outgoing_[id] = Pending{std::move(r), now + kRequestDeadline};
  }
  if (auto sent = send_control(std::move(encoded)); !sent) {
    fail_with(sent.error());
    return cadrem::fail(sent.error());
  }
  return id;
}

Result<Bytes> Session::approve_request(ByteView id) {
  if (!operation_.try_lock()) return state_invalid();
  MutexLock op(operation_, kAdoptLock);
  if (id.size() != kIdSize) return state_invalid();
  Bytes encoded;
  Bytes grant_id(kIdSize);
  {
    MutexLock lock(mu_);
    const SteadyTime now = clock_.now();
    auto it = incoming_.find(copy(id));
    // A request whose deadline equals now has already expired.
    if (it == incoming_.end() || !available() || it->second.deadline <= now ||
        issued_.size() >= kMaxGrants) {
      return state_invalid();
    }
    // r refers into the entry of incoming_, so that entry is erased last. An error before then
    // returns with the request still pending and no grant recorded.
    const featurecap::Request& r = it->second.request;
    if (const FeatureRow* row = feature_row(r.feature); row && row->approvable) {
      CADREM_TRY(row->approvable(*this, r));
    }
    CADREM_TRY(entropy_.read(grant_id));
    featurecap::Grant g{.generation = kGeneration,
                        .request_id = r.request_id,
                        .grant_id = grant_id,
                        .feature = r.feature,
                        .resource_descriptor = r.resource_descriptor,
                        .valid_for_ms = r.requested_duration_ms,
                        .max_streams = r.max_streams,
                        .max_bytes = r.max_bytes};
    CADREM_ASSIGN(auto ledger, featureledger::Ledger::create(r, g, now));
    CADREM_ASSIGN(encoded, featurecap::marshal_grant(g));
    const SteadyTime expires = now + std::chrono::milliseconds(g.valid_for_ms);
    // g is moved here, so the encoding and the expiry must be derived from it first. With 60,000
    // ms granted, the grant expires one minute after the now that the ledger was given.
    issued_[grant_id] = Grant{std::move(g), std::move(ledger), expires};
    incoming_.erase(it);
  }
  if (auto sent = send_control(std::move(encoded)); !sent) {
    fail_with(sent.error());
    return cadrem::fail(sent.error());
  }
  return grant_id;
}

// Drops a pending request without sending anything to the peer. An unknown id erases nothing and
// gives the invalid-state error.
Status Session::deny(ByteView id) {
  MutexLock lock(mu_);
  if (id.size() != kIdSize || incoming_.erase(copy(id)) == 0) return state_invalid();
  return ok();
}

Status Session::revoke(ByteView grant_id) {
  std::vector<Error> errors;
  {
    MutexLock lock(mu_);
    auto it = grant_id.size() == kIdSize ? issued_.find(copy(grant_id)) : issued_.end();
    if (it == issued_.end()) return state_invalid();
    // The ledger closes first, then the grant's streams, and the grant is erased last, all under
    // mu_. finish_closes runs once the lock is released.
    it->second.ledger->close();
    add_error(errors, close_grant_streams_locked(grant_id, false));
    issued_.erase(it);
  }
  finish_closes();
  auto encoded = featurecap::marshal_revoke(
      {.generation = kGeneration, .grant_id = copy(grant_id), .reason_code = kRevokeReason});
  // Revocation goes on after a failed close: the revoke message is still sent, errors are
  // collected, and any of them fails the session.
  add_error(errors, encoded ? send_control(std::move(*encoded)) : Status(fail(encoded.error())));
  Status result = joined(std::move(errors));
  if (!result) fail_with(result.error());
  return result;
}

std::vector<featurecap::Request> Session::pending_requests() const {
  MutexLock lock(mu_);
  const SteadyTime now = clock_.now();
  std::vector<featurecap::Request> out;
  for (const auto& [id, p] : incoming_) {
    // Expired entries are skipped but stay in the map, since this method only reads.
    if (p.deadline > now) out.push_back(p.request);
  }
  return out;
}

std::vector<featurecap::Grant> Session::received_grants() const {
  MutexLock lock(mu_);
  const SteadyTime now = clock_.now();
  std::vector<featurecap::Grant> out;
  for (const auto& [id, g] : received_) {
    if (g.expires > now) out.push_back(g.grant);
  }
  return out;
}

AuthoritySnapshot Session::authority() const {
  MutexLock lock(mu_);
  AuthoritySnapshot out;
  if (!available()) return out;
  const SteadyTime now = clock_.now();
  for (const auto& [id, p] : incoming_) {
    if (p.deadline > now) out.pending.push_back(hex_encode(id));
  }
  for (const auto& [id, g] : received_) {
    if (g.expires > now) out.received.push_back(hex_encode(id));
  }
  for (const auto& [id, g] : issued_) {
    if (g.expires > now) out.issued.push_back(hex_encode(id));
  }
  for (const auto& [id, st] : streams_) {
    // A cursor stream may hold its channel in its cursor part, so either place counts. An accepted
    // stream with no channel or an inactive ledger is left out.
    const bool carried = st->channel || (st->cursor() && st->cursor()->channel);
    if (st->accepted && carried && st->ledger->active(id, now)) {
      out.streams.push_back(hex_encode(id));
    }
  }
  // Sorting makes the snapshot independent of the maps' own order.
  for (auto* list : {&out.pending, &out.received, &out.issued, &out.streams}) {
    std::sort(list->begin(), list->end());
  }
  return out;
}

}  // namespace cadrem::peersession
