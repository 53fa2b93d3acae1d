/*
 * Checks which variable wins when app_data_dir picks its base folder, by running a table of
 * environments through it. Every row sets or unsets all three variables, so nothing inherited from
 * the shell can decide a result.
 */
#include "platform/files/app_data.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace cadrem::platform {
namespace {

// Puts one environment variable back at the end of scope. old_ is optional because a variable that
// was unset must be unset again, not left empty.
class EnvGuard {
 public:
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }
  void set(const char* v) {
    if (v)
      ::setenv(name_, v, 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Not copied, so the name must outlive the guard; the string literals used below do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(AppData, FollowsLocalAppDataThenXdgThenHome) {
  struct Case {
    const char* local;
    const char* xdg;
    const char* home;
    const char* want;
  } cases[] = {
      {"/tmp/la", "/tmp/xdg", "/home/u", "/tmp/la/Cadrem/Desktop"},
      {"/tmp/la/", nullptr, "/home/u", "/tmp/la/Cadrem/Desktop"},
      {"", "/tmp/xdg", "/home/u", "/tmp/xdg/Cadrem/Desktop"},
      {nullptr, "/tmp/xdg", "/home/u", "/tmp/xdg/Cadrem/Desktop"},
      {nullptr, nullptr, "/home/u", "/home/u/.local/share/Cadrem/Desktop"},
      // A relative XDG_DATA_HOME is to be ignored.
      {nullptr, "relative/data", "/home/u", "/home/u/.local/share/Cadrem/Desktop"},
  };
  EnvGuard local("LOCALAPPDATA"), xdg("XDG_DATA_HOME"), home("HOME");
  for (const auto& c : cases) {
    local.set(c.local);
    xdg.set(c.xdg);
    home.set(c.home);
    auto dir = app_data_dir();
    ASSERT_TRUE(dir.has_value()) << dir.error().text();
    EXPECT_EQ(*dir, c.want);
  }
}

}  // namespace
}  // namespace cadrem::platform
