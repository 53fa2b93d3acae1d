/*
 * Answers and sends UDP probes so that devices on local IPv4 networks learn each other's TCP port.
 * The responder loop waits for a datagram, checks it, writes the port into the last two bytes and
 * sends the same buffer back. A search lists the interfaces, derives broadcast addresses, sends a
 * probe to each and gathers matching answers until time or room runs out. Both share a wait that
 * polls in short slices so that an ended context is noticed.
 */
#include "chat/devicediscovery/discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>

#include "core/random.h"
#include "core/token_bucket.h"

namespace cadrem::devicediscovery {

namespace {

// Blocked reads look at the context this often.
constexpr int kPollSliceMs = 50;

Error socket_error(std::string_view op, int err) {
  return Error(kErrSocket, std::string(op) + ": " + std::strerror(err));
}

sockaddr_in ipv4(uint32_t addr, uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(addr);
  sa.sin_port = htons(port);
  return sa;
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

bool in_range(uint32_t a, uint32_t net, int bits) {
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (a & mask) == (net & mask);
}

enum class Wait { kReady, kTimeout, kDone };

// Waits for a datagram until `until`, watching the context.
Result<Wait> wait_readable(int fd, const Context& ctx, std::optional<SteadyTime> until) {
  for (;;) {
    // Checked before each poll, so an ended context wins even when a datagram is waiting.
    if (ctx.done()) return Wait::kDone;
    int slice = kPollSliceMs;
    if (until) {
      const auto now = std::chrono::steady_clock::now();  // real clock: poll's timeout
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - now);
      if (left.count() <= 0) return Wait::kTimeout;
      // The cast dropped the fraction: 30.7 ms left becomes 30 and polls for 31, so the wait does
      // not stop just short of `until`.
      slice = static_cast<int>(std::min<int64_t>(slice, left.count() + 1));
    }
    pollfd p{fd, POLLIN, 0};
    int rc = ::poll(&p, 1, slice);
    if (rc > 0) return Wait::kReady;
    if (rc < 0 && errno != EINTR) return std::unexpected(socket_error("poll", errno));
  }
}

struct Datagram {
  size_t size = 0;
  sockaddr_in from{};
  uint32_t source() const { return ntohl(from.sin_addr.s_addr); }
};

// One waiting datagram; nullopt when there was none after all.
Result<std::optional<Datagram>> receive(int fd, std::span<uint8_t> buf) {
  Datagram d;
  socklen_t len = sizeof d.from;
  ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&d.from), &len);
  if (n < 0) {
    // Poll can report a datagram that the kernel then discards, for example over a bad checksum,
    // so an empty socket is not an error.
    if (errno == EAGAIN || errno == EINTR) return std::nullopt;
    return std::unexpected(socket_error("recvfrom", errno));
  }
  d.size = static_cast<size_t>(n);
  return d;
}

}  // namespace

sockaddr_in ipv4_sockaddr(uint32_t addr, uint16_t port) { return ipv4(addr, port); }

bool parse_ipv4_endpoint(std::string_view text, uint32_t& addr, uint16_t& port) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return false;
  const std::string host(text.substr(0, colon));
  const std::string_view p = text.substr(colon + 1);
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  // At most five digits keep `v` at or below 99,999, so it cannot overflow before the range check.
  // Port 0 passes here; `serve_with_ready` refuses it itself.
  if (p.empty() || p.size() > 5) return false;
  uint32_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return false;
  addr = ntohl(a.s_addr);
  port = static_cast<uint16_t>(v);
  return true;
}

std::string ipv4_text(uint32_t addr) {
  in_addr a{};
  a.s_addr = htonl(addr);
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

bool local(uint32_t a) {
  return in_range(a, 0x0A000000, 8) || in_range(a, 0xAC100000, 12) || in_range(a, 0xC0A80000, 16) ||
         in_range(a, 0x7F000000, 8) || in_range(a, 0xA9FE0000, 16);
}

Result<std::vector<InterfaceAddress>> list_interfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::unexpected(socket_error("getifaddrs", errno));
  std::vector<InterfaceAddress> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr) continue;
    InterfaceAddress a;
    a.name = i->ifa_name ? i->ifa_name : "";
    a.up = (i->ifa_flags & IFF_UP) != 0;
    a.loopback = (i->ifa_flags & IFF_LOOPBACK) != 0;
    a.ipv4 = i->ifa_addr->sa_family == AF_INET;
    if (a.ipv4) {
      a.address = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
      a.prefix = -1;
      if (i->ifa_netmask != nullptr) {
        uint32_t mask = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
        a.prefix = std::popcount(mask);
      }
    }
    out.push_back(std::move(a));
  }
  ::freeifaddrs(list);
  return out;
}

std::vector<std::string> broadcast_targets(const std::vector<InterfaceAddress>& interfaces) {
  std::vector<std::string> out;
  for (const InterfaceAddress& i : interfaces) {
    if (!i.up || i.loopback || !i.ipv4 || !local(i.address)) continue;
    // Prefixes 31 and 32 leave no directed broadcast address. The lower bound also drops -1, which
    // must not reach the shift below.
    if (i.prefix < 8 || i.prefix > 30) continue;
    const uint32_t host_bits = ~uint32_t{0} >> i.prefix;
    out.push_back(ipv4_text(i.address | host_bits) + ":" + std::to_string(kPort));
    if (out.size() == kMaxTargets) break;
  }
  return out;
}

