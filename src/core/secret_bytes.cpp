#include "core/secret_bytes.h"

#include <openssl/crypto.h>

#include <cstring>

namespace cadrem {

// glibc's explicit_bzero is its vectorised memset behind a barrier the optimiser cannot see
// through; OpenSSL's cleanse writes eight bytes at a time, slow on whole frames.
void secure_wipe(void* p, size_t n) {
  if (p != nullptr && n != 0) explicit_bzero(p, n);
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
  if (a.size() != b.size()) return false;
  return a.size() == 0 || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace cadrem
