// Test helpers: record times as seconds after one fixed instant.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "core/clock.h"
#include "core/rfc3339.h"

namespace cadrem::sessionhistory::testing {

inline constexpr int64_t kT0 = 1'767'348'000;

inline std::string at(int64_t offset_seconds) {
  return format_rfc3339(WallTime(std::chrono::seconds(kT0 + offset_seconds)));
}

}  // namespace cadrem::sessionhistory::testing
