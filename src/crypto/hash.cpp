/*
 * Computes SHA-2 digests and HMACs with OpenSSL, in one call or, for SHA-256, piece by piece. It
 * also holds the algorithm getters, which fetch on first use and share the result across the
 * process, and the abort helper. Failures here end the process instead of returning an error, so
 * callers get a plain digest with nothing to check.
 */
#include <openssl/core_names.h>
#include <openssl/crypto.h>

#include <cstdio>
#include <cstdlib>

#include "crypto/crypto.h"
#include "crypto/internal.h"

namespace cadrem::crypto {
namespace detail {

// Does not return, which is why callers go straight on to use the value they have just checked.
void fatal(const char* what) {
  std::fprintf(stderr, "cadrem crypto: %s failed\n", what);
  std::abort();
}

// Explicit fetches, kept for the process, spare the implicit fetch on every init.
const EVP_MD* sha256_md() {
  // The static is set once, even with several threads calling. A failed fetch is kept as null and
  // not retried, so users of this and the getters below must check for null.
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}
const EVP_MD* sha512_md() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  return md;
}
EVP_MAC* hmac_mac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}
const EVP_CIPHER* aes256gcm_cipher() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}
EVP_KDF* hkdf_kdf() {
  static EVP_KDF* k = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return k;
}
EVP_KDF* pbkdf2_kdf() {
  static EVP_KDF* k = EVP_KDF_fetch(nullptr, "PBKDF2", nullptr);
  return k;
}
EVP_KDF* scrypt_kdf() {
  static EVP_KDF* k = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  return k;
}

}  // namespace detail

using namespace detail;

namespace {

// N must equal the output size of md, 32 for SHA-256 or 64 for SHA-512, because OpenSSL writes the
// digest into out before len can be compared.
template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, ByteView data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  if (md == nullptr || EVP_Digest(ptr(data), data.size(), out.data(), &len, md, nullptr) != 1 ||
      len != N) {
    fatal("digest");
  }
  return out;
}

template <size_t N>
std::array<uint8_t, N> hmac(const char* md_name, ByteView key, ByteView data) {
  EVP_MAC* mac = hmac_mac();
  if (mac == nullptr) fatal("HMAC fetch");
  MacCtx ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) fatal("HMAC context");
  // A length of 0 makes OpenSSL measure the name with strlen, so md_name must be null-terminated.
  // The end entry marks where the list stops.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(md_name), 0),
      OSSL_PARAM_construct_end()};
  std::array<uint8_t, N> out{};
  size_t len = 0;
  if (EVP_MAC_init(ctx.get(), ptr(key), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), ptr(data), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != N) {
    fatal("HMAC");
  }
  return out;
}

}  // namespace

Digest256 sha256(ByteView data) { return digest<32>(sha256_md(), data); }
Digest512 sha512(ByteView data) { return digest<64>(sha512_md(), data); }

struct Sha256::Impl {
  MdCtx ctx{EVP_MD_CTX_new()};
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  if (!impl_->ctx || sha256_md() == nullptr ||
      EVP_DigestInit_ex2(impl_->ctx.get(), sha256_md(), nullptr) != 1) {
    fatal("SHA-256 init");
  }
}

// Defined here because unique_ptr needs the complete Impl to destroy it.
Sha256::~Sha256() = default;

void Sha256::update(ByteView data) {
  // An empty piece leaves the digest unchanged, and its possibly null pointer stays out of
  // OpenSSL.
  if (data.empty()) return;
  if (EVP_DigestUpdate(impl_->ctx.get(), data.data(), data.size()) != 1) fatal("SHA-256 update");
}

Digest256 Sha256::finish() {
  Digest256 out{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(impl_->ctx.get(), out.data(), &len) != 1 || len != out.size()) {
    fatal("SHA-256 final");
  }
  // Ready for a new message, so a second finish() is the empty string's digest, not a crash.
  if (EVP_DigestInit_ex2(impl_->ctx.get(), sha256_md(), nullptr) != 1) fatal("SHA-256 init");
  return out;
}

// Finalises a copy, so the running hash can go on: update "a", sum, update "b", finish yields the
// digests of "a" and then "ab".
Digest256 Sha256::sum() const {
  MdCtx copy(EVP_MD_CTX_new());
  Digest256 out{};
  unsigned int len = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), impl_->ctx.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), out.data(), &len) != 1 || len != out.size()) {
    fatal("SHA-256 sum");
  }
  return out;
}

Digest256 hmac_sha256(ByteView key, ByteView data) { return hmac<32>("SHA256", key, data); }
Digest512 hmac_sha512(ByteView key, ByteView data) { return hmac<64>("SHA512", key, data); }

// Unequal lengths return at once, so the constant time covers contents and not length. Two empty
// views are equal.
bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace cadrem::crypto
