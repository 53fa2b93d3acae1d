/*
 * Builds the test session in dependent steps: the bus must take connections before PipeWire
 * starts, PipeWire before WirePlumber, and mutter comes last and is polled until it answers. The
 * process environment is shared state: start() changes it, spawned programs get a copy, and the
 * destructor puts it back. A WaylandClient writes commands into one pipe while its reader thread
 * collects answer lines from another under a mutex. The two free functions drive the portal's
 * dialog by watching frames and pressing keys, and rerun a test in an unprivileged child.
 */
#include "platform/wayland/testing/headless_mutter.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "platform/wayland/desktop_session.h"
#include "platform/wayland/gdbus.h"
#include "platform/wayland/mutter.h"

extern char** environ;

namespace cadrem::platform::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr uid_t kNobody = 65534;

// Tries fixed folders in order and does not consult PATH. An empty result means not found, which
// start() reports as TEST_PROGRAM_MISSING.
std::string find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/sbin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

// A socket that a program just started will listen on: there once a connection to it is taken
// (its file appears at bind, before it listens).
bool wait_for_socket(const std::string& path, Clock::time_point deadline) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  // The path must fit with its terminating zero: sun_path has 108 bytes on Linux, so 107
  // characters pass and 108 are refused.
  if (path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.c_str(), path.size() + 1);
  for (;;) {
    // A fresh socket for each attempt, as the state of one whose connect failed is unspecified.
    // The deadline is checked after the attempt, so at least one is made.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    if (up) return true;
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

// The result points into the strings of `v`, which must stay alive and unchanged until the exec.
// The closing null is the end mark that argv and envp need.
std::vector<char*> pointers(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Started in a process group of its own, with stdout and stderr into `log` (or given fds).
Result<pid_t> spawn(const std::string& program, std::vector<std::string> args,
                    std::vector<std::string> env, const std::string& log, int in_fd = -1,
                    int out_fd = -1) {
  // The child runs these actions in the order they are added, before the exec.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (in_fd >= 0) {
    // The dup2 copy loses close-on-exec, so a pipe opened with O_CLOEXEC reaches the child as its
    // descriptor 0 or 1 and under no other number.
    posix_spawn_file_actions_adddup2(&fa, in_fd, 0);
  } else {
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  }
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  } else {
    // Append mode lets the programs that share one log write without overwriting each other.
    // Descriptor 1 has to be open before it is copied to 2.
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  // Ended with the test's process however it ends: a test that aborts runs no destructor, and a
  // compositor left behind keeps growing.
  args.insert(args.begin(), {"setpriv", "--pdeathsig", "TERM", "--", program});
  // Taken after the insert above, which may move the strings. The command line is now, for
  // example, setpriv --pdeathsig TERM -- /usr/bin/mutter --headless.
  auto argv = pointers(args);
  auto envp = pointers(env);
  pid_t pid = -1;
  // setpriv execs the program in its own place, so `pid` is the program's too. A failure of that
  // second exec does not show in `rc`; it shows as a child that exits early.
  int rc = posix_spawn(&pid, "/usr/bin/setpriv", &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("TEST_SPAWN_FAILED", program + ": " + std::strerror(rc));
  return pid;
}

// SIGTERM, then SIGKILL after a grace period; reaped either way.
void end_process(pid_t pid) {
  // kill() gives 0 and negative ids a wider meaning (0 is the caller's whole process group), so an
  // unset pid of -1 must stop here.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + 3s;
  while (Clock::now() < deadline) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    // A negative result means there is no such child left to wait for, so there is nothing to kill
    // either.
    if (r == pid || r < 0) return;
    std::this_thread::sleep_for(5ms);
  }
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// What dbus-update-activation-environment does.
Status update_activation_environment(std::vector<std::pair<std::string, std::string>> vars) {
  CADREM_ASSIGN(auto bus, gdbus::connect_session());
  GVariantBuilder env;
  g_variant_builder_init(&env, G_VARIANT_TYPE("a{ss}"));
  for (const auto& [k, v] : vars) g_variant_builder_add(&env, "{ss}", k.c_str(), v.c_str());
  CADREM_TRY(gdbus::call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "UpdateActivationEnvironment",
                         g_variant_new("(a{ss})", &env)));
  return ok();
}

}  // namespace

