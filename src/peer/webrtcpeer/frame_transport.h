// The peer's control channel is a cadrem::FrameTransport; the old name stays for its users.
#pragma once

#include "core/frame_transport.h"

namespace cadrem::webrtcpeer {
using FrameTransport = cadrem::FrameTransport;
}  // namespace cadrem::webrtcpeer
