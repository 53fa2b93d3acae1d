// The current user's shell on a pseudo terminal. The shell runs under a small intermediary that
// is a child subreaper: every descendant that loses its parent is re-parented to it, so when the
// shell ends (or the process is closed) it can kill the whole tree, also background jobs and
// setsid children that a process-group kill would miss.
//
// Between fork and exit the intermediary is a copy of a multi-threaded process, so it may only
// make async-signal-safe calls: no allocation, no locks, no stdio. It walks the tree through
// /proc/<pid>/task/<tid>/children with raw getdents64 into stack buffers.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "core/ignore.h"
#include "core/queue.h"
#include "core/task_group.h"
#include "terminal/sshterminal/backend.h"
#include "terminal/sshterminal/errors.h"
#include "terminal/sshterminal/fd.h"
#include "terminal/sshterminal/pty.h"
#include "terminal/sshterminal/user_db.h"

extern char** environ;

namespace cadrem::sshterminal {
namespace {

constexpr size_t kMaxDirectory = 1024;
// Used twice: the intermediary gives the descendants this long to die, and the reaper waits
// double, 4000 ms, for the intermediary itself.
constexpr int kCleanupMs = 2000;
constexpr int kPollMs = 20;

// What the intermediary reports on its control socket just before it exits.
struct ExitRecord {
  // shell_status is a raw wait status and means something only when this is 1; the program reads
  // the record back as the same struct, byte for byte.
  int32_t shell_gone = 0;
  int32_t shell_status = 0;
  int32_t killed = 0;   // the shell was still running when the kill was asked for
  int32_t timeout = 0;  // descendants were still there 2 s after the kill
};

// ---- Async-signal-safe part: runs in the forked child only. ----

struct LinuxDirent64 {
  // The fields must keep the kernel's order and sizes, because push_children casts raw getdents64
  // output to this type.
  uint64_t d_ino;
  int64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];  // NUL-terminated, as long as d_reclen allows
};

// Digits come out lowest first and are copied back reversed: 507 fills tmp with 7, 0, 5. Zero
// still yields one digit. No NUL is written; the caller adds it after the last piece.
size_t put_uint(char* out, unsigned long v) {
  char tmp[24];
  size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

size_t put_text(char* out, const char* s) {
  size_t n = 0;
  while (s[n] != '\0') {
    out[n] = s[n];
    ++n;
  }
  return n;
}

int64_t monotonic_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  // nanosleep stores the time left back in ts, so an interrupted sleep goes on instead of starting
  // over.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

struct PidStack {
  static constexpr int kCapacity = 2048;
  pid_t pids[kCapacity];
  int size = 0;
  void push(pid_t p) {
    if (size < kCapacity) pids[size++] = p;  // what does not fit is found on the next round
  }
};

// Pushes the children of every thread of `pid`.
void push_children(pid_t pid, PidStack& stack) {
  char path[64];
  size_t n = put_text(path, "/proc/");
  n += put_uint(path + n, static_cast<unsigned long>(pid));
  n += put_text(path + n, "/task");
  path[n] = '\0';
  int dir = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char entries[2048];
  for (;;) {
    long got = syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (got <= 0) break;
    for (long off = 0; off < got;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(entries + off);
      // Records vary in length, and d_reclen leads to the next one. It is added before the entry
      // is judged, so a skipped entry cannot hold the loop in place.
      off += d->d_reclen;
      if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
      char name[300];
      size_t m = put_text(name, d->d_name);
      m += put_text(name + m, "/children");
      name[m] = '\0';
      int f = openat(dir, name, O_RDONLY | O_CLOEXEC);
      if (f < 0) continue;
      char text[1024];
      // Kept across reads, so a number cut by the buffer's end is joined: 12 at the end of one
      // read and 34 at the start of the next give 1234.
      unsigned long value = 0;
      bool digits = false;
      for (;;) {
        ssize_t r = read(f, text, sizeof text);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        for (ssize_t i = 0; i < r; ++i) {
          if (text[i] >= '0' && text[i] <= '9') {
            value = value * 10 + static_cast<unsigned long>(text[i] - '0');
            digits = true;
          } else {
            if (digits) stack.push(static_cast<pid_t>(value));
            value = 0;
            digits = false;
          }
        }
      }
      if (digits) stack.push(static_cast<pid_t>(value));
      close(f);
    }
  }
  close(dir);
}

// SIGKILLs every descendant that can be found now: a parent is listed before it dies, so its
// children are found through it or, once it is gone, as re-parented children of ours.
void kill_descendants() {
  PidStack stack;
  // Our own pid is only the root and is not pushed itself. With 100 under us and 101 under 100,
  // 100 is popped, 101 pushed, 100 killed, then 101.
  push_children(getpid(), stack);
  while (stack.size > 0) {
    pid_t p = stack.pids[--stack.size];
    push_children(p, stack);
    kill(p, SIGKILL);
  }
}

void set_signal(int sig, void (*handler)(int)) {
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

void report_errno(int fd, int err) {
  ignore_result(write(fd, &err, sizeof err),
                "the child is about to exit; the parent sees a short report as a failed start");
}

// Everything the child needs, prepared before the fork.
struct ChildPlan {
  int slave = -1;
  int control = -1;
  int error_pipe = -1;
  const char* executable = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* directory = nullptr;
};

constexpr int kControlFd = 3;
constexpr int kErrorFd = 4;

// Becomes the intermediary: takes the slave as controlling terminal, forks the shell, waits for
// the shell's end or a kill request, then kills what is left and reports an ExitRecord. It leaves
// through _exit, since exit would run handlers and flush buffers copied from the program.
[[noreturn]] void run_child(const ChildPlan& plan) {
  // Move what we keep above the target numbers first, so no dup2 overwrites another.
  int slave = fcntl(plan.slave, F_DUPFD, 10);
  int control = fcntl(plan.control, F_DUPFD, 10);
  int error_pipe = fcntl(plan.error_pipe, F_DUPFD, 10);
  if (slave < 0 || control < 0 || error_pipe < 0) _exit(127);
  // Only the leader of a session without a terminal can claim one with TIOCSCTTY below.
  if (setsid() < 0) {
    report_errno(error_pipe, errno);
    _exit(127);
  }
  if (dup2(slave, 0) < 0 || dup2(slave, 1) < 0 || dup2(slave, 2) < 0 ||
      dup2(control, kControlFd) < 0 || dup2(error_pipe, kErrorFd) < 0) {
    report_errno(error_pipe, errno);
    _exit(127);
  }
  // Drops the high duplicates and whatever else was inherited from 5 up. Close-on-exec does not
  // help here, as the intermediary itself never calls exec; a leftover copy of the error pipe
  // would keep the parent's read from ending.
  syscall(SYS_close_range, 5U, ~0U, 0U);
  if (ioctl(0, TIOCSCTTY, 0) < 0) {
    report_errno(kErrorFd, errno);
    _exit(127);
  }
  if (chdir(plan.directory) < 0) {
    report_errno(kErrorFd, errno);
    _exit(127);
  }
  // The terminal's signals are meant for the shell; the intermediary outlives them all.
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) {
    set_signal(sig, SIG_IGN);
  }
  // Were SIGCHLD inherited as ignored, the kernel would discard the exit statuses waitpid needs.
  set_signal(SIGCHLD, SIG_DFL);
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);

  pid_t shell = fork();
  if (shell < 0) {
    report_errno(kErrorFd, errno);
    _exit(127);
  }
  if (shell == 0) {
    // Ignored signals stay ignored across exec, as does the blocked mask below, so both are reset
    // for the shell; SIGKILL and SIGSTOP cannot be changed.
    for (int sig = 1; sig < NSIG; ++sig) {
      if (sig != SIGKILL && sig != SIGSTOP) set_signal(sig, SIG_DFL);
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // A descendant holding this end would keep the reaper's read from seeing the end if the
    // intermediary died without a record.
    close(kControlFd);
    // dup2 cleared the flag. With it set again, a successful exec closes the pipe and the parent
    // reads end of file; a failed one leaves it open for the errno.
    fcntl(kErrorFd, F_SETFD, FD_CLOEXEC);
    execve(plan.executable, plan.argv, plan.envp);
    report_errno(kErrorFd, errno);
    _exit(127);
  }
  // Otherwise start would stay in its read for as long as the intermediary lives.
  close(kErrorFd);

  ExitRecord rec;
  for (;;) {
    int status = 0;
    pid_t p;
    while ((p = waitpid(-1, &status, WNOHANG)) > 0) {
      if (p == shell) {
        rec.shell_gone = 1;
        rec.shell_status = status;
      }
    }
    // Looked at before the kill request, so a shell already seen to have ended by itself leaves
    // killed at 0.
    if (rec.shell_gone) break;
    pollfd pf{kControlFd, POLLIN, 0};
    if (poll(&pf, 1, kPollMs) > 0) {
      rec.killed = 1;  // a kill request, or the program is gone (end of file)
      break;
    }
  }

  const int64_t deadline = monotonic_ms() + kCleanupMs;
  // Repeats because processes can fork while the tree is being walked. Orphans become our
  // children, so ECHILD means no descendant remains.
  for (;;) {
    kill_descendants();
    int status = 0;
    pid_t p;
    while ((p = waitpid(-1, &status, WNOHANG)) > 0) {
      if (p == shell && !rec.shell_gone) {
        rec.shell_gone = 1;
        rec.shell_status = status;
      }
    }
    if (p < 0 && errno == ECHILD) break;
    if (monotonic_ms() > deadline) {
      rec.timeout = 1;
      break;
    }
    sleep_ms(5);
  }
  ignore_result(write(kControlFd, &rec, sizeof rec),
                "the intermediary exits next; the parent sees a short record as a failed start");
  _exit(0);
}

// ---- The program's side. ----

// The intermediary may have gone already: a closed control socket must not raise SIGPIPE here.
void ask_to_kill(int control) {
  ignore_result(::send(control, "k", 1, MSG_NOSIGNAL),
                "the intermediary may have gone already, with the process");
}

// Works on the text alone: /a//b/./../c/ adds a and b, drops b at the two dots, adds c and gives
// /a/c. Two dots at the root are ignored, and an empty result becomes a single slash.
std::string clean_path(std::string_view path) {
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out;
  for (std::string_view p : parts) {
    out.push_back('/');
    out.append(p);
  }
  return out.empty() ? "/" : out;
}

bool names_utf8(const char* locale) {
  if (locale == nullptr) return false;
  std::string s(locale);
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s.find("utf-8") != std::string::npos || s.find("utf8") != std::string::npos;
}

// The program's environment for the shell: its terminal type, a UTF-8 character set, and no
// start-up script named by ENV or BASH_ENV.
std::vector<std::string> shell_environment() {
  const char* all = std::getenv("LC_ALL");
  const char* ctype = std::getenv("LC_CTYPE");
  const char* lang = std::getenv("LANG");
  // The order in which the C library picks the character set; an empty LC_ALL or LC_CTYPE counts
  // as unset, and the result may be null.
  const char* effective = (all && *all) ? all : (ctype && *ctype) ? ctype : lang;
  const bool utf8 = names_utf8(effective);
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    if (name == "TERM" || name == "ENV" || name == "BASH_ENV") continue;
    // LC_ALL would override the LC_CTYPE added below, and an old LC_CTYPE would stand beside the
    // new one. LANG stays, so with LANG=C only the character set changes.
    if (!utf8 && (name == "LC_ALL" || name == "LC_CTYPE")) continue;
    env.emplace_back(entry);
  }
  env.emplace_back("TERM=xterm-256color");
  if (!utf8) env.emplace_back("LC_CTYPE=C.UTF-8");
  return env;
}

// The pointers lead into v's strings, so v must stay alive and unchanged while they are used. The
// closing null is what execve expects.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// One running shell, seen from the program. The reaper task alone collects the intermediary; it
// writes code_ and error_ before setting done_, and wait and close read them only after done_, so
// those two need no lock.
class PtyProcess final : public Process {
 public:
  PtyProcess(UniqueFd master, UniqueFd control, UniqueFd pidfd, pid_t pid, const Context& ctx)
      : master_(std::move(master)),
        control_(std::move(control)),
        pidfd_(std::move(pidfd)),
        pid_(pid) {
    auto [c, cancel] = Context::with_cancel(ctx);
    ctx_ = c;
    cancel_ = cancel;
    hook_ = ctx_.after_func([this] { cancel_wake_.set(); });
    reaper_.spawn([this] { reap(); });
  }