Result<std::unique_ptr<HeadlessMutter>> HeadlessMutter::start(int width, int height) {
  const std::string bus = find_program("dbus-daemon"), pipewire = find_program("pipewire"),
                    wireplumber = find_program("wireplumber"), mutter = find_program("mutter");
  // Checked before the folder, the environment or a process exists, so a missing package leaves
  // nothing to undo.
  for (auto [path, pkg] : {std::pair{bus, "dbus-daemon"}, std::pair{pipewire, "pipewire"},
                           std::pair{wireplumber, "wireplumber"}, std::pair{mutter, "mutter"}}) {
    if (path.empty()) return fail("TEST_PROGRAM_MISSING", std::string(pkg) + " (scripts/setup.sh)");
  }
  const auto t0 = Clock::now();
  // From here the object owns what has been set up: each early return below runs its destructor,
  // which ends the recorded processes and restores the saved variables.
  std::unique_ptr<HeadlessMutter> m(new HeadlessMutter());
  char templ[] = "/tmp/cadrem-wayland-XXXXXX";
  if (!::mkdtemp(templ)) return fail("TEST_SPAWN_FAILED", "mkdtemp");
  m->dir_ = templ;
  ::chmod(templ, 0700);
  const std::string d = m->dir_;
  for (const char* sub : {"/.config", "/.cache", "/.state", "/.local"}) {
    std::filesystem::create_directories(d + sub);
  }
  const std::string address = "unix:path=" + d + "/bus";
  const std::vector<std::pair<std::string, std::optional<std::string>>> vars = {
      {"XDG_RUNTIME_DIR", d},
      {"HOME", d},
      {"XDG_CONFIG_HOME", d + "/.config"},
      {"XDG_CACHE_HOME", d + "/.cache"},
      {"XDG_STATE_HOME", d + "/.state"},
      {"XDG_DATA_HOME", d + "/.local"},
      {"DBUS_SESSION_BUS_ADDRESS", address},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"DISPLAY", std::nullopt},
      {"XDG_SESSION_TYPE", std::nullopt},
      {"XDG_CURRENT_DESKTOP", std::nullopt},
  };
  // The old value is saved before each change, with nullopt for a variable that was not set, so
  // that the destructor can tell "empty" from "absent".
  for (const auto& [name, value] : vars) {
    const char* old = std::getenv(name.c_str());
    m->saved_env_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // Children get the session's variables and nothing of a display this process may see.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  const std::string log = d + "/session.log";

  CADREM_ASSIGN(
      pid_t b,
      spawn(bus, {"--session", "--nofork", "--nopidfile", "--address=" + address}, env, log));
  // Recorded at once, before the wait that may fail, so that the destructor finds it.
  m->pids_.push_back(b);
  if (!wait_for_socket(d + "/bus", Clock::now() + 5s)) {
    return fail("TEST_SPAWN_FAILED", "no session bus");
  }
  CADREM_ASSIGN(pid_t pw, spawn(pipewire, {}, env, log));
  m->pids_.push_back(pw);
  // WirePlumber gives up when PipeWire is not listening yet, and without it no frame comes.
  if (!wait_for_socket(d + "/pipewire-0", Clock::now() + 5s)) {
    return fail("TEST_SPAWN_FAILED", "PipeWire did not start; see " + log);
  }
  CADREM_ASSIGN(pid_t wp, spawn(wireplumber, {}, env, log));
  m->pids_.push_back(wp);
  CADREM_ASSIGN(pid_t mu, spawn(mutter,
                                {"--headless", "--wayland", "--no-x11", "--virtual-monitor",
                                 std::to_string(width) + "x" + std::to_string(height)},
                                env, log));
  m->pids_.push_back(mu);
  m->mutter_ = mu;
  const auto deadline = Clock::now() + 15s;
  for (;;) {
    // Both are needed: the answer on the bus for the tests' sessions, and the wayland-0 socket for
    // clients that connect to the display.
    if (mutter_available() && ::access((d + "/wayland-0").c_str(), F_OK) == 0) break;
    int status = 0;
    // Notices a compositor that exits during startup, instead of polling on to the 15 s deadline.
    if (::waitpid(mu, &status, WNOHANG) == mu) {
      m->mutter_ = -1;
      return fail("TEST_SPAWN_FAILED", "mutter ended; see " + log);
    }
    if (Clock::now() > deadline) return fail("TEST_SPAWN_FAILED", "mutter did not answer");
    std::this_thread::sleep_for(10ms);
  }
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  // Services the bus starts on demand (the portal and its GNOME back-end, which it picks by the
  // desktop's name) take the bus's environment, which had no display yet.
  CADREM_TRY(update_activation_environment({{"WAYLAND_DISPLAY", "wayland-0"},
                                            {"XDG_SESSION_TYPE", "wayland"},
                                            {"XDG_CURRENT_DESKTOP", "GNOME"},
                                            // No accessibility bus of its own for the dialog.
                                            {"NO_AT_BRIDGE", "1"},
                                            {"GTK_A11Y", "none"}}));
  m->startup_ = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  return m;
}

