/*
 * Runs Directory and the free functions around it against real files and checks the result on
 * disk. Each test builds its own TempHome, arranges entries with std::filesystem, write_text or
 * plain system calls, calls the operation, then looks at names, modes and contents by separate
 * means such as mode_of and read_text. Refusals are compared by error code, since callers tell
 * cases apart that way. Three tests end with a part that needs root to give a file to another
 * user; without root they skip only that part, after the rest has run.
 */
#include "platform/files/directory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/files/testing/home.h"

namespace cadrem::platform {
namespace {

using testing::mode_of;
using testing::read_text;
using testing::TempHome;
using testing::write_text;
namespace fs = std::filesystem;

TEST(Directory, WriteAllWritesEveryByteOrNamesTheOperation) {
  TempHome home;
  const std::string path = home.path("whole");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The size is 3,145,735 bytes: large enough to make a partial write plausible, and 7 bytes past
  // a round block size so that a lost tail shows.
  Bytes data(3 * 1024 * 1024 + 7);
  // 31 is odd, so the pattern repeats only every 256 bytes; data shifted by any other distance
  // would not compare equal.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 31);
  ASSERT_TRUE(write_all(fd, data));
  ::close(fd);
  auto dir = Directory::open(home.root());
  ASSERT_TRUE(dir);
  // The limit equals the file's size, which must still be accepted: only a file above the limit is
  // too large.
  auto back = dir->read_user_file("whole", data.size());
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == data);

  // Descriptor -1 makes the write fail at once; the third argument must then turn up in the error
  // text.
  auto refused = write_all(-1, data, "write staging file");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(kFileIo));
  EXPECT_NE(refused.error().text().find("write staging file"), std::string::npos);
  EXPECT_TRUE(write_all(-1, {}));  // nothing to write touches nothing
}

TEST(Directory, ReadFilePrefixTakesAtMostTheLimitOfARegularFileOnly) {
  TempHome home;
  write_text(home.path("picture"), "0123456789");
  // Folds a result into one string, so that a failed read shows its error text in the mismatch
  // instead of dereferencing a missing value.
  auto text = [](const Result<Bytes>& r) {
    return r ? std::string(r->begin(), r->end()) : r.error().text();
  };
  EXPECT_EQ(text(read_file_prefix(home.path("picture"), 4)), "0123");
  EXPECT_EQ(text(read_file_prefix(home.path("picture"), 64)), "0123456789");
  // Opening a FIFO for reading normally blocks until a writer comes. None does here, so a blocking
  // open would hang the test rather than fail it.
  ASSERT_EQ(::mkfifo(home.path("pipe").c_str(), 0600), 0);
  EXPECT_TRUE(read_file_prefix(home.path("pipe"), 4).error().is(kNotRegular));  // not waited on
  EXPECT_TRUE(read_file_prefix(home.path("missing"), 4).error().is(kNotFound));
}

TEST(Directory, CreatePrivateDirsMakesOnlyNewFoldersOwnerOnly) {
  TempHome home;
  // The umask trims the mode given at creation, so the chmod that follows sets exactly 0755 and
  // the later check does not depend on the environment.
  fs::create_directory(home.path("old"));
  ::chmod(home.path("old").c_str(), 0755);
  ASSERT_TRUE(create_private_dirs(home.path("old/a/b")));
  EXPECT_EQ(mode_of(home.path("old")), 0755u);
  EXPECT_EQ(mode_of(home.path("old/a")), 0700u);
  EXPECT_EQ(mode_of(home.path("old/a/b")), 0700u);
  // The trailing slash must not be taken for one more, empty component, and folders that already
  // exist count as success.
  ASSERT_TRUE(create_private_dirs(home.path("old/a/b/")));  // again: nothing to do

  // The path exists, but success would promise the caller a folder, so a regular file in its place
  // is an error.
  write_text(home.path("file"), "x");
  EXPECT_TRUE(create_private_dirs(home.path("file")).error().is(kNotDirectory));
}