  ~PtyProcess() override {
    ignore_result(close(), "its error was Wait's; nobody asked for it");
    reaper_.join();
    hook_.stop();
  }

  // Cancelling makes the reaper ask for the kill, and closed_wake_ frees blocked reads and writes.
  // It then waits for the end, so it can take seconds; a repeated call returns the same result.
  Status close() override {
    cancel_();
    closed_.store(true);
    closed_wake_.set();
    done_.wait();
    return status();
  }

  Result<size_t> read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    for (;;) {
      if (closed_wake_ready()) return fail(kErrClosed);
      ssize_t n = ::read(master_.get(), buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      // Linux gives EIO on the master once no process holds the slave, which is the normal end of
      // the output.
      if (n == 0 || errno == EIO) return fail(kErrEndOfInput);
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return fail(system_error("read"));
      CADREM_ASSIGN(bool ready, wait_fd(master_.get(), POLLIN, closed_wake_));
      if (!ready) return fail(kErrClosed);
    }
  }

  Status resize(Size size) override {
    if (!size.valid()) return fail(kErrArguments);
    std::lock_guard lock(mu_);
    if (ended_) return fail(kErrClosed);
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(size.columns);
    ws.ws_row = static_cast<unsigned short>(size.rows);
    if (ioctl(master_.get(), TIOCSWINSZ, &ws) < 0) return fail(system_error("TIOCSWINSZ"));
    return ok();
  }

