// Sending and receiving single data frames over a transport, the user's cancellation, and
// telling the peer that this side gave up.
#pragma once

#include <cstdint>
#include <optional>

#include "core/context.h"
#include "core/error.h"
#include "core/frame_transport.h"
#include "core/steady_clock.h"
#include "transfer/filetransfer/channel_transport.h"
#include "transfer/filetransfer/frame.h"
#include "transfer/filetransfer/offer.h"

namespace cadrem::filetransfer {

// The caller's own cancellation or deadline passes through unchanged, so a cancel can be told
// from a broken link; any other failure is "FILE_TRANSFER_TRANSPORT_CLOSED".
Status send_file_frame(const Context& ctx, FrameTransport& transport, ByteView frame);
Status send_ack_frame(const Context& ctx, FrameTransport& transport, const Offer& offer,
                      uint64_t offset);
Status send_complete_frame(const Context& ctx, FrameTransport& transport, const Offer& offer,
                           uint64_t offset);
Status send_complete_ack_frame(const Context& ctx, FrameTransport& transport, const Offer& offer,
                               uint64_t offset);

// The next frame of this transfer. The context's end gives its error (also when a frame is
// waiting); a closed queue "FILE_TRANSFER_TRANSPORT_CLOSED"; a frame that does not decode or
// names another transfer "FILE_TRANSFER_FRAME_INVALID" (ids compare without regard to letter
// case: an offer may write its id in upper case, frames carry raw bytes). The received bytes are
// wiped once decoded.
Result<WireFrame> receive_control_frame(const Context& ctx, FrameTransport& transport,
                                        const Offer& offer);
// True when a frame is waiting to be read.
bool frame_waiting(FrameTransport& transport);

// A frame of this transfer as it arrived: `frame` views `message`, which is wiped when this dies.
struct ReceivedFrame {
  SecretBytes message;
  FrameView frame;
};
// As receive_control_frame without copying the frame out of its message; `id` is the
// transfer's 16 bytes.
Result<ReceivedFrame> receive_frame(const Context& ctx, FrameTransport& transport, ByteView id);

// While it lives, the transfer's worker takes its frames straight from a channel transport's
// channel rather than through the demultiplexer (nothing for other transports).
class DirectFrameReading {
 public:
  explicit DirectFrameReading(FrameTransport& transport) {
    if (auto* t = dynamic_cast<ChannelTransport*>(&transport)) reader_.emplace(*t);
  }

 private:
  std::optional<ChannelTransport::DirectReader> reader_;
};

// The user's cancellation on either side: an abort frame without a reason for a valid offer.
Status cancel(const Context& ctx, FrameTransport& transport, const Offer& offer);

// Tells the peer this side gave up: "SOURCE_CHANGED" for a changed source, else
// "TRANSFER_FAILED", under 5 seconds on `clock`. Nothing is sent after the context ended, over a
// closed transport, for a cancellation, or for a failure the peer reported itself.
void notify_transfer_failure(const Context& ctx, FrameTransport& transport, const Offer& offer,
                             const Error& err, const SteadyClock& clock);

}  // namespace cadrem::filetransfer
