/*
 * Turns raw file descriptors into the console's byte input and output. A read waits in poll on two
 * descriptors, the input and a private eventfd, so that an ending context can interrupt it while
 * no input arrives; a write loops until the whole text is out. InputLines only passes the tunnel's
 * codes to the core line reader.
 */
#include "terminal/tunnel/console.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/ignore.h"
#include "terminal/tunnel/errors.h"

namespace cadrem::tunnel {

Result<size_t> FdInput::read(const Context& ctx, std::span<uint8_t> out) {
  // An eventfd raised when the context ends wakes the poll.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(kErrEndOfInput, std::strerror(errno));
  AfterFunc hook = ctx.after_func([wake] {
    uint64_t one = 1;
    ignore_result(::write(wake, &one, sizeof one), "a full counter already holds a wake-up");
  });
  Result<size_t> result = fail(kErrEndOfInput);
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = fail(kErrEndOfInput, std::strerror(errno));
      break;
    }
    // The wake-up is tested before the input, so an ended context wins even when bytes are ready,
    // and those bytes stay unread.
    if (fds[1].revents) {
      result = std::unexpected(ctx.err().value_or(Error(kContextCanceled)));
      break;
    }
    ssize_t got = ::read(fd_, out.data(), out.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) {
      result = fail(kErrEndOfInput, std::strerror(errno));
      break;
    }
    // Zero is passed on as a successful read of no bytes, which is how read(2) reports end of
    // file.
    result = static_cast<size_t>(got);
    break;
  }
  // The hook is stopped before the close because its callback writes to this descriptor, whose
  // number can be reused once closed.
  hook.stop();
  ::close(wake);
  return result;
}

Status FdOutput::write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // A write that makes no progress counts as a failure; retrying it could loop for ever.
    if (n <= 0) return fail(kErrOutputFailed);
    text.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

InputLines::InputLines(const Context& ctx, ConsoleInput& input)
    : LineReader(ctx, input,
                 {.codes = {.too_long = kErrLineTooLong,
                            .read_failed = {},
                            .end_of_input = kErrEndOfInput,
                            .closed = kErrEndOfInput}}) {}

}  // namespace cadrem::tunnel
