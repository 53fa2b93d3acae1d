/*
 * Lets tests that need an ordinary user work when the suite is started as root. test_users reads
 * the accounts from a list file, and run_as wraps a command in runuser and passes it to run_shell.
 * run_here_as_ordinary_user joins them: it starts the test binary again, filtered to the current
 * test, and reports the child's result in the parent.
 */
#include "terminal/sshterminal/testing/test_user.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <sstream>

extern char** environ;

namespace cadrem::sshterminal::testing {

std::vector<TestUser> test_users() {
  std::vector<TestUser> users;
  if (::geteuid() != 0 && !std::ifstream(CADREM_TERMINAL_TEST_USERS)) return users;
  std::ifstream in(CADREM_TERMINAL_TEST_USERS);
  std::string kind, name;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream row(line);
    // Only rows whose first word is "user" count; the password stays empty until the secrets file
    // supplies it.
    if (row >> kind >> name && kind == "user") users.push_back({name, ""});
  }
  // Matched by name. If this file cannot be opened the loop reads nothing and the passwords stay
  // empty.
  std::ifstream secrets(std::string(CADREM_TERMINAL_TEST_USERS) + ".secret");
  std::string pass;
  while (secrets >> name >> pass) {
    for (TestUser& u : users) {
      if (u.name == name) u.password = pass;
    }
  }
  return users;
}

Run run_as(const std::string& user, const std::vector<std::string>& argv) {
  std::vector<std::string> full = {"/usr/sbin/runuser", "-u", user, "--"};
  full.insert(full.end(), argv.begin(), argv.end());
  std::string command;
  for (const std::string& a : full) {
    command += "'";
    // Each argument is quoted separately, so spaces and shell characters in argv reach the program
    // unchanged.
    for (char c : a) command += c == '\'' ? std::string("'\\''") : std::string(1, c);
    command += "' ";
  }
  return run_shell(command);
}

Run run_shell(const std::string& command) {
  Run r;
  std::string line = command + " 2>&1";
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return r;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) r.output.append(buf.data(), n);
  int status = ::pclose(p);
  // A shell killed by a signal has no exit status and gives -1, the same value Run holds when
  // popen fails.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

bool run_here_as_ordinary_user() {
  // This also ends the recursion: the child runs with a non-zero euid, returns true here and
  // executes the test body.
  if (::geteuid() != 0) return true;
  std::vector<TestUser> users = test_users();
  if (users.empty()) {
    ADD_FAILURE() << "as root this test runs as a user made by the CTest fixture terminal_users";
    return false;
  }
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  char exe[4096];
  // readlink adds no terminator, so one byte is kept back for it.
  ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (len <= 0) {
    ADD_FAILURE() << "cannot find the test binary";
    return false;
  }
  exe[len] = '\0';
  Run r = run_as(users[0].name, {exe, filter});
  EXPECT_EQ(r.status, 0) << "as " << users[0].name << ":\n" << r.output;
  // gtest exits with 0 even when the filter matches nothing or the test is skipped, so a zero
  // status must be backed by the line saying one test passed.
  if (r.output.find("[  PASSED  ] 1 test") == std::string::npos && r.status == 0) {
    ADD_FAILURE() << "the test did not run as " << users[0].name << ":\n" << r.output;
  }
  return false;
}

}  // namespace cadrem::sshterminal::testing