// Reads the environment at the time of the call, so it includes the WAYLAND_DISPLAY that start()
// sets after its own children have been spawned.
std::vector<std::string> HeadlessMutter::environment() const {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

void HeadlessMutter::stop_compositor() {
  if (mutter_ <= 0) return;
  end_process(mutter_);
  // Taken off the list so that the destructor does not signal this pid again; a second call
  // returns at the check above.
  std::erase(pids_, mutter_);
  mutter_ = -1;
}

HeadlessMutter::~HeadlessMutter() {
  // In reverse order of start: a program ends before the ones it depends on, and the bus goes
  // last.
  for (auto it = pids_.rbegin(); it != pids_.rend(); ++it) end_process(*it);
  for (const auto& [name, value] : saved_env_) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }
  // With an error_code remove_all reports a failure there instead of throwing, which a destructor
  // must not do.
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

Result<std::unique_ptr<WaylandClient>> WaylandClient::start(const HeadlessMutter& session,
                                                            uint32_t rgb) {
  // Index 0 is the read end and 1 the write end: the child reads in[0] and writes out[1], this
  // process keeps the other two.
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return fail("TEST_SPAWN_FAILED", "pipe");
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return fail("TEST_SPAWN_FAILED", "pipe");
  }
  char colour[16];
  // Six digits with leading zeros: 0x0000ff becomes "0000ff". The mask drops higher bits that
  // would add digits.
  std::snprintf(colour, sizeof colour, "%06x", rgb & 0xFFFFFF);
  // This process closes its copies of the child's ends right after the spawn. With out[1] still
  // open here, read_loop() would get no end of file when the client exits.
  auto pid = spawn(CADREM_WAYLAND_TEST_CLIENT, {colour}, session.environment(),
                   session.dir() + "/client.log", in[0], out[1]);
  ::close(in[0]);
  ::close(out[1]);
  if (!pid) {
    ::close(in[1]);
    ::close(out[0]);
    return std::unexpected(pid.error());
  }
  std::unique_ptr<WaylandClient> c(new WaylandClient());
  c->pid_ = *pid;
  c->in_ = in[1];
  c->out_ = out[0];
  // Started once the descriptors are set. The raw pointer holds because the object stays at its
  // heap address and its destructor joins the thread.
  c->reader_ = std::thread([p = c.get()] { p->read_loop(); });
  if (!c->wait_line("ready", 10s)) return fail("TEST_SPAWN_FAILED", "the client never drew");
  return c;
}

void WaylandClient::read_loop() {
  std::string pending;
  char buf[512];
  for (;;) {
    ssize_t n = ::read(out_, buf, sizeof buf);
    if (n <= 0) break;
    pending.append(buf, size_t(n));
    size_t nl;
    // A read may bring part of a line or several: "ready 12" and then "80 720\nfocus\n" give two
    // lines. The remainder stays in `pending`, which belongs to this thread and needs no lock.
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::lock_guard lock(mu_);
      lines_.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      cv_.notify_all();
    }
  }
}

void WaylandClient::send(const std::string& command) {
  std::string line = command + "\n";
  // A short write counts as a failure too. ADD_FAILURE marks the test as failed but lets it go on.
  if (::write(in_, line.data(), line.size()) != ssize_t(line.size())) {
    ADD_FAILURE() << "the client did not take " << command;
  }
}

