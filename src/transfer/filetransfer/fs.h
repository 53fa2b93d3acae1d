// Small POSIX helpers shared by the source, checkpoint and commit code of this package.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <span>
#include <string>

#include "core/bytes.h"
#include "core/error.h"

namespace cadrem::filetransfer::fs {

// An owned descriptor, closed when it dies.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { (void)close(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closing a closed descriptor succeeds.
  Status close();

 private:
  int fd_ = -1;
};

// The entry itself, never a link's target; nullopt when it does not exist.
Result<std::optional<struct stat>> lstat_entry(const std::string& path);
Result<struct stat> fstat_fd(int fd);
bool same_file(const struct stat& a, const struct stat& b);

// One read (retried on EINTR); 0 at the end of the file.
Result<size_t> read_some(int fd, std::span<uint8_t> buf);
Status write_all(int fd, ByteView data);
Status sync_fd(int fd, const char* what);
// Flushes a folder's entries (after a rename or a new link).
Status sync_folder(const std::string& dir);

// The cleaned absolute form of a path with surrounding white space trimmed; empty when it cannot
// be made.
std::string clean_absolute(std::string_view path);
std::string parent_of(const std::string& abs);
std::string base_of(const std::string& abs);

}  // namespace cadrem::filetransfer::fs
