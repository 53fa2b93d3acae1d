// Test helpers: two connected in-memory carriers with the limits of the carrier they stand in
// for, so what runs over the real one runs over these unchanged.
#pragma once

#include "core/testing_carriers.h"
#include "peer/payload/channel.h"
#include "peer/webrtcpeer/peer.h"

namespace cadrem::payload::testing {

using MemTransport = cadrem::testing::MemoryCarrier;

// Frame transports with the control channel's limits: frames of 1 to 16,384 bytes, 128 queued
// incoming frames, a full queue holds the sender back, closing either end ends both.
inline MemTransport::Pair mem_transport_pair() {
  cadrem::testing::MemoryCarrierOptions o;
  o.capacity = webrtcpeer::kIncomingFrameCapacity;
  o.min_size = 1;
  o.max_size = webrtcpeer::kMaxControlFrame;
  o.size_error = webrtcpeer::kErrFrameSizeInvalid;
  o.closed_error = webrtcpeer::kErrClosed;
  return MemTransport::pair(std::move(o));
}

// Message channels with the payload channel's limits: messages of 1 to 12,288 bytes, 128
// queued incoming messages, a full queue holds the sender back, closing either end ends both,
// and its size and closed codes. The other options (recording what was sent) are the caller's.
inline MemTransport::Pair mem_channel_pair(cadrem::testing::MemoryCarrierOptions o = {}) {
  o.capacity = kIncomingCapacity;
  o.min_size = 1;
  o.max_size = kMaxPlaintext;
  o.size_error = kErrPlaintextSize;
  o.closed_error = kErrChannelClosed;
  return MemTransport::pair(std::move(o));
}

}  // namespace cadrem::payload::testing
