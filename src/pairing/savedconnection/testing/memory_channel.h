// Test helper: two connected in-memory ends that are both a Channel and a FreshTransport, with
// a tap to see or change every message on its way. A send never waits: a full queue fails it.
#pragma once

#include <memory>
#include <utility>

#include "core/testing_carriers.h"
#include "pairing/savedconnection/channel.h"

namespace cadrem::savedconnection::testing {

using MemoryEnd = cadrem::testing::MemoryCarrier;

inline MemoryEnd::Pair memory_pair(size_t capacity = 128) {
  cadrem::testing::MemoryCarrierOptions o;
  o.capacity = capacity;
  o.wait_when_full = false;
  o.full_error = "MEMORY_CHANNEL_FULL";
  o.closed_error = "MEMORY_CHANNEL_CLOSED";
  return MemoryEnd::pair(std::move(o));
}

}  // namespace cadrem::savedconnection::testing
