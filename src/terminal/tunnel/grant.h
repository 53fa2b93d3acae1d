// What an invitation implies: the policy each side holds, the joiner's request built from it,
// the provider's authorization that turns a request into a grant, and the joiner's check of the
// grant it receives.
#pragma once

#include <cstdint>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/random.h"
#include "records/featurecap/records.h"
#include "terminal/tunnel/tokens.h"

namespace cadrem::tunnel {

struct GrantPolicy {
  Feature feature = 0;
  Bytes resource;  // the target's canonical descriptor
  WallTime expires_at;
  uint32_t max_streams = 0;
  uint32_t max_bytes = 0;
  void clear() { secure_wipe(resource); }
};

GrantPolicy policy_from_invitation(const DecodedInvitation& value);
// The profile, a resource, limits within the profile and an expiry after `now`;
// "TUNNEL_POLICY_INVALID", then "TUNNEL_RESOURCE_INVALID".
Status validate_policy(const GrantPolicy& policy, WallTime now);
Status validate_resource(Feature feature, ByteView resource);

// The request for exactly what the invitation offers, under the joiner's generation.
Result<featurecap::Request> new_request(const DecodedInvitation& value, uint32_t generation,
                                        EntropySource* entropy);
// The grant for a request within the provider's policy; never valid past the policy's expiry.
Result<featurecap::Grant> authorize_request(const featurecap::Request& request,
                                            const GrantPolicy& policy, uint32_t generation,
                                            WallTime now, EntropySource* entropy);
// The joiner's check: the grant answers its request and stays within the invitation.
Status validate_granted_policy(const featurecap::Request& request, const featurecap::Grant& grant,
                               const GrantPolicy& expected);

void clear_request(featurecap::Request& r);
void clear_grant(featurecap::Grant& g);

}  // namespace cadrem::tunnel
