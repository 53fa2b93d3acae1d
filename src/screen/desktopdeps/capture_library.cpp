#include "screen/desktopdeps/capture_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>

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
    if (total > kMaxModuleBytes) return fail(std::string(kVerifyFailed), "too large");
    h.update(ByteView(buf, size_t(n)));
  }
  return h.finish();
}

}  // namespace

const crypto::Digest256& module_digest() {
  static const crypto::Digest256 d = crypto::sha256(module_bytes());
  return d;
}

Result<std::string> restore_bundle(const std::string& base, ByteView bytes) {
  if (base.empty() || base.front() != '/' || bytes.empty()) return fail(std::string(kPathInvalid));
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
  if (!back || crypto::sha256(*back) != want) return fail(std::string(kVerifyFailed));
  return path;
}

Result<std::string> capture_library() {
  std::lock_guard lock(component_mu);
  auto base = platform::app_data_dir();
  if (!base) return fail(std::string(kProfileUnavailable));
  return restore_bundle(*base, module_bytes());
}

Result<void*> load_module(const std::string& path, const crypto::Digest256* expected) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail_wrap(std::string(kLoadFailed), platform::errno_error("open", errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    return fail(std::string(kLoadFailed), "not a regular file");
  }
  if (expected) {
    CADREM_ASSIGN(auto got, digest_fd(fd));
    if (got != *expected) return fail(std::string(kLoadFailed), "digest mismatch");
  }
  // The loader opens the descriptor's own file, whatever the path names by now.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  void* h = ::dlopen(self.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    return fail(std::string(kLoadFailed), why ? why : "dlopen");
  }
  return h;
}

}  // namespace cadrem::desktopdeps
