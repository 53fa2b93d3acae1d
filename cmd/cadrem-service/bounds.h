// The bounds the service starts with: its options checked, and the connections the descriptor
// limit allows, in all and per client address.
#pragma once

#include <cstddef>

#include "core/error.h"
#include "options.h"

namespace cadrem::service {

// "SERVICE_LISTEN_FAILED" for limits nothing could be served under.
Status check_limits(const ServiceOptions& options);

struct ConnectionLimits {
  size_t descriptors = 0;  // the descriptor limit in force
  size_t connections = 0;
  size_t per_address = 0;  // 0: none
};

// Raises the soft descriptor limit to the hard one first; "SERVICE_LISTEN_FAILED" when it leaves
// no room for a connection.
Result<ConnectionLimits> connection_limits(const ServiceOptions& options, bool loopback);

}  // namespace cadrem::service
