// The shell back-end on a real pseudo terminal, as an ordinary user (root is refused).
#include "terminal/sshterminal/backend.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/testing.h"
#include "terminal/sshterminal/errors.h"
#include "terminal/sshterminal/testing/test_user.h"

namespace cadrem::sshterminal {
namespace {

using namespace std::chrono_literals;
using test_support::code_of;

// Runs real bash and sh processes on pseudo terminals and checks what the back-end and its
// processes report. The usual path is a helper that starts a shell in the home folder, a read loop
// that runs to the end of output, then wait() for the exit code and error. Ended processes are
// compared by how they ended: an ordinary exit keeps its own code and has no error, while a closed
// or cancelled one gives code 1 and "context canceled". The tests that look for leftover processes
// use sleep times of their own, so that one does not count another's.
std::string home() { return ::getpwuid(::geteuid())->pw_dir; }

// Reads until end of stream (or an error) and returns everything read.
std::string drain(Process& p, std::string* end_code = nullptr) {
  std::string out;
  uint8_t buf[4096];
  for (;;) {
    // A successful read holds at least one byte, so the loop cannot spin on empty reads; it blocks
    // while the shell runs silently.
    auto n = p.read(buf);
    if (!n) {
      if (end_code) *end_code = n.error().code();
      return out;
    }
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// A failure is recorded here and returned as nullptr, so callers must check the pointer before
// using it. The empty directory means the home folder.
std::unique_ptr<Process> start(const std::string& shell, const std::string& command,
                               Size size = {80, 24}) {
  auto b = new_backend_at(shell, "");
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // success.
  EXPECT_TRUE(b) << b.error().text();
  if (!b) return nullptr;
  auto p = (*b)->start(Context::background(), size, command);
  EXPECT_TRUE(p) << p.error().text();
  return p ? std::move(*p) : nullptr;
}

TEST(Backend, ShellNamesAndDirectories) {
  CADREM_AS_ORDINARY_USER();
  // The process id keeps parallel runs apart. The temporary stream is closed at the end of its
  // statement, so the file exists before the cases run.
  const std::string file = "/tmp/cadrem-backend-test-" + std::to_string(::getpid());
  std::ofstream(file) << "x";
  // A shell must be exactly "bash" or "sh". A directory must be absolute and an existing folder,
  // so a relative name, a regular file and a missing path are refused, while a trailing slash is
  // accepted.
  struct Case {
    std::string shell, directory, want;
  } cases[] = {
      {"PowerShell", "", std::string(kErrArguments)},
      {"powershell", "", std::string(kErrArguments)},
      {"cmd", "", std::string(kErrArguments)},
      {"", "", std::string(kErrArguments)},
      {"bash", "tmp", std::string(kErrDirectory)},
      {"bash", "/" + std::string(1024, 'a'), std::string(kErrDirectory)},
      {"sh", file, std::string(kErrDirectory)},
      {"sh", "/no/such/folder", std::string(kErrDirectory)},
      {"bash", "", "ok"},
      {"sh", "/tmp/", "ok"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(new_backend_at(c.shell, c.directory)), c.want)
        << c.shell << " " << c.directory;
  }
  ::unlink(file.c_str());

  // The path is normalised: ".." steps out of /tmp and the trailing slashes go, which leaves
  // "/usr" in both the details and the description.
  auto b = new_backend_at("bash", "/tmp/../usr//");
  ASSERT_TRUE(b);
  const std::string user = ::getpwuid(::geteuid())->pw_name;
  EXPECT_EQ(backend_details(**b), (Details{user, "bash", "/usr"}));
  EXPECT_EQ((*b)->description(),
            "Linux user: " + user +
                "\nshell: /bin/bash\nworking directory: /usr\nAccess: all commands and files "
                "permitted to this user (not a sandbox).");
  auto in_home = new_backend_at("sh", "");
  ASSERT_TRUE(in_home);
  EXPECT_EQ(backend_details(**in_home).directory, home());
}

TEST(Backend, RootIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root is refused";
  auto b = new_backend_at("bash", "");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "TERMINAL_ELEVATED_ENDPOINT_DENIED: run Cadrem as an ordinary user");
}

TEST(Backend, CommandExitCodeOutputAndSize) {
  CADREM_AS_ORDINARY_USER();
  auto b = new_backend_at("bash", "/tmp");
  ASSERT_TRUE(b);
  // Both sides must lie in 1 to 1000: 0 columns is just below the range and 1001 rows just above
  // it.
  EXPECT_EQ(code_of((*b)->start(Context::background(), {0, 24}, "true")), kErrArguments);
  EXPECT_EQ(code_of((*b)->start(Context::background(), {80, 1001}, "true")), kErrArguments);

  // Size holds columns first but stty prints rows first, so {132, 43} must show as "43 132". The
  // working directory is home, not /tmp, because the helper makes its own back-end.
  auto p = start("bash", "stty size; pwd; printf '%s' \"$TERM\"; echo; locale charmap; exit 3",
                 {132, 43});
  ASSERT_TRUE(p);
  std::string end;
  std::string out = drain(*p, &end);
  EXPECT_EQ(end, kErrEndOfInput);
  EXPECT_NE(out.find("43 132"), std::string::npos) << out;
  EXPECT_NE(out.find(home()), std::string::npos) << out;
  EXPECT_NE(out.find("xterm-256color"), std::string::npos) << out;
  EXPECT_NE(out.find("UTF-8"), std::string::npos) << out;
  Process::Exit e = p->wait();
  EXPECT_EQ(e.code, 3u);
  EXPECT_FALSE(e.error) << e.error->text();
  // Once the process is reaped, resize and write report kErrClosed even though close() has not
  // been called yet.
  EXPECT_EQ(code_of(p->resize({100, 30})), kErrClosed);
  EXPECT_EQ(code_of(p->write(as_bytes("x"))), kErrClosed);
  // close() returns wait()'s error, and exit code 3 is an ordinary exit without one, so it
  // succeeds.
  EXPECT_TRUE(p->close());
}

TEST(Backend, InteractiveShellCloses) {
  CADREM_AS_ORDINARY_USER();
  for (const char* shell : {"bash", "sh"}) {
    auto p = start(shell, "");
    ASSERT_TRUE(p);
    // The terminal may echo the typed line, but that line does not contain "42"; finding it proves
    // that the shell did the sum.
    ASSERT_TRUE(p->write(as_bytes("echo $((6*7))\n")));
    std::string seen;
    uint8_t buf[1024];
    // The search covers everything gathered so far, because the answer may be split between two
    // reads.
    while (seen.find("42") == std::string::npos) {
      auto n = p->read(buf);
      ASSERT_TRUE(n) << n.error().text() << seen;
      seen.append(reinterpret_cast<char*>(buf), *n);
    }
    EXPECT_TRUE(p->resize({1000, 1000}));
    EXPECT_EQ(code_of(p->resize({1001, 10})), kErrArguments);
    // The shell is still waiting for input here, so close() has to end it and wait for the
    // reaping, all within two seconds.
    auto begun = std::chrono::steady_clock::now();
    auto closed = p->close();
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 2s);
    ASSERT_FALSE(closed);
    EXPECT_TRUE(closed.error().text().find("context canceled") != std::string::npos)
        << closed.error().text();
    EXPECT_EQ(p->wait().code, 1u) << shell;
  }
}

TEST(Backend, DescendantsDoNotOutliveTheShell) {
  CADREM_AS_ORDINARY_USER();
  // The first sleep is a job of the shell; setsid puts the second in a session of its own, out of
  // reach of a signal to the shell's process group. The short sleep gives both time to start
  // before the shell exits.
  auto p = start("bash", "sleep 900 & setsid sh -c 'sleep 901 &'; sleep 0.2; exit 0");
  ASSERT_TRUE(p);
  std::string end;
  drain(*p, &end);
  EXPECT_EQ(end, kErrEndOfInput);
  Process::Exit e = p->wait();
  EXPECT_EQ(e.code, 0u);
  EXPECT_FALSE(e.error);
  const std::string me = ::getpwuid(::geteuid())->pw_name;
  // pgrep exits with 0 when it finds a match. The anchors make the pattern fit only a whole "sleep
  // 900" or "sleep 901" command line, not the shells that carry those words in a longer one.
  auto left = testing::run_shell("pgrep -u " + me + " -f '^sleep 90[01]$'");
  EXPECT_NE(left.status, 0) << "left behind:\n" << left.output;
}

TEST(Backend, ContextEndKillsTheTree) {
  CADREM_AS_ORDINARY_USER();
  auto b = new_backend_at("sh", "");
  ASSERT_TRUE(b);
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  // Neither sleep would end by itself for about 15 minutes, so a wait() that returns soon shows
  // that the cancel ended them.
  auto p = (*b)->start(ctx, {80, 24}, "sleep 902 & sleep 903");
  ASSERT_TRUE(p);
  cancel();
  Process::Exit e = (*p)->wait();
  EXPECT_EQ(e.code, 1u);
  ASSERT_TRUE(e.error);
  EXPECT_TRUE(e.error->is("context canceled"));
  const std::string me = ::getpwuid(::geteuid())->pw_name;
  EXPECT_NE(testing::run_shell("pgrep -u " + me + " -f '^sleep 90[23]$'").status, 0);
}

// Each case leaves the intermediary gone, or going, when the program asks it to end the tree:
// the program must see an error or an exit, never the signal of a closed socket.
TEST(Backend, AnIntermediaryAlreadyGoneEndsNothingHere) {
  CADREM_AS_ORDINARY_USER();
  char dir[] = "/tmp/cadrem-backend-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  auto b = new_backend_at("sh", dir);
  ASSERT_TRUE(b);
  // The folder had to exist when the back-end was made; removing it now makes each later start
  // fail while the back-end itself stays in use.
  ASSERT_EQ(::rmdir(dir), 0);
  for (int i = 0; i < 10; ++i) {
    auto p = (*b)->start(Context::background(), {80, 24}, "true");
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().text().find("start shell"), std::string::npos) << p.error().text();
  }
  // Cancels that land as the intermediary exits on its own: its lifetime is measured first, and
  // the cancels spread around it.
  auto in_home = new_backend_at("sh", "");
  ASSERT_TRUE(in_home);
  // Returns the time from just before the start until the process is reaped. The cancel is timed
  // from the same moment, so the time spent inside start() counts in both.
  auto run = [&](std::optional<std::chrono::microseconds> cancel_after) {
    auto [ctx, cancel] = Context::with_cancel(Context::background());
    const auto begun = std::chrono::steady_clock::now();
    auto p = (*in_home)->start(ctx, {80, 24}, "exit 0");
    EXPECT_TRUE(p);
    if (!p) return std::chrono::microseconds(0);
    if (cancel_after) {
      std::this_thread::sleep_until(begun + *cancel_after);
      cancel();
    }
    (void)(*p)->wait();
    return std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - begun);
  };
  std::vector<std::chrono::microseconds> lifetimes;
  for (int i = 0; i < 5; ++i) lifetimes.push_back(run(std::nullopt));
  std::sort(lifetimes.begin(), lifetimes.end());
  // The median of five sorted runs, so that one slow run does not shift the cancels.
  const auto typical = lifetimes[2];
  for (int i = 0; i < 150; ++i) {
    // 37 and 50 share no factor, so every 50 rounds give each percentage from 70 to 119 once, and
    // 150 rounds give each three times. With a typical 10 ms, the first cancels come at 7, 10.7
    // and 9.4 ms.
    run(typical * (70 + (i * 37) % 50) / 100);
  }
}

}  // namespace
}  // namespace cadrem::sshterminal
