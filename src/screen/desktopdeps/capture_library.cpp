#include "screen/desktopdeps/capture_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <mutex>
#include <vector>

#include "core/encoding.h"
#include "platform/files/app_data.h"
#include "platform/files/directory.h"
#include "screen/capturemodule/capture_abi.h"
#include "screen/desktopdeps/errors.h"

namespace cadrem::desktopdeps {
namespace {

// One writer of the module folder at a time.
std::mutex component_mu;

constexpr size_t kMaxModuleBytes = 256u << 20;

Result<crypto::Digest256> digest_fd(int fd) {
  crypto::Sha256 h;
  uint8_t buf[65536];
  size_t total = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(platform::errno_error("read", errno));
    }
    if (n == 0) break;
    total += size_t(n);
    if (total > kMaxModuleBytes) return fail(kVerifyFailed, "too large");
    h.update(ByteView(buf, size_t(n)));
  }
  return h.finish();
}

// Whether the loaded object `h` is mapped from the file `st` describes: its dynamic section lies
// in a mapping of that device and inode.
bool maps_file(void* h, const struct stat& st) {
  link_map* lm = nullptr;
  if (::dlinfo(h, RTLD_DI_LINKMAP, &lm) != 0 || !lm) return false;
  const auto at = reinterpret_cast<uintptr_t>(lm->l_ld);
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long lo = 0, hi = 0, off = 0, inode = 0;
    unsigned dev_major = 0, dev_minor = 0;
    char perms[8] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %7s %lx %x:%x %lu", &lo, &hi, perms, &off, &dev_major,
                    &dev_minor, &inode) != 7) {
      continue;
    }
    if (at >= lo && at < hi) {
      return inode == st.st_ino && dev_major == major(st.st_dev) && dev_minor == minor(st.st_dev);
    }
  }
  return false;
}

}  // namespace

const crypto::Digest256& module_digest() {
  static const crypto::Digest256 d = crypto::sha256(module_bytes());
  return d;
}

Result<std::string> restore_bundle(const std::string& base, ByteView bytes) {
  if (base.empty() || base.front() != '/' || bytes.empty()) return fail(kPathInvalid);
  const std::string folder = base + "/Components/" + hex_encode(crypto::sha256(bytes));
  const crypto::Digest256 want = crypto::sha256(bytes);
  CADREM_TRY(platform::create_private_dirs(folder));
  CADREM_ASSIGN(auto dir, platform::Directory::open(folder));
  const std::string name = capturemodule::kModuleFileName;
  const std::string path = folder + "/" + name;
  // A file of another size cannot hold these bytes; reading no further keeps the buffer small.
  if (auto existing = dir.read_private_file(name, bytes.size())) {
    if (crypto::sha256(*existing) == want) return path;
  }
  CADREM_TRY(dir.replace_file(name, bytes, ".component-", ""));
  if (::fchmodat(dir.fd(), name.c_str(), 0500, 0) != 0) {
    return std::unexpected(platform::errno_error("chmod", errno));
  }
  auto back = dir.read_private_file(name, bytes.size());
  if (!back || crypto::sha256(*back) != want) return fail(kVerifyFailed);
  return path;
}

Result<std::string> capture_library() {
  std::lock_guard lock(component_mu);
  auto base = platform::app_data_dir();
  if (!base) return fail(kProfileUnavailable);
  return restore_bundle(*base, module_bytes());
}

Result<void*> load_module(const std::string& path, const crypto::Digest256* expected) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail_wrap(kLoadFailed, platform::errno_error("open", errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(kLoadFailed, "not a regular file");
  }
  if (expected) {
    CADREM_ASSIGN(auto got, digest_fd(fd));
    if (got != *expected) return fail(kLoadFailed, "digest mismatch");
  }
  // The loader opens the descriptor's own file, whatever the path names by now. It also answers
  // with an object already loaded under the same name, and descriptor numbers are reused, so the
  // object it returns is checked to be mapped from this very file.
  std::vector<int> extra;
  struct ExtraCloser {
    std::vector<int>& fds;
    ~ExtraCloser() {
      for (int f : fds) ::close(f);
    }
  } extra_closer{extra};
  int n = fd;
  void* h = nullptr;
  for (int attempt = 0; attempt < 64 && !h; ++attempt) {
    const std::string self = "/proc/self/fd/" + std::to_string(n);
    h = ::dlopen(self.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h) {
      const char* why = ::dlerror();
      return fail(kLoadFailed, why ? why : "dlopen");
    }
    if (maps_file(h, st)) break;
    // Another object answered to this name: try the same file under another number.
    ::dlclose(h);
    h = nullptr;
    n = ::fcntl(fd, F_DUPFD_CLOEXEC, n + 1);
    if (n < 0) break;
    extra.push_back(n);
  }
  if (!h) return fail(kLoadFailed, "no free descriptor name");
  return h;
}

}  // namespace cadrem::desktopdeps
