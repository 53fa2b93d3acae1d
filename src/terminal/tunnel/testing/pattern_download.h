// Test support: a byte pattern a loopback server sends, and a local reader that checks it the way
// a slow local program (`nc > file`) would read a forwarded stream.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace cadrem::tunnel::testing {

inline uint8_t pattern(size_t i) { return static_cast<uint8_t>((i * 2654435761u) >> 13); }

struct Download {
  size_t bytes = 0;
  bool identical = true;
  int end = 0;  // 0: an end of stream; else the errno that ended the reads
};

// Reads to the end of the stream on loopback `port`: with a small receive buffer (so that little
// hides in the kernel), it reads `first` bytes, stops reading for `pause`, then reads on, checking
// every byte against the pattern. With `hold`, the pause lasts until it returns instead.
inline Download download(uint32_t port, size_t first, std::chrono::milliseconds pause,
                         const std::function<void()>& hold = {}) {
  Download d;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  int small = 64 * 1024;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  timeval limit{30, 0};  // a stuck stream fails the test instead of holding it
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    d.end = errno;
    ::close(fd);
    return d;
  }
  std::vector<uint8_t> buf(65536);
  bool paused = first == 0;
  for (;;) {
    size_t want = paused ? buf.size() : std::min(buf.size(), first - d.bytes);
    ssize_t n = ::recv(fd, buf.data(), want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      d.end = errno;
      break;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i)
      if (buf[static_cast<size_t>(i)] != pattern(d.bytes + static_cast<size_t>(i)))
        d.identical = false;
    d.bytes += static_cast<size_t>(n);
    if (!paused && d.bytes >= first) {
      if (hold) {
        hold();
      } else {
        std::this_thread::sleep_for(pause);  // the program is busy elsewhere
      }
      paused = true;
    }
  }
  ::close(fd);
  return d;
}

}  // namespace cadrem::tunnel::testing
