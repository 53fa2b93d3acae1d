/*
 * Splits and joins "host:port" strings and opens TCP connections to numeric addresses without name
 * lookup. dial_tcp() starts a non-blocking connect and waits in wait_fd() for the socket, the
 * timeout or the context, whose callback sets a WakeFd. The socket is made blocking again before
 * it is handed over.
 */
#include "platform/net/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

#include "core/ignore.h"

namespace cadrem::platform {

Result<std::pair<std::string, uint16_t>> split_host_port(std::string_view address) {
  // The last colon separates the port: "[::1]:80" gives host "::1" and port 80, while "::1:80"
  // leaves a host with colons and no brackets and is refused.
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail(kErrAddressInvalid);
  std::string_view host = address.substr(0, colon), port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail(kErrAddressInvalid);  // an IPv6 host needs its brackets
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Requiring the parse to reach the end refuses "80x"; an empty or overflowing number sets `ec`.
  if (ec != std::errc() || end != port.data() + port.size() || value < 1 || value > 65535) {
    return fail(kErrAddressInvalid);
  }
  return std::pair{std::string(host), static_cast<uint16_t>(value)};
}

std::string join_host_port(std::string_view host, uint16_t port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

void set_no_delay(int fd) {
  int one = 1;
  ignore_result(::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one),
                "only a delay is lost");
}

Result<UniqueFd> dial_tcp(const Context& ctx, std::string_view address,
                          std::chrono::milliseconds timeout) {
  CADREM_ASSIGN(auto hp, split_host_port(address));
  sockaddr_storage ss{};
  socklen_t len = 0;
  // Both pointers view the same storage, so the family is filled in only once an address has
  // parsed.
  auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (::inet_pton(AF_INET, hp.first.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(hp.second);
    len = sizeof *v4;
  } else if (::inet_pton(AF_INET6, hp.first.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(hp.second);
    len = sizeof *v6;
  } else {
    return fail(kErrAddressInvalid);
  }
  CADREM_TRY(ctx.check());
  UniqueFd fd(::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return fail(kErrDialFailed, std::strerror(errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) < 0 && errno != EINPROGRESS) {
    return fail(kErrDialFailed, std::strerror(errno));
  }
  // Declared before the hook, which refers to it, and so destroyed after it.
  WakeFd wake;
  AfterFunc hook = ctx.after_func([&wake] { wake.set(); });
  auto ready = wait_fd(fd.get(), POLLOUT, wake, static_cast<int>(timeout.count()));
  hook.stop();
  if (!ready) {
    if (ready.error().is(kWaitTimeout)) return fail(kErrDialFailed, "connection timed out");
    return fail(ready.error());
  }
  if (!*ready) return fail(*ctx.err());
  // A socket becomes writable when a connect fails too; SO_ERROR tells the two apart.
  int err = 0;
  socklen_t elen = sizeof err;
  ignore_result(::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &elen),
                "a failed query leaves err at 0; the first read or write then fails instead");
  if (err != 0) return fail(kErrDialFailed, std::strerror(err));
  int flags = ::fcntl(fd.get(), F_GETFL);
  ignore_result(::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK),
                "a descriptor left non-blocking still works for its callers' polls");
  return fd;
}

}  // namespace cadrem::platform