TEST(Directory, SymlinksAnywhereOnThePathAreRefused) {
  TempHome home;
  fs::create_directories(home.path("real/inner"));
  fs::create_directory_symlink(home.path("real"), home.path("link"));

  EXPECT_TRUE(reject_symlink_path(home.path("real/inner")));
  EXPECT_TRUE(reject_symlink_path(home.path("real/inner/")));
  // The link is a middle component here. O_NOFOLLOW guards only the last component of a path, so a
  // check relying on that flag alone would let this through.
  EXPECT_TRUE(reject_symlink_path(home.path("link/inner")).error().is(kSymlinkRefused));
  EXPECT_TRUE(reject_symlink_path(home.path("link")).error().is(kSymlinkRefused));
  // A trailing slash makes the system resolve the link, so even lstat would report the folder
  // behind it; the refusal must hold for this spelling too.
  EXPECT_TRUE(reject_symlink_path(home.path("link/")).error().is(kSymlinkRefused));
  EXPECT_TRUE(reject_symlink_path(home.path("missing/x")).error().is(kNotFound));

  EXPECT_TRUE(Directory::open(home.path("link")).error().is(kSymlinkRefused));
  write_text(home.path("plain"), "x");
  EXPECT_TRUE(Directory::open(home.path("plain")).error().is(kNotDirectory));
  EXPECT_TRUE(Directory::open(home.path("missing")).error().is(kNotFound));
}

TEST(Directory, SyncFolderFollowsALinkButNeedsAFolder) {
  TempHome home;
  fs::create_directory(home.path("real"));
  fs::create_directory_symlink(home.path("real"), home.path("link"));
  write_text(home.path("plain"), "x");
  EXPECT_TRUE(sync_folder(home.path("real")));
  EXPECT_TRUE(sync_folder(home.path("link")));
  EXPECT_TRUE(sync_folder(home.path("missing")).error().is(kNotFound));
  // The code differs from Directory::open, which reports kNotDirectory for a plain file.
  EXPECT_TRUE(sync_folder(home.path("plain")).error().is(kFileIo));
}

TEST(Directory, MakeOwnerOnlyNarrowsTheMode) {
  TempHome home;
  fs::create_directory(home.path("d"));
  ::chmod(home.path("d").c_str(), 0777);
  auto dir = Directory::open(home.path("d"));
  ASSERT_TRUE(dir);
  // info() is asked again after the change below and must show the new mode; a result remembered
  // from the first call would still say 0777 and fail the last check.
  EXPECT_TRUE(require_owner_only(*dir->info()).error().is(kModeTooWide));
  ASSERT_TRUE(dir->make_owner_only());
  EXPECT_EQ(mode_of(home.path("d")), 0700u);
  EXPECT_TRUE(require_owner_only(*dir->info()));
}

TEST(Directory, ReplaceFileWithAModeSetsItsBitsAndLeavesNoTemporaryFile) {
  TempHome home;
  auto dir = Directory::open(home.root());
  ASSERT_TRUE(dir);
  ASSERT_TRUE(dir->replace_file("tool", as_bytes("v1"), ".tool-", "", 0700));
  EXPECT_EQ(mode_of(home.path("tool")), 0700u);
  // The mode comes from the argument, not from the file being replaced: 0700 becomes 0600 although
  // "tool" already exists.
  ASSERT_TRUE(dir->replace_file("tool", as_bytes("v2"), ".tool-", "", 0600));
  EXPECT_EQ(read_text(home.path("tool")), "v2");
  EXPECT_EQ(mode_of(home.path("tool")), 0600u);

  // A file cannot be renamed over a folder, so this replacement fails after its data has somewhere
  // to go, which is when a temporary file could be left.
  fs::create_directories(home.path("busy/x"));
  EXPECT_TRUE(dir->replace_file("busy", as_bytes("z"), ".tool-", "", 0700).error().is(kFileIo));
  auto names = dir->entries();
  ASSERT_TRUE(names);
  // Looks for the prefix only, because "tool" and "busy" rightly remain in the listing.
  for (const auto& name : *names) EXPECT_EQ(name.find(".tool-"), std::string::npos);
}

