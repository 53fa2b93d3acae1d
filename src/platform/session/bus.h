// Owners of an sd-bus connection and message, for the callers of sd-bus in this tree.
#pragma once

#include <systemd/sd-bus.h>

#include <memory>

namespace cadrem::platform {

struct BusClose {
  void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct BusMessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using BusHandle = std::unique_ptr<sd_bus, BusClose>;
using BusMessage = std::unique_ptr<sd_bus_message, BusMessageUnref>;

}  // namespace cadrem::platform
