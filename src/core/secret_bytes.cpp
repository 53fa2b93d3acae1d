#include "core/secret_bytes.h"

#include <openssl/crypto.h>

namespace cadrem {

void secure_wipe(void* p, size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

bool operator==(const SecretBytes& a, const SecretBytes& b) {
  if (a.size() != b.size()) return false;
  return a.size() == 0 || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace cadrem
