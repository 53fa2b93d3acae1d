// A carrier of whole binary frames between two devices: what the payload channel, the short
// pairing session and the fresh-session-key exchange run over. The peer's control channel is one.
#pragma once

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/secret_bytes.h"
#include "core/waitable.h"

namespace cadrem::webrtcpeer {

class FrameTransport {
 public:
  virtual ~FrameTransport() = default;

  // Sends one whole frame.
  virtual Status send_frame(const Context& ctx, ByteView frame) = 0;
  // The frames of the other side, in order, each owned by the reader (wiped when it is dropped).
  // The queue is closed when the transport ends.
  virtual Queue<SecretBytes>& incoming_frames() = 0;
  // Idempotent: later calls give the first call's result.
  virtual Status close() = 0;
  // Fired when the transport ends; null for a transport without such a signal.
  virtual const Waitable* done_signal() const { return nullptr; }
};

}  // namespace cadrem::webrtcpeer
