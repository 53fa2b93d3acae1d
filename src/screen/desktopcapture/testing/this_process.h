// Test helper: the test's own process id, which the test windows' sources carry.
#pragma once

#include <unistd.h>

#include <cstdint>

namespace cadrem::desktopcapture::testing {

inline const uint32_t kPid = uint32_t(::getpid());

}  // namespace cadrem::desktopcapture::testing
