// A pseudo terminal pair, both ends close-on-exec, the master non-blocking.
#pragma once

#include "core/error.h"
#include "terminal/sshterminal/backend.h"
#include "terminal/sshterminal/fd.h"

namespace cadrem::sshterminal {

struct PtyPair {
  UniqueFd master;
  UniqueFd slave;
};

// kErrUnsupported when the system has no pseudo terminals.
Result<PtyPair> open_pty(Size size);

}  // namespace cadrem::sshterminal
