// Small helpers shared by the stack's own tests (header only).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

#include "core/bytes.h"

namespace cadrem::rtc::testing {

// How long a test waits for one event of a real engine on loopback.
inline constexpr std::chrono::seconds kEventWait{10};

// `n` bytes that differ from one `seed` to the next and along the message.
inline Bytes pattern(size_t n, uint8_t seed) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 31 + (i >> 8));
  return out;
}

}  // namespace cadrem::rtc::testing
