/*
 * Wraps the POSIX calls on files and descriptors, turning errno into the project's error type, and
 * handles path text. Apart from close_fd, the descriptor functions only borrow the descriptor they
 * are given. The path functions do not resolve links.
 */
#include "transfer/filetransfer/fs.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "platform/files/directory.h"

namespace cadrem::filetransfer::fs {

// The handle is emptied before the outcome of close is known, so after a failure a second call
// finds it invalid and succeeds.
Status close_fd(platform::UniqueFd& fd) {
  if (!fd.valid()) return ok();
  // Linux releases the descriptor even when close reports EINTR; never retry.
  if (::close(fd.release()) != 0 && errno != EINTR) {
    return std::unexpected(platform::errno_error("close", errno));
  }
  return ok();
}

Result<std::optional<struct stat>> lstat_entry(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    // Only ENOENT means a missing entry; a path that runs through a regular file (ENOTDIR) is an
    // error.
    if (errno == ENOENT) return std::optional<struct stat>();
    return std::unexpected(platform::errno_error("lstat", errno));
  }
  return std::optional<struct stat>(st);
}

Result<struct stat> fstat_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(platform::errno_error("fstat", errno));
  return st;
}

// An inode number is unique only within its device, so both must match.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// May return fewer bytes than `buf` holds before the end of the file, so callers that need more
// must loop.
Result<size_t> read_some(int fd, std::span<uint8_t> buf) {
  while (true) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(platform::errno_error("read", errno));
  }
}

Status write_all(int fd, ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::errno_error("write", errno));
    }
    // Without this, a write that makes no progress would loop forever.
    if (n == 0) return fail(platform::kFileIo, "write: short write");
    done += static_cast<size_t>(n);
  }
  return ok();
}

Status sync_fd(int fd, const char* what) {
  if (::fsync(fd) != 0) return std::unexpected(platform::errno_error(what, errno));
  return ok();
}

std::string clean_absolute(std::string_view path) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  size_t b = path.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = path.find_last_not_of(kSpace);
  std::string trimmed(path.substr(b, e - b + 1));
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(trimmed, ec);
  if (ec) return {};
  // Works on the text alone: "/a/../b" becomes "/b" even if "/a" is a link.
  return abs.lexically_normal().string();
}

std::string parent_of(const std::string& abs) {
  return std::filesystem::path(abs).parent_path().string();
}

std::string base_of(const std::string& abs) {
  return std::filesystem::path(abs).filename().string();
}

}  // namespace cadrem::filetransfer::fs
