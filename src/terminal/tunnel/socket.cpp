#include "terminal/tunnel/socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/ignore.h"
#include "terminal/tunnel/errors.h"

namespace cadrem::tunnel {
namespace {

Error sys_error(std::string_view what, int err) {
  return Error(kErrSocketFailed, std::string(what) + ": " + std::strerror(err));
}

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
};

Result<SockAddr> tcp_address(const Descriptor& d) {
  CADREM_TRY(numeric_endpoint(d));
  SockAddr a;
  if (d.address.size() == 4) {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&a.ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(static_cast<uint16_t>(d.port));
    std::memcpy(&s4->sin_addr, d.address.data(), 4);
    a.len = sizeof(sockaddr_in);
    a.family = AF_INET;
  } else {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(static_cast<uint16_t>(d.port));
    std::memcpy(&s6->sin6_addr, d.address.data(), 16);
    a.len = sizeof(sockaddr_in6);
    a.family = AF_INET6;
  }
  return a;
}

Descriptor from_sockaddr(const sockaddr_storage& ss) {
  Descriptor d;
  if (ss.ss_family == AF_INET) {
    const auto* s4 = reinterpret_cast<const sockaddr_in*>(&ss);
    const auto* p = reinterpret_cast<const uint8_t*>(&s4->sin_addr);
    d.address_family = tcpresource::kFamilyIpv4;
    d.address.assign(p, p + 4);
    d.port = ntohs(s4->sin_port);
  } else {
    const auto* s6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    d.address_family = tcpresource::kFamilyIpv6;
    d.address.assign(s6->sin6_addr.s6_addr, s6->sin6_addr.s6_addr + 16);
    d.port = ntohs(s6->sin6_port);
  }
  return d;
}

// A relative time-out for poll: the kernel keeps the time, so no clock is read here.
int poll_ms(std::optional<std::chrono::nanoseconds> timeout) {
  if (!timeout) return -1;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(*timeout).count();
  return ms <= 0 ? 0 : static_cast<int>(std::min<int64_t>(ms, 1 << 30));
}

}  // namespace

// ---- TcpConn ----

TcpConn::TcpConn(int fd) : fd_(fd) {}

TcpConn::~TcpConn() {
  close();
  ::close(fd_);
}

Result<size_t> TcpConn::read(std::span<uint8_t> out) {
  for (;;) {
    if (closed_.load()) return fail(kErrSocketClosed);
    ssize_t n = ::recv(fd_, out.data(), out.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    if (n == 0) return out.empty() ? Result<size_t>(0) : fail(kErrSocketEof);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_.load()) return fail(kErrSocketClosed);
      return std::unexpected(sys_error("read", errno));
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0 && errno != EINTR) return std::unexpected(sys_error("poll", errno));
  }
}

Result<size_t> TcpConn::write(ByteView data) {
  std::optional<std::chrono::nanoseconds> timeout;
  {
    std::lock_guard lock(mu_);
    timeout = write_timeout_;
  }
  for (;;) {
    if (closed_.load()) return fail(kErrSocketClosed);
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      if (closed_.load()) return fail(kErrSocketClosed);
      return std::unexpected(sys_error("write", errno));
    }
    pollfd p{fd_, POLLOUT, 0};
    // One wait for room per call: a poll that reports room is followed by a send that takes
    // some, so the time-out is not renewed in a loop.
    int r = ::poll(&p, 1, poll_ms(timeout));
    if (r < 0 && errno != EINTR) return std::unexpected(sys_error("poll", errno));
    if (r == 0) return fail(kErrSocketTimeout, "write");
  }
}

void TcpConn::set_write_timeout(std::optional<std::chrono::nanoseconds> t) {
  std::lock_guard lock(mu_);
  write_timeout_ = t;
}

Status TcpConn::close_write() {
  if (closed_.load()) return fail(kErrSocketClosed);
  if (::shutdown(fd_, SHUT_WR) != 0 && errno != ENOTCONN)
    return std::unexpected(sys_error("shutdown", errno));
  return ok();
}

void TcpConn::close() {
  if (closed_.exchange(true)) return;
  // Wakes a blocked poll; the descriptor itself goes with the object.
  ::shutdown(fd_, SHUT_RDWR);
}

void TcpConn::reset() {
  if (closed_.exchange(true)) return;
  // A zero linger makes the last close send a reset; disconnecting sends it now and drops what
  // either queue holds. The shutdown then only wakes blocked calls: a disconnected socket sends
  // nothing more, and without the disconnect it must not send an end of stream.
  linger zero{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &zero, sizeof zero);
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  bool disconnected = ::connect(fd_, &unspec, sizeof unspec) == 0;
  ::shutdown(fd_, disconnected ? SHUT_RDWR : SHUT_RD);
}

