/*
 * Draws all randomness through one getrandom loop behind the entropy interface. random_fill hands
 * a failure back as a Status, while the helpers that return bytes, ids or numbers go through
 * must_fill, which ends the process instead.
 */
#include "core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "core/encoding.h"

namespace cadrem {
namespace {

class SystemEntropy final : public EntropySource {
 public:
  Status read(std::span<uint8_t> out) override {
    size_t done = 0;
    while (done < out.size()) {
      ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail("RANDOM_SOURCE_FAILED", std::strerror(errno));
      }
      // One call may deliver fewer bytes than asked.
      done += static_cast<size_t>(n);
    }
    return ok();
  }
};

}  // namespace

EntropySource& system_entropy() {
  static SystemEntropy source;
  return source;
}

Status random_fill(std::span<uint8_t> out) { return system_entropy().read(out); }

// A kernel that cannot deliver randomness leaves nothing safe to do.
static void must_fill(std::span<uint8_t> out) {
  if (!random_fill(out)) std::abort();
}

Bytes random_bytes(size_t n) {
  Bytes out(n);
  must_fill(out);
  return out;
}

SecretBytes random_secret(size_t n) {
  SecretBytes out(n);
  must_fill(out.span());
  return out;
}

std::string random_hex_id() { return hex_encode(random_bytes(16)); }

uint64_t random_uniform(uint64_t bound) {
  if (bound <= 1) return 0;
  // A multiple of `bound`; draws at or above it are repeated, since they would favour small
  // results. For bound 10 the remainder is 5, so the top six values are redrawn.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % bound;
  for (;;) {
    uint64_t v = 0;
    must_fill(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
    if (v < limit) return v % bound;
  }
}

}  // namespace cadrem
