// The two carriers the protocols above the peer run over. The peer's control channel and its
// stream channels are frame transports; the payload channel is a message channel. Whatever runs
// over one takes the interface, so the real carrier and an in-memory pair in a test are the same
// to it.
#pragma once

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/secret_bytes.h"
#include "core/waitable.h"

namespace cadrem {

// Whole binary frames, each delivered once and in order.
class FrameTransport {
 public:
  virtual ~FrameTransport() = default;

  // Sends one whole frame; returns once the context ends at the latest.
  virtual Status send_frame(const Context& ctx, ByteView frame) = 0;
  // The other side's frames, in order, each owned by the reader (wiped when it is dropped).
  // Closed when the transport ends.
  virtual Queue<SecretBytes>& incoming_frames() = 0;
  // Idempotent: later calls give the first call's result.
  virtual Status close() = 0;
  // Fired when the transport ends; null for a transport without such a signal.
  virtual const Waitable* done_signal() const { return nullptr; }
};

// Whole messages, each delivered once and in order.
class MessageChannel {
 public:
  virtual ~MessageChannel() = default;

  // Sends one whole message; safe to call from several tasks at once.
  virtual Status send(const Context& ctx, ByteView message) = 0;
  // The other side's messages, in order; closed when the channel ends. One reader.
  virtual Queue<SecretBytes>& incoming() = 0;
  // Idempotent: later calls give the first call's result.
  virtual Status close() = 0;
};

}  // namespace cadrem
