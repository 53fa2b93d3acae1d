// What every benchmark here shares: CPU time, a throughput figure, failing loudly, and the plain
// TCP loopback socket that serves as the baseline.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cadrem::bench {

using Steady = std::chrono::steady_clock;

struct Measure {
  double mbit = 0;
  double cpu = 0;       // cores busy during the transfer
  double s_per_gb = 0;  // CPU seconds (every thread of the process) per 10^9 bytes moved
  uint64_t sent = 0, received = 0;
};

// CPU seconds per 10^9 bytes.
inline double per_gb(double cpu_secs, double bytes) {
  return bytes > 0 ? cpu_secs / (bytes / 1e9) : 0;
}

struct Latency {
  double p50 = 0, p99 = 0;  // microseconds
};

inline Latency percentiles(std::vector<double> us) {
  if (us.empty()) return {};
  auto at = [&](double q) {
    auto k = us.begin() + static_cast<std::ptrdiff_t>(q * double(us.size() - 1));
    std::nth_element(us.begin(), k, us.end());
    return *k;
  };
  return {at(0.5), at(0.99)};
}

inline double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  std::exit(1);
}

// A connected pair of TCP sockets on 127.0.0.1, Nagle off on both.
inline std::pair<int, int> tcp_pair() {
  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 1) != 0)
    die("tcp listen");
  socklen_t len = sizeof a;
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &len);
  int c = socket(AF_INET, SOCK_STREAM, 0);
  if (::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("tcp connect");
  int s = accept(ls, nullptr, nullptr);
  close(ls);
  int one = 1;
  setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {c, s};
}

// Writes blocks of `size` bytes for `window`; the rate counts what the reader got until the
// writer's end.
inline Measure tcp_throughput(size_t size, std::chrono::nanoseconds window) {
  auto [c, s] = tcp_pair();
  std::atomic<uint64_t> rx{0};
  std::thread reader([&, s = s] {
    std::vector<uint8_t> buf(256 * 1024);
    for (;;) {
      ssize_t n = read(s, buf.data(), buf.size());
      if (n <= 0) break;
      rx += uint64_t(n);
    }
  });
  const std::vector<uint8_t> block(size, 0x5a);
  Measure r;
  const double cpu0 = cpu_seconds();
  const auto t0 = Steady::now();
  while (Steady::now() - t0 < window) {
    size_t off = 0;
    while (off < size) {
      ssize_t n = write(c, block.data() + off, size - off);
      if (n <= 0) die("tcp write");
      off += size_t(n);
    }
    ++r.sent;
  }
  shutdown(c, SHUT_WR);
  reader.join();
  const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  r.mbit = double(rx.load()) * 8 / secs / 1e6;
  r.cpu = (cpu_seconds() - cpu0) / secs;
  r.s_per_gb = per_gb(cpu_seconds() - cpu0, double(rx.load()));
  r.received = rx / size;
  close(c);
  close(s);
  return r;
}

}  // namespace cadrem::bench
