/*
 * Derives permission to use a resource, step by step, from a decoded invitation. The invitation
 * becomes a policy; the joiner builds its request from that policy, the provider weighs a received
 * request against its own policy and issues a grant, and the joiner then holds the grant against
 * both its request and the invitation. Each step checks its input afresh and does not rely on the
 * other side's checks. Ids and resource descriptors are wiped on failure paths that would
 * otherwise drop them.
 */
#include "terminal/tunnel/grant.h"

#include <algorithm>

#include "terminal/tunnel/errors.h"

namespace cadrem::tunnel {
namespace {

Result<Bytes> read_id(EntropySource* entropy) {
  Bytes id(featurecap::kIdSize);
  if (!entropy->read(id)) {
    // A failed read may have filled part of the buffer, so it is wiped before being dropped.
    secure_wipe(id);
    return fail(kErrEntropyFailed);
  }
  return id;
}

WallTime from_unix_ms(int64_t ms) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(std::chrono::milliseconds(ms)));
}

}  // namespace

GrantPolicy policy_from_invitation(const DecodedInvitation& value) {
  GrantPolicy p;
  p.feature = value.invitation.feature;
  p.resource.assign(value.resource.view().begin(), value.resource.view().end());
  p.expires_at = from_unix_ms(value.invitation.expires_at_unix_ms);
  p.max_streams = value.invitation.max_streams;
  p.max_bytes = value.invitation.max_bytes;
  return p;
}

Status validate_resource(Feature feature, ByteView resource) {
  auto d = tcpresource::unmarshal(resource);
  if (!d || !tcpresource::validate_for_feature(feature, *d)) return fail(kErrResourceInvalid);
  return ok();
}

Status validate_policy(const GrantPolicy& p, WallTime now) {
  auto profile = require_tunnel_profile(p.feature);
  if (!profile || p.resource.empty() || p.max_streams < 1 ||
      p.max_streams > profile->maximum_streams || p.max_bytes < 1 ||
      p.max_bytes > profile->maximum_bytes || !(p.expires_at > now))
    return fail(kErrPolicyInvalid);
  return validate_resource(p.feature, p.resource);
}

Result<featurecap::Request> new_request(const DecodedInvitation& value, uint32_t generation,
                                        EntropySource* entropy) {
  if (!entropy) return fail(kErrEntropyInvalid);
  GrantPolicy policy = policy_from_invitation(value);
  // The policy is checked at the invitation's issue time, not at the current time: this shows that
  // the invitation is consistent in itself, and does not show that it is still unexpired.
  Status checked = validate_policy(policy, from_unix_ms(value.invitation.issued_at_unix_ms));
  if (!checked) {
    policy.clear();
    return std::unexpected(checked.error());
  }
  auto id = read_id(entropy);
  if (!id) {
    policy.clear();
    return std::unexpected(id.error());
  }
  featurecap::Request r;
  r.generation = generation;
  r.request_id = std::move(*id);
  r.feature = policy.feature;
  // The descriptor moves into the request here, so from this point clear_request, not
  // policy.clear, is what wipes it.
  r.resource_descriptor = std::move(policy.resource);
  r.requested_duration_ms = static_cast<uint32_t>(value.invitation.duration_ms);
  r.max_streams = policy.max_streams;
  r.max_bytes = policy.max_bytes;
  // Encoding serves only as a check that the record is well formed; send_request encodes it again.
  if (auto m = featurecap::marshal_request(r); !m) {
    clear_request(r);
    return std::unexpected(m.error());
  }
  return r;
}

Result<featurecap::Grant> authorize_request(const featurecap::Request& request,
                                            const GrantPolicy& policy, uint32_t generation,
                                            WallTime now, EntropySource* entropy) {
  if (!entropy) return fail(kErrEntropyInvalid);
  CADREM_TRY(validate_policy(policy, now));
  if (request.generation != generation || request.feature != policy.feature ||
      !equal_bytes(request.resource_descriptor, policy.resource) || request.max_streams < 1 ||
      request.max_streams > policy.max_streams || request.max_bytes < 1 ||
      request.max_bytes > policy.max_bytes)
    return fail(kErrRequestOutsidePolicy);
  if (!featurecap::marshal_request(request)) return fail(kErrRequestInvalid);
  // Rounding down keeps the grant from outliving the policy: 1500.7 ms left counts as 1500, and
  // 999.9 ms as 999, which is refused below.
  const auto remaining = std::chrono::floor<std::chrono::milliseconds>(policy.expires_at - now);
  if (remaining < std::chrono::seconds(1)) return fail(kErrGrantExpired);
  if (request.requested_duration_ms < 1000) return fail(kErrRequestOutsidePolicy);
  // The shorter time wins: with 90,000 ms left and 60,000 requested the grant lasts 60,000, and
  // with 20,000 left it lasts 20,000. The request's 32-bit duration bounds the result, so the
  // later cast loses nothing.
  const int64_t validity = std::min<int64_t>(remaining.count(), request.requested_duration_ms);
  // The id is drawn after the checks above, so a refused request uses no entropy.
  CADREM_ASSIGN(Bytes grant_id, read_id(entropy));
  featurecap::Grant g;
  g.generation = generation;
  g.request_id = request.request_id;
  g.grant_id = std::move(grant_id);
  g.feature = request.feature;
  g.resource_descriptor = request.resource_descriptor;
  g.valid_for_ms = static_cast<uint32_t>(validity);
  g.max_streams = request.max_streams;
  g.max_bytes = request.max_bytes;
  if (auto within = featurecap::validate_grant_within_request(request, g); !within) {
    clear_grant(g);
    return std::unexpected(within.error());
  }
  return g;
}

Status validate_granted_policy(const featurecap::Request& request, const featurecap::Grant& grant,
                               const GrantPolicy& expected) {
  // The grant is first held against the request it answers, and only then against the invitation's
  // policy.
  CADREM_TRY(featurecap::validate_grant_within_request(request, grant));
  if (grant.feature != expected.feature ||
      !equal_bytes(grant.resource_descriptor, expected.resource) ||
      grant.max_streams > expected.max_streams || grant.max_bytes > expected.max_bytes)
    return fail(kErrGrantOutsidePolicy);
  return validate_resource(grant.feature, grant.resource_descriptor);
}

void clear_request(featurecap::Request& r) {
  secure_wipe(r.request_id);
  secure_wipe(r.resource_descriptor);
}

void clear_grant(featurecap::Grant& g) {
  secure_wipe(g.request_id);
  secure_wipe(g.grant_id);
  secure_wipe(g.resource_descriptor);
}

}  // namespace cadrem::tunnel
