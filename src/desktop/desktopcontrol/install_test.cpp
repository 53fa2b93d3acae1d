#include "desktop/desktopcontrol/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

// What install_desktop_binary returns when run as another, unprivileged user (root ignores a
// folder's write bits): "ok" or the error text, read back from a forked child.
std::string install_as_nobody(const std::string& source, const std::string& folder) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) {
      out = "setuid failed";
    } else {
      auto r = install_desktop_binary(source, folder);
      out = r ? "ok" : r.error().text();
    }
    ssize_t n = ::write(fds[1], out.data(), out.size());
    ::_exit(n == static_cast<ssize_t>(out.size()) ? 0 : 1);
  }
  ::close(fds[1]);
  std::string got;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return got;
}

// A copy that cannot take the installed copy's name says so with the system's reason; one that
// cannot even be staged says why; neither leaves a staging file or touches the installed copy.
TEST(InstalledCopy, AFailedReplaceNamesTheRunningCopyAndLeavesNoStagingFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  platform::testing::TempHome home;
  ::chmod(home.root().c_str(), 0755);
  const std::string source = home.path("new-build");
  platform::testing::write_text(source, "build two", 0755);
  struct Case {
    std::string what;
    mode_t mode;
    uid_t owner;       // of the folder; the installed copy stays root's
    std::string text;  // the start of the error
  };
  for (const auto& c : std::vector<Case>{
           // Anyone may add a file, but only the owner may replace root's installed copy.
           {"sticky", 01777, 0, "DESKTOP_INSTALL_CLOSE_RUNNING_COPY: Operation not permitted"},
           // The folder refuses the staging file: the same fix, free the folder.
           {"read-only", 0555, 65534, "DESKTOP_INSTALL_CLOSE_RUNNING_COPY: Permission denied"},
           // With no installed copy there is no running copy to name.
           {"read-only, first install", 0555, 65534,
            "PLATFORM_FILE_IO_FAILED: create staging file: Permission denied"},
       }) {
    const std::string folder = home.path(c.what);
    const bool first = c.what.ends_with("first install");
    fs::create_directories(folder);
    if (!first) platform::testing::write_text(folder + "/cadrem-desktop", "build one", 0755);
    ASSERT_EQ(::chown(folder.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(folder.c_str(), c.mode), 0);
    EXPECT_EQ(install_as_nobody(source, folder), c.text) << c.what;
    if (first) {
      EXPECT_TRUE(fs::is_empty(folder)) << c.what;
      continue;
    }
    std::ifstream in(folder + "/cadrem-desktop");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "build one") << c.what;
    for (const auto& e : fs::directory_iterator(folder)) {
      EXPECT_EQ(e.path().filename(), "cadrem-desktop") << c.what;
    }
  }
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
  EXPECT_NE(entry->find("\nIcon=cadrem-desktop\n"), std::string::npos) << *entry;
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

// Each size in its own hicolor folder; a second install with the same bytes writes nothing, new
// bytes replace the file.
TEST(SchemeHandler, IconsGoToTheUsersIconTheme) {
  platform::testing::TempHome home;
  EnvVar data("XDG_DATA_HOME", home.path("data"));
  std::vector<DesktopIcon> icons = {{16, "png sixteen"}, {256, "png two-five-six"}};
  ASSERT_TRUE(install_desktop_icons(icons));
  auto path = [&](int n) {
    return home.path("data/icons/hicolor/" + std::to_string(n) + "x" + std::to_string(n) +
                     "/apps/cadrem-desktop.png");
  };
  EXPECT_EQ(platform::testing::read_text(path(16)), "png sixteen");
  EXPECT_EQ(platform::testing::read_text(path(256)), "png two-five-six");
  struct stat st {};
  ASSERT_EQ(::stat(path(16).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ino_t first = inode(path(16));
  ASSERT_TRUE(install_desktop_icons(icons));
  EXPECT_EQ(inode(path(16)), first);
  icons[0].png = "png sixteen, redrawn";
  ASSERT_TRUE(install_desktop_icons(icons));
  EXPECT_NE(inode(path(16)), first);
  EXPECT_EQ(platform::testing::read_text(path(16)), "png sixteen, redrawn");
  for (const auto& e : fs::directory_iterator(home.path("data/icons/hicolor/16x16/apps"))) {
    EXPECT_EQ(e.path().filename(), "cadrem-desktop.png");
  }
}

}  // namespace
}  // namespace cadrem::desktopcontrol
