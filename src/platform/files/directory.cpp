/*
 * Reads, writes and lists files, mostly relative to an open folder descriptor, so that renaming or
 * swapping the folder's path afterwards can't redirect the work. Reads open the entry first and
 * then check what was opened. Writes fill and flush a temporary file through write_temp, give it
 * its final name by rename or hard link, and flush the folder last; that order is what makes them
 * survive a crash. FolderLock lets remove_stale_temps stand back while a holder of the shared lock
 * is writing.
 */
#include "platform/files/directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include "core/random.h"

namespace cadrem::platform {
namespace {

int close_fd(int fd) {
  // Linux releases the descriptor even when close reports EINTR; never retry.
  return ::close(fd);
}

// Closes on every way out of a scope. The result of close is dropped, which suits its users here,
// as they only read.
struct FdCloser {
  int fd;
  ~FdCloser() { close_fd(fd); }
};

// Reads until `size` bytes are in `out` or the file ends; how many were read.
Result<size_t> read_into(int fd, uint8_t* out, size_t size) {
  size_t got = 0;
  // read may return less than asked for without being at the end, so only a result of 0 ends the
  // loop early.
  while (got < size) {
    ssize_t r = ::read(fd, out + got, size - got);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return std::unexpected(errno_error("read", errno));
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// A symlink opened with O_NOFOLLOW fails with ELOOP; O_DIRECTORY on a non-folder with ENOTDIR.
Error open_error(std::string_view op, int err) {
  if (err == ELOOP) return Error(kSymlinkRefused);
  return errno_error(op, err);
}

// A lock on the folder through a description of its own, so that it excludes other holders in
// this process too. Writers hold it shared while their temporary file exists; a sweep for
// stale temporary files takes it exclusively.
class FolderLock {
 public:
  // Waits for the lock (`wait`) or gives up at once; nullopt when another holds it.
  static Result<std::optional<FolderLock>> take(int folder_fd, int operation, bool wait) {
    // flock belongs to the open file description, and a dup of folder_fd would share the caller's;
    // opening "." makes a new one.
    int fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno_error("open folder", errno));
    // Takes ownership before flock is tried, so each return below that gives no lock closes the
    // descriptor.
    FolderLock lock(fd);
    for (;;) {
      if (::flock(fd, operation | (wait ? 0 : LOCK_NB)) == 0) return lock;
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK && !wait) return std::nullopt;
      return std::unexpected(errno_error("flock folder", errno));
    }
  }
  // The source is left with -1; otherwise its destructor would close the descriptor and drop the
  // lock while the new object still relies on it.
  FolderLock(FolderLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock() {
    if (fd_ >= 0) close_fd(fd_);  // closing releases the lock
  }

 private:
  explicit FolderLock(int fd) : fd_(fd) {}
  int fd_;
};

// prefix, decimal digits, suffix: the names write_temp gives.
bool is_temp_name(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // The length test demands at least one digit, as all_of would accept none. With ".user-" and
  // ".tmp" (10 characters together), ".user-.tmp" is refused and ".user-7.tmp" passes. It also
  // stops prefix and suffix from overlapping in a short name.
  if (name.size() <= prefix.size() + suffix.size() || !name.starts_with(prefix) ||
      !name.ends_with(suffix)) {
    return false;
  }
  const std::string_view digits =
      name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

uid_t current_user() { return ::geteuid(); }

Status write_all(int fd, ByteView data, std::string_view op) {
  size_t done = 0;
  // After a short write the loop goes on with the rest: if 6 of 10 bytes were taken, the next call
  // offers the last 4. Empty data returns success without a call.
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write that takes nothing would be tried for ever.
    if (n <= 0) return std::unexpected(errno_error(op, n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  return {};
}

Result<Bytes> read_file_prefix(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error("open", errno));
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_error("stat", errno));
  if (!S_ISREG(st.st_mode)) return fail(kNotRegular);
  // The whole limit is allocated up front, whatever the file's size, and then cut down to what was
  // read.
  Bytes out(limit);
  CADREM_ASSIGN(size_t got, read_into(fd, out.data(), out.size()));
  out.resize(got);
  return out;
}

Error errno_error(std::string_view op, int err) {
  if (err == ENOENT) return Error(kNotFound, std::string(op));
  return Error(kFileIo, std::string(op) + ": " + std::strerror(err));
}

// Pipes, sockets and devices match none of the tests and keep the default kOther.
EntryInfo entry_info(const struct stat& st) {
  EntryInfo info;
  if (S_ISREG(st.st_mode))
    info.kind = EntryKind::kRegular;
  else if (S_ISDIR(st.st_mode))
    info.kind = EntryKind::kDirectory;
  else if (S_ISLNK(st.st_mode))
    info.kind = EntryKind::kSymlink;
  info.size = static_cast<uint64_t>(st.st_size);
  info.owner = st.st_uid;
  // 07777 drops the file type bits but keeps set-uid, set-gid and sticky along with the
  // permissions.
  info.mode = static_cast<uint32_t>(st.st_mode & 07777);
  return info;
}

Status require_owner_only(const EntryInfo& info) {
  if (info.owner != current_user()) return fail(kOwnerMismatch);
  // 0644 & 077 is 044 and is refused; 0600 and 0700 give 0 and pass.
  if ((info.mode & 077) != 0) return fail(kModeTooWide);
  return {};
}

Status create_private_dirs(const std::string& path) {
  std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  std::filesystem::path prefix;
  // Creates the path from the top down: for "/a/b" it tries "/a", then "/a/b". Just calling mkdir
  // and accepting EEXIST, with no test for existence first, lets several processes do this at
  // once.
  for (const auto& part : p) {
    prefix /= part;
    // A trailing slash yields an empty last part, and the root needs no mkdir.
    if (part.empty() || part == p.root_path()) continue;
    if (::mkdir(prefix.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(errno_error("mkdir", errno));
  }
  struct stat st {};
  // EEXIST doesn't say what exists, so a file at the end of the path is found only here. stat
  // follows links, so a link to a folder is accepted.
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(errno_error("stat", errno));
  if (!S_ISDIR(st.st_mode)) return fail(kNotDirectory);
  return {};
}

Status reject_symlink_path(const std::string& path) {
  std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  // "a/b/" names "a/b"; lstat would follow a link through the trailing slash.
  if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
  // lstat looks only at the last component and follows links before it, so each ancestor gets its
  // own turn: "/a/b", "/a", "/". The walk stops at the root, which is its own parent, or at the
  // first component of a relative path.
  for (;;) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return std::unexpected(errno_error("lstat", errno));
    if (S_ISLNK(st.st_mode)) return fail(kSymlinkRefused);
    std::filesystem::path parent = p.parent_path();
    if (parent.empty() || parent == p) return {};
    p = parent;
  }
}

Result<Directory> Directory::open(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // Linux reports ENOTDIR for a symlink too when O_DIRECTORY and O_NOFOLLOW are combined, so
    // lstat has to tell a link from another non-folder. It serves only to choose the error.
    if (err == ENOTDIR) {
      struct stat st {};
      if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return fail(kSymlinkRefused);
      return fail(kNotDirectory);
    }
    return std::unexpected(open_error("open folder", err));
  }
  return Directory(path, fd);
}

Directory::Directory(Directory&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }

Directory& Directory::operator=(Directory&& o) noexcept {
  // Without this test, assigning an object to itself would close the descriptor it goes on
  // holding.
  if (this != &o) {
    if (fd_ >= 0) close_fd(fd_);
    path_ = std::move(o.path_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

Directory::~Directory() {
  if (fd_ >= 0) close_fd(fd_);
}

Result<EntryInfo> Directory::info() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return std::unexpected(errno_error("fstat", errno));
  return entry_info(st);
}

Status Directory::make_owner_only() const {
  CADREM_ASSIGN(EntryInfo info, this->info());
  // Root could change the mode of anyone's folder, so the owner is checked before fchmod and not
  // left to its failure.
  if (info.owner != current_user()) return fail(kOwnerMismatch);
  if (info.mode != 0700 && ::fchmod(fd_, 0700) != 0)
    return std::unexpected(errno_error("fchmod", errno));
  return {};
}

Result<EntryInfo> Directory::stat(std::string_view name) const {
  // The system call needs a terminated string, which a string_view doesn't promise.
  std::string n(name);
  struct stat st {};
  if (::fstatat(fd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(errno_error("fstatat", errno));
  return entry_info(st);
}

Result<std::vector<std::string>> Directory::entries() const {
  // Opened anew and not duplicated: a duplicate shares its read position with fd_, so a second
  // listing would start where the first one ended. closedir then closes this descriptor and leaves
  // fd_ open.
  int dup_fd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup_fd < 0) return std::unexpected(errno_error("open folder", errno));
  DIR* d = ::fdopendir(dup_fd);
  if (!d) {
    int err = errno;
    // When fdopendir fails the descriptor still belongs to the caller; after success the stream
    // owns it.
    close_fd(dup_fd);
    return std::unexpected(errno_error("fdopendir", err));
  }
  std::vector<std::string> out;
  // readdir returns null both at the end and on failure, and only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
    errno = 0;
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return std::unexpected(errno_error("readdir", err));
  return out;
}

namespace {

// Opens without following a link, checks the entry on the open descriptor (so a swap after the
// check changes nothing) and reads at most max_size bytes into `Out`.
template <typename Out>
Result<Out> read_checked(int dir_fd, std::string_view name, size_t max_size,
                         Status (*check)(const EntryInfo&)) {
  std::string n(name);
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a pipe; the kind check
  // below then refuses it.
  int fd = ::openat(dir_fd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(open_error("open", errno));
  FdCloser closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno_error("fstat", errno));
  EntryInfo info = entry_info(st);
  if (info.kind != EntryKind::kRegular) return fail(kNotRegular);
  // Runs before any content is read, so a file with the wrong owner or mode is refused unread.
  CADREM_TRY(check(info));
  if (info.size > max_size) return fail(kTooLarge);
  // Read one byte past the limit, so a file that grew after fstat is still caught.
  Out out(max_size + 1);
  CADREM_ASSIGN(size_t got, read_into(fd, out.data(), out.size()));
  // With max_size 32 the buffer holds 33 bytes: a 32-byte file gives 32 and passes, while one that
  // has grown fills all 33 and is refused.
  if (got > max_size) return fail(kTooLarge);
  out.resize(got);
  return out;
}

Status require_own(const EntryInfo& info) {
  if (info.owner != current_user()) return fail(kOwnerMismatch);
  return {};
}

}  // namespace

Result<SecretBytes> Directory::read_private_file(std::string_view name, size_t max_size) const {
  return read_checked<SecretBytes>(fd_, name, max_size, &require_owner_only);
}

Result<Bytes> Directory::read_user_file(std::string_view name, size_t max_size) const {
  return read_checked<Bytes>(fd_, name, max_size, &require_own);
}

// Returns the name of a closed, flushed file. From then on the caller must rename or unlink it; on
// failure it is already removed here.
Result<std::string> Directory::write_temp(ByteView contents, std::string_view prefix,
                                          std::string_view suffix) const {
  std::string tmp;
  int fd = -1;
  // A name already in use only costs another random draw. Any other error ends the search at once,
  // and so do 16 collisions in a row.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    uint64_t r = random_uniform(UINT64_MAX);
    tmp = std::string(prefix) + std::to_string(r) + std::string(suffix);
    // O_EXCL refuses an existing entry, links included, so nobody can prepare the file beforehand.
    // Passing 0600 here leaves no moment with wider access.
    fd = ::openat(fd_, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(open_error("create", errno));
  }
  if (fd < 0) return std::unexpected(errno_error("create", EEXIST));
  // Errors are built before this is called, because unlinkat may overwrite errno.
  auto cleanup = [&](Error e) -> Result<std::string> {
    ::unlinkat(fd_, tmp.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  struct stat st {};
  // Some file systems assign another owner, as NFS does when it squashes root. Checking before the
  // write keeps the contents out of such a file.
  if (::fstat(fd, &st) != 0 || st.st_uid != current_user()) {
    Error e = Error(kOwnerMismatch);
    close_fd(fd);
    return cleanup(e);
  }
  if (auto w = write_all(fd, contents); !w) {
    close_fd(fd);
    return cleanup(w.error());
  }
  // The data must reach the disk before the file takes its final name; otherwise a crash could
  // leave that name on an empty or partial file.
  if (::fsync(fd) != 0) {
    Error e = errno_error("fsync", errno);
    close_fd(fd);
    return cleanup(e);
  }
  // Some file systems report a delayed write error only at close, so its result counts here.
  if (close_fd(fd) != 0) return cleanup(errno_error("close", errno));
  return tmp;
}

Status Directory::replace_file(std::string_view name, ByteView contents,
                               std::string_view temp_prefix, std::string_view temp_suffix) const {
  // Held until the function returns, so a sweep can't remove the temporary file before the rename.
  // The lock is shared, so writers don't block each other.
  CADREM_ASSIGN(auto lock, FolderLock::take(fd_, LOCK_SH, true));
  CADREM_ASSIGN(std::string tmp, write_temp(contents, temp_prefix, temp_suffix));
  std::string n(name);
  // Within one folder rename is atomic: a reader opening the name gets either the old file or the
  // new one.
  if (::renameat(fd_, tmp.c_str(), fd_, n.c_str()) != 0) {
    Error e = errno_error("rename", errno);
    ::unlinkat(fd_, tmp.c_str(), 0);
    return std::unexpected(e);
  }
  return sync();
}

Status Directory::replace_file(std::string_view name, ByteView contents,
                               std::string_view temp_prefix, std::string_view temp_suffix,
                               mode_t mode) const {
  CADREM_ASSIGN(std::string tmp, write_temp(contents, temp_prefix, temp_suffix));
  auto cleanup = [&](Error e) -> Status {
    ::unlinkat(fd_, tmp.c_str(), 0);
    return std::unexpected(std::move(e));
  };
  // write_temp has closed its descriptor. Read-only is enough, as neither fchmod nor fsync needs a
  // descriptor open for writing.
  int fd = ::openat(fd_, tmp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return cleanup(errno_error("open", errno));
  // The new bits are flushed with the file, so the name never points at a file with the old ones.
  if (::fchmod(fd, mode & 07777) != 0 || ::fsync(fd) != 0) {
    Error e = errno_error("fchmod", errno);
    close_fd(fd);
    return cleanup(e);
  }
  if (close_fd(fd) != 0) return cleanup(errno_error("close", errno));
  std::string n(name);
  if (::renameat(fd_, tmp.c_str(), fd_, n.c_str()) != 0)
    return cleanup(errno_error("rename", errno));
  return sync();
}

Status Directory::create_file(std::string_view name, ByteView contents,
                              std::string_view temp_prefix, std::string_view temp_suffix) const {
  CADREM_ASSIGN(auto lock, FolderLock::take(fd_, LOCK_SH, true));
  CADREM_ASSIGN(std::string tmp, write_temp(contents, temp_prefix, temp_suffix));
  std::string n(name);
  // A hard link never replaces its target, so of two racing creators one gets EEXIST.
  int rc = ::linkat(fd_, tmp.c_str(), fd_, n.c_str(), 0);
  // Saved because the unlinkat below may change errno. The temporary name goes in either case;
  // after a successful link the file lives on under its final name.
  int err = errno;
  ::unlinkat(fd_, tmp.c_str(), 0);
  if (rc != 0) {
    if (err == EEXIST) return fail(kExists);
    return std::unexpected(errno_error("link", err));
  }
  return sync();
}

Result<size_t> Directory::remove_stale_temps(std::string_view temp_prefix,
                                             std::string_view temp_suffix) const {
  // Exclusive and without waiting: holding it means no shared holder has a temporary file in
  // progress, so what matches the pattern is left over.
  CADREM_ASSIGN(auto lock, FolderLock::take(fd_, LOCK_EX, false));
  if (!lock) return 0;  // a writer is at work; the next sweep finds what is stale then
  CADREM_ASSIGN(std::vector<std::string> names, entries());
  size_t removed = 0;
  for (const std::string& name : names) {
    if (!is_temp_name(name, temp_prefix, temp_suffix)) continue;
    auto info = stat(name);
    if (!info) {
      // An entry may vanish between the listing and this call, or before the unlink below; it is
      // skipped and not counted.
      if (info.error().is(kNotFound)) continue;
      return std::unexpected(info.error());
    }
    // A matching name alone is not enough: folders, links and other users' files stay.
    if (info->kind != EntryKind::kRegular || info->owner != current_user()) continue;
    if (::unlinkat(fd_, name.c_str(), 0) != 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(errno_error("unlink " + name, errno));
    }
    ++removed;
  }
  if (removed > 0) CADREM_TRY(sync());
  return removed;
}

Status Directory::sync() const {
  // Flushing the folder makes its names durable; the contents of files need their own fsync.
  if (::fsync(fd_) != 0) return std::unexpected(errno_error("fsync folder", errno));
  return {};
}

Status sync_folder(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno_error("open folder", errno));
  Status synced{};
  if (::fsync(fd) != 0) synced = std::unexpected(errno_error("fsync folder", errno));
  int closed = close_fd(fd);
  // A failed fsync takes precedence over a failed close. EINTR is no failure here, as the
  // descriptor is released anyway.
  if (synced && closed != 0 && errno != EINTR)
    return std::unexpected(errno_error("close folder", errno));
  return synced;
}

}  // namespace cadrem::platform
