/*
 * Derives secret bytes with HKDF, PBKDF2 and scrypt through OpenSSL's KDF interface. The public
 * functions check what OpenSSL would not reject in their own terms, list the inputs as OSSL_PARAM
 * entries and hand the list to derive, which runs the algorithm and returns the output or an error
 * code. The entries hold pointers rather than copies, so inputs and local parameter variables must
 * stay alive until derive returns.
 */
#include <openssl/core_names.h>

#include <vector>

#include "crypto/crypto.h"
#include "crypto/internal.h"

namespace cadrem::crypto {

using namespace detail;

namespace {

// The const_cast is needed because OSSL_PARAM stores a plain void pointer; the derivation only
// reads through it. Going through ptr gives an empty password or salt a real address with size 0.
OSSL_PARAM octets(const char* name, ByteView b) {
  return OSSL_PARAM_construct_octet_string(name, const_cast<unsigned char*>(ptr(b)), b.size());
}

// Runs one derivation; the output is wiped by SecretBytes whatever happens.
Result<SecretBytes> derive(EVP_KDF* algorithm, std::vector<OSSL_PARAM> params, size_t length,
                           const char* code) {
  // Declared first so that it is destroyed last, after the context, and covers errors from every
  // call below.
  ErrorMark mark;
  if (algorithm == nullptr) return fail(code, "algorithm unavailable");
  if (length == 0) return fail(code, "empty output");
  // OpenSSL walks the array until this end marker. It is added here, so callers pass their lists
  // without one.
  params.push_back(OSSL_PARAM_construct_end());
  KdfCtx ctx(EVP_KDF_CTX_new(algorithm));
  if (!ctx) return fail(code, "context");
  SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.data(), out.size(), params.data()) != 1) return fail(code);
  return out;
}

// Extract-and-expand in one call: no mode is set, and that is OpenSSL's default.
Result<SecretBytes> hkdf(const char* md, ByteView ikm, ByteView salt, ByteView info,
                         size_t length) {
  std::vector<OSSL_PARAM> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(md), 0),
      octets(OSSL_KDF_PARAM_KEY, ikm)};
  // An absent salt is HashLen zero bytes (RFC 5869 §2.2), which is what OpenSSL does unset.
  if (!salt.empty()) params.push_back(octets(OSSL_KDF_PARAM_SALT, salt));
  if (!info.empty()) params.push_back(octets(OSSL_KDF_PARAM_INFO, info));
  return derive(hkdf_kdf(), std::move(params), length, "CRYPTO_HKDF_FAILED");
}

// Expand step alone: prk goes in as the key and is used directly, with no salt. It should already
// be a pseudorandom key, such as the output of an extract step.
Result<SecretBytes> hkdf_expand(const char* md, ByteView prk, ByteView info, size_t length) {
  // The parameter points at this local, which outlives the derive call below.
  int mode = EVP_KDF_HKDF_MODE_EXPAND_ONLY;
  std::vector<OSSL_PARAM> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(md), 0),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode), octets(OSSL_KDF_PARAM_KEY, prk)};
  if (!info.empty()) params.push_back(octets(OSSL_KDF_PARAM_INFO, info));
  return derive(hkdf_kdf(), std::move(params), length, "CRYPTO_HKDF_FAILED");
}

}  // namespace

Result<SecretBytes> hkdf_expand_sha512(ByteView prk, ByteView info, size_t length) {
  return hkdf_expand("SHA512", prk, info, length);
}

// HKDF yields at most 255 hash blocks, here 255 * 32 = 8160 bytes; a longer request comes back as
// CRYPTO_HKDF_FAILED.
Result<SecretBytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, size_t length) {
  return hkdf("SHA256", ikm, salt, info, length);
}

Result<SecretBytes> hkdf_sha512(ByteView ikm, ByteView salt, ByteView info, size_t length) {
  return hkdf("SHA512", ikm, salt, info, length);
}

Result<SecretBytes> pbkdf2_sha256(ByteView password, ByteView salt, uint32_t iterations,
                                  size_t length) {
  if (iterations == 0) return fail("CRYPTO_PBKDF2_FAILED", "zero iterations");
  // Widened because the parameter entry needs the address of a 64-bit integer.
  uint64_t iter = iterations;
  // pkcs5=1: the caller picks the parameters; SP 800-132's minimums are not ours to impose.
  int pkcs5 = 1;
  std::vector<OSSL_PARAM> params = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      octets(OSSL_KDF_PARAM_PASSWORD, password), octets(OSSL_KDF_PARAM_SALT, salt),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_ITER, &iter),
      OSSL_PARAM_construct_int(OSSL_KDF_PARAM_PKCS5, &pkcs5)};
  return derive(pbkdf2_kdf(), std::move(params), length, "CRYPTO_PBKDF2_FAILED");
}

// The power-of-two test clears the lowest set bit: 16384 & 16383 is 0 and passes, while 24 & 23 is
// 16 and is refused. Memory grows as about 128 * n * r bytes, so n = 16384 with r = 8 takes 16
// MiB.
Result<SecretBytes> scrypt(ByteView password, ByteView salt, uint64_t n, uint32_t r, uint32_t p,
                           size_t length) {
  // N must be a power of two above 1 (RFC 7914 §2); OpenSSL checks the memory bound.
  if (n < 2 || (n & (n - 1)) != 0 || r == 0 || p == 0) {
    return fail("CRYPTO_SCRYPT_FAILED", "invalid parameters");
  }
  uint32_t rr = r;
  uint32_t pp = p;
  std::vector<OSSL_PARAM> params = {octets(OSSL_KDF_PARAM_PASSWORD, password),
                                    octets(OSSL_KDF_PARAM_SALT, salt),
                                    OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
                                    OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &rr),
                                    OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &pp)};
  return derive(scrypt_kdf(), std::move(params), length, "CRYPTO_SCRYPT_FAILED");
}

}  // namespace cadrem::crypto
