// Whether a TCP socket listens on 127.0.0.1:port, read from the kernel's table rather than by
// connecting: sshd logs every connection that closes before its greeting as an error.
#pragma once

#include <fstream>
#include <sstream>

#include "terminal/portcheck/portcheck.h"

namespace cadrem::bench {

inline bool listening_on(int port) {
  std::ifstream table("/proc/net/tcp");
  std::stringstream text;
  text << table.rdbuf();
  for (const auto& p : portcheck::parse({{"tcp", text.str()}})) {
    if (p.listening && p.port == port && p.address == "127.0.0.1") return true;
  }
  return false;
}

}  // namespace cadrem::bench
