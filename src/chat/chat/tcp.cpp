/*
 * Gives IPv4 sockets deadlines and a close that other tasks can call, and makes them by dialling
 * or accepting. Reads and writes go through one polling wait, which checks the closed flag and the
 * deadline before each short sleep, then make a non-blocking call and wait again if the socket was
 * not ready after all. Closing a stream only sets the flag and shuts the socket down; the
 * destructor releases the descriptor, so its number cannot be reused while the object lives.
 */
#include "chat/chat/tcp.h"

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

#include "chat/chat/errors.h"
#include "chat/devicediscovery/discovery.h"

namespace cadrem::chat {

using devicediscovery::parse_ipv4_endpoint;
constexpr auto ipv4 = devicediscovery::ipv4_sockaddr;

namespace {

constexpr std::string_view kErrSocket = "CHAT_SOCKET_FAILED";
constexpr std::string_view kAddrInUse = "address in use";
// Blocked calls look at closing and at a moved deadline this often.
constexpr int kPollSliceMs = 50;

Error socket_error(std::string_view op, int err) {
  std::string detail(op);
  detail += ": ";
  // address_in_use searches the detail for this fixed text, so the port fallback in
  // TcpListener::listen does not hang on strerror's wording.
  detail += err == EADDRINUSE ? std::string(kAddrInUse) : std::string(std::strerror(err));
  return Error(kErrSocket, detail);
}

}  // namespace

bool address_in_use(const Error& e) {
  return e.is(kErrSocket) && e.detail().find(kAddrInUse) != std::string::npos;
}

// ---- TcpStream ----

TcpStream::~TcpStream() {
  close();
  ::close(fd_);
}

void TcpStream::close() {
  if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

void TcpStream::set_deadline(std::optional<SteadyTime> t) {
  std::lock_guard lock(mu_);
  deadline_ = t;
}

// Returns as soon as poll reports anything, an error or hang-up included; the recv or send that
// follows then yields the actual cause.
Status TcpStream::wait(short events) {
  for (;;) {
    if (closed_) return fail(kErrStreamClosed);
    int slice = kPollSliceMs;
    {
      std::lock_guard lock(mu_);
      if (deadline_) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - clock_.now());
        if (left.count() <= 0) return fail(kErrStreamTimeout);
        // The cast above rounds down, so one is added to keep poll from waking just short of the
        // deadline: 7.6 ms left becomes 7 and sleeps 8, while 200 ms left sleeps the full 50.
        slice = static_cast<int>(std::min<int64_t>(slice, left.count() + 1));
      }
    }
    pollfd p{fd_, events, 0};
    int rc = ::poll(&p, 1, slice);
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return std::unexpected(socket_error("poll", errno));
  }
}

Result<size_t> TcpStream::read(std::span<uint8_t> out) {
  if (out.empty()) return size_t{0};
  for (;;) {
    CADREM_TRY(wait(POLLIN));
    // Accepted sockets are in blocking mode, so without MSG_DONTWAIT a stale readiness report
    // could hang here, past a moved deadline.
    ssize_t n = ::recv(fd_, out.data(), out.size(), MSG_DONTWAIT);
    if (n > 0) return static_cast<size_t>(n);
    // Our own shutdown makes recv return 0 as well; closed_ tells that apart from the peer's end
    // of stream.
    if (n == 0) return fail(closed_ ? kErrStreamClosed : kErrEndOfStream);
    if (errno == EAGAIN || errno == EINTR) continue;
    if (closed_) return fail(kErrStreamClosed);
    return std::unexpected(socket_error("recv", errno));
  }
}

Status TcpStream::write(ByteView data) {
  // Held until the whole buffer is out, so buffers from concurrent writers never interleave even
  // when send takes them in parts.
  std::lock_guard lock(write_mu_);
  size_t off = 0;
  while (off < data.size()) {
    CADREM_TRY(wait(POLLOUT));
    // MSG_NOSIGNAL makes a broken connection an EPIPE error instead of a SIGPIPE that would end
    // the process.
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (closed_) return fail(kErrStreamClosed);
    return std::unexpected(socket_error("send", errno));
  }
  return {};
}

// ---- dialling ----

