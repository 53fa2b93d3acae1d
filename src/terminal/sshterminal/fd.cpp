#include "terminal/sshterminal/fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

#include "core/steady_clock.h"
#include "terminal/sshterminal/errors.h"

namespace cadrem::sshterminal {

Error system_error(std::string_view op, int err) {
  return Error(kErrSystem, std::string(op) + ": " + std::strerror(err));
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeFd::set() const {
  uint64_t one = 1;
  (void)!::write(fd_.get(), &one, sizeof one);
}

void WakeFd::clear() const {
  uint64_t v;
  (void)!::read(fd_.get(), &v, sizeof v);
}

Result<bool> wait_fd(int fd, short events, const WakeFd& wake, int timeout_ms) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
    int n = ::poll(p, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error("poll"));
    }
    if (n == 0) return fail(kWaitTimeout);
    if (p[1].revents != 0) return false;
    return true;
  }
}

Status write_all(int fd, std::string_view data, const WakeFd& wake) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return fail(system_error("write"));
    CADREM_ASSIGN(bool ready, wait_fd(fd, POLLOUT, wake));
    if (!ready) return fail(kErrClosed);
  }
  return ok();
}

}  // namespace cadrem::sshterminal
