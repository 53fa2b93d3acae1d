// The carriers the saved-connection protocols run over. The payload channel is a Channel; the
// peer's control channel is a FreshTransport.
#pragma once

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"

namespace cadrem::savedconnection {

// Whole messages, each delivered once and in order. Enrolment and authentication use it.
class Channel {
 public:
  virtual ~Channel() = default;
  // The receive queue; it is closed when the channel ends. Null makes the channel unusable.
  virtual Queue<Bytes>* incoming() = 0;
  virtual Status send(const Context& ctx, ByteView message) = 0;
};

// Whole frames, each delivered once and in order. The fresh session key uses it before any
// payload channel exists; later frames stay queued for whoever reads next.
class FreshTransport {
 public:
  virtual ~FreshTransport() = default;
  virtual Queue<Bytes>* incoming_frames() = 0;
  virtual Status send_frame(const Context& ctx, ByteView frame) = 0;
};

}  // namespace cadrem::savedconnection