Result<Descriptor> TcpConn::local_endpoint() const {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return std::unexpected(sys_error("getsockname", errno));
  return from_sockaddr(ss);
}

// ---- TcpListener ----

TcpListener::~TcpListener() {
  close();
  ::close(fd_);
  ::close(wake_);
}

Result<std::unique_ptr<TcpConn>> TcpListener::accept() {
  for (;;) {
    if (closed_.load()) return fail(kErrSocketClosed);
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) return std::make_unique<TcpConn>(c);
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(sys_error("accept", errno));
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) return std::unexpected(sys_error("poll", errno));
  }
}

void TcpListener::close() {
  if (closed_.exchange(true)) return;
  uint64_t one = 1;
  ignore_result(::write(wake_, &one, sizeof one), "a full counter already holds a wake-up");
}

// ---- dial and listen ----

Result<std::unique_ptr<TcpConn>> dial_tcp(const Context& ctx, const Descriptor& target) {
  CADREM_ASSIGN(SockAddr a, tcp_address(target));
  CADREM_TRY(ctx.check());
  int fd = ::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(sys_error("socket", errno));
  auto conn = std::make_unique<TcpConn>(fd);
  int on = 1, idle = static_cast<int>(kKeepAlive.count());
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&a.ss), a.len) == 0) return conn;
  if (errno != EINPROGRESS) return std::unexpected(sys_error("connect", errno));

  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return std::unexpected(sys_error("eventfd", errno));
  auto hook = ctx.after_func([wake] {
    uint64_t one = 1;
    ignore_result(::write(wake, &one, sizeof one), "a full counter already holds a wake-up");
  });
  Status result = ok();
  for (;;) {
    pollfd p[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
    int r = ::poll(p, 2, poll_ms(kDialTimeout));  // an interrupted wait starts again in full
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      result = std::unexpected(sys_error("poll", errno));
    } else if (p[1].revents) {
      result = std::unexpected(*ctx.err());
    } else if (r == 0) {
      result = fail(kErrSocketTimeout, "dial");
    } else {
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) result = std::unexpected(sys_error("connect", err));
    }
    break;
  }
  hook.stop();
  ::close(wake);
  if (!result) return std::unexpected(result.error());
  return conn;
}

Result<std::unique_ptr<TcpListener>> listen_tcp(const Descriptor& at) {
  CADREM_ASSIGN(SockAddr a, tcp_address(at));
  int fd = ::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(sys_error("socket", errno));
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (a.family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&a.ss), a.len) != 0 || ::listen(fd, 64) != 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(sys_error("listen", e));
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    int e = errno;
    ::close(fd);
    return std::unexpected(sys_error("eventfd", e));
  }
  return std::unique_ptr<TcpListener>(new TcpListener(fd, wake, from_sockaddr(ss)));
}

Result<std::unique_ptr<TcpStream>> dial_exact(const Context& ctx, Feature feature,
                                              const Descriptor& target, const DialFn& dial) {
  if (!dial) return fail(kErrContextInvalid);
  if (feature != kFeatureTcp && feature != kFeatureSsh) return fail(kErrTargetFeatureInvalid);
  if (!tcpresource::validate_for_feature(feature, target)) return fail(kErrTargetInvalid);
  CADREM_ASSIGN(NumericEndpoint ep, numeric_endpoint(target));
  CADREM_ASSIGN(auto conn, dial(ctx, ep, target));
  if (!conn) return fail(kErrTcpConnectionInvalid);
  return conn;
}

Result<std::unique_ptr<TcpStream>> dial_exact(const Context& ctx, Feature feature,
                                              const Descriptor& target) {
  return dial_exact(ctx, feature, target,
                    [](const Context& c, const NumericEndpoint&,
                       const Descriptor& t) -> Result<std::unique_ptr<TcpStream>> {
                      CADREM_ASSIGN(auto conn, dial_tcp(c, t));
                      return std::unique_ptr<TcpStream>(std::move(conn));
                    });
}

Result<std::unique_ptr<TcpListener>> listen_loopback(const Descriptor& at, const ListenFn& listen) {
  if (!listen) return fail(kErrListenerInvalid);
  if (!tcpresource::validate_for_feature(kFeatureListen, at))
    return fail(kErrListenerRequiresLoopback);
  CADREM_TRY(numeric_endpoint(at));
  CADREM_ASSIGN(auto l, listen(at));
  if (!l) return fail(kErrListenerInvalid);
  return l;
}

Result<std::unique_ptr<TcpListener>> listen_loopback(const Descriptor& at) {
  return listen_loopback(at, listen_tcp);
}

}  // namespace cadrem::tunnel
