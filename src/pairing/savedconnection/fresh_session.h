// The fresh session key: before a reconnection opens its payload channel, the two holders of a
// grant exchange signed hellos with ephemeral X25519 keys and then key-confirming, signed
// confirmations over the peer's control channel. The key depends on the fresh exchange, on the
// grant's secret and on a transcript binding the grant, both identities, ephemerals and nonces.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/secret_bytes.h"
#include "pairing/savedconnection/channel.h"
#include "pairing/savedconnection/environment.h"
#include "pairing/savedconnection/grant.h"

namespace cadrem::savedconnection {

// The 32-byte secret for the payload channel (the provider as "initiator"). Reads exactly two
// frames; whatever follows stays queued. Runs for at most 20 seconds. kVersionRequired when the
// peer sends something that is not this exchange; an ended frame queue yields its QUEUE_CLOSED.
Result<SecretBytes> fresh_session_key(const Context& ctx, FreshTransport& transport,
                                      ByteView identity, const Grant& grant,
                                      const Environment& env);

}  // namespace cadrem::savedconnection
