/*
 * Closes owned descriptors, and lets one thread end another's poll through an eventfd that is
 * polled beside the descriptor being waited for.
 */
#include "platform/net/fd.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "core/ignore.h"
#include "core/steady_clock.h"

namespace cadrem::platform {

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

WakeFd::WakeFd() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void WakeFd::set() const {
  uint64_t one = 1;
  ignore_result(::write(fd_.get(), &one, sizeof one), "a full counter already holds a wake-up");
}

void WakeFd::clear() const {
  uint64_t v;
  ignore_result(::read(fd_.get(), &v, sizeof v), "an empty counter has nothing to clear");
}

Result<bool> wait_fd(int fd, short events, const WakeFd& wake, int timeout_ms) {
  for (;;) {
    pollfd p[2] = {{fd, events, 0}, {wake.fd(), POLLIN, 0}};
    int n = ::poll(p, 2, timeout_ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(kErrPollFailed);
    }
    if (n == 0) return fail(kWaitTimeout);
    // The wake-up wins when both are ready. Otherwise the result is true even for an error or
    // hang-up on `fd`, so the caller must still check its state.
    return p[1].revents == 0;
  }
}

}  // namespace cadrem::platform
