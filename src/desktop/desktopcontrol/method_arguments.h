// The page's method arguments that are no plain text or number, decoded as the method table
// decodes every argument (one home for the handlers' files and the fuzz harness).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json.h"
#include "terminal/portcheck/portcheck.h"

namespace cadrem::desktopcontrol {

struct PortRow {
  portcheck::Port port;
};
struct PortList {
  std::vector<int64_t> ports;
};
struct TextList {
  std::vector<std::string> items;
};

inline Status decode_argument(json::Reader& r, PortRow& out) {
  portcheck::Port& p = out.port;
  return json::read_object(
      r,
      {{"protocol", [&](json::Reader& x) { return json::read(x, p.protocol); }},
       {"address", [&](json::Reader& x) { return json::read(x, p.address); }},
       {"port", [&](json::Reader& x) { return json::read(x, p.port); }},
       {"pid", [&](json::Reader& x) { return json::read(x, p.pid); }},
       {"process", [&](json::Reader& x) { return json::read(x, p.process); }},
       {"state", [&](json::Reader& x) { return json::read(x, p.state); }},
       {"scope", [&](json::Reader& x) { return json::read(x, p.scope); }},
       {"listening", [&](json::Reader& x) { return json::read(x, p.listening); }}},
      true);
}
inline Status decode_argument(json::Reader& r, PortList& out) { return json::read(r, out.ports); }
inline Status decode_argument(json::Reader& r, TextList& out) { return json::read(r, out.items); }

}  // namespace cadrem::desktopcontrol