std::optional<std::string> WaylandClient::wait_line(const std::string& prefix,
                                                    std::chrono::milliseconds timeout,
                                                    size_t from) {
  std::unique_lock lock(mu_);
  std::optional<std::string> found;
  // The condition is tested before the first wait, so a line that has already come is returned at
  // once. The search includes index `from`; passing an earlier lines().size() skips older lines.
  // After a timeout the result is empty.
  cv_.wait_for(lock, timeout, [&] {
    for (size_t i = from; i < lines_.size(); ++i) {
      if (lines_[i].starts_with(prefix)) {
        found = lines_[i];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> WaylandClient::lines() {
  std::lock_guard lock(mu_);
  return lines_;
}

// The order matters: closing the input asks the client to quit, its exit closes the output pipe,
// that ends the reader, and `out_` is closed after the join because the reader uses it until then.
WaylandClient::~WaylandClient() {
  if (in_ >= 0) ::close(in_);  // the client ends at the end of its input
  const auto deadline = Clock::now() + 2s;
  bool reaped = false;
  while (pid_ > 0 && Clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      reaped = true;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (!reaped) end_process(pid_);
  if (reader_.joinable()) reader_.join();
  if (out_ >= 0) ::close(out_);
}

Status answer_portal_dialog(MutterSession& direct, DialogAnswer answer,
                            std::chrono::milliseconds wait) {
  // The dialog's empty lower half is near white; nothing else the tests draw is. A still screen
  // sends no frame: the pointer, drawn into the frames, moves in a corner to make one.
  bool nudge = false;
  auto dialog_shown = [&] {
    // Alternates x between 4 and 6, so that each call really moves the pointer.
    nudge = !nudge;
    if (!direct.motion(0, nudge ? 4 : 6, 4)) return false;
    std::this_thread::sleep_for(30ms);
    auto f = direct.frame(0, 200ms);
    if (!f || f->width < 1280 || f->height < 720) return false;
    // The pixel at (640, 420), four bytes each: with a stride of 5120 the offset is 420 × 5120 +
    // 2560 = 2152960. The size check above keeps it inside the picture.
    const uint8_t* p = &f->data[size_t(420 * f->stride + 640 * 4)];
    return p[0] > 0xF0 && p[1] > 0xF0 && p[2] > 0xF0;
  };
  const auto deadline = Clock::now() + wait;
  while (!dialog_shown()) {
    if (Clock::now() > deadline) return fail("TEST_NO_DIALOG", "the portal's dialog did not show");
    std::this_thread::sleep_for(50ms);
  }
  if (answer == DialogAnswer::kNone) return ok();
  // The dialog takes the keyboard focus a moment after it is drawn.
  std::this_thread::sleep_for(300ms);
  std::vector<uint32_t> keys{KEY_ESC};
  if (answer == DialogAnswer::kShare) keys = {KEY_TAB, KEY_TAB, KEY_TAB, KEY_ENTER};
  for (uint32_t k : keys) {
    CADREM_TRY(direct.key(k, true));
    CADREM_TRY(direct.key(k, false));
    std::this_thread::sleep_for(150ms);
  }
  return ok();
}

// The rerun child has a non-zero user id and so gets true at the first check, which ends the
// recursion.
bool run_here_unprivileged() {
  if (::geteuid() != 0) return true;
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  // Built before the fork: between fork and exec only system calls, as the parent has threads.
  std::vector<std::string> env{"HOME=/tmp"};
  // Root's HOME is left out so that the /tmp entry is the one the child sees.
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("HOME=")) env.emplace_back(*e);
  }
  auto envp = pointers(env);
  char self[] = "/proc/self/exe";
  char* argv[] = {self, filter.data(), nullptr};
  const pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork";
    return false;
  }
  if (pid == 0) {
    // The user id goes last: once it is dropped, the process may no longer change its groups. Exit
    // code 90 stands for a failure here, 91 for a failed exec.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(90);
    }
    ::execve(self, argv, envp.data());
    ::_exit(91);
  }
  int status = 0;
  // A child killed by a signal has no exit code to compare, so it is reported separately.
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) {
    ADD_FAILURE() << "the unprivileged run did not end normally";
    return false;
  }
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the unprivileged run failed (its output is above)";
  return false;
}

}  // namespace cadrem::platform::testing