Result<Stream> dial_tcp(const Context& ctx, std::string_view endpoint, const SteadyClock& clock) {
  uint32_t addr = 0;
  uint16_t port = 0;
  if (!parse_ipv4_endpoint(endpoint, addr, port)) return fail(kErrInvalid, "endpoint");
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(socket_error("socket", errno));
  // The stream owns fd from here on, so the error returns below need no ::close.
  auto stream = std::make_shared<TcpStream>(fd, clock);
  sockaddr_in sa = ipv4(addr, port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 && errno != EINPROGRESS) {
    return std::unexpected(socket_error("connect", errno));
  }
  AfterFunc hook = ctx.after_func([stream] { stream->close(); });
  if (auto d = ctx.deadline_on(clock)) stream->set_deadline(*d);
  pollfd p{fd, POLLOUT, 0};
  for (;;) {
    if (ctx.done()) {
      hook.stop();
      return std::unexpected(*ctx.err());
    }
    int rc = ::poll(&p, 1, kPollSliceMs);
    if (rc > 0) break;
    if (rc < 0 && errno != EINTR) {
      hook.stop();
      return std::unexpected(socket_error("poll", errno));
    }
  }
  hook.stop();
  // A refused connection also makes the socket writable, so only SO_ERROR tells whether the
  // connect succeeded.
  int err = 0;
  socklen_t len = sizeof err;
  ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) return std::unexpected(socket_error("connect", err));
  // The context may have ended after the last check in the loop, and the hook may then have closed
  // the stream.
  if (ctx.done()) return std::unexpected(*ctx.err());
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The dial's deadline must not carry over to the caller's reads and writes.
  stream->set_deadline(std::nullopt);
  return Stream(stream);
}

// ---- TcpListener ----

namespace {

Result<std::pair<int, uint16_t>> listen_on(uint32_t addr, uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(socket_error("socket", errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa = ipv4(addr, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0) {
    // Built before ::close, which may overwrite errno.
    Error e = socket_error("listen", errno);
    ::close(fd);
    return std::unexpected(e);
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  // With port 0 the kernel picks the port, so the real one is read back from the socket.
  return std::pair{fd, ntohs(sa.sin_port)};
}

}  // namespace

Result<TcpListener> TcpListener::listen(std::string_view endpoint, const SteadyClock& clock) {
  uint32_t addr = 0;
  uint16_t port = 0;
  if (!parse_ipv4_endpoint(endpoint, addr, port)) return fail(kErrInvalid, "listen address");
  auto first = listen_on(addr, port);
  if (first) return TcpListener(first->first, first->second, false, clock);
  // Only a taken port leads to the fallback; other failures, such as an address this host lacks,
  // are returned as they are.
  if (!address_in_use(first.error())) return std::unexpected(first.error());
  auto fallback = listen_on(addr, 0);
  if (!fallback) return std::unexpected(Error::join({first.error(), fallback.error()}));
  return TcpListener(fallback->first, fallback->second, true, clock);
}

TcpListener::TcpListener(TcpListener&& o) noexcept
    : fd_(o.fd_),
      port_(o.port_),
      fallback_(o.fallback_),
      clock_(o.clock_),
      closed_(o.closed_.load()) {
  // Leaves the source's close() and destructor with nothing to do; otherwise they would shut down
  // the socket the new object now owns.
  o.fd_ = -1;
}

TcpListener::~TcpListener() {
  close();
  if (fd_ >= 0) ::close(fd_);
}

void TcpListener::close() {
  if (fd_ >= 0 && !closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

Result<TcpListener::Accepted> TcpListener::accept() {
  for (;;) {
    if (closed_) return fail(kErrStreamClosed);
    pollfd p{fd_, POLLIN, 0};
    int rc = ::poll(&p, 1, kPollSliceMs);
    if (rc < 0 && errno != EINTR) return std::unexpected(socket_error("poll", errno));
    if (rc <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&from), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      // These concern one attempt, such as a client that left before it was accepted, so listening
      // goes on.
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (closed_) return fail(kErrStreamClosed);
      return std::unexpected(socket_error("accept", errno));
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return Accepted{Stream(std::make_shared<TcpStream>(fd, *clock_)), from.sin_addr.s_addr};
  }
}

}  // namespace cadrem::chat
