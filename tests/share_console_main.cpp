// A test program for the share console: standard input and output mapped to the console's
// input and output; the error text goes to standard error and the exit status is 1.
//
//   share_console [--any-interface] [--connect-url URL] [console arguments...]
//
// The peer uses no ICE server and, unless --any-interface, gathers on 127.0.0.1 only, so no
// test traffic leaves the machine (or the network namespaces a test made).
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "peer/rtc/engine.h"
#include "session/share/console.h"

namespace {

using namespace cadrem;

class FdInput final : public share::Input {
 public:
  explicit FdInput(int fd) : fd_(fd) {}
  Result<size_t> read(const Context& ctx, std::span<uint8_t> out) override {
    // An eventfd raised when the context ends wakes the poll.
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return fail("READ_FAILED", std::strerror(errno));
    AfterFunc hook = ctx.after_func([wake] {
      uint64_t one = 1;
      (void)!::write(wake, &one, sizeof one);
    });
    Result<size_t> result = size_t{0};
    for (;;) {
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        result = fail("READ_FAILED", std::strerror(errno));
        break;
      }
      if (fds[1].revents) {
        result = fail(ctx.err().value_or(Error(kContextCanceled)));
        break;
      }
      const ssize_t got = ::read(fd_, out.data(), out.size());
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got < 0) {
        result = fail("READ_FAILED", std::strerror(errno));
        break;
      }
      result = static_cast<size_t>(got);
      break;
    }
    hook.stop();
    ::close(wake);
    return result;
  }

 private:
  const int fd_;
};

class FdOutput final : public share::Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  Status write(std::string_view text) override {
    while (!text.empty()) {
      const ssize_t n = ::write(fd_, text.data(), text.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail("WRITE_FAILED", std::strerror(errno));
      text.remove_prefix(static_cast<size_t>(n));
    }
    return ok();
  }

 private:
  const int fd_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool any_interface = false;
  std::string connect_url;
  while (!args.empty()) {
    if (args[0] == "--any-interface") {
      any_interface = true;
      args.erase(args.begin());
    } else if (args[0] == "--connect-url" && args.size() > 1) {
      connect_url = args[1];
      args.erase(args.begin(), args.begin() + 2);
    } else {
      break;
    }
  }
  rtc::EngineConfig ec;
  ec.loopback_only = !any_interface;
  auto engine = rtc::make_engine(ec);
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().text().c_str());
    return 1;
  }
  webrtcpeer::Options base;
  base.api = *engine;
  base.ice_servers = std::vector<std::string>{};
  FdInput in(0);
  FdOutput out(1);
  Status s = share::run(Context(), args, &in, &out, connect_url, base);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return 1;
  }
  return 0;
}
