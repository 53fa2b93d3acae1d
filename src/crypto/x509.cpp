/*
 * Builds, parses and inspects X.509 certificates. Both self-signing functions fill an X509 object
 * step by step, sign it last because the signature covers the other fields, and move it with its
 * key into a shared Impl. Certificates from DER or from an OpenSSL handle get an Impl without a
 * key. Copies of a Certificate share one Impl, and an object without an Impl answers its accessors
 * with empty, zero or null values.
 */
#include "crypto/x509.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <limits>

#include "core/random.h"
#include "crypto/internal.h"

namespace cadrem::crypto {

using namespace detail;

// The certificate and key are freed when the last Certificate sharing this Impl goes away. The key
// is null unless the certificate was made by one of the self-signing functions.
struct Certificate::Impl {
  X509Ptr cert;
  Pkey key;
};

namespace {

// A P-256 key pair from our own random source: the scalar from P256Scalar::random, the public
// point derived from it.
Result<Pkey> p256_key() {
  P256Scalar d = P256Scalar::random();
  // The scalar's BIGNUM is private to P256Scalar, so the value crosses over as 32 bytes and is
  // read into a new BIGNUM below.
  SecretBytes d_bytes = d.to_bytes();
  CADREM_ASSIGN(Bytes pub, P256Point::mul_base(d).encode_uncompressed());
  // Allocated as a secure BIGNUM, which also makes the parameter builder place its copy of the
  // private value in secure memory.
  Bignum priv(BN_secure_new());
  if (!priv || BN_bin2bn(d_bytes.data(), static_cast<int>(d_bytes.size()), priv.get()) == nullptr) {
    return fail("CRYPTO_CERTIFICATE_FAILED", "key");
  }
  // The builder keeps only pointers to pub and priv until OSSL_PARAM_BLD_to_param copies the
  // values, so both must live past that call.
  ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.data(),
                                       pub.size()) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1) {
    return fail("CRYPTO_CERTIFICATE_FAILED", "key");
  }
  Params params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return fail("CRYPTO_CERTIFICATE_FAILED", "key");
  }
  // EVP_PKEY_fromdata created this key for the caller; wrapping it here takes over the duty to
  // free it.
  return Pkey(raw);
}

// DER integers are signed, so a first byte of 80 or more would need an extra 00 in front and make
// 17 bytes. Clearing the top bit turns FF into 7F and keeps the length within 16.
bool set_random_serial(X509* cert) {
  uint8_t serial[16];
  if (!random_fill(serial)) return false;
  serial[0] &= 0x7f;  // a positive INTEGER of at most 16 bytes (RFC 5280 §4.1.2.2)
  Bignum bn(BN_bin2bn(serial, sizeof serial, nullptr));
  return bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) != nullptr;
}

// Writes into the time fields owned by the certificate. ASN1_TIME_set picks the encoding by year:
// UTCTime through 2049, GeneralizedTime from 2050.
bool set_validity(X509* cert, std::chrono::system_clock::time_point from,
                  std::chrono::system_clock::time_point to) {
  return ASN1_TIME_set(X509_getm_notBefore(cert), std::chrono::system_clock::to_time_t(from)) !=
             nullptr &&
         ASN1_TIME_set(X509_getm_notAfter(cert), std::chrono::system_clock::to_time_t(to)) !=
             nullptr;
}

// keyUsage = digitalSignature alone, marked critical (RFC 5280 §4.2.1.3).
bool set_digital_signature_usage(X509* cert) {
  using BitString = Owned<ASN1_BIT_STRING, ASN1_BIT_STRING_free>;
  // Bit 0 is the highest bit of the first byte, so the encoded usage byte is 80 hex. The extension
  // stores its own encoding, which lets this object be freed on return.
  BitString usage(ASN1_BIT_STRING_new());
  return usage && ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) == 1 &&
         X509_add1_ext_i2d(cert, NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT) == 1;
}

}  // namespace

