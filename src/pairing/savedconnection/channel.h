// The carriers the saved-connection protocols run over: enrolment and authentication use a
// message channel (the payload channel); the fresh session key uses a frame transport (the
// peer's control channel), before any payload channel exists, and leaves later frames queued for
// whoever reads next.
#pragma once

#include "core/frame_transport.h"

namespace cadrem::savedconnection {

using Channel = MessageChannel;
using FreshTransport = FrameTransport;

}  // namespace cadrem::savedconnection
