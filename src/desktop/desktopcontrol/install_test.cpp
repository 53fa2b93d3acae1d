#include "desktop/desktopcontrol/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "desktop/desktopcontrol/errors.h"
#include "platform/files/directory.h"
#include "platform/files/testing/home.h"

namespace cadrem::desktopcontrol {
namespace {

namespace fs = std::filesystem;

ino_t inode(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(InstalledCopy, CopiedOnlyWhenItDiffers) {
  platform::testing::TempHome home;
  std::string folder = home.path("Cadrem/Desktop");
  std::string a = home.path("a");
  std::string b = home.path("b");
  std::ofstream(a) << "build one";
  std::ofstream(b) << "build two";

  auto target = install_desktop_binary(a, folder);
  ASSERT_TRUE(target) << target.error().text();
  EXPECT_EQ(*target, folder + "/cadrem-desktop");
  struct stat st {};
  ASSERT_EQ(::stat(target->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ino_t first = inode(*target);

  ASSERT_TRUE(install_desktop_binary(a, folder));  // same digest: nothing written
  EXPECT_EQ(inode(*target), first);
  ASSERT_TRUE(install_desktop_binary(*target, folder));  // the installed copy itself
  EXPECT_EQ(inode(*target), first);

  ASSERT_TRUE(install_desktop_binary(b, folder));  // another build replaces it
  EXPECT_NE(inode(*target), first);
  std::ifstream in(*target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "build two");
  for (const auto& e : fs::directory_iterator(folder)) {
    EXPECT_EQ(e.path().filename(), "cadrem-desktop");
  }
  EXPECT_FALSE(install_desktop_binary(home.path("missing"), folder));
  auto missing = desktop_binaries_equal(a, home.path("missing"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(platform::kNotFound));
}

TEST(InstalledCopy, ExecLineQuotesOnlyWhatItMust) {
  struct Case {
    std::string path;
    std::string exec;  // empty: refused
  };
  for (const auto& c : std::vector<Case>{
           {"/home/u/.local/share/Cadrem/Desktop/cadrem-desktop",
            "/home/u/.local/share/Cadrem/Desktop/cadrem-desktop"},
           {"/home/ü/a-b_c.d+e=f,g@h:i/cadrem-desktop", "/home/ü/a-b_c.d+e=f,g@h:i/cadrem-desktop"},
           {"/opt/c d/cadrem-desktop", "\"/opt/c d/cadrem-desktop\""},
           {"/opt/it's/x", "\"/opt/it's/x\""},
           {"/opt/a~b/x", "\"/opt/a~b/x\""},
           {"/opt/a\tb/x", "\"/opt/a\\tb/x\""},
           // Quoting escapes `"`, backquote, `$` and backslash; then each backslash doubles.
           {"/a/\"q\"$x`y`\\z", "\"/a/\\\\\"q\\\\\"\\\\$x\\\\`y\\\\`\\\\\\\\z\""},
           {"/data/50%/cadrem-desktop", ""},
           {"/data/%u/cadrem-desktop", ""},
           {"/data/\xff/cadrem-desktop", ""},
       }) {
    auto exec = desktop_exec_path(c.path);
    if (c.exec.empty()) {
      ASSERT_FALSE(exec) << c.path;
      EXPECT_EQ(exec.error().code(), kInstallPathUnsupported) << c.path;
      EXPECT_FALSE(desktop_entry(c.path));
    } else {
      ASSERT_TRUE(exec) << c.path;
      EXPECT_EQ(*exec, c.exec) << c.path;
    }
  }
  auto entry = desktop_entry("/opt/cadrem/cadrem-desktop");
  ASSERT_TRUE(entry);
  EXPECT_NE(entry->find("\nExec=/opt/cadrem/cadrem-desktop --open %u\n"), std::string::npos);
}

// Sets an environment variable for the life of the value, then puts the old one back.
class EnvVar {
 public:
  EnvVar(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~EnvVar() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The registered entry as both launchers read it: GLib's (gio open) and the generic xdg-open of a
// window manager without a desktop environment. The handler is a script that records its
// arguments; with no handler found xdg-open's browser fallback is `false`, so nothing else runs.
TEST(SchemeHandler, BothLaunchersStartTheRegisteredProgram) {
  platform::testing::TempHome home;
  EnvVar data("XDG_DATA_HOME", home.path("data"));
  EnvVar config("XDG_CONFIG_HOME", home.path("config"));
  EnvVar user_home("HOME", home.root());
  const std::string link = "cadrem://remote?origin=https%3A%2F%2Fx.example&request=1";
  const std::string record = home.path("args");
  auto launch = [&](const std::string& launcher) {
    fs::remove(record);
    std::string cmd =
        "env -i PATH=/usr/bin:/bin HOME=" + home.root() + " XDG_DATA_HOME=" + home.path("data") +
        " XDG_CONFIG_HOME=" + home.path("config") + " DISPLAY=:cadrem-none BROWSER=false " +
        launcher + " '" + link + "' >/dev/null 2>&1";
    int rc = std::system(cmd.c_str());
    // gio does not wait for the program it starts.
    for (int i = 0; i < 100 && !fs::exists(record + ".done"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::ifstream in(record);
    std::string got(std::istreambuf_iterator<char>(in), {});
    fs::remove(record + ".done");
    return std::pair{rc, got};
  };
  struct Case {
    std::string folder;
    bool generic;  // the generic xdg-open runs the first word as written: only an unquoted one
  };
  for (const auto& c :
       std::vector<Case>{{"plain", true}, {"with space", false}, {"it's $x & (y)", false}}) {
    const std::string dir = home.path(c.folder);
    fs::create_directories(dir);
    const std::string program = dir + "/cadrem-desktop";
    platform::testing::write_text(
        program, "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + record + "\ntouch " + record + ".done\n",
        0700);
    ASSERT_TRUE(register_desktop_handler(program)) << c.folder;
    auto [gio_rc, gio_args] = launch("gio open");
    EXPECT_EQ(gio_args, "--open\n" + link + "\n") << c.folder << " (gio exit " << gio_rc << ")";
    if (c.generic) {
      auto [rc, args] = launch("xdg-open");
      EXPECT_EQ(rc, 0) << c.folder;
      EXPECT_EQ(args, "--open\n" + link + "\n") << c.folder;
    }
  }

  // A base folder with "%" is refused before anything is written.
  const std::string percent = home.path("100%");
  auto refused = register_desktop_protocol(percent);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), kInstallPathUnsupported);
  EXPECT_NE(refused.error().text().find("\"%\""), std::string::npos) << refused.error().text();
  EXPECT_FALSE(fs::exists(percent));
}

}  // namespace
}  // namespace cadrem::desktopcontrol
