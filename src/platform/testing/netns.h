// Test helpers: one network namespace with nothing but loopback, and two network namespaces
// joined by a veth pair (10.77.0.1/24 and 10.77.0.2/24), ready
// once both ends have their carrier, named with the pid, removed when the helper goes. Code runs
// inside one on a thread that enters it first; threads it starts stay there too. Whatever binds the
// LAN ports does it here, never in the host's namespace.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

namespace cadrem::platform::testing {

// One namespace whose only interface is loopback, up; removed when the helper goes.
class Netns {
 public:
  Netns() {
    static std::atomic<int> counter{0};
    name_ =
        "cadrem-test-" + std::to_string(::getpid()) + "-lo" + std::to_string(counter.fetch_add(1));
    if (::geteuid() != 0) {
      reason_ = "network namespaces need root";
      return;
    }
    made_ = true;
    if (run("set -e; ip netns add " + name_ + "; ip -n " + name_ + " link set lo up") != 0) {
      reason_ = "cannot make a network namespace (ip netns)";
    }
  }
  ~Netns() {
    if (made_) run("ip netns del " + name_);
  }
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  const std::string& unavailable() const { return reason_; }
  const std::string& name() const { return name_; }

 private:
  static int run(const std::string& script) {
    const std::string cmd = "{ " + script + "; } >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }
  std::string name_;
  std::string reason_;
  bool made_ = false;
};

class NetnsPair {
 public:
  NetnsPair() {
    static std::atomic<int> counter{0};
    const std::string base =
        "cadrem-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
    names_[0] = base + "-a";
    names_[1] = base + "-b";
    if (::geteuid() != 0) {
      reason_ = "network namespaces need root";
      return;
    }
    const std::string a = names_[0], b = names_[1];
    const std::string script = "set -e; ip netns add " + a + "; ip netns add " + b +
                               "; ip link add c0 netns " + a + " type veth peer name c1 netns " +
                               b + "; ip -n " + a + " addr add 10.77.0.1/24 brd + dev c0; ip -n " +
                               b + " addr add 10.77.0.2/24 brd + dev c1; for n in " + a + " " + b +
                               "; do ip -n $n link set lo up; done; ip -n " + a +
                               " link set c0 up; ip -n " + b + " link set c1 up; " +
                               // The carrier comes up a moment after the second end; until
                               // then nothing but loopback is usable in either namespace.
                               "for i in $(seq 1000); do ip -n " + a +
                               " -o link show dev c0 | grep -q 'state UP' && ip -n " + b +
                               " -o link show dev c1 | grep -q 'state UP' && exit 0; " +
                               "sleep 0.02; done; exit 1";
    made_ = true;
    if (run(script) != 0)
      reason_ = "cannot make network namespaces (ip netns) or bring up their link";
  }
  ~NetnsPair() {
    if (made_) run("ip netns del " + names_[0] + "; ip netns del " + names_[1]);
  }
  NetnsPair(const NetnsPair&) = delete;
  NetnsPair& operator=(const NetnsPair&) = delete;

  // Empty when the namespaces are there; else why not (the test skips with it).
  const std::string& unavailable() const { return reason_; }
  const std::string& name(int i) const { return names_[i]; }
  static std::string address(int i) { return i == 0 ? "10.77.0.1" : "10.77.0.2"; }

  // Runs `fn` on a thread inside namespace `i` and waits for it.
  void run_in(int i, const std::function<void()>& fn) const { start_in(i, fn).join(); }
  std::thread start_in(int i, std::function<void()> fn) const {
    std::string path = "/var/run/netns/" + names_[i];
    return std::thread([path, fn = std::move(fn)] {
      int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) std::abort();  // never in the host's
      ::close(fd);
      fn();
    });
  }
  // A shell command inside namespace `i`; its exit status.
  int exec_in(int i, const std::string& command) const {
    return run("ip netns exec " + names_[i] + " sh -c '" + command + "'");
  }

 private:
  static int run(const std::string& script) {
    const std::string cmd = "{ " + script + "; } >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }
  std::string names_[2];
  std::string reason_;
  bool made_ = false;
};

}  // namespace cadrem::platform::testing
