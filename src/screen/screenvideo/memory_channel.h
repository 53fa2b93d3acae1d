// Test helper: two connected in-memory channels with the payload channel's limits: messages of 1
// to 12,288 bytes, an incoming queue of 128 messages, a full queue holds the sender back, and a
// close that ends both sides.
#pragma once

#include <string_view>

#include "core/testing_carriers.h"
#include "screen/screenvideo/channel.h"

namespace cadrem::screenvideo {

inline constexpr size_t kMemoryChannelMaxMessage = 12'288;
inline constexpr size_t kMemoryChannelIncoming = 128;
inline constexpr std::string_view kErrPlaintextSize = "PAYLOAD_PLAINTEXT_SIZE_INVALID";
inline constexpr std::string_view kErrChannelClosed = "PAYLOAD_CHANNEL_CLOSED";

using MemoryChannel = cadrem::testing::MemoryCarrier;

inline MemoryChannel::Pair memory_channel_pair() {
  cadrem::testing::MemoryCarrierOptions o;
  o.capacity = kMemoryChannelIncoming;
  o.min_size = 1;
  o.max_size = kMemoryChannelMaxMessage;
  o.size_error = kErrPlaintextSize;
  o.closed_error = kErrChannelClosed;
  return MemoryChannel::pair(std::move(o));
}

}  // namespace cadrem::screenvideo
