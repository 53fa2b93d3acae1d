/*
 * Generates X25519 key pairs and computes shared secrets using OpenSSL's raw-key interface.
 * Generation draws 32 random bytes and passes them to the same derivation that serves keys
 * supplied by a caller. Wrong sizes, refused keys and an all-zero shared secret come back as
 * errors.
 */
#include <openssl/crypto.h>

#include "core/random.h"
#include "crypto/crypto.h"
#include "crypto/internal.h"

namespace cadrem::crypto {

using namespace detail;

X25519KeyPair x25519_generate() {
  SecretBytes priv = random_secret(32);
  auto pair = x25519_from_private(priv);
  // A random key of the right length gives derivation nothing to reject, so a failure here means
  // the library itself failed.
  if (!pair) fatal("X25519 key generation");
  return std::move(*pair);
}

// OpenSSL computes the public key from the private one. The pair keeps the private bytes as given;
// the bit clamping X25519 requires happens inside the multiplication.
Result<X25519KeyPair> x25519_from_private(ByteView private_key) {
  ErrorMark mark;
  if (private_key.size() != 32) return fail("CRYPTO_KEY_INVALID", "private key must be 32 bytes");
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                        private_key.size()));
  X25519KeyPair pair;
  // Goes in as the buffer's capacity and comes back as the length written, hence the comparison
  // after the call.
  size_t len = pair.public_key.size();
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &len) != 1 ||
      len != pair.public_key.size()) {
    return fail("CRYPTO_KEY_INVALID");
  }
  pair.private_key = SecretBytes(private_key);
  return pair;
}

Result<SecretBytes> x25519(ByteView private_key, ByteView peer_public_key) {
  ErrorMark mark;
  if (private_key.size() != 32) {
    return fail("CRYPTO_KEY_AGREEMENT_FAILED", "private key must be 32 bytes");
  }
  if (peer_public_key.size() != 32) {
    return fail("CRYPTO_KEY_AGREEMENT_FAILED", "public key must be 32 bytes");
  }
  Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                        private_key.size()));
  Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public_key.data(),
                                        peer_public_key.size()));
  if (!own || !peer) return fail("CRYPTO_KEY_AGREEMENT_FAILED");
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, own.get(), nullptr));
  SecretBytes shared(32);
  size_t len = shared.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.data(), &len) != 1 || len != shared.size()) {
    return fail("CRYPTO_KEY_AGREEMENT_FAILED");
  }
  // A low-order peer key yields all zeros (RFC 7748 §6.1); OpenSSL refuses it too, checked here
  // so the rule does not rest on the library version.
  uint8_t acc = 0;
  // Combines all 32 bytes without stopping early, so the loop's running time does not depend on
  // where the first non-zero byte is.
  for (size_t i = 0; i < shared.size(); ++i) acc |= shared[i];
  if (acc == 0) return fail("CRYPTO_KEY_AGREEMENT_FAILED", "all-zero shared secret");
  return shared;
}

}  // namespace cadrem::crypto
