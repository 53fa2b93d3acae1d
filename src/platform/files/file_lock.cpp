/*
 * Implements a lock between holders with flock on a file that stays in place after release. open()
 * checks the entry, opens or creates it and checks the descriptor again; the object then owns that
 * descriptor and a flag saying whether the lock is held. lock_within() repeats try_lock(), and the
 * destructor and move assignment both give everything up through close().
 */
#include "platform/files/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace cadrem::platform {

Result<FileLock> FileLock::open(const Directory& dir, std::string_view name) {
  std::string n(name);
  auto existing = dir.stat(name);
  if (existing) {
    if (existing->kind == EntryKind::kSymlink) return fail(kSymlinkRefused);
    if (existing->kind != EntryKind::kRegular) return fail(kNotRegular);
  } else if (!existing.error().is(kNotFound)) {
    return std::unexpected(existing.error());
  }
  // The entry may have changed since the stat, so O_NOFOLLOW refuses a link that appeared
  // meanwhile and fstat below judges the file actually opened.
  int fd =
      ::openat(dir.fd(), n.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return fail(kSymlinkRefused);
    return std::unexpected(errno_error("open lock", errno));
  }
  // From here the object owns the descriptor, so each early return below closes it.
  FileLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_error("fstat", errno));
  EntryInfo info = entry_info(st);
  if (info.kind != EntryKind::kRegular) return fail(kNotRegular);
  CADREM_TRY(require_owner_only(info));
  return lock;
}

FileLock::FileLock(FileLock&& o) noexcept : fd_(o.fd_), held_(o.held_) {
  o.fd_ = -1;
  o.held_ = false;
}

FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = o.fd_;
    held_ = o.held_;
    o.fd_ = -1;
    o.held_ = false;
  }
  return *this;
}

FileLock::~FileLock() { close(); }

void FileLock::close() {
  unlock();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<bool> FileLock::try_lock() {
  if (held_) return true;
  for (;;) {
    if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
      held_ = true;
      return true;
    }
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return std::unexpected(errno_error("flock", errno));
  }
}

Result<bool> FileLock::lock_within(std::chrono::milliseconds timeout,
                                   std::chrono::milliseconds poll) {
  // The deadline is tested after an attempt, so a timeout of 0 still tries once.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    CADREM_ASSIGN(bool got, try_lock());
    if (got) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(poll);
  }
}

void FileLock::unlock() {
  if (held_ && fd_ >= 0) ::flock(fd_, LOCK_UN);
  held_ = false;
}

}  // namespace cadrem::platform
