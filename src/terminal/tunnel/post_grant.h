// What may arrive on the control channel once the grant is active: a revoke or a stream
// control record.
#pragma once

#include <optional>

#include "core/bytes.h"
#include "core/error.h"
#include "records/featurecap/records.h"
#include "records/peerstream/peerstream.h"

namespace cadrem::tunnel {

struct PostGrantControl {
  std::optional<peerstream::Control> stream;
  std::optional<featurecap::Revoke> revoke;
};

// Tried as a revoke first, then as a stream control; neither (or an empty message) is
// "TUNNEL_CONTROL_INVALID".
Result<PostGrantControl> decode_post_grant_control(ByteView message);

}  // namespace cadrem::tunnel