  Exit wait() override {
    done_.wait();
    return Exit{code_, error_};
  }

  Result<size_t> write(ByteView data) override {
    // Refused once the process has ended, whereas read goes on until close, so that output still
    // in the terminal can be fetched.
    if (done_.is_set() || closed_wake_ready()) return fail(kErrClosed);
    CADREM_TRY(write_all(master_.get(), as_chars(data), closed_wake_));
    return data.size();
  }

  int ready_fd() const override { return master_.get(); }

  // Does not wait: zero means nothing to read yet (or an empty buffer), while the end of the
  // output is kErrEndOfInput.
  Result<size_t> read_now(std::span<uint8_t> buf) override {
    if (closed_.load()) return fail(kErrClosed);
    if (buf.empty()) return size_t{0};
    for (;;) {
      ssize_t n = ::read(master_.get(), buf.data(), buf.size());
      if (n > 0) return static_cast<size_t>(n);
      if (n == 0 || errno == EIO) return fail(kErrEndOfInput);
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return size_t{0};
      return fail(system_error("read"));
    }
  }

  // May take only part of the data; the caller keeps the rest and tries again, also after a zero.
  Result<size_t> write_now(ByteView data) override {
    if (done_.is_set() || closed_.load()) return fail(kErrClosed);
    for (;;) {
      ssize_t n = ::write(master_.get(), data.data(), data.size());
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR) continue;
      if (errno == EAGAIN) return size_t{0};
      return fail(system_error("write"));
    }
  }

