// Source files and receive targets: the path rules, hashing under a context, and preparing an
// offer.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "crypto/crypto.h"
#include "platform/net/fd.h"
#include "transfer/filetransfer/fs.h"
#include "transfer/filetransfer/offer.h"
#include "transfer/filetransfer/progress.h"

namespace cadrem::filetransfer {

inline constexpr size_t kHashBufferSize = 1'048'576;

using ByteCountFn = std::function<void(uint64_t)>;

// An open regular source file. It was opened without following a final link and checked on the
// open descriptor, so what was checked is what is read.
struct SourceFile {
  std::string path;  // the cleaned absolute path
  platform::UniqueFd fd;
  struct stat info {};
};

// "FILE_TRANSFER_PATH_INVALID" for a blank path, a link, a folder, a device, a pipe or a socket;
// a system error (a missing file) as it is.
Result<SourceFile> regular_file(std::string_view path);

// A receive target: the cleaned absolute path, neither a root nor an existing folder
// ("FILE_TRANSFER_PATH_INVALID"); its missing parent folders are created owner-only.
Result<std::string> target_path(std::string_view path);

// Reads an open file under a context: an ended context stops it before the next read.
class ContextFileReader {
 public:
  ContextFileReader(const Context& ctx, int fd, ByteCountFn report = nullptr)
      : ctx_(ctx), fd_(fd), report_(std::move(report)) {}
  Result<size_t> read(std::span<uint8_t> buf);
  uint64_t bytes_read() const { return read_; }

 private:
  const Context& ctx_;
  int fd_;
  uint64_t read_ = 0;
  ByteCountFn report_;
};

// The SHA-256 of exactly `size` bytes read from the file's current position in 1 MiB blocks;
// "FILE_TRANSFER_SOURCE_CHANGED" when the file turns out shorter or longer.
Result<crypto::Digest256> hash_file(const Context& ctx, int fd, uint64_t size, ByteCountFn report);

// Checks, hashes and describes the chosen file (reporting "preparing" progress) and draws a
// transfer id. "FILE_TRANSFER_TOO_LARGE" above 20 GiB, before anything is read.
Result<Offer> prepare_context(const Context& ctx, std::string_view path, ProgressFn progress);

}  // namespace cadrem::filetransfer
