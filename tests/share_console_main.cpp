// A test program for the share console: standard input and output mapped to the console's
// input and output; the error text goes to standard error and the exit status is 1.
//
//   share_console [--any-interface] [--connect-url URL] [console arguments...]
//
// The peer uses no ICE server and, unless --any-interface, gathers on 127.0.0.1 only, so no
// test traffic leaves the machine (or the network namespaces a test made).
#include <cstdio>
#include <string>
#include <vector>

#include "peer/rtc/engine.h"
#include "session/share/console.h"
#include "terminal/tunnel/console.h"

using namespace cadrem;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool any_interface = false;
  std::string connect_url;
  while (!args.empty()) {
    if (args[0] == "--any-interface") {
      any_interface = true;
      args.erase(args.begin());
    } else if (args[0] == "--connect-url" && args.size() > 1) {
      connect_url = args[1];
      args.erase(args.begin(), args.begin() + 2);
    } else {
      break;
    }
  }
  rtc::EngineConfig ec(real_steady_clock());
  ec.loopback_only = !any_interface;
  auto engine = rtc::make_engine(ec);
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().text().c_str());
    return 1;
  }
  webrtcpeer::Options base;
  base.api = *engine;
  base.ice_servers = std::vector<std::string>{};
  tunnel::FdInput in(0);
  tunnel::FdOutput out(1);
  // A program of its own: the real clocks.
  Status s = share::run(Context(), {real_steady_clock(), system_clock(), system_entropy()}, args,
                        &in, &out, connect_url, base);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return 1;
  }
  return 0;
}
