// Test helper: one share console process with pipes on its standard input, output and error,
// started directly or inside a network namespace ("ip netns exec").
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cadrem::share::testing {

class ConsoleProcess {
 public:
  ConsoleProcess(const std::string& program, const std::vector<std::string>& args,
                 const std::string& netns = "") {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    std::vector<std::string> argv;
    if (!netns.empty()) argv = {"ip", "netns", "exec", netns};
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execvp(cargv[0], cargv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    stderr_ = err[0];
    ::signal(SIGPIPE, SIG_IGN);
  }
  ~ConsoleProcess() {
    close_input();
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
    if (stdout_ >= 0) ::close(stdout_);
    if (stderr_ >= 0) ::close(stderr_);
  }
  ConsoleProcess(const ConsoleProcess&) = delete;
  ConsoleProcess& operator=(const ConsoleProcess&) = delete;

  bool started() const { return pid_ > 0; }

  bool write(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(stdin_, text.data() + done, text.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool line(const std::string& text) { return write(text + "\n"); }
  void close_input() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // Reads standard output until `done(output)` holds or `limit` passes; the output so far.
  bool read_until(const std::function<bool(const std::string&)>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done(out_)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) return done(out_);
    }
    return true;
  }
  bool read_until_contains(const std::string& needle,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return read_until([&](const std::string& o) { return o.find(needle, seen_) != o.npos; }, limit);
  }
  // Everything printed so far; `mark()` moves the start of later searches to the end.
  const std::string& output() const { return out_; }
  void mark() { seen_ = out_.size(); }
  std::string since_mark() const { return out_.substr(seen_); }

  // Waits for the exit (at most `limit`); its status, or -1. Reads the rest of both outputs.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pump(50) || !exited_) {
      if (!exited_) {
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_) {
          exited_ = true;
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
      }
      if (exited_ && !pump(50)) break;
      if (std::chrono::steady_clock::now() > until) return -1;
    }
    drain(stderr_, err_);
    return status_;
  }
  const std::string& error_output() const { return err_; }

  // The next whole line after the previous one this returned that holds `needle`; empty when
  // none comes within `limit`.
  std::string next_line_with(const std::string& needle,
                             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    std::string found;
    read_until(
        [&](const std::string& o) {
          for (size_t at = line_cursor_; at < o.size();) {
            const size_t nl = o.find('\n', at);
            if (nl == std::string::npos) return false;
            std::string line = o.substr(at, nl - at);
            at = nl + 1;
            if (line.find(needle) != std::string::npos) {
              found = std::move(line);
              line_cursor_ = at;
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

 private:
  // Reads what standard output has within `ms`; false at its end or on a time-out.
  bool pump(int ms) {
    if (stdout_ < 0) return false;
    pollfd p{stdout_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::read(stdout_, buf, sizeof buf);
    if (n <= 0) {
      ::close(stdout_);
      stdout_ = -1;
      return false;
    }
    out_.append(buf, static_cast<size_t>(n));
    return true;
  }
  static void drain(int fd, std::string& into) {
    if (fd < 0) return;
    char buf[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) return;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) return;
      into.append(buf, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1, stderr_ = -1;
  std::string out_, err_;
  size_t seen_ = 0;
  size_t line_cursor_ = 0;
  bool exited_ = false;
  int status_ = -1;
};

}  // namespace cadrem::share::testing
