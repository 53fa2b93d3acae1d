// Zip archives in memory only: nothing from an archive touches the disk.
#include <zip.h>

#include "pairing/pairingcode/internal.h"
#include "pairing/pairingcode/pairingcode.h"

namespace cadrem::pairingcode::internal {
namespace {

// The text from zip_error_strerror belongs to the error object, so it is copied into msg before
// zip_error_fini releases it.
std::unexpected<Error> zip_failure(zip_error_t* e) {
  std::string msg = zip_error_strerror(e);
  zip_error_fini(e);
  return fail(kZipFailed, msg);
}

std::unexpected<Error> zip_failure(zip_t* za) { return fail(kZipFailed, zip_strerror(za)); }

}  // namespace

Result<Bytes> write_zip(const std::vector<std::pair<std::string, Bytes>>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!target) return zip_failure(&err);
  zip_t* za = zip_open_from_source(target, ZIP_TRUNCATE, &err);
  if (!za) {
    // The archive takes over the source only when the open succeeds; on failure it still has to be
    // freed here.
    zip_source_free(target);
    return zip_failure(&err);
  }
  // Keep the target alive past zip_close, which releases the archive's own reference.
  zip_source_keep(target);
  // Takes an error that is already built, because zip_failure(za) has to read its text before
  // zip_discard frees za. The discard drops the archive's reference to target, and the free drops
  // the one added by zip_source_keep.
  auto abandon = [&](std::unexpected<Error> e) {
    zip_discard(za);
    zip_source_free(target);
    return e;
  };
  for (const auto& [name, data] : entries) {
    // The last argument 0 leaves ownership with the caller, and libzip reads the bytes only in
    // zip_close, so entries must stay unchanged until then.
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    if (!s) return abandon(zip_failure(za));
    zip_int64_t index = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      // zip_file_add owns s only after success.
      zip_source_free(s);
      return abandon(zip_failure(za));
    }
    if (zip_set_file_compression(za, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0) != 0) {
      return abandon(zip_failure(za));
    }
  }
  // A failed zip_close leaves za open, so abandon still has to discard it.
  if (zip_close(za) != 0) return abandon(zip_failure(za));

  Bytes out;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_open(target) != 0) {
    auto e = fail(kZipFailed, zip_error_strerror(zip_source_error(target)));
    zip_source_free(target);
    return e;
  }
  if (zip_source_stat(target, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) {
    out.resize(st.size);
    zip_int64_t n = zip_source_read(target, out.data(), out.size());
    // A short read clears out, so it ends in the same error as a failed stat.
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) out.clear();
  }
  zip_source_close(target);
  zip_source_free(target);
  if (out.empty()) return fail(kZipFailed, "archive could not be read back");
  return out;
}

Result<std::vector<Bytes>> read_zip(ByteView data) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(data.data(), data.size(), 0, &err);
  if (!src) return zip_failure(&err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za) {
    zip_source_free(src);
    return zip_failure(&err);
  }
  // Frees the archive, and src with it, on every return below.
  struct Discard {
    zip_t* za;
    ~Discard() { zip_discard(za); }
  } discard{za};

  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count <= 0 || count > static_cast<zip_int64_t>(kMaxFrames)) return fail(kFrameCount);
  std::vector<Bytes> out;
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, index, 0, &st) != 0) return zip_failure(za);
    // The announced size is checked before anything is inflated.
    if ((st.valid & ZIP_STAT_SIZE) && st.size > kMaxZipEntry) return fail(kImageSize);
    zip_file_t* f = zip_fopen_index(za, index, 0);
    if (!f) return zip_failure(za);
    // One byte above the limit, so an entry whose announced size is absent or too low still shows
    // itself: exactly kMaxZipEntry bytes pass, one more is refused.
    Bytes entry(kMaxZipEntry + 1);
    size_t got = 0;
    bool bad = false;
    // zip_fread may deliver less than asked; 0 marks the end of the entry.
    while (got < entry.size()) {
      zip_int64_t n = zip_fread(f, entry.data() + got, entry.size() - got);
      if (n < 0) {
        bad = true;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    zip_fclose(f);
    if (bad || got > kMaxZipEntry) return fail(kImageSize);
    entry.resize(got);
    // Without this, each stored entry could keep the full kMaxZipEntry + 1 bytes allocated.
    entry.shrink_to_fit();
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace cadrem::pairingcode::internal
