/*
 * Decodes a message by trial: the first decoder that accepts it fills its one field, so a result
 * holds a revoke or a stream record, not both.
 */
#include "terminal/tunnel/post_grant.h"

#include "terminal/tunnel/errors.h"

namespace cadrem::tunnel {

Result<PostGrantControl> decode_post_grant_control(ByteView message) {
  if (message.empty()) return fail(kErrControlInvalid);
  PostGrantControl out;
  if (auto r = featurecap::unmarshal_revoke(message)) {
    out.revoke = std::move(*r);
    return out;
  }
  if (auto c = peerstream::unmarshal(message)) {
    out.stream = std::move(*c);
    return out;
  }
  return fail(kErrControlInvalid);
}

}  // namespace cadrem::tunnel
