#include "terminal/tunnel/console.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/secret_bytes.h"
#include "terminal/tunnel/errors.h"

namespace cadrem::tunnel {

Result<size_t> FdInput::read(const Context& ctx, std::span<uint8_t> out) {
  // An eventfd raised when the context ends wakes the poll.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(kErrEndOfInput, std::strerror(errno));
  AfterFunc hook = ctx.after_func([wake] {
    uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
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
    result = static_cast<size_t>(got);
    break;
  }
  hook.stop();
  ::close(wake);
  return result;
}

Status FdOutput::write(std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(kErrOutputFailed);
    text.remove_prefix(static_cast<size_t>(n));
  }
  return ok();
}

InputLines::InputLines(const Context& ctx, ConsoleInput& input) {
  auto [c, cancel] = Context::with_cancel(ctx);
  ctx_ = c;
  stop_ = cancel;
  task_.spawn([this, &input] { scan(input); });
}

InputLines::~InputLines() {
  stop_();
  task_.join();
}

void InputLines::scan(ConsoleInput& input) {
  std::string buf;
  buf.reserve(kInitialLineBuffer);
  uint8_t chunk[kInitialLineBuffer];
  auto hand_over = [&](InputLine item) {
    return static_cast<bool>(lines_.push(ctx_, std::move(item)));
  };
  std::optional<Error> end;
  for (;;) {
    // Every complete line first.
    size_t nl;
    bool stopped = false;
    while ((nl = buf.find('\n')) != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (!hand_over(InputLine{std::move(line), std::nullopt})) {
        stopped = true;
        break;
      }
    }
    if (stopped) break;
    if (buf.size() >= kMaxLineBuffer) {
      end = Error(kErrLineTooLong);
      break;
    }
    size_t room = std::min(sizeof chunk, kMaxLineBuffer - buf.size());
    auto n = input.read(ctx_, std::span<uint8_t>(chunk, room));
    if (!n) {
      if (ctx_.done()) break;
      end = n.error();
      break;
    }
    if (*n == 0) {
      if (!buf.empty()) {
        std::string last = std::move(buf);
        buf.clear();
        if (!last.empty() && last.back() == '\r') last.pop_back();
        if (!hand_over(InputLine{std::move(last), std::nullopt})) break;
      }
      end = Error(kErrEndOfInput);
      break;
    }
    buf.append(reinterpret_cast<const char*>(chunk), *n);
  }
  if (end) (void)hand_over(InputLine{{}, end});  // the reader may be gone already
  secure_wipe(buf.data(), buf.size());
  lines_.close();
}

Result<std::string> InputLines::next(const Context& ctx) {
  auto item = lines_.pop(ctx);
  if (!item) {
    if (auto e = ctx.err()) return std::unexpected(*e);
    return fail(kErrEndOfInput);
  }
  if (item->err) return std::unexpected(*item->err);
  return std::move(item->value);
}

}  // namespace cadrem::tunnel
