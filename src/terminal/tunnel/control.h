// The capability and stream-control records over the tunnel's authenticated control channel.
// Every record is one message; every received message is wiped once decoded.
#pragma once

#include "core/context.h"
#include "core/error.h"
#include "core/frame_transport.h"
#include "core/secret_bytes.h"
#include "records/featurecap/records.h"
#include "records/peerstream/peerstream.h"
#include "terminal/tunnel/post_grant.h"

namespace cadrem::tunnel {

Status send_request(const Context& ctx, MessageChannel& ch, const featurecap::Request& r);
Status send_grant(const Context& ctx, MessageChannel& ch, const featurecap::Grant& g);
Status send_stream_control(const Context& ctx, MessageChannel& ch, const peerstream::Control& c);
Status send_revoke(const Context& ctx, MessageChannel& ch, const featurecap::Revoke& r);

// The next message: the context's error, "TUNNEL_CONTROL_CLOSED" once the channel's queue has
// ended, "TUNNEL_CONTROL_INVALID" for an empty message.
Result<SecretBytes> receive_control_frame(const Context& ctx, MessageChannel& ch);
Result<featurecap::Request> receive_request(const Context& ctx, MessageChannel& ch);
Result<featurecap::Grant> receive_grant(const Context& ctx, MessageChannel& ch);
Result<PostGrantControl> receive_post_grant_control(const Context& ctx, MessageChannel& ch);

}  // namespace cadrem::tunnel
