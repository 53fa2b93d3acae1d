/*
 * Moves single frames of one transfer between the frame codec and a transport. The receiving
 * functions share one step that fetches a message, then decode it and compare its transfer id with
 * the expected one. The acknowledgement and completion senders differ only in the frame kind and
 * all go through send_file_frame, which sorts out errors. The two abort paths call the transport
 * directly instead: cancel returns its error as it is, and notify_transfer_failure drops it.
 */
#include "transfer/filetransfer/frame_io.h"

#include <algorithm>
#include <chrono>

#include "core/ignore.h"
#include "transfer/filetransfer/errors.h"

namespace cadrem::filetransfer {
namespace {

Status send_empty_frame(const Context& ctx, FrameTransport& transport, uint8_t kind,
                        const Offer& offer, uint64_t offset) {
  CADREM_ASSIGN(SecretBytes frame, encode_data_frame(kind, offer.transfer_id, offset, {}, {}));
  return send_file_frame(ctx, transport, frame.view());
}

bool is_context_end(const Error& e) {
  return e.is(kContextCanceled) || e.is(kContextDeadlineExceeded);
}

}  // namespace

Status send_file_frame(const Context& ctx, FrameTransport& transport, ByteView frame) {
  auto r = transport.send_frame(ctx, frame);
  if (r) return r;
  // Tested before wrapping, because callers tell a cancel from a broken link by this code. Any
  // other error stays inside the wrapped one, where Error::is still finds it.
  if (is_context_end(r.error())) return r;
  return fail_wrap(kErrTransportClosed, r.error());
}

Status send_ack_frame(const Context& ctx, FrameTransport& transport, const Offer& offer,
                      uint64_t offset) {
  return send_empty_frame(ctx, transport, kFrameAck, offer, offset);
}
Status send_complete_frame(const Context& ctx, FrameTransport& transport, const Offer& offer,
                           uint64_t offset) {
  return send_empty_frame(ctx, transport, kFrameComplete, offer, offset);
}
Status send_complete_ack_frame(const Context& ctx, FrameTransport& transport, const Offer& offer,
                               uint64_t offset) {
  return send_empty_frame(ctx, transport, kFrameCompleteAck, offer, offset);
}

namespace {

Result<SecretBytes> next_message(const Context& ctx, FrameTransport& transport) {
  // A ChannelTransport is read through its own next_frame and any other transport through its
  // queue. frame_waiting makes the same choice, so it reports on the source that is read here.
  auto* channel = dynamic_cast<ChannelTransport*>(&transport);
  auto message = channel ? channel->next_frame(ctx) : transport.incoming_frames().pop(ctx);
  if (!message) {
    if (message.error().is(kQueueClosed)) return fail(kErrTransportClosed);
    return std::unexpected(message.error());
  }
  // A frame that slipped in after the end is dropped (and wiped as it dies).
  if (auto e = ctx.err()) return std::unexpected(*e);
  return message;
}

}  // namespace

Result<ReceivedFrame> receive_frame(const Context& ctx, FrameTransport& transport, ByteView id) {
  CADREM_ASSIGN(SecretBytes message, next_message(ctx, transport));
  // The message is moved into the result before decoding, so the views in `frame` are taken from
  // the buffer the result owns and not from the local one.
  ReceivedFrame r{std::move(message), {}};
  CADREM_ASSIGN(r.frame, decode_frame_view(r.message.view()));
  // Both ranges are given with their ends, so an `id` of another length is a mismatch and not an
  // overrun.
  if (!std::equal(id.begin(), id.end(), r.frame.id.begin(), r.frame.id.end())) {
    return fail(kErrFrameInvalid);
  }
  return r;
}

Result<WireFrame> receive_control_frame(const Context& ctx, FrameTransport& transport,
                                        const Offer& offer) {
  auto message = next_message(ctx, transport);
  if (!message) return std::unexpected(message.error());
  auto frame = decode_data_frame(message->view());
  // Cleared before the decoding result is looked at, so a refused message is wiped as well. The
  // decoded frame holds its own copies.
  message->clear();
  if (!frame) return std::unexpected(frame.error());
  if (!equal_fold(frame->transfer_id, offer.transfer_id)) return fail(kErrFrameInvalid);
  return frame;
}

bool frame_waiting(FrameTransport& transport) {
  if (auto* channel = dynamic_cast<ChannelTransport*>(&transport)) return channel->frame_waiting();
  return transport.incoming_frames().size() > 0;
}

Status cancel(const Context& ctx, FrameTransport& transport, const Offer& offer) {
  CADREM_TRY(validate_offer(offer));
  // The empty payload is what marks a user's cancellation; peer_cancel_error on the other side
  // turns it into "FILE_TRANSFER_CANCELLED".
  CADREM_ASSIGN(SecretBytes frame, encode_data_frame(kFrameAbort, offer.transfer_id, 0, {}, {}));
  return transport.send_frame(ctx, frame.view());
}

void notify_transfer_failure(const Context& ctx, FrameTransport& transport, const Offer& offer,
                             const Error& err, const SteadyClock& clock) {
  if (ctx.done()) return;
  // A deadline error is not in this list: if `ctx` itself is still live, the peer is told
  // "TRANSFER_FAILED".
  if (err.is(kErrTransportClosed) || err.is(kErrCancelled) || err.is(kContextCanceled) ||
      err.is(kErrPeerFailed) || err.is(kErrPeerSourceChanged)) {
    return;
  }
  std::string_view reason = err.is(kErrSourceChanged) ? kAbortSourceChanged : kAbortTransferFailed;
  auto frame = encode_data_frame(kFrameAbort, offer.transfer_id, 0, as_bytes(reason), {});
  if (!frame) return;
  auto [limited, stop] = Context::with_timeout(ctx, std::chrono::seconds(5), clock);
  CancelOnExit end(stop);
  ignore_result(transport.send_frame(limited, frame->view()),
                "best effort: this side is giving up");
}

}  // namespace cadrem::filetransfer
