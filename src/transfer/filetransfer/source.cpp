/*
 * Opens source files, settles receive paths and turns a chosen file into an offer. prepare_context
 * runs the chain: regular_file yields an open descriptor and its size, hash_file reads that many
 * bytes through ContextFileReader, and the digest goes into the offer. Size and bytes come from
 * one descriptor, so replacing the path meanwhile does not switch files.
 */
#include "transfer/filetransfer/source.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "core/encoding.h"
#include "core/random.h"
#include "core/secret_bytes.h"
#include "platform/files/directory.h"
#include "transfer/filetransfer/errors.h"

namespace cadrem::filetransfer {

Result<SourceFile> regular_file(std::string_view path) {
  SourceFile src;
  src.path = fs::clean_absolute(path);
  if (src.path.empty()) return fail(kErrPathInvalid);
  CADREM_ASSIGN(auto seen, fs::lstat_entry(src.path));
  // A missing entry arrives as an empty value, not an error, and becomes ENOENT here.
  if (!seen) return std::unexpected(platform::errno_error("lstat", ENOENT));
  if (!S_ISREG(seen->st_mode)) return fail(kErrPathInvalid);
  // O_NONBLOCK: should the entry turn into a pipe meanwhile, opening it must not wait for a
  // writer; the check below refuses it.
  src.fd =
      platform::UniqueFd(::open(src.path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!src.fd.valid()) {
    // With O_NOFOLLOW, open gives ELOOP when the last name has become a link since the lstat.
    if (errno == ELOOP) return fail(kErrPathInvalid);
    return std::unexpected(platform::errno_error("open", errno));
  }
  CADREM_ASSIGN(src.info, fs::fstat_fd(src.fd.get()));
  // Refusing a negative size keeps the later cast to uint64_t from producing a huge number.
  if (!S_ISREG(src.info.st_mode) || src.info.st_size < 0) return fail(kErrPathInvalid);
  int flags = ::fcntl(src.fd.get(), F_GETFL);
  // Only the non-blocking bit is removed; the other status flags stay.
  if (flags < 0 || ::fcntl(src.fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(platform::errno_error("fcntl", errno));
  }
  return src;
}

Result<std::string> target_path(std::string_view path) {
  std::string abs = fs::clean_absolute(path);
  if (abs.empty()) return fail(kErrPathInvalid);
  std::string base = fs::base_of(abs);
  if (base.empty() || base == "." || base == "..") return fail(kErrPathInvalid);
  CADREM_ASSIGN(auto seen, fs::lstat_entry(abs));
  // An existing file passes; only a folder is refused.
  if (seen && S_ISDIR(seen->st_mode)) return fail(kErrPathInvalid);
  CADREM_TRY(platform::create_private_dirs(fs::parent_of(abs)));
  return abs;
}

Result<size_t> ContextFileReader::read(std::span<uint8_t> buf) {
  CADREM_TRY(ctx_.check());
  CADREM_ASSIGN(size_t n, fs::read_some(fd_, buf));
  read_ += n;
  // Reports the running total, not the last read, and stays silent at end of file.
  if (n > 0 && report_) report_(read_);
  return n;
}

Result<crypto::Digest256> hash_file(const Context& ctx, int fd, uint64_t size, ByteCountFn report) {
  ContextFileReader reader(ctx, fd, std::move(report));
  SecretBytes buf(kHashBufferSize);
  crypto::Sha256 sha;
  uint64_t left = size;
  while (left > 0) {
    // A size of 2,500,000 asks for 1,048,576, 1,048,576 and then 402,848 bytes; a short read just
    // adds another round.
    size_t want = left < buf.size() ? static_cast<size_t>(left) : buf.size();
    CADREM_ASSIGN(size_t n, reader.read(buf.span().subspan(0, want)));
    if (n == 0) return fail(kErrSourceChanged);
    sha.update(ByteView(buf.data(), n));
    left -= n;
  }
  uint8_t extra = 0;
  // Probes one byte past the expected end to notice growth, bypassing the reader so it is neither
  // counted nor reported.
  CADREM_ASSIGN(size_t n, fs::read_some(fd, std::span<uint8_t>(&extra, 1)));
  if (n != 0) return fail(kErrSourceChanged);
  return sha.finish();
}

Result<Offer> prepare_context(const Context& ctx, std::string_view path, ProgressFn progress) {
  CADREM_TRY(ctx.check());
  CADREM_ASSIGN(SourceFile src, regular_file(path));
  uint64_t size = static_cast<uint64_t>(src.info.st_size);
  if (size > kMaxFileSize) return fail(kErrTooLarge);
  std::string name = fs::base_of(src.path);
  CADREM_TRY(validate_name(name));

  Progress p;
  p.name = name;
  p.phase = kPhasePreparing;
  p.total = size;
  // For an empty file this is the only report.
  if (progress) progress(p);
  ByteCountFn report;
  if (progress) {
    report = [&](uint64_t n) {
      p.bytes = n;
      progress(p);
    };
  }
  CADREM_ASSIGN(crypto::Digest256 digest, hash_file(ctx, src.fd.get(), size, report));

  Offer offer;
  offer.transfer_id = random_hex_id();
  offer.name = std::move(name);
  offer.size = size;
  offer.sha256 = hex_encode(digest);
  offer.chunk_bytes = kMaxChunkBytes;
  return offer;
}

}  // namespace cadrem::filetransfer
