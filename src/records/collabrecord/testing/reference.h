// Test-only: an independent path straight through OpenSSL (HKDF-Expand and AES-256-GCM), so the
// families' tests can check derivations and frames without trusting the code under test.
#pragma once

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <optional>
#include <string_view>

#include "core/bytes.h"

namespace cadrem::collabrecord::testing {

// Expand-only mode skips the extract step, so prk is used directly as the HMAC key. A failed
// derivation returns an empty result.
inline Bytes reference_expand_sha512(ByteView prk, ByteView info, size_t length) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The parameter array stores pointers to mode and digest, so both must stay alive until
  // EVP_KDF_derive returns.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  char digest[] = "SHA512";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode),
                         OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(prk.data()), prk.size()),
                         OSSL_PARAM_construct_octet_string(
                             OSSL_KDF_PARAM_INFO, const_cast<uint8_t*>(info.data()), info.size()),
                         OSSL_PARAM_construct_end()};
  Bytes out(length);
  if (EVP_KDF_derive(ctx, out.data(), out.size(), params) != 1) out.clear();
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

// The plaintext, or nothing when the tag does not verify.
inline std::optional<Bytes> reference_gcm_open(ByteView key, ByteView nonce, ByteView sealed,
                                               ByteView aad) {
  // The tag is the last 16 bytes of sealed. Anything shorter cannot hold one, and the subtraction
  // below would wrap around.
  if (sealed.size() < 16) return std::nullopt;
  const size_t n = sealed.size() - 16;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The extra 16 bytes keep the output pointer non-null when n is 0; OpenSSL would take a null
  // output as a request to add AAD. They are cut off again before returning.
  Bytes out(n + 16);
  int len = 0;
  // The order matters: cipher, nonce length, then key and nonce, AAD, ciphertext, and the tag
  // before the final call, which verifies it. The chain stops at the first step that fails.
  bool good =
      EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(nonce.size()), nullptr) ==
          1 &&
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, key.data(), nonce.data()) == 1 &&
      EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(n)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(sealed.data() + n)) ==
          1 &&
      EVP_DecryptFinal_ex(ctx, out.data() + len, &len) == 1;
  EVP_CIPHER_CTX_free(ctx);
  if (!good) return std::nullopt;
  out.resize(n);
  return out;
}

// Key and nonce (44 bytes) of a record: HKDF-Expand-SHA-512 of the root with `info`.
struct ReferenceKey {
  Bytes key;
  Bytes nonce;
};
inline ReferenceKey reference_key(ByteView root, ByteView info) {
  Bytes okm = reference_expand_sha512(root, info, 44);
  // A failed expand comes back empty, and slicing it at offset 32 would run out of bounds.
  if (okm.size() != 44) return {};
  return {Bytes(okm.begin(), okm.begin() + 32), Bytes(okm.begin() + 32, okm.end())};
}

// Joins the parts in order with no separators or lengths. The bytes are copied, so parts may view
// temporaries that last only for the call.
inline Bytes concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace cadrem::collabrecord::testing
