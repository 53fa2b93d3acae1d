/*
 * Checks FileLock between two objects in one process, against a child process, and on entries it
 * must refuse. The child takes the lock with plain flock, so the test also shows that FileLock
 * works with holders that do not use the class.
 */
#include "platform/files/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "platform/files/testing/home.h"

namespace cadrem::platform {
namespace {

using namespace std::chrono_literals;
using testing::TempHome;

// Holds the lock file from a child process for `hold`; returns once the child has it.
pid_t hold_in_child(const std::string& path, std::chrono::milliseconds hold) {
  // The pipe carries one byte from child to parent, which makes the parent wait until the child
  // has tried for the lock.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls here: the parent may have threads.
    int fd = ::open(path.c_str(), O_RDWR);
    // The open has no O_CREAT, so the caller must have created the lock file first. The lock ends
    // when the child exits.
    char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 1 : 0;
    (void)!::write(ready[1], &ok, 1);
    struct timespec ts = {static_cast<time_t>(hold.count() / 1000),
                          static_cast<long>((hold.count() % 1000) * 1000000)};
    ::nanosleep(&ts, nullptr);
    ::_exit(0);
  }
  ::close(ready[1]);
  // Stays 0 if the fork failed or the child died before writing: with the parent's write end
  // closed, read then meets end of file, and the result is -1.
  char ok = 0;
  (void)!::read(ready[0], &ok, 1);
  ::close(ready[0]);
  return ok ? pid : -1;
}

TEST(FileLock, TwoHoldersInOneProcessExcludeEachOther) {
  TempHome home;
  auto dir = Directory::open(home.root());
  ASSERT_TRUE(dir);
  auto a = FileLock::open(*dir, "x.lock");
  auto b = FileLock::open(*dir, "x.lock");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(testing::mode_of(home.path("x.lock")), 0600u);
  ASSERT_EQ(a->try_lock(), true);
  EXPECT_EQ(b->try_lock(), false);
  a->unlock();
  EXPECT_EQ(b->try_lock(), true);
  EXPECT_EQ(a->try_lock(), false);
  { FileLock gone = std::move(*b); }  // destruction releases
  // Moving handed b's descriptor and held flag to the temporary object, whose destructor released
  // the lock.
  EXPECT_EQ(a->try_lock(), true);
}

TEST(FileLock, AnotherProcessHoldingTheLockIsWaitedForThenGivenUp) {
  TempHome home;
  auto dir = Directory::open(home.root());
  ASSERT_TRUE(dir);
  auto lock = FileLock::open(*dir, "x.lock");
  ASSERT_TRUE(lock);

  pid_t child = hold_in_child(home.path("x.lock"), 300ms);
  ASSERT_GT(child, 0);
  auto start = std::chrono::steady_clock::now();
  // The child keeps the lock for 300 ms, so a wait of 100 ms should run out, while the 2000 ms
  // wait below outlasts it.
  EXPECT_EQ(lock->lock_within(100ms), false);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 100ms);
  EXPECT_EQ(lock->lock_within(2000ms), true);  // the child lets go after 300 ms
  int status = 0;
  ::waitpid(child, &status, 0);
}

TEST(FileLock, RefusesLinksFoldersAndForeignFiles) {
  TempHome home;
  auto dir = Directory::open(home.root());
  ASSERT_TRUE(dir);
  testing::write_text(home.path("real"), "", 0600);
  std::filesystem::create_symlink(home.path("real"), home.path("link.lock"));
  std::filesystem::create_directory(home.path("dir.lock"));
  testing::write_text(home.path("wide.lock"), "", 0666);
  EXPECT_TRUE(FileLock::open(*dir, "link.lock").error().is(kSymlinkRefused));
  EXPECT_TRUE(FileLock::open(*dir, "dir.lock").error().is(kNotRegular));
  EXPECT_TRUE(FileLock::open(*dir, "wide.lock").error().is(kModeTooWide));

  auto nobody = testing::foreign_user();
  if (!nobody) GTEST_SKIP() << "needs root to hand a file to another user";
  testing::write_text(home.path("foreign.lock"), "", 0600);
  ASSERT_EQ(::chown(home.path("foreign.lock").c_str(), *nobody, *nobody), 0);
  EXPECT_TRUE(FileLock::open(*dir, "foreign.lock").error().is(kOwnerMismatch));
}

}  // namespace
}  // namespace cadrem::platform
