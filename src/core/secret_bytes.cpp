#include "core/secret_bytes.h"

#include <openssl/crypto.h>

namespace cadrem {

void secure_wipe(void* p, size_t n) {
  if (p != nullptr && n != 0) OPENSSL_cleanse(p, n);
}

}  // namespace cadrem
