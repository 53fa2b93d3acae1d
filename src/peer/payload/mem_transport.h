// Test helper: two connected in-memory frame transports with the control channel's limits
// (frames of 1 to 16,384 bytes, 128 queued incoming frames, a full queue holds the sender back,
// closing either end ends both).
#pragma once

#include "core/testing_carriers.h"
#include "peer/webrtcpeer/peer.h"

namespace cadrem::payload::testing {

using MemTransport = cadrem::testing::MemoryCarrier;

inline MemTransport::Pair mem_transport_pair() {
  cadrem::testing::MemoryCarrierOptions o;
  o.capacity = webrtcpeer::kIncomingFrameCapacity;
  o.min_size = 1;
  o.max_size = webrtcpeer::kMaxControlFrame;
  o.size_error = webrtcpeer::kErrFrameSizeInvalid;
  o.closed_error = webrtcpeer::kErrClosed;
  return MemTransport::pair(std::move(o));
}

}  // namespace cadrem::payload::testing