Result<Certificate> Certificate::self_signed_ed25519(
    ByteView private_key, std::chrono::system_clock::time_point not_before,
    std::chrono::system_clock::time_point not_after) {
  ErrorMark mark;
  auto failed = [](const char* what) { return fail("CRYPTO_CERTIFICATE_FAILED", what); };
  if (private_key.size() != 32 && private_key.size() != 64) {
    return fail("CRYPTO_KEY_INVALID", "private key must be 32 or 64 bytes");
  }
  // Only the first 32 bytes are the seed. The public key is computed from it, so a 64-byte key can
  // be checked: a second half belonging to another seed is refused instead of being silently
  // ignored.
  CADREM_ASSIGN(Ed25519KeyPair pair, ed25519_from_seed(private_key.first(32)));
  if (private_key.size() == 64 && !constant_time_equal(private_key.subspan(32), pair.public_key)) {
    return fail("CRYPTO_KEY_INVALID", "public half does not match the seed");
  }
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key.data(), 32));
  if (!key) return fail("CRYPTO_KEY_INVALID");
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return failed("certificate");
  // With 15 bytes the number fits in 16 even when DER puts a zero byte in front, so no bit has to
  // be cleared.
  uint8_t serial[15];  // uniform in [0, 2^120)
  if (!random_fill(serial)) return failed("serial");
  Bignum bn(BN_bin2bn(serial, sizeof serial, nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())) == nullptr) {
    return failed("serial");
  }
  if (!set_validity(cert.get(), not_before, not_after)) return failed("validity");
  // An empty name for both: the certificate only carries the key.
  X509NamePtr name(X509_NAME_new());
  // Both setters copy the name, so one object serves twice and is still freed here. Equal subject
  // and issuer are what mark the certificate as self-issued.
  if (!name || X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), name.get()) != 1) {
    return failed("name");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return failed("public key");
  if (!set_digital_signature_usage(cert.get())) return failed("key usage");
  // Ed25519 signs the message itself: no digest.
  if (X509_sign(cert.get(), key.get(), nullptr) <= 0) return failed("signature");
  Certificate c;
  // Moves both handles into the Impl; the local cert and key are null from here on.
  c.impl_ = std::make_shared<Impl>(Impl{std::move(cert), std::move(key)});
  return c;
}

Result<Certificate> Certificate::self_signed_p256(std::string_view common_name,
                                                  std::chrono::seconds validity) {
  ErrorMark mark;
  auto failed = [](const char* what) { return fail("CRYPTO_CERTIFICATE_FAILED", what); };
  // The length is passed to OpenSSL as an int below. It is passed explicitly because a string_view
  // need not end in a zero byte, and a negative length would make OpenSSL look for one.
  if (common_name.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return failed("common name");
  }
  // The seconds are passed as a long, which is 32 bits on some platforms, Windows among them;
  // there the limit is 2147483647 seconds, about 68 years.
  if (validity.count() <= 0 || validity.count() > std::numeric_limits<long>::max()) {
    return failed("validity");
  }
  CADREM_ASSIGN(Pkey key, p256_key());
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return failed("certificate");
  if (!set_random_serial(cert.get())) return failed("serial");
  // Read once so that both ends are offset from the same instant. For a validity of 3600 seconds
  // the certificate runs from 24 hours before now to one hour after, so a peer whose clock is
  // somewhat behind still accepts it.
  std::time_t now = std::time(nullptr);
  if (X509_time_adj_ex(X509_getm_notBefore(cert.get()), -1, 0, &now) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), 0, static_cast<long>(validity.count()),
                       &now) == nullptr) {
    return failed("validity");
  }
  // OpenSSL checks that the name is valid UTF-8 and limits a common name to 64 characters; a name
  // that breaks either rule ends in the "common name" error.
  X509NamePtr name(X509_NAME_new());
  if (!name ||
      X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(common_name.data()),
                                 static_cast<int>(common_name.size()), -1, 0) != 1 ||
      X509_set_subject_name(cert.get(), name.get()) != 1 ||
      X509_set_issuer_name(cert.get(), name.get()) != 1) {
    return failed("common name");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return failed("public key");
  // X509_sign returns the signature's size, not 1, so success is any positive value.
  if (X509_sign(cert.get(), key.get(), sha256_md()) <= 0) return failed("signature");
  Certificate c;
  c.impl_ = std::make_shared<Impl>(Impl{std::move(cert), std::move(key)});
  return c;
}

