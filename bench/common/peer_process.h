// The other end of a link in a process of its own, as on the other device: two ends in one
// process would share what a process holds once (usrsctp's process-wide locks among them), which
// no real link does. The child is forked before this process starts any thread and answers
// commands, one text line per message, over a pair of pipes.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>

#include "bench_util.h"

namespace cadrem::bench {

// One direction's messages: a 4-byte length, then the text.
class Pipe {
 public:
  Pipe() = default;
  Pipe(int in, int out) : in_(in), out_(out) {}
  void send(const std::string& s) const {
    const uint32_t n = static_cast<uint32_t>(s.size());
    if (!write_all(&n, 4) || !write_all(s.data(), s.size())) die("peer process: pipe closed");
  }
  std::string receive() const {
    uint32_t n = 0;
    if (!read_all(&n, 4)) die("peer process: pipe closed");
    std::string s(n, '\0');
    if (!read_all(s.data(), n)) die("peer process: pipe closed");
    return s;
  }
  // Sends a command and returns the answer.
  std::string ask(const std::string& s) const {
    send(s);
    return receive();
  }

 private:
  // Repeats `io` (::read or ::write) until all `n` bytes are through; false at an end or error.
  template <typename Byte, typename Io>
  static bool all(Io io, int fd, Byte* c, size_t n) {
    while (n > 0) {
      const ssize_t k = io(fd, c, n);
      if (k <= 0) return false;
      c += k;
      n -= size_t(k);
    }
    return true;
  }
  bool write_all(const void* p, size_t n) const {
    return all(::write, out_, static_cast<const char*>(p), n);
  }
  bool read_all(void* p, size_t n) const { return all(::read, in_, static_cast<char*>(p), n); }
  int in_ = -1, out_ = -1;
};

class PeerProcess {
 public:
  // Forks; the child runs `serve` and exits with what it returns. Call before any thread starts.
  explicit PeerProcess(const std::function<int(const Pipe&)>& serve) {
    int down[2], up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) die("peer process: pipe");
    pid_ = ::fork();
    if (pid_ < 0) die("peer process: fork");
    if (pid_ == 0) {
      ::close(down[1]);
      ::close(up[0]);
      std::_Exit(serve(Pipe(down[0], up[1])));
    }
    ::close(down[0]);
    ::close(up[1]);
    pipe_ = Pipe(up[0], down[1]);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;
  ~PeerProcess() { (void)wait(); }

  const Pipe& pipe() const { return pipe_; }
  // The child's exit status, once it has ended.
  int wait() {
    if (pid_ <= 0) return status_;
    int st = 0;
    if (::waitpid(pid_, &st, 0) == pid_) status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  Pipe pipe_;
};

}  // namespace cadrem::bench
