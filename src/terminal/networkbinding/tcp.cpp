/*
 * Wraps non-blocking sockets in calls that seem to block but can be ended by a deadline or by
 * close() on another thread. Reads and writes try the system call first and enter wait() only when
 * the socket is not ready; wait() polls in short slices and looks at the closed flag and the
 * deadline between them. Deadlines are times on the given SteadyClock and are guarded by a mutex.
 * Closing shuts the socket down, while the descriptor is released in the destructor. The listener
 * follows the same pattern without deadlines.
 */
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
#include <cstring>

#include "core/ignore.h"
#include "platform/net/tcp.h"

namespace cadrem::networkbinding {

namespace {
// A blocked call looks again at its deadline and at close() this often.
constexpr auto kSlice = std::chrono::milliseconds(100);

std::string sys_reason(int err) { return std::strerror(err); }

void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Accepts numeric IPv4 or IPv6 text only and looks up no names; a host name fails as an invalid
// address.
Result<std::pair<sockaddr_storage, socklen_t>> to_sockaddr(const std::string& host, uint16_t port) {
  sockaddr_storage ss{};
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return std::pair{ss, socklen_t{sizeof(sockaddr_in)}};
  }
  if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    return std::pair{ss, socklen_t{sizeof(sockaddr_in6)}};
  }
  return fail(platform::kErrAddressInvalid);
}

int poll_ms(std::optional<SteadyTime> deadline, SteadyTime now) {
  auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(kSlice);
  if (deadline) {
    // Rounded up so that the poll does not end just short of the deadline and then spin on zero
    // waits: 30.2 ms left gives 31, 250 ms gives 100, and a deadline already passed gives 0.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - now);
    slice = std::clamp(left, std::chrono::milliseconds(0), slice);
  }
  return static_cast<int>(slice.count());
}
}  // namespace

// --- TcpConn ---------------------------------------------------------------------------------

TcpConn::TcpConn(int fd, const SteadyClock& clock) : fd_(fd), clock_(clock) {
  set_nonblocking(fd_);
}

// Releases the descriptor, so no other call on this connection may still be running.
TcpConn::~TcpConn() { ::close(fd_); }

Status TcpConn::wait(short events, bool reading) {
  for (;;) {
    if (closed_) return fail(kConnClosed);
    std::optional<SteadyTime> deadline;
    {
      std::lock_guard l(mu_);
      // Read afresh in each round, so a deadline set during a wait takes effect within one slice.
      deadline = reading ? read_deadline_ : write_deadline_;
    }
    const SteadyTime now = clock_.now();
    if (deadline && now >= *deadline) return fail(kConnTimeout);
    pollfd p{fd_, events, 0};
    const int n = ::poll(&p, 1, poll_ms(deadline, now));
    if (n < 0 && errno != EINTR) return fail(kConnFailed, sys_reason(errno));
    // Any event counts, an error or hang-up too; the caller's next system call finds out which it
    // is.
    if (n > 0) return ok();
  }
}

Result<size_t> TcpConn::read(std::span<uint8_t> out) {
  for (;;) {
    if (closed_) return fail(kConnClosed);
    const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    // Zero means the peer ended its stream, given a non-empty buffer. Since the receive comes
    // before the wait, data already there is returned even after the deadline.
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(kConnFailed, sys_reason(errno));
    CADREM_TRY(wait(POLLIN, true));
  }
}

// Sends all of the data or fails. After a failure a part may already have gone out, and the caller
// is not told how much. Empty data succeeds without a look at the connection.
Status TcpConn::write(ByteView data) {
  while (!data.empty()) {
    if (closed_) return fail(kConnClosed);
    // MSG_NOSIGNAL turns a write to a broken connection into an error instead of a SIGPIPE, which
    // would end the process by default.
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

// Ends only the sending direction; the peer sees the end of the stream and reading here goes on.
Status TcpConn::close_write() {
  if (closed_) return fail(kConnClosed);
  if (::shutdown(fd_, SHUT_WR) != 0) return fail(kConnFailed, sys_reason(errno));
  return ok();
}

void TcpConn::close() {
  // The descriptor stays open, so a call blocked on it in another thread cannot end up on a reused
  // number. The exchange lets only the first closer act.
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

void TcpConn::reset() {
  // After close() this does nothing, so a caller that wants a reset must not close first.
  if (closed_.exchange(true)) return;
  // A zero linger makes the last close send a reset; disconnecting sends it now. The shutdown
  // only wakes blocked calls: a disconnected socket sends nothing more, and without the
  // disconnect it must not send an end of stream.
  linger zero{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &zero, sizeof zero);
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  const bool disconnected = ::connect(fd_, &unspec, sizeof unspec) == 0;
  ::shutdown(fd_, disconnected ? SHUT_RDWR : SHUT_RD);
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
  // Port 0 stands for a failed query.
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
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(s6->sin6_port));
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &s4->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(s4->sin_port));
}

Result<std::unique_ptr<TcpConn>> dial_tcp(const Context& ctx, std::string_view address,
                                          std::chrono::nanoseconds timeout,
                                          const SteadyClock& clock) {
  // Rounded up to whole milliseconds, so a positive time-out below 1 ms becomes 1 and not 0.
  CADREM_ASSIGN(auto fd, platform::dial_tcp(ctx, address,
                                            std::chrono::ceil<std::chrono::milliseconds>(timeout)));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  platform::set_no_delay(fd.get());
  // release() passes the descriptor to the connection, which closes it from then on.
  return std::make_unique<TcpConn>(fd.release(), clock);
}

// --- TcpListener -----------------------------------------------------------------------------

Result<std::unique_ptr<TcpListener>> TcpListener::listen(std::string_view host, uint16_t port,
                                                         const SteadyClock& clock) {
  CADREM_ASSIGN(auto sa, to_sockaddr(std::string(host), port));
  const int fd = ::socket(sa.first.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(kListenFailed, sys_reason(errno));
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa.first), sa.second) != 0 ||
      ::listen(fd, 128) != 0) {
    // Saved first, because closing the descriptor may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(kListenFailed, sys_reason(err));
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  // Read back from the socket, because for port 0 the system has picked the number.
  const uint16_t actual = bound.ss_family == AF_INET6
                              ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                              : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
  return std::unique_ptr<TcpListener>(new TcpListener(fd, std::string(host), actual, clock));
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
    // The new descriptor is still blocking here; TcpConn's constructor changes that.
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return std::make_unique<TcpConn>(fd, clock_);
    }
    // ECONNABORTED concerns one client that gave up early, so the listener carries on.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      // The shutdown in close() makes accept4 fail, and this check reports that as a closed
      // listener and not as a system error.
      if (closed_) return fail(kListenerClosed);
      return fail(kListenFailed, sys_reason(errno));
    }
    // The slice limits how long a close can go unnoticed, even if the poll is not woken.
    pollfd p{fd_, POLLIN, 0};
    ignore_result(::poll(&p, 1, static_cast<int>(kSlice.count())),
                  "woken by close() or a connection");
  }
}

}  // namespace cadrem::networkbinding
