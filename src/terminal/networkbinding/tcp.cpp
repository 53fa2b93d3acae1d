#include "terminal/networkbinding/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace cadrem::networkbinding {

namespace {
// A blocked call looks again at its deadline and at close() this often.
constexpr auto kSlice = std::chrono::milliseconds(100);

std::string sys_reason(int err) { return std::strerror(err); }

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
};

Result<SockAddr> to_sockaddr(const HostPort& hp) {
  SockAddr a;
  if (hp.v6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(hp.port);
    if (::inet_pton(AF_INET6, hp.host.c_str(), &s6->sin6_addr) != 1) return fail(kAddressInvalid);
    a.len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&a.ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(hp.port);
    if (::inet_pton(AF_INET, hp.host.c_str(), &s4->sin_addr) != 1) return fail(kAddressInvalid);
    a.len = sizeof(sockaddr_in);
  }
  return a;
}

int poll_ms(std::optional<SteadyTime> deadline) {
  auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kSlice);
  if (deadline) {
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
    slice = std::clamp(left, std::chrono::milliseconds(0), slice);
  }
  return static_cast<int>(slice.count());
}
}  // namespace

Result<HostPort> split_host_port(std::string_view address) {
  HostPort hp;
  std::string_view host;
  std::string_view port;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    if (close == std::string_view::npos || close + 1 >= address.size() ||
        address[close + 1] != ':') {
      return fail(kAddressInvalid);
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
    hp.v6 = true;
  } else {
    const size_t colon = address.rfind(':');
    if (colon == std::string_view::npos) return fail(kAddressInvalid);
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return fail(kAddressInvalid);
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || port.size() > 5 || ec != std::errc() || end != port.data() + port.size() ||
      value > 65535) {
    return fail(kAddressInvalid);
  }
  hp.host = std::string(host);
  hp.port = static_cast<uint16_t>(value);
  // The host must be numeric: no names are ever resolved.
  CADREM_TRY(to_sockaddr(hp));
  return hp;
}

// --- TcpConn ---------------------------------------------------------------------------------

TcpConn::TcpConn(int fd) : fd_(fd) { set_nonblocking(fd_); }

TcpConn::~TcpConn() { ::close(fd_); }

Status TcpConn::wait(short events, bool reading) {
  for (;;) {
    if (closed_) return fail(kConnClosed);
    std::optional<SteadyTime> deadline;
    {
      std::lock_guard l(mu_);
      deadline = reading ? read_deadline_ : write_deadline_;
    }
    if (deadline && std::chrono::steady_clock::now() >= *deadline) return fail(kConnTimeout);
    pollfd p{fd_, events, 0};
    const int n = ::poll(&p, 1, poll_ms(deadline));
    if (n < 0 && errno != EINTR) return fail(kConnFailed, sys_reason(errno));
    if (n > 0) return ok();
  }
}

Result<size_t> TcpConn::read(std::span<uint8_t> out) {
  for (;;) {
    if (closed_) return fail(kConnClosed);
    const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(kConnFailed, sys_reason(errno));
    CADREM_TRY(wait(POLLIN, true));
  }
}

Status TcpConn::write(ByteView data) {
  while (!data.empty()) {
    if (closed_) return fail(kConnClosed);
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data = data.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return fail(kConnFailed, sys_reason(errno));
    }
    CADREM_TRY(wait(POLLOUT, false));
  }
  return ok();
}

Status TcpConn::close_write() {
  if (closed_) return fail(kConnClosed);
  if (::shutdown(fd_, SHUT_WR) != 0) return fail(kConnFailed, sys_reason(errno));
  return ok();
}

void TcpConn::close() {
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

void TcpConn::set_read_deadline(std::optional<SteadyTime> t) {
  std::lock_guard l(mu_);
  read_deadline_ = t;
}

void TcpConn::set_write_deadline(std::optional<SteadyTime> t) {
  std::lock_guard l(mu_);
  write_deadline_ = t;
}

uint16_t TcpConn::local_port() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

std::string TcpConn::local_address() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &s6->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(s6->sin6_port));
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &s4->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(s4->sin_port));
}

Result<std::unique_ptr<TcpConn>> dial_tcp(const Context& ctx, std::string_view address,
                                          std::chrono::nanoseconds timeout) {
  CADREM_ASSIGN(auto hp, split_host_port(address));
  CADREM_ASSIGN(auto sa, to_sockaddr(hp));
  CADREM_TRY(ctx.check());
  const int fd = ::socket(sa.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(kConnectFailed, sys_reason(errno));
  auto conn = std::make_unique<TcpConn>(fd);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa.ss), sa.len) != 0) {
    if (errno != EINPROGRESS) return fail(kConnectFailed, sys_reason(errno));
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      CADREM_TRY(ctx.check());
      if (std::chrono::steady_clock::now() >= deadline) return fail(kConnectFailed, "timed out");
      pollfd p{fd, POLLOUT, 0};
      const int n = ::poll(&p, 1, poll_ms(deadline));
      if (n < 0 && errno != EINTR) return fail(kConnectFailed, sys_reason(errno));
      if (n > 0) break;
    }
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return fail(kConnectFailed, sys_reason(err));
  }
  return conn;
}

// --- TcpListener -----------------------------------------------------------------------------

Result<std::unique_ptr<TcpListener>> TcpListener::listen(std::string_view host, uint16_t port) {
  const bool v6 = host.find(':') != std::string_view::npos;
  CADREM_ASSIGN(auto sa, to_sockaddr(HostPort{std::string(host), port, v6}));
  const int fd = ::socket(sa.ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(kListenFailed, sys_reason(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa.ss), sa.len) != 0 || ::listen(fd, 128) != 0) {
    const int err = errno;
    ::close(fd);
    return fail(kListenFailed, sys_reason(err));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  const uint16_t actual = bound.ss_family == AF_INET6
                              ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return std::unique_ptr<TcpListener>(new TcpListener(fd, std::string(host), actual));
}

TcpListener::~TcpListener() {
  close();
  ::close(fd_);
}

void TcpListener::close() {
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

std::string TcpListener::address() const {
  if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + std::to_string(port_);
  return host_ + ":" + std::to_string(port_);
}

Result<std::unique_ptr<TcpConn>> TcpListener::accept() {
  for (;;) {
    if (closed_) return fail(kListenerClosed);
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::make_unique<TcpConn>(fd);
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_) return fail(kListenerClosed);
      return fail(kListenFailed, sys_reason(errno));
    }
    pollfd p{fd_, POLLIN, 0};
    (void)::poll(&p, 1, static_cast<int>(kSlice.count()));  // woken by close() or a connection
  }
}

}  // namespace cadrem::networkbinding
