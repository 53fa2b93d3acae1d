// Authentication: the last step of a reconnection through a saved connection. Over the payload
// channel opened with the fresh session key, both devices at once prove the identity key the
// other's grant names and the shared secret, each proof covering a fresh nonce of the other side.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "pairing/savedconnection/channel.h"
#include "pairing/savedconnection/environment.h"
#include "pairing/savedconnection/grant.h"

namespace cadrem::savedconnection {

// Succeeds when both sides are proven. Runs for at most 20 seconds; neither reads nor writes
// the store (the provider's caller then marks a pending grant confirmed).
Status authenticate(const Context& ctx, Channel& channel, ByteView identity, const Grant& grant,
                    const Environment& env);

// Revoked, paused or expired at `now`: kErrRevoked, kErrPaused, kErrExpired, in that order.
Status grant_usable(const Grant& grant, int64_t now);

}  // namespace cadrem::savedconnection