TEST(Directory, ReplaceFileIsDurableAndLeavesNoTemporaryFile) {
  TempHome home;
  auto dir = Directory::open(home.root());
  ASSERT_TRUE(dir);
  ASSERT_TRUE(dir->replace_file("data", as_bytes("first"), ".data-", ".tmp"));
  ASSERT_TRUE(dir->replace_file("data", as_bytes("second"), ".data-", ".tmp"));
  EXPECT_EQ(read_text(home.path("data")), "second");
  EXPECT_EQ(mode_of(home.path("data")), 0600u);
  auto names = dir->entries();
  ASSERT_TRUE(names);
  // Comparing the whole listing proves two things: no temporary file survived either call, and
  // entries() leaves out "." and "..".
  EXPECT_EQ(*names, std::vector<std::string>{"data"});

  // A symlink in the target's place is replaced itself; what it pointed to stays untouched.
  write_text(home.path("elsewhere"), "keep");
  fs::create_symlink(home.path("elsewhere"), home.path("linked"));
  ASSERT_TRUE(dir->replace_file("linked", as_bytes("new"), ".data-", ".tmp"));
  EXPECT_EQ(read_text(home.path("elsewhere")), "keep");
  EXPECT_FALSE(fs::is_symlink(home.path("linked")));

  // A failed rename (the target is a non-empty folder) leaves no temporary file behind.
  fs::create_directories(home.path("busy/x"));
  EXPECT_TRUE(dir->replace_file("busy", as_bytes("z"), ".data-", ".tmp").error().is(kFileIo));
  auto after = dir->entries();
  ASSERT_TRUE(after);
  for (const auto& name : *after) EXPECT_EQ(name.find(".data-"), std::string::npos);
}

TEST(Directory, CreateFileNeverReplaces) {
  TempHome home;
  auto dir = Directory::open(home.root());
  ASSERT_TRUE(dir);
  ASSERT_TRUE(dir->create_file("k", as_bytes("one"), ".k-", ".tmp"));
  EXPECT_TRUE(dir->create_file("k", as_bytes("two"), ".k-", ".tmp").error().is(kExists));
  EXPECT_EQ(read_text(home.path("k")), "one");
  // Neither the creation that succeeded nor the one that was refused may leave a second name
  // behind.
  EXPECT_EQ(dir->entries()->size(), 1u);
}

// What a crashed writer left is removed: a lost temporary file and a second link to the file it
// created. Other names, entries that are not regular files and other users' files stay, and
// nothing is removed while another writer is at work in the folder.
TEST(Directory, RemoveStaleTempsTakesOnlyWhatACrashLeft) {
  TempHome home;
  auto dir = Directory::open(home.root());
  ASSERT_TRUE(dir);
  // Returns the number of entries removed. On failure it gives 999, which matches none of the
  // expected counts, so the caller's check fails as well.
  auto sweep = [&] {
    auto n = dir->remove_stale_temps(".k-", ".tmp");
    EXPECT_TRUE(n) << n.error().text();
    return n.value_or(999);
  };
  ASSERT_TRUE(dir->create_file("k", as_bytes("key"), ".k-", ".tmp"));
  write_text(home.path(".k-1.tmp"), "lost");
  // This is a second name for the same file, so removing it must leave "k" with its content, as
  // checked after the sweep.
  fs::create_hard_link(home.path("k"), home.path(".k-22.tmp"));
  // The first four names each miss the pattern in one way: no digits, nothing between prefix and
  // suffix, another prefix, a longer suffix. The last two fit the pattern and must survive because
  // of their kind, a folder and a symlink.
  const std::vector<std::string> kept = {".k-x.tmp",  ".k-.tmp",  ".j-3.tmp",
                                         ".k-4.tmpx", ".k-5.tmp", ".k-6.tmp"};
  for (size_t i = 0; i < 4; ++i) write_text(home.path(kept[i]), "keep");
  fs::create_directory(home.path(".k-5.tmp"));
  // The link leads to a regular file, so a check that followed it would take the entry for a stale
  // temporary file.
  fs::create_symlink(home.path("k"), home.path(".k-6.tmp"));

  {
    // A writer holds the folder while its temporary file exists.
    const int writer = ::open(home.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    // A shared lock conflicts only with exclusive requests. This thread releases it after the
    // sweep, so a sweep that waited for the lock would never return; it must give up and report 0.
    ASSERT_EQ(::flock(writer, LOCK_SH), 0);
    EXPECT_EQ(sweep(), 0u);
    ::close(writer);
  }
  EXPECT_TRUE(fs::exists(home.path(".k-1.tmp")));
  // The two are ".k-1.tmp" and ".k-22.tmp"; with the writer's descriptor closed, its lock is gone.
  EXPECT_EQ(sweep(), 2u);
  EXPECT_FALSE(fs::exists(home.path(".k-1.tmp")));
  EXPECT_FALSE(fs::exists(home.path(".k-22.tmp")));
  EXPECT_EQ(read_text(home.path("k")), "key");
  // symlink_status looks at the entry itself, so the link counts as present whatever its target
  // is.
  for (const auto& name : kept)
    EXPECT_TRUE(fs::exists(fs::symlink_status(home.path(name)))) << name;

  auto nobody = testing::foreign_user();
  if (!nobody) GTEST_SKIP() << "needs root to hand a file to another user";
  // Name and kind both fit, and root could delete the file, so only the check of its owner keeps
  // it.
  write_text(home.path(".k-7.tmp"), "theirs");
  ASSERT_EQ(::chown(home.path(".k-7.tmp").c_str(), *nobody, *nobody), 0);
  EXPECT_EQ(sweep(), 0u);
  EXPECT_TRUE(fs::exists(home.path(".k-7.tmp")));
}

TEST(Directory, ReadPrivateFileRefusesWhatIsNotOwnerOnly) {
  TempHome home;
  auto dir = Directory::open(home.root());
  ASSERT_TRUE(dir);
  write_text(home.path("ok"), "secret", 0600);
  write_text(home.path("wide"), "secret", 0640);
  write_text(home.path("big"), "0123456789", 0600);
  fs::create_symlink(home.path("ok"), home.path("link"));
  // Mode 0600 would pass the mode check, so the refusal has to come from the kind of entry.
  ASSERT_EQ(::mkfifo(home.path("fifo").c_str(), 0600), 0);
  fs::create_directory(home.path("sub"));

  auto ok = dir->read_private_file("ok", 64);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->chars(), "secret");
  struct Case {
    const char* name;
    std::string_view code;
  } cases[] = {{"wide", kModeTooWide}, {"big", kTooLarge},   {"link", kSymlinkRefused},
               {"fifo", kNotRegular},  {"sub", kNotRegular}, {"absent", kNotFound}};
  for (const auto& c : cases) {
    // With a limit of 9, the 10 bytes of "big" are exactly one too many.
    auto r = dir->read_private_file(c.name, 9);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(c.code)) << c.name << ": " << r.error().text();
  }

  auto nobody = testing::foreign_user();
  if (!nobody) GTEST_SKIP() << "needs root to hand a file to another user";
  // The mode is acceptable and root can open the file, which leaves the owner as the one reason to
  // refuse.
  write_text(home.path("foreign"), "secret", 0600);
  ASSERT_EQ(::chown(home.path("foreign").c_str(), *nobody, *nobody), 0);
  EXPECT_TRUE(dir->read_private_file("foreign", 64).error().is(kOwnerMismatch));
}

