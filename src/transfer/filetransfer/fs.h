// Small POSIX helpers shared by the source, checkpoint and commit code of this package.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <span>
#include <string>

#include "core/bytes.h"
#include "core/error.h"
#include "platform/net/fd.h"

namespace cadrem::filetransfer::fs {

// Closes the descriptor and reports a failure; closing a closed one succeeds.
Status close_fd(platform::UniqueFd& fd);

// The entry itself, never a link's target; nullopt when it does not exist.
Result<std::optional<struct stat>> lstat_entry(const std::string& path);
Result<struct stat> fstat_fd(int fd);
bool same_file(const struct stat& a, const struct stat& b);

// One read (retried on EINTR); 0 at the end of the file.
Result<size_t> read_some(int fd, std::span<uint8_t> buf);
Status write_all(int fd, ByteView data);
Status sync_fd(int fd, const char* what);

// The cleaned absolute form of a path with surrounding white space trimmed; empty when it cannot
// be made.
std::string clean_absolute(std::string_view path);
std::string parent_of(const std::string& abs);
std::string base_of(const std::string& abs);

}  // namespace cadrem::filetransfer::fs
