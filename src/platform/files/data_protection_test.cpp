/*
 * Runs sealing and opening against real key files in a temporary home. The tests cover the round
 * trip, damaged input, key files and folders with the wrong access, and threads racing to make the
 * first key. Failures are checked through the error codes, both the outer one and, for refused
 * keys, the cause wrapped inside it.
 */
#include "platform/files/data_protection.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include "platform/files/directory.h"
#include "platform/files/testing/home.h"

namespace cadrem::platform {
namespace {

using testing::mode_of;
using testing::TempHome;
namespace fs = std::filesystem;

constexpr std::string_view kPlain = "the quick brown fox, sealed for one user";

TEST(DataProtection, RoundTripUnderAnOwnerOnlyKeyMadeOnFirstUse) {
  TempHome home;
  auto key_path = protection_key_path();
  ASSERT_TRUE(key_path);
  // Asking for the path must not create the key.
  EXPECT_FALSE(fs::exists(*key_path));

  auto sealed = protect_for_user(as_bytes(kPlain));
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(mode_of(*key_path), 0600u);
  EXPECT_EQ(mode_of(fs::path(*key_path).parent_path()), 0700u);
  // The file holds the raw 256-bit key and nothing else.
  EXPECT_EQ(fs::file_size(*key_path), 32u);
  EXPECT_EQ(std::string(as_chars(*sealed)).find("quick"), std::string::npos);

  auto again = protect_for_user(as_bytes(kPlain));
  ASSERT_TRUE(again);
  EXPECT_NE(*sealed, *again);  // fresh nonce every time
  for (const auto* s : {&*sealed, &*again}) {
    auto opened = unprotect_for_user(*s);
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_EQ(opened->chars(), kPlain);
  }
}

TEST(DataProtection, TamperedTruncatedOrForeignSealsDoNotOpen) {
  TempHome home;
  auto sealed = protect_for_user(as_bytes(kPlain));
  ASSERT_TRUE(sealed);

  Bytes flipped = *sealed;
  // kPlain is 40 bytes, so the seal is 4 + 12 + 40 + 16 = 72 bytes and index 36 falls inside the
  // ciphertext; the tag no longer matches.
  flipped[flipped.size() / 2] ^= 1;
  Bytes header = *sealed;
  // Changes the last header byte, which the header comparison refuses before a key is loaded.
  header[3] = 2;
  // 20 bytes still hold the header and nonce but are under the minimum of 32.
  Bytes shortened(sealed->begin(), sealed->begin() + 20);
  for (const Bytes& bad : {flipped, header, shortened, Bytes{}}) {
    auto r = unprotect_for_user(bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kUnprotectFailed));
  }

  // Another user's data folder has another key; before any key exists nothing is created.
  home.switch_to("other-user");
  auto key_path = protection_key_path();
  EXPECT_TRUE(unprotect_for_user(*sealed).error().is(kUnprotectFailed));
  EXPECT_FALSE(fs::exists(fs::path(*key_path).parent_path()));
  // Gives the second user a key, so that the next open fails on the wrong key and not on a missing
  // one.
  ASSERT_TRUE(protect_for_user(as_bytes("x")));
  EXPECT_TRUE(unprotect_for_user(*sealed).error().is(kUnprotectFailed));
}

TEST(DataProtection, KeyFileOrFolderNotOwnerOnlyIsRefused) {
  struct Case {
    const char* what;
    void (*spoil)(const std::string& key);
    std::string_view cause;
  } cases[] = {
      {"key 0644", [](const std::string& k) { ::chmod(k.c_str(), 0644); }, kModeTooWide},
      {"folder 0755",
       [](const std::string& k) { ::chmod(fs::path(k).parent_path().c_str(), 0755); },
       kModeTooWide},
      {"key is a symlink",
       [](const std::string& k) {
         // The real file keeps its owner and mode, so the link itself is the only ground for
         // refusal.
         fs::rename(k, k + ".real");
         fs::create_symlink(k + ".real", k);
       },
       kSymlinkRefused},
      {"key is short", [](const std::string& k) { testing::write_text(k, "short", 0600); },
       "PLATFORM_PROTECTION_KEY_INVALID"},
  };
  for (const auto& c : cases) {
    // A new home for each case, so damage done by one row can't reach the next.
    TempHome home;
    auto sealed = protect_for_user(as_bytes(kPlain));
    ASSERT_TRUE(sealed);
    c.spoil(*protection_key_path());
    auto opened = unprotect_for_user(*sealed);
    ASSERT_FALSE(opened) << c.what;
    EXPECT_TRUE(opened.error().is(kUnprotectFailed)) << c.what;
    EXPECT_TRUE(opened.error().is(c.cause)) << c.what << ": " << opened.error().text();
    EXPECT_TRUE(protect_for_user(as_bytes("x")).error().is(c.cause)) << c.what;
  }

  auto nobody = testing::foreign_user();
  if (!nobody) GTEST_SKIP() << "needs root to hand a file to another user";
  TempHome home;
  ASSERT_TRUE(protect_for_user(as_bytes(kPlain)));
  std::string key = *protection_key_path();
  // The mode stays 0600, which leaves the owner as the only thing wrong.
  ASSERT_EQ(::chown(key.c_str(), *nobody, *nobody), 0);
  EXPECT_TRUE(protect_for_user(as_bytes("x")).error().is(kOwnerMismatch));
  // The key goes back to root first, so the last check can fail only on the folder's owner.
  ASSERT_EQ(::chown(key.c_str(), 0, 0), 0);
  ASSERT_EQ(::chown(fs::path(key).parent_path().c_str(), *nobody, *nobody), 0);
  EXPECT_TRUE(protect_for_user(as_bytes("x")).error().is(kOwnerMismatch));
}

TEST(DataProtection, ConcurrentFirstUsesAgreeOnOneKey) {
  TempHome home;
  // Every slot starts as a failure, so a thread that stored nothing would be noticed.
  std::vector<Result<Bytes>> sealed(8, fail("unset"));
  {
    // The inner scope joins the threads when the vector is destroyed; only then are the results
    // read.
    std::vector<std::jthread> threads;
    for (auto& s : sealed) threads.emplace_back([&s] { s = protect_for_user(as_bytes(kPlain)); });
  }
  for (const auto& s : sealed) {
    ASSERT_TRUE(s) << s.error().text();
    // Opening uses the key on disk, so a thread that had sealed with a losing key of its own would
    // fail here.
    auto opened = unprotect_for_user(*s);
    ASSERT_TRUE(opened) << opened.error().text();
  }
  auto dir = Directory::open(fs::path(*protection_key_path()).parent_path());
  EXPECT_EQ(dir->entries()->size(), 1u);  // no temporary file left
}

}  // namespace
}  // namespace cadrem::platform
