// What the tests of process limits share (header only; production code never includes it): the
// process's own figures, and a thread limit that counts this process alone.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace cadrem::test_support {

struct ProcessFigures {
  size_t threads = 0;
  size_t descriptors = 0;
  size_t rss_kb = 0;
  size_t vm_kb = 0;  // mapped, thread stacks included
};

inline ProcessFigures process_figures() {
  namespace fs = std::filesystem;
  ProcessFigures f;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/self/task", ec); !ec && it != fs::end(it);
       it.increment(ec))
    ++f.threads;
  for (auto it = fs::directory_iterator("/proc/self/fd", ec); !ec && it != fs::end(it);
       it.increment(ec))
    ++f.descriptors;
  if (f.descriptors > 0) --f.descriptors;  // the listing's own
  if (FILE* st = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, st))
      if (std::strncmp(line, "VmRSS:", 6) == 0)
        f.rss_kb = std::strtoul(line + 6, nullptr, 10);
      else if (std::strncmp(line, "VmSize:", 7) == 0)
        f.vm_kb = std::strtoul(line + 7, nullptr, 10);
    std::fclose(st);
  }
  return f;
}

inline bool write_text(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Puts this process in a user namespace of its own under the same ids (root first becomes
// nobody, whom thread limits bind), so that RLIMIT_NPROC counts its threads and what it starts
// alone, not every process of its user. Only a single-threaded process may call it (a child just
// forked). An empty text when done, else why not.
inline std::string enter_own_user_namespace() {
  if (::geteuid() == 0 &&
      (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0))
    return std::string("setresuid: ") + std::strerror(errno);
  // A process that changed its ids may not write its own id maps otherwise.
  ::prctl(PR_SET_DUMPABLE, 1);
  const std::string uid = std::to_string(::geteuid()), gid = std::to_string(::getegid());
  if (::unshare(CLONE_NEWUSER) != 0) return std::string("unshare: ") + std::strerror(errno);
  if (!write_text("/proc/self/setgroups", "deny") ||
      !write_text("/proc/self/uid_map", uid + " " + uid + " 1") ||
      !write_text("/proc/self/gid_map", gid + " " + gid + " 1"))
    return std::string("id maps: ") + std::strerror(errno);
  return std::string();
}

// Sets a soft limit; false when the system refuses it.
inline bool set_soft_limit(int resource, rlim_t n) {
  rlimit r{};
  if (::getrlimit(resource, &r) != 0) return false;
  r.rlim_cur = n;
  return ::setrlimit(resource, &r) == 0;
}

}  // namespace cadrem::test_support
