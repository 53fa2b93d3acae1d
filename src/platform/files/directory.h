// Files in folders that belong to the current user: opened without following links, checked by
// owner and mode, replaced durably. Mode 0700/0600 plus the owner check is the owner-only access
// list; a symlink is refused wherever a reparse point would be.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret_bytes.h"

namespace cadrem::platform {

inline constexpr std::string_view kNotFound = "PLATFORM_FILE_NOT_FOUND";
inline constexpr std::string_view kFileIo = "PLATFORM_FILE_IO_FAILED";
inline constexpr std::string_view kSymlinkRefused = "PLATFORM_FILE_SYMLINK_REFUSED";
inline constexpr std::string_view kNotRegular = "PLATFORM_FILE_NOT_REGULAR";
inline constexpr std::string_view kNotDirectory = "PLATFORM_FILE_NOT_DIRECTORY";
inline constexpr std::string_view kOwnerMismatch = "PLATFORM_FILE_OWNER_MISMATCH";
inline constexpr std::string_view kModeTooWide = "PLATFORM_FILE_MODE_TOO_WIDE";
inline constexpr std::string_view kTooLarge = "PLATFORM_FILE_TOO_LARGE";
inline constexpr std::string_view kExists = "PLATFORM_FILE_EXISTS";

// The current user's identity (the effective uid), in place of a token's SID.
uid_t current_user();

enum class EntryKind { kRegular, kDirectory, kSymlink, kOther };

struct EntryInfo {
  EntryKind kind = EntryKind::kOther;
  uint64_t size = 0;
  uid_t owner = 0;
  uint32_t mode = 0;  // permission bits only
};

// Owned by the current user, with no group or other permission bits; else kOwnerMismatch or
// kModeTooWide.
Status require_owner_only(const EntryInfo& info);

// Creates the folder and any missing parents; new folders get mode 0700, existing ones are left
// as they are.
Status create_private_dirs(const std::string& path);

// Refuses the path when it or any ancestor up to the root is a symlink (kSymlinkRefused). A
// missing component is kNotFound.
Status reject_symlink_path(const std::string& path);

// An open folder. Every operation is relative to its descriptor, so the checks made when it was
// opened hold for what follows.
class Directory {
 public:
  // Opens an existing folder; a symlink in its place is kSymlinkRefused.
  static Result<Directory> open(const std::string& path);

  Directory(Directory&& o) noexcept;
  Directory& operator=(Directory&& o) noexcept;
  Directory(const Directory&) = delete;
  Directory& operator=(const Directory&) = delete;
  ~Directory();

  const std::string& path() const { return path_; }
  int fd() const { return fd_; }

  Result<EntryInfo> info() const;
  // The folder must belong to the current user; its mode becomes 0700.
  Status make_owner_only() const;

  // The entry itself, never a link's target; kNotFound when absent.
  Result<EntryInfo> stat(std::string_view name) const;
  // Entry names other than "." and "..".
  Result<std::vector<std::string>> entries() const;

  // Reads a regular, owner-only file of at most max_size bytes, refusing a symlink.
  Result<SecretBytes> read_private_file(std::string_view name, size_t max_size) const;
  // Reads a regular file of the current user of at most max_size bytes whatever its mode: for a
  // file the user may edit or restore by hand, which holds no secret. A symlink, another user's
  // file (kOwnerMismatch) and anything but a regular file (kNotRegular) are refused.
  Result<Bytes> read_user_file(std::string_view name, size_t max_size) const;

  // Writes a temporary file (temp_prefix + random number + temp_suffix, created exclusively with
  // mode 0600), flushes it, renames it over `name` and flushes the folder: the old file is either
  // left whole or replaced whole. The temporary file never outlives the call.
  Status replace_file(std::string_view name, ByteView contents, std::string_view temp_prefix,
                      std::string_view temp_suffix) const;
  // As replace_file, with the new file's permission bits set to `mode` (say 0700 for a program)
  // before it takes the name.
  Status replace_file(std::string_view name, ByteView contents, std::string_view temp_prefix,
                      std::string_view temp_suffix, mode_t mode) const;
  // As replace_file, but never replaces: kExists when `name` is already there (so of two
  // concurrent creators exactly one wins).
  Status create_file(std::string_view name, ByteView contents, std::string_view temp_prefix,
                     std::string_view temp_suffix) const;
  // Removes the temporary files of that pattern that a crashed writer left (regular files of the
  // current user only); the count removed. While another writer in this folder is at work nothing
  // is removed, as its file is not stale.
  Result<size_t> remove_stale_temps(std::string_view temp_prefix,
                                    std::string_view temp_suffix) const;

  Status sync() const;

 private:
  Directory(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  Result<std::string> write_temp(ByteView contents, std::string_view prefix,
                                 std::string_view suffix) const;

  std::string path_;
  int fd_ = -1;
};

// Flushes a folder's entries to disk (after a rename, a new link or a removal in it), so that
// the change survives a crash. A link to the folder is followed: flushing writes nothing.
Status sync_folder(const std::string& path);

// An error for a failed system call: kNotFound for ENOENT, else kFileIo with the operation and
// the system's reason.
Error errno_error(std::string_view op, int err);
// At most `limit` bytes of the regular file at `path`, whoever owns it and through a link (the
// user chose it in a dialog). It is opened without blocking, so a pipe or device is refused
// (kNotRegular), not waited on.
Result<Bytes> read_file_prefix(const std::string& path, size_t limit);
// Writes all of `data` to `fd`, again after an interrupted or short write; a failure is
// errno_error(op, the system's reason).
Status write_all(int fd, ByteView data, std::string_view op = "write");
EntryInfo entry_info(const struct stat& st);

}  // namespace cadrem::platform
