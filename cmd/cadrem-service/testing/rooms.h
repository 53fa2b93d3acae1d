// Test helper: a room the service has never seen, for the service's own tests.
#pragma once

#include <string>

#include "core/random.h"
#include "peer/signaling/signaling.h"

namespace cadrem::service::testing {

inline std::string fresh_room() { return *signaling::derive_room_id(random_bytes(32)); }

}  // namespace cadrem::service::testing
