// Exclusive lock files. flock locks belong to the open file description, so two holders in one
// process exclude each other exactly as two processes do (classic fcntl locks would not).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/files/directory.h"

namespace cadrem::platform {

class FileLock {
 public:
  // Opens the lock file in `dir`, creating it empty with mode 0600 when missing. Refuses a symlink
  // or anything but a regular file (kSymlinkRefused, kNotRegular) and a file that is not
  // owner-only (kOwnerMismatch, kModeTooWide).
  static Result<FileLock> open(const Directory& dir, std::string_view name);

  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  // Releases the lock and closes the file.
  ~FileLock();

  // True when the lock is now held, false when another holder has it.
  Result<bool> try_lock();
  // Tries every `poll` until `timeout` has passed since the first attempt.
  Result<bool> lock_within(std::chrono::milliseconds timeout,
                           std::chrono::milliseconds poll = std::chrono::milliseconds(10));
  void unlock();
  bool held() const { return held_; }

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  void close();

  int fd_ = -1;
  bool held_ = false;
};

}  // namespace cadrem::platform
