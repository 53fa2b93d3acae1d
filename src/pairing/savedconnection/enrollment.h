// Enrolment: two freshly paired devices agree on a saved connection over their payload channel.
// The provider offers an id, a shared secret, the feature and the expiry; the joiner accepts (or
// declines); the provider acknowledges. Each side comes away with its own Grant for the caller
// to store.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "pairing/savedconnection/channel.h"
#include "pairing/savedconnection/environment.h"
#include "pairing/savedconnection/grant.h"

namespace cadrem::savedconnection {

// `identity` is the store's 64-byte key; `action` is "provide" or "join"; `expires_at` (Unix
// seconds, 0 = never) is the provider's choice and ignored on the joiner. No deadline of its own:
// the caller's context bounds it. The channel is left open in every case.
//
// The provider's grant comes back pending: the joiner may not have received the final
// acknowledgement, so the grant only proves itself at the first successful authentication
// (Store::confirm) and expires if that never happens.
Result<Grant> enroll(const Context& ctx, Channel& channel, ByteView identity,
                     std::string_view feature, std::string_view action, std::string_view endpoint,
                     int64_t expires_at, const Environment& env);

// The joiner's refusal of an offer, so that the provider's enroll ends with kErrDeclined. Runs
// for at most 20 seconds.
Status decline_enrollment(const Context& ctx, Channel& channel, std::string_view feature,
                          const Environment& env);

}  // namespace cadrem::savedconnection
