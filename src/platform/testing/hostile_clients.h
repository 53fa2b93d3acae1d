// Test helper: another local account that holds connections to a loopback port without ever
// finishing a request. A forked child (as nobody when the test runs as root) keeps `idle`
// connections that send nothing and `drip` connections that send one byte of a request header
// every `drip_every`, and opens a new one in place of each the server closes, until the helper
// goes. Between fork and exit the child makes system calls only, as the parent has threads.
#pragma once

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

namespace cadrem::platform::testing {

class HostileClients {
 public:
  static constexpr int kMax = 256;
  static constexpr uid_t kNobody = 65534;

  HostileClients(uint16_t port, int idle, int drip,
                 std::chrono::milliseconds drip_every = std::chrono::seconds(2)) {
    int ready[2];
    if (idle + drip > kMax || ::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      run(port, idle, drip, static_cast<int>(drip_every.count()), ready[1]);
    }
    ::close(ready[1]);
    char byte = 0;
    ready_ = pid_ > 0 && ::read(ready[0], &byte, 1) == 1 && byte == 'r';
    ::close(ready[0]);
  }
  ~HostileClients() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  HostileClients(const HostileClients&) = delete;
  HostileClients& operator=(const HostileClients&) = delete;

  // Every connection was open once, in a process of another account when run as root.
  bool ready() const { return ready_; }

 private:
  static int dial(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  static int64_t now_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
  }

  [[noreturn]] static void run(uint16_t port, int idle, int drip, int every_ms, int ready) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::geteuid() == 0 &&
        (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0)) {
      ::_exit(90);
    }
    static const char kHeader[] = "POST /rpc/State HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    pollfd fds[kMax];
    int sent[kMax];
    const int n = idle + drip;
    for (int i = 0; i < n; ++i) {
      fds[i] = {dial(port), POLLIN, 0};
      sent[i] = 0;
      if (fds[i].fd < 0) ::_exit(91);
    }
    if (::write(ready, "r", 1) != 1) ::_exit(92);
    int64_t next_drip = now_ms() + every_ms;
    char scratch[512];
    for (;;) {
      ::poll(fds, static_cast<nfds_t>(n), 20);
      for (int i = 0; i < n; ++i) {
        if (fds[i].fd < 0) fds[i].fd = dial(port);
        if (fds[i].revents == 0) continue;
        if (::read(fds[i].fd, scratch, sizeof scratch) > 0) continue;
        ::close(fds[i].fd);
        fds[i].fd = dial(port);
        sent[i] = 0;
      }
      if (now_ms() < next_drip) continue;
      next_drip += every_ms;
      for (int i = idle; i < n; ++i) {
        if (sent[i] + 1 < int(sizeof kHeader) &&
            ::send(fds[i].fd, kHeader + sent[i], 1, MSG_NOSIGNAL) == 1) {
          ++sent[i];
        }
      }
    }
  }

  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace cadrem::platform::testing
