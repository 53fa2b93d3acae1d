// Typed wrappers over OpenSSL 3. Keys live in SecretBytes; randomness comes from core.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret_bytes.h"

namespace cadrem::crypto {

using Digest256 = std::array<uint8_t, 32>;
using Digest512 = std::array<uint8_t, 64>;

// ---- hashes and MACs ----
Digest256 sha256(ByteView data);
Digest512 sha512(ByteView data);

// Incremental SHA-256 (file verification, transcripts).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(ByteView data);
  Digest256 finish();
  // The digest of what was fed so far; hashing goes on from there (a resumable transfer records
  // the digest of each checkpointed prefix).
  Digest256 sum() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

Digest256 hmac_sha256(ByteView key, ByteView data);
Digest512 hmac_sha512(ByteView key, ByteView data);

// Constant-time equality (false for different lengths, without looking at the contents).
bool constant_time_equal(ByteView a, ByteView b);

// ---- key derivation ----
// HKDF (RFC 5869). Fails with "CRYPTO_HKDF_FAILED".
Result<SecretBytes> hkdf_sha256(ByteView ikm, ByteView salt, ByteView info, size_t length);
Result<SecretBytes> hkdf_sha512(ByteView ikm, ByteView salt, ByteView info, size_t length);
// HKDF-Expand alone (RFC 5869 §2.3), keyed by a pseudorandom key.
Result<SecretBytes> hkdf_expand_sha512(ByteView prk, ByteView info, size_t length);
// PBKDF2-HMAC-SHA256. Fails with "CRYPTO_PBKDF2_FAILED".
Result<SecretBytes> pbkdf2_sha256(ByteView password, ByteView salt, uint32_t iterations,
                                  size_t length);
// scrypt (RFC 7914). Fails with "CRYPTO_SCRYPT_FAILED".
Result<SecretBytes> scrypt(ByteView password, ByteView salt, uint64_t n, uint32_t r, uint32_t p,
                           size_t length);

// ---- AES-256-GCM (12-byte nonce, 16-byte tag appended to the ciphertext) ----
inline constexpr size_t kGcmKeySize = 32;
inline constexpr size_t kGcmNonceSize = 12;
inline constexpr size_t kGcmTagSize = 16;

// Not for concurrent use, even through const: seal and open reuse the object's keyed cipher
// contexts. Callers that share one lock around it.
class AesGcm {
 public:
  // Fails with "CRYPTO_CIPHER_INIT_FAILED" unless the key has 32 bytes.
  static Result<AesGcm> create(ByteView key);
  AesGcm(AesGcm&&) noexcept;
  AesGcm& operator=(AesGcm&&) noexcept;
  ~AesGcm();

  // ciphertext || tag. Fails with "CRYPTO_SEAL_FAILED" (bad nonce length or library failure).
  Result<Bytes> seal(ByteView nonce, ByteView plaintext, ByteView aad) const;
  // Fails with "CRYPTO_OPEN_FAILED" on any authentication or length failure.
  Result<SecretBytes> open(ByteView nonce, ByteView sealed, ByteView aad) const;

 private:
  AesGcm();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// ---- Ed25519 (RFC 8032, pure) ----
// The private key in the 64-byte form seed || public key.
struct Ed25519KeyPair {
  SecretBytes private_key;  // 64 bytes
  std::array<uint8_t, 32> public_key;
};
Ed25519KeyPair ed25519_generate();
// From a 32-byte seed. Fails with "CRYPTO_KEY_INVALID".
Result<Ed25519KeyPair> ed25519_from_seed(ByteView seed);
// `private_key` is the 64-byte form (or a 32-byte seed). Fails with "CRYPTO_KEY_INVALID".
Result<std::array<uint8_t, 64>> ed25519_sign(ByteView private_key, ByteView message);
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

// ---- X25519 (RFC 7748) ----
struct X25519KeyPair {
  SecretBytes private_key;  // 32 bytes
  std::array<uint8_t, 32> public_key;
};
X25519KeyPair x25519_generate();
Result<X25519KeyPair> x25519_from_private(ByteView private_key);
// Fails with "CRYPTO_KEY_AGREEMENT_FAILED", also for an all-zero shared secret.
Result<SecretBytes> x25519(ByteView private_key, ByteView peer_public_key);

// ---- P-256 group arithmetic ----
class P256Scalar;

class P256Point {
 public:
  P256Point(const P256Point&);
  P256Point& operator=(const P256Point&);
  P256Point(P256Point&&) noexcept;
  P256Point& operator=(P256Point&&) noexcept;
  ~P256Point();

  static P256Point generator();
  static P256Point infinity();
  // SEC 1 uncompressed (0x04 || X || Y) or compressed (0x02/0x03 || X); the point must lie on the
  // curve and not be the point at infinity. Fails with "CRYPTO_POINT_INVALID".
  static Result<P256Point> decode(ByteView encoded);

  // 65 bytes uncompressed. The point at infinity cannot be encoded: "CRYPTO_POINT_INVALID".
  Result<Bytes> encode_uncompressed() const;
  Result<Bytes> encode_compressed() const;

  P256Point add(const P256Point& other) const;
  P256Point negate() const;
  P256Point mul(const P256Scalar& k) const;
  static P256Point mul_base(const P256Scalar& k);
  bool is_infinity() const;
  bool operator==(const P256Point& other) const;

 private:
  P256Point();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend class P256Scalar;
};

// A scalar modulo the group order; wiped when it dies.
class P256Scalar {
 public:
  P256Scalar(const P256Scalar&);
  P256Scalar& operator=(const P256Scalar&);
  P256Scalar(P256Scalar&&) noexcept;
  P256Scalar& operator=(P256Scalar&&) noexcept;
  ~P256Scalar();

  // Uniform in [1, order-1].
  static P256Scalar random();
  // Big-endian bytes reduced modulo the order.
  static P256Scalar from_bytes_mod_order(ByteView be);
  // Big-endian bytes that must already be below the order: "CRYPTO_SCALAR_INVALID".
  static Result<P256Scalar> from_bytes(ByteView be);
  // 32 bytes big-endian.
  SecretBytes to_bytes() const;
  bool is_zero() const;
  P256Scalar add(const P256Scalar& other) const;
  P256Scalar mul(const P256Scalar& other) const;
  P256Scalar negate() const;

 private:
  P256Scalar();
  struct Impl;
  std::unique_ptr<Impl> impl_;
  friend class P256Point;
};

}  // namespace cadrem::crypto
