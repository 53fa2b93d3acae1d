/*
 * Turns failed system calls into the terminal's errors and writes a whole buffer, however the
 * kernel splits it.
 */
#include "terminal/sshterminal/fd.h"

#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "terminal/sshterminal/errors.h"

namespace cadrem::sshterminal {

Error system_error(std::string_view op, int err) {
  return Error(kErrSystem, std::string(op) + ": " + std::strerror(err));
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
    // Only a full descriptor (EAGAIN) or a zero count gets here; waiting on POLLOUT avoids
    // spinning, and a set wake ends the wait with kErrClosed.
    CADREM_ASSIGN(bool ready, wait_fd(fd, POLLOUT, wake));
    if (!ready) return fail(kErrClosed);
  }
  return ok();
}

}  // namespace cadrem::sshterminal
