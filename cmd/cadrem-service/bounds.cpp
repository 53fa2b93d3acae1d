#include "bounds.h"

#include <sys/resource.h>

#include <algorithm>
#include <string>

#include "errors.h"

namespace cadrem::service {
namespace {

// Descriptors kept for what is not a connection: standard streams, the listener, the reactor,
// the key file, the log.
constexpr size_t kReservedDescriptors = 32;

// Raises the soft descriptor limit to the hard one; returns the limit in force.
size_t raise_descriptor_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 1024;
  if (rl.rlim_cur < rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) rl = raised;
  }
  if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > (1u << 20)) return size_t{1} << 20;
  return static_cast<size_t>(rl.rlim_cur);
}

}  // namespace

Status check_limits(const ServiceOptions& o) {
  if (o.max_message_bytes == 0 || o.member_queue == 0 || o.max_rooms == 0 ||
      o.member_queue_bytes < o.max_message_bytes || o.max_connections == 0 ||
      o.idle_timeout.count() <= 0) {
    return fail(kListenFailed, "limits");
  }
  return {};
}

Result<ConnectionLimits> connection_limits(const ServiceOptions& o, bool loopback) {
  // Every connection is a descriptor: the limit is what the descriptors allow, so that a client
  // past it is refused instead of left hanging in the listen queue.
  ConnectionLimits l;
  l.descriptors = raise_descriptor_limit();
  if (l.descriptors <= kReservedDescriptors) {
    return fail(kListenFailed, "descriptor limit " + std::to_string(l.descriptors));
  }
  l.connections = std::min(o.max_connections, l.descriptors - kReservedDescriptors);
  l.per_address = o.max_connections_per_address != 0 ? o.max_connections_per_address
                  : loopback                         ? 0
                                                     : std::max<size_t>(1, l.connections / 4);
  return l;
}

}  // namespace cadrem::service
