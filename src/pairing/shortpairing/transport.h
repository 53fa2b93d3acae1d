// The frame carrier a short pairing session runs over (the meeting link's peer, or any object
// with the same four operations).
#pragma once

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/waitable.h"

namespace cadrem::shortpairing {

class Transport {
 public:
  virtual ~Transport() = default;
  // Ends the transport.
  virtual Status close() = 0;
  // Ready once the transport has ended.
  virtual const Waitable& done() const = 0;
  // Whole frames from the other side; closed when no more will arrive.
  virtual Queue<Bytes>& incoming_frames() = 0;
  // Sends one whole frame within the context's bounds; must return once the context ends.
  virtual Status send_frame(const Context& ctx, ByteView frame) = 0;
};

}  // namespace cadrem::shortpairing
