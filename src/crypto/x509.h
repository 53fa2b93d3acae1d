// Self-signed certificates for DTLS and TLS, and their fingerprints.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "crypto/crypto.h"

struct x509_st;
struct evp_pkey_st;

namespace cadrem::crypto {

// An X.509 certificate and, when it is our own, its private key. Shares the OpenSSL objects.
class Certificate {
 public:
  // A fresh ECDSA P-256 key and a self-signed certificate for it (SHA-256 signature, random
  // serial, valid from one day ago for `validity`). Fails with "CRYPTO_CERTIFICATE_FAILED".
  static Result<Certificate> self_signed_p256(std::string_view common_name,
                                              std::chrono::seconds validity);
  // A self-signed certificate for an existing Ed25519 key (`private_key`: the 32-byte seed or
  // the 64-byte seed || public form): empty subject and issuer, a serial uniform below 2^120,
  // the digital-signature key usage alone, valid from `not_before` to `not_after`. Fails with
  // "CRYPTO_KEY_INVALID" for a bad key, else "CRYPTO_CERTIFICATE_FAILED".
  static Result<Certificate> self_signed_ed25519(ByteView private_key,
                                                 std::chrono::system_clock::time_point not_before,
                                                 std::chrono::system_clock::time_point not_after);
  // From DER; fails with "CRYPTO_CERTIFICATE_INVALID".
  static Result<Certificate> from_der(ByteView der);
  // Takes a reference on an OpenSSL certificate (a peer's, from a TLS or DTLS handshake).
  static Certificate from_x509(x509_st* cert);

  Bytes der() const;
  // SHA-256 over the DER form.
  Digest256 fingerprint_sha256() const;
  x509_st* x509() const;
  // Null for a certificate without its private key.
  evp_pkey_st* private_key() const;
  // The raw 32-byte key when the certificate's public key is Ed25519, else nullopt.
  std::optional<std::array<uint8_t, 32>> ed25519_public_key() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

// "AB:CD:..." upper-case hexadecimal with colons, as SDP fingerprints are written.
std::string fingerprint_text(ByteView digest);

}  // namespace cadrem::crypto