// A file the user edits by hand keeps whatever mode the editor gave it; only whose it is and
// what it is are checked.
TEST(Directory, ReadUserFileTakesAnyModeButOnlyTheUsersRegularFiles) {
  TempHome home;
  auto dir = Directory::open(home.root());
  ASSERT_TRUE(dir);
  // The last round leaves "edited" with mode 0666, which the check of the private reader further
  // down relies on.
  for (mode_t mode : {0400, 0600, 0644, 0666}) {
    // After the 0400 round an ordinary user could not open the file for writing again. Removing it
    // needs only rights on the folder, and removing a missing file in the first round is no error.
    fs::remove(home.path("edited"));
    write_text(home.path("edited"), "{}", mode);
    auto r = dir->read_user_file("edited", 64);
    ASSERT_TRUE(r) << std::oct << mode << ": " << r.error().text();
    EXPECT_EQ(std::string(r->begin(), r->end()), "{}");
  }
  write_text(home.path("big"), "0123456789", 0644);
  fs::create_symlink(home.path("edited"), home.path("link"));
  ASSERT_EQ(::mkfifo(home.path("fifo").c_str(), 0644), 0);
  fs::create_directory(home.path("sub"));
  struct Case {
    const char* name;
    std::string_view code;
  } cases[] = {{"big", kTooLarge},
               {"link", kSymlinkRefused},
               {"fifo", kNotRegular},
               {"sub", kNotRegular},
               {"absent", kNotFound}};
  for (const auto& c : cases) {
    auto r = dir->read_user_file(c.name, 9);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().is(c.code)) << c.name << ": " << r.error().text();
  }
  // The private reader stays as strict as before.
  EXPECT_TRUE(dir->read_private_file("edited", 64).error().is(kModeTooWide));

  auto nobody = testing::foreign_user();
  if (!nobody) GTEST_SKIP() << "needs root to hand a file to another user";
  write_text(home.path("foreign"), "{}", 0644);
  ASSERT_EQ(::chown(home.path("foreign").c_str(), *nobody, *nobody), 0);
  EXPECT_TRUE(dir->read_user_file("foreign", 64).error().is(kOwnerMismatch));
}

}  // namespace
}  // namespace cadrem::platform
