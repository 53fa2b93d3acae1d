#include "desktop/desktopcontrol/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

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

TEST(InstalledCopy, ExecLineQuotesAndEscapes) {
  EXPECT_EQ(desktop_exec_quote("/home/u/.local/share/Cadrem/Desktop/cadrem-desktop"),
            "\"/home/u/.local/share/Cadrem/Desktop/cadrem-desktop\"");
  // Quoting escapes `"`, backquote, `$` and backslash; `%` doubles; then each backslash doubles.
  EXPECT_EQ(desktop_exec_quote("/a b/\"q\"$x`y`\\z%u"),
            "\"/a b/\\\\\"q\\\\\"\\\\$x\\\\`y\\\\`\\\\\\\\z%%u\"");
  std::string entry = desktop_entry("/opt/c d/cadrem-desktop");
  EXPECT_NE(entry.find("\nExec=\"/opt/c d/cadrem-desktop\" --open %u\n"), std::string::npos);
}

}  // namespace
}  // namespace cadrem::desktopcontrol