 private:
  bool closed_wake_ready() const {
    pollfd p{closed_wake_.fd(), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  Status status() const {
    if (error_) return fail(*error_);
    return ok();
  }

  // Waits for the intermediary; when the context ends first, asks it to kill the tree.
  void reap() {
    std::vector<Error> errors;
    pollfd p[2] = {{pidfd_.get(), POLLIN, 0}, {cancel_wake_.fd(), POLLIN, 0}};
    while (::poll(p, 2, -1) < 0 && errno == EINTR) {
    }
    // If both are ready the exit wins, so a process that ended just as the context did is not
    // reported as cancelled.
    if ((p[0].revents & POLLIN) == 0) {
      if (auto e = ctx_.err()) errors.push_back(*e);
      ask_to_kill(control_.get());
    }
    // The intermediary gives up on the descendants after 2 s; give it as long again to exit.
    pollfd exited{pidfd_.get(), POLLIN, 0};
    int rc;
    while ((rc = ::poll(&exited, 1, 2 * kCleanupMs)) < 0 && errno == EINTR) {
    }
    if (rc == 0) {
      ::kill(pid_, SIGKILL);
      errors.emplace_back(kErrProcessCleanupTimeout);
    }
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    ExitRecord rec;
    // The record waits in the socket buffer after the intermediary's exit. Fewer bytes than a
    // whole record mean it died without reporting, and code stays 1.
    size_t got = 0;
    while (got < sizeof rec) {
      ssize_t n = ::read(control_.get(), reinterpret_cast<char*>(&rec) + got, sizeof rec - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    // Exit status 3 gives 3; death by signal 15 gives 128 + 15 = 143, as shells report it; death
    // by a signal after our kill request, or no status at all, gives 1.
    uint32_t code = 1;
    if (got == sizeof rec && rec.shell_gone) {
      if (WIFEXITED(rec.shell_status)) {
        code = static_cast<uint32_t>(WEXITSTATUS(rec.shell_status));
      } else if (WIFSIGNALED(rec.shell_status) && !rec.killed) {
        code = 128 + static_cast<uint32_t>(WTERMSIG(rec.shell_status));
      }
    }
    if (got == sizeof rec && rec.timeout) errors.emplace_back(kErrDescendantCleanupTimeout);
    {
      std::lock_guard lock(mu_);
      ended_ = true;
    }
    code_ = code;
    if (!errors.empty()) error_ = Error::join(std::move(errors));
    // Releases the context; the errors are gathered by now, so this cancellation is not reported
    // as one.
    cancel_();
    done_.set();
  }

  UniqueFd master_, control_, pidfd_;
  const pid_t pid_;
  WakeFd closed_wake_;               // set by close: reads and writes stop
  std::atomic<bool> closed_{false};  // the same, for the calls that never wait
  WakeFd cancel_wake_;               // set when the process context ends: the reaper kills the tree
  Context ctx_;
  Canceler cancel_;
  AfterFunc hook_;
  std::mutex mu_;  // orders resize against the end
  bool ended_ = false;
  Event done_;
  uint32_t code_ = 0;
  std::optional<Error> error_;
  TaskGroup reaper_;
};

class PtyBackend final : public Backend {
 public:
  PtyBackend(std::string executable, std::string shell, std::string directory, std::string identity)
      : executable_(std::move(executable)),
        shell_(std::move(shell)),
        directory_(std::move(directory)),
        identity_(std::move(identity)) {}

  std::string description() const override {
    return "Linux user: " + identity_ + "\nshell: " + executable_ +
           "\nworking directory: " + directory_ +
           "\nAccess: all commands and files permitted to this user (not a sandbox).";
  }

  std::optional<Details> details() const override { return Details{identity_, shell_, directory_}; }

  // Prepares all memory before the fork, then blocks until the child has executed the shell or
  // reported an errno; from there the PtyProcess owns the descriptors and the pid.
  Result<std::unique_ptr<Process>> start(const Context& ctx, Size size,
                                         std::string_view command) override {
    if (!size.valid()) return fail(kErrArguments);
    CADREM_TRY(ctx.check());
    CADREM_TRY(ordinary_user());

    CADREM_ASSIGN(PtyPair pty, open_pty(size));
    UniqueFd master = std::move(pty.master), slave = std::move(pty.slave);

    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) < 0) {
      return fail(system_error("socketpair"));
    }
    UniqueFd control(sv[0]), child_control(sv[1]);
    int pipefd[2];
    if (::pipe2(pipefd, O_CLOEXEC) < 0) return fail(system_error("pipe"));
    UniqueFd error_read(pipefd[0]), error_write(pipefd[1]);

    std::vector<std::string> args;
    args.emplace_back(shell_);
    // With the command ls, bash runs as bash --noprofile --norc -c ls; sh without a command runs
    // as sh -i.
    if (shell_ == "bash") {
      args.emplace_back("--noprofile");
      args.emplace_back("--norc");
    }
    if (command.empty()) {
      args.emplace_back("-i");
    } else {
      args.emplace_back("-c");
      args.emplace_back(command);
    }
    std::vector<std::string> env = shell_environment();
    std::vector<char*> argv = pointers(args), envp = pointers(env);
    ChildPlan plan;
    plan.slave = slave.get();
    plan.control = child_control.get();
    plan.error_pipe = error_write.get();
    plan.executable = executable_.c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.directory = directory_.c_str();

    CADREM_TRY(ctx.check());
    pid_t pid = ::fork();
    if (pid < 0) return fail(system_error("fork"));
    if (pid == 0) run_child(plan);
    // These copies must go: the slave's would keep the master from reporting EIO, and
    // error_write's would keep the read below from ending.
    slave.reset();
    child_control.reset();
    error_write.reset();

    int child_errno = 0;
    ssize_t n;
    while ((n = ::read(error_read.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
    }
    if (n > 0) {
      // The intermediary may still be alive after a failed exec; it is told to stop and then
      // collected, so no zombie is left.
      ask_to_kill(control.get());
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return fail(system_error("start shell", child_errno));
    }
    // A child that has not been waited for keeps its pid, so this cannot open some other process.
    UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!pidfd.valid()) {
      // Taken before kill and waitpid can change errno.
      Error e = system_error("pidfd_open");
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
      return fail(e);
    }
    return std::unique_ptr<Process>(std::make_unique<PtyProcess>(
        std::move(master), std::move(control), std::move(pidfd), pid, ctx));
  }

 private:
  const std::string executable_, shell_, directory_, identity_;
};

}  // namespace

// Goes by the effective user id, when the back-end is made and again at each start.
Status ordinary_user() {
  if (::geteuid() == 0) return fail(kErrElevated, std::string(kElevatedDetail));
  return ok();
}

// Defaults for a process without non-blocking calls; PtyProcess overrides both.
Result<size_t> Process::read_now(std::span<uint8_t>) { return fail(kErrArguments); }
Result<size_t> Process::write_now(ByteView) { return fail(kErrArguments); }

Details backend_details(const Backend& backend) {
  if (auto d = backend.details()) return *d;
  return Details{};
}

// Accepts two shell names and maps them to fixed paths, so PATH plays no part. Without a directory
// it takes the account's home, which is not checked here; a bad one fails at chdir when a process
// starts.
Result<std::shared_ptr<Backend>> new_backend_at(std::string_view shell,
                                                std::string_view directory) {
  std::string executable;
  if (shell == "bash") {
    executable = "/bin/bash";
  } else if (shell == "sh") {
    executable = "/bin/sh";
  } else {
    return fail(kErrArguments);
  }
  CADREM_TRY(ordinary_user());
  struct stat st;
  if (::stat(executable.c_str(), &st) < 0) return fail(system_error("stat " + executable));
  CADREM_TRY(open_pty(Size{80, 24}));  // fails where the system has no pseudo terminals
  CADREM_ASSIGN(UserEntry account, user_by_uid(::geteuid()));
  std::string dir;
  if (directory.empty()) {
    dir = account.home;
  } else {
    // Tests the length as given, before cleaning: 1024 bytes pass, 1025 do not.
    if (directory.front() != '/' || directory.size() > kMaxDirectory) return fail(kErrDirectory);
    std::string raw(directory);
    if (::stat(raw.c_str(), &st) < 0 || !S_ISDIR(st.st_mode)) return fail(kErrDirectory);
    dir = clean_path(directory);
  }
  return std::shared_ptr<Backend>(std::make_shared<PtyBackend>(
      std::move(executable), std::string(shell), std::move(dir), std::move(account.name)));
}

}  // namespace cadrem::sshterminal
