// Shared plumbing of the crypto package: owning handles for OpenSSL objects and the fetched
// algorithms. Not part of the package's interface.
#pragma once

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>

#include "core/bytes.h"

namespace cadrem::crypto::detail {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};
template <typename T, auto Free>
using Owned = std::unique_ptr<T, Deleter<Free>>;

using MdCtx = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using MacCtx = Owned<EVP_MAC_CTX, EVP_MAC_CTX_free>;
using KdfCtx = Owned<EVP_KDF_CTX, EVP_KDF_CTX_free>;
using CipherCtx = Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using Pkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using BnCtx = Owned<BN_CTX, BN_CTX_free>;
using Bignum = Owned<BIGNUM, BN_clear_free>;
using EcPoint = Owned<EC_POINT, EC_POINT_clear_free>;
using ParamBld = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Owned<OSSL_PARAM, OSSL_PARAM_free>;
using X509Ptr = Owned<X509, X509_free>;
using X509NamePtr = Owned<X509_NAME, X509_NAME_free>;

// Algorithms fetched once from the default provider (null only if the provider is broken).
const EVP_MD* sha256_md();
const EVP_MD* sha512_md();
EVP_MAC* hmac_mac();
const EVP_CIPHER* aes256gcm_cipher();
EVP_KDF* hkdf_kdf();
EVP_KDF* pbkdf2_kdf();
EVP_KDF* scrypt_kdf();

// For failures that only a broken library or exhausted memory can cause in functions that have
// no error channel: continuing would hand out a wrong digest or key.
[[noreturn]] void fatal(const char* what);

// OpenSSL takes a null pointer with a zero length badly in a few places; an empty view gets a
// valid address instead.
inline const unsigned char* ptr(ByteView b) {
  static const unsigned char kEmpty = 0;
  return b.empty() ? &kEmpty : b.data();
}

// Drops what a call adds to the thread's OpenSSL error queue: a failure is reported through our
// Result, and a stale entry would mislead a later SSL_get_error on the same thread.
class ErrorMark {
 public:
  ErrorMark() { ERR_set_mark(); }
  ~ErrorMark() { ERR_pop_to_mark(); }
  ErrorMark(const ErrorMark&) = delete;
  ErrorMark& operator=(const ErrorMark&) = delete;
};

// The P-256 group, shared read-only by every point and scalar.
const EC_GROUP* p256_group();
const BIGNUM* p256_order();

}  // namespace cadrem::crypto::detail
