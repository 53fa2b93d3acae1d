/*
 * Moves each record as one message over the control channel. Sending goes through one helper that
 * encodes, sends and wipes; receiving takes the next non-empty message and gives a view of it to
 * the decoder the caller chose. A receiver does not search for its kind of record: whatever
 * message comes next is consumed, so the calls must follow the order in which the peer sends.
 */
#include "terminal/tunnel/control.h"

#include "terminal/tunnel/errors.h"

namespace cadrem::tunnel {
namespace {

Status send_encoded(const Context& ctx, MessageChannel& ch, Result<Bytes> encoded) {
  if (!encoded) return std::unexpected(encoded.error());
  Status sent = ch.send(ctx, *encoded);
  // The encoded copy is wiped whether or not the send succeeded, which is why the status is held
  // in a variable first.
  secure_wipe(*encoded);
  return sent;
}

}  // namespace

Status send_request(const Context& ctx, MessageChannel& ch, const featurecap::Request& r) {
  return send_encoded(ctx, ch, featurecap::marshal_request(r));
}
Status send_grant(const Context& ctx, MessageChannel& ch, const featurecap::Grant& g) {
  return send_encoded(ctx, ch, featurecap::marshal_grant(g));
}
Status send_stream_control(const Context& ctx, MessageChannel& ch, const peerstream::Control& c) {
  return send_encoded(ctx, ch, peerstream::marshal(c));
}
Status send_revoke(const Context& ctx, MessageChannel& ch, const featurecap::Revoke& r) {
  return send_encoded(ctx, ch, featurecap::marshal_revoke(r));
}

Result<SecretBytes> receive_control_frame(const Context& ctx, MessageChannel& ch) {
  auto m = ch.incoming().pop(ctx);
  if (!m) {
    // Only the end of the queue is renamed to the tunnel's code; other errors, such as the
    // context's, pass through unchanged.
    if (m.error().is(kQueueClosed)) return fail(kErrControlClosed);
    return std::unexpected(m.error());
  }
  if (m->empty()) return fail(kErrControlInvalid);
  return std::move(*m);
}

Result<featurecap::Request> receive_request(const Context& ctx, MessageChannel& ch) {
  CADREM_ASSIGN(SecretBytes m, receive_control_frame(ctx, ch));
  auto r = featurecap::unmarshal_request(m.view());
  // The decoder's own error is replaced, so callers see one code for every malformed request.
  if (!r) return fail(kErrRequestInvalid);
  return std::move(*r);
}

Result<featurecap::Grant> receive_grant(const Context& ctx, MessageChannel& ch) {
  CADREM_ASSIGN(SecretBytes m, receive_control_frame(ctx, ch));
  auto g = featurecap::unmarshal_grant(m.view());
  if (!g) return fail(kErrGrantInvalid);
  return std::move(*g);
}

Result<PostGrantControl> receive_post_grant_control(const Context& ctx, MessageChannel& ch) {
  CADREM_ASSIGN(SecretBytes m, receive_control_frame(ctx, ch));
  return decode_post_grant_control(m.view());
}

}  // namespace cadrem::tunnel
