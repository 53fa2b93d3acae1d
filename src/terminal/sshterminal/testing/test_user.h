// The ordinary users the terminal tests run as. CTest's setup fixture makes them once per run
// (test_users.sh); as root a test re-runs itself as one of them, since the shell back-ends refuse
// euid 0.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace cadrem::sshterminal::testing {

struct TestUser {
  std::string name;
  // Empty unless this process may read the passwords (root or the first user).
  std::string password;
};

// The users of this run; empty when the tests do not run as root.
std::vector<TestUser> test_users();

// True when the calling test should run its body here. As root, runs the current test as the
// first test user (through runuser), records its outcome and returns false.
bool run_here_as_ordinary_user();

// runuser -u USER -- argv..., output captured; returns the exit status and the output.
struct Run {
  int status = -1;
  std::string output;
};
Run run_as(const std::string& user, const std::vector<std::string>& argv);

// Runs a shell command line and returns its status and output (stdout and stderr).
Run run_shell(const std::string& command);

}  // namespace cadrem::sshterminal::testing

// First line of a test that needs an ordinary user.
#define CADREM_AS_ORDINARY_USER()                                             \
  do {                                                                        \
    if (!::cadrem::sshterminal::testing::run_here_as_ordinary_user()) return; \
  } while (0)