Status serve_with_ready(const Context& ctx, std::string_view bind, uint16_t control_port,
                        const std::function<void()>& ready) {
  uint32_t addr = 0;
  uint16_t port = 0;
  if (!parse_ipv4_endpoint(bind, addr, port) || port == 0 || (addr >> 28) == 0xE ||
      control_port == 0) {
    return fail(kErrAddressInvalid);
  }
  Socket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) return std::unexpected(socket_error("socket", errno));
  // No SO_REUSEADDR: on Linux it would let two sockets share the port and hide a taken one.
  sockaddr_in sa = ipv4(addr, port);
  if (::bind(sock.fd(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    return std::unexpected(socket_error("bind", errno));
  }
  if (ready) ready();
  TokenBucket limiter(2, 4, real_steady_clock());  // real clock: paces what poll lets in
  // One byte longer than a valid datagram: an oversized one is cut to 50 bytes and fails the size
  // test instead of passing as 49.
  uint8_t buf[kDatagramSize + 1];
  for (;;) {
    CADREM_ASSIGN(Wait w, wait_readable(sock.fd(), ctx, std::nullopt));
    if (w == Wait::kDone) return {};
    auto got = receive(sock.fd(), buf);
    if (!got && ctx.done()) return {};
    if (!got) return std::unexpected(got.error());
    if (!*got) continue;
    const Datagram& d = **got;
    // The size comes first, so the bytes tested next all belong to this datagram. Zeros in the
    // last two bytes mark a probe, so an answer is not answered in turn. The limiter comes last,
    // so datagrams refused for other reasons use none of its allowance.
    if (d.size != kDatagramSize || d.from.sin_family != AF_INET || !local(d.source()) ||
        std::memcmp(buf, kProbePrefix.data(), kProbePrefix.size()) != 0 || buf[47] != 0 ||
        buf[48] != 0 || !limiter.allow()) {
      continue;
    }
    // Port 8080 (0x1F90) goes out as 1F 90; bytes 0 to 46 stay untouched for the searcher to
    // compare.
    buf[47] = static_cast<uint8_t>(control_port >> 8);
    buf[48] = static_cast<uint8_t>(control_port);
    // A failed answer is dropped; the prober asks again on its next search.
    ::sendto(sock.fd(), buf, kDatagramSize, MSG_DONTWAIT | MSG_NOSIGNAL,
             reinterpret_cast<const sockaddr*>(&d.from), sizeof d.from);
    if (ctx.done()) return {};
  }
}

Result<std::vector<std::string>> find(const Context& ctx) {
  CADREM_ASSIGN(std::vector<InterfaceAddress> interfaces, list_interfaces());
  return find_targets(ctx, broadcast_targets(interfaces));
}

Result<std::vector<std::string>> find_targets(const Context& ctx,
                                              const std::vector<std::string>& targets,
                                              std::chrono::nanoseconds wait) {
  std::vector<std::string> results;
  if (targets.empty()) return results;
  Socket sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) return std::unexpected(socket_error("socket", errno));
  // Without this option the kernel refuses to send to a broadcast address.
  int one = 1;
  ::setsockopt(sock.fd(), SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
  sockaddr_in any = ipv4(INADDR_ANY, 0);
  if (::bind(sock.fd(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    return std::unexpected(socket_error("bind", errno));
  }
  // Zeroed, so the last two bytes stay 00 00 as the responder requires.
  uint8_t probe[kDatagramSize] = {};
  std::memcpy(probe, kProbePrefix.data(), kProbePrefix.size());
  // Fresh random bytes tie answers to this search: a late answer to an earlier one fails the
  // comparison below.
  CADREM_TRY(random_fill(std::span<uint8_t>(probe + kProbePrefix.size(), 32)));
  const SteadyTime until = std::chrono::steady_clock::now() + wait;  // real clock: poll's timeout
  for (const std::string& t : targets) {
    uint32_t addr = 0;
    uint16_t port = 0;
    if (!parse_ipv4_endpoint(t, addr, port)) continue;
    sockaddr_in to = ipv4(addr, port);
    ::sendto(sock.fd(), probe, sizeof probe, MSG_DONTWAIT | MSG_NOSIGNAL,
             reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (ctx.done()) return std::unexpected(*ctx.err());
  }
  uint8_t buf[kDatagramSize + 1];
  while (results.size() < kMaxResults) {
    CADREM_ASSIGN(Wait w, wait_readable(sock.fd(), ctx, until));
    // An ended context is an error and drops the hints found so far; a timeout returns them.
    if (w == Wait::kDone) return std::unexpected(*ctx.err());
    if (w == Wait::kTimeout) break;
    CADREM_ASSIGN(std::optional<Datagram> got, receive(sock.fd(), buf));
    if (!got) continue;
    const uint32_t src = got->source();
    const uint16_t answer_port = static_cast<uint16_t>((buf[47] << 8) | buf[48]);
    // The first 47 bytes are the 15-byte prefix and the 32 random bytes. An echo of the probe
    // itself matches those too and falls out by its zero port.
    if (got->size != kDatagramSize || !local(src) || std::memcmp(buf, probe, 47) != 0 ||
        answer_port == 0) {
      continue;
    }
    std::string text = ipv4_text(src) + ":" + std::to_string(answer_port);
    // A device reached over several targets may answer more than once; the same address and port
    // is kept once.
    if (std::find(results.begin(), results.end(), text) == results.end()) {
      results.push_back(std::move(text));
    }
  }
  return results;
}

}  // namespace cadrem::devicediscovery