Result<Certificate> Certificate::from_der(ByteView der) {
  ErrorMark mark;
  if (der.empty() || der.size() > static_cast<size_t>(std::numeric_limits<long>::max())) {
    return fail("CRYPTO_CERTIFICATE_INVALID", "empty");
  }
  // d2i_X509 moves this pointer past what it parsed, so it works on a copy. If a 500-byte
  // certificate is followed by one more byte, p stops at 500 of 501 and the input is refused.
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return fail("CRYPTO_CERTIFICATE_INVALID", "not a DER certificate");
  if (p != der.data() + der.size()) {
    return fail("CRYPTO_CERTIFICATE_INVALID", "trailing bytes after the certificate");
  }
  Certificate c;
  c.impl_ = std::make_shared<Impl>(Impl{std::move(cert), nullptr});
  return c;
}

// The added reference is the one X509Ptr later releases, so the caller keeps its own and must
// still free it. A null pointer or a failed reference gives a Certificate without an Impl.
Certificate Certificate::from_x509(x509_st* cert) {
  Certificate c;
  if (cert != nullptr && X509_up_ref(cert) == 1) {
    c.impl_ = std::make_shared<Impl>(Impl{X509Ptr(cert), nullptr});
  }
  return c;
}

Bytes Certificate::der() const {
  if (!impl_ || !impl_->cert) return {};
  unsigned char* buf = nullptr;
  // With a null buffer pointer, i2d_X509 allocates the output itself; that memory belongs to
  // OpenSSL's allocator and is released with OPENSSL_free after the copy.
  int len = i2d_X509(impl_->cert.get(), &buf);
  if (len <= 0) fatal("i2d_X509");
  Bytes out(buf, buf + len);
  OPENSSL_free(buf);
  return out;
}

// Without a certificate the result is 32 zero bytes, not an error, so a caller that compares
// fingerprints must first know that a certificate is present.
Digest256 Certificate::fingerprint_sha256() const {
  Digest256 out{};
  if (!impl_ || !impl_->cert) return out;
  unsigned int len = 0;
  if (X509_digest(impl_->cert.get(), sha256_md(), out.data(), &len) != 1 || len != out.size()) {
    fatal("X509_digest");
  }
  return out;
}

// The pointer is borrowed: it stays valid only while some Certificate sharing this Impl exists,
// and the caller must not free it. The same holds for private_key.
x509_st* Certificate::x509() const { return impl_ ? impl_->cert.get() : nullptr; }

evp_pkey_st* Certificate::private_key() const { return impl_ ? impl_->key.get() : nullptr; }

std::optional<std::array<uint8_t, 32>> Certificate::ed25519_public_key() const {
  ErrorMark mark;
  if (!impl_ || !impl_->cert) return std::nullopt;
  // Borrowed from the certificate and not freed here. The type is checked before the raw bytes are
  // read, so a P-256 certificate, for example, gives nullopt.
  EVP_PKEY* key = X509_get0_pubkey(impl_->cert.get());
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return std::nullopt;
  std::array<uint8_t, 32> out{};
  size_t len = out.size();
  if (EVP_PKEY_get_raw_public_key(key, out.data(), &len) != 1 || len != out.size()) {
    return std::nullopt;
  }
  return out;
}

// Each byte gives two digits, high half first, with a colon before every byte but the first: AB 0C
// becomes "AB:0C". A 32-byte digest gives 95 characters, just under the 96 reserved, and an empty
// one gives an empty string.
std::string fingerprint_text(ByteView digest) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(digest.size() * 3);
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i != 0) out.push_back(':');
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

}  // namespace cadrem::crypto
