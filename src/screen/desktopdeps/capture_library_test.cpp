/*
 * Runs the store and the loader on real files under a temporary home. The first test follows a
 * module through being laid down, found intact, then altered and restored; the others cover inputs
 * that are refused. The load test starts from the path that capture_library returns and then
 * changes what lies there, so it shows that load_module relies on its own digest check and not on
 * the earlier one.
 */
#include "screen/desktopdeps/capture_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "core/encoding.h"
#include "core/testing.h"
#include "platform/files/testing/home.h"
#include "screen/desktopdeps/errors.h"

namespace cadrem::desktopdeps {
namespace {

using platform::testing::mode_of;
using platform::testing::read_text;
using platform::testing::TempHome;
using platform::testing::write_text;
using test_support::code_of;

// Gives 0 when stat fails. An unchanged number between two calls shows that the file was left in
// place and not replaced.
ino_t inode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(CaptureLibrary, LaysDownTheModuleOnceUnderItsDigest) {
  TempHome home;
  ASSERT_GT(module_bytes().size(), 1000u);
  auto path = capture_library();
  ASSERT_TRUE(path) << path.error().text();
  const std::string folder = home.path("Cadrem/Desktop/Components/" + hex_encode(module_digest()));
  EXPECT_EQ(*path, folder + "/cadrem-capture.so");
  const std::string bytes = read_text(*path);
  EXPECT_TRUE(bytes == std::string(reinterpret_cast<const char*>(module_bytes().data()),
                                   module_bytes().size()));
  EXPECT_EQ(mode_of(*path), 0500u);
  EXPECT_EQ(mode_of(folder), 0700u);
  EXPECT_EQ(mode_of(home.path("Cadrem/Desktop/Components")), 0700u);

  // Already there and intact: not written again.
  const ino_t first = inode(*path);
  ASSERT_TRUE(capture_library());
  EXPECT_EQ(inode(*path), first);

  // Altered on disk: replaced.
  write_text(*path, "not the module", 0500);
  // The altered file is 14 bytes long, well within the read limit, so it is the digest that
  // rejects it.
  auto again = capture_library();
  ASSERT_TRUE(again);
  EXPECT_EQ(read_text(*again).size(), module_bytes().size());
  EXPECT_EQ(std::filesystem::directory_iterator(folder)->path().filename(), "cadrem-capture.so");
}

TEST(CaptureLibrary, RestoreRefusals) {
  TempHome home;
  // Three arbitrary bytes will do, since restore_bundle compares digests and never looks at the
  // file format.
  const Bytes other = {1, 2, 3};
  EXPECT_EQ(code_of(restore_bundle("relative/base", other)), kPathInvalid);
  EXPECT_EQ(code_of(restore_bundle("", other)), kPathInvalid);
  EXPECT_EQ(code_of(restore_bundle(home.root(), ByteView())), kPathInvalid);
  // Other bytes, another folder.
  auto a = restore_bundle(home.root(), other);
  ASSERT_TRUE(a);
  EXPECT_EQ(
      *a, home.root() + "/Components/" + hex_encode(crypto::sha256(other)) + "/cadrem-capture.so");
}

TEST(LoadModule, LoadsTheVerifiedBytesOnly) {
  TempHome home;
  auto path = capture_library();
  ASSERT_TRUE(path);
  auto h = load_module(*path, &module_digest());
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_NE(dlsym(*h, "capture_open"), nullptr);
  dlclose(*h);

  // Swapped after the library was verified: refused, never loaded.
  const std::string elsewhere = home.path("other.so");
  write_text(elsewhere,
             "\x7f"
             "ELF but not the module");
  // The rename puts a different file under the same path, so only a digest taken at load time can
  // notice it.
  std::filesystem::rename(elsewhere, *path);
  auto swapped = load_module(*path, &module_digest());
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().code(), kLoadFailed);

  // A link in its place is not followed.
  std::filesystem::remove(*path);
  // Lays the real module down again, so the link below leads to matching bytes and its refusal
  // comes from O_NOFOLLOW, not from the digest.
  ASSERT_TRUE(capture_library());
  const std::string link = home.path("link.so");
  std::filesystem::create_symlink(*path, link);
  EXPECT_EQ(code_of(load_module(link, &module_digest())), kLoadFailed);
  EXPECT_EQ(code_of(load_module(home.path("missing.so"), nullptr)), kLoadFailed);
}

}  // namespace
}  // namespace cadrem::desktopdeps
