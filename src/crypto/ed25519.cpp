/*
 * Makes Ed25519 key pairs, signs and verifies through OpenSSL's EVP interface. The private key it
 * hands out is 64 bytes, the seed followed by the public key, and signing rebuilds the OpenSSL key
 * from the seed on each call. Generation feeds a random seed to the from-seed path and aborts if
 * that fails, while bad input elsewhere gives a failed Result or false.
 */
#include "core/random.h"
#include "crypto/crypto.h"
#include "crypto/internal.h"

namespace cadrem::crypto {

using namespace detail;

namespace {

Pkey private_from_seed(ByteView seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

bool public_of(EVP_PKEY* key, std::array<uint8_t, 32>& out) {
  // Goes in as the buffer's capacity and comes back as the bytes written, hence the second check.
  size_t len = out.size();
  return EVP_PKEY_get_raw_public_key(key, out.data(), &len) == 1 && len == out.size();
}

}  // namespace

Ed25519KeyPair ed25519_generate() {
  SecretBytes seed = random_secret(32);
  auto pair = ed25519_from_seed(seed);
  if (!pair) fatal("Ed25519 key generation");
  return std::move(*pair);
}

Result<Ed25519KeyPair> ed25519_from_seed(ByteView seed) {
  ErrorMark mark;
  if (seed.size() != 32) return fail("CRYPTO_KEY_INVALID", "seed must be 32 bytes");
  Pkey key = private_from_seed(seed);
  Ed25519KeyPair pair;
  if (!key || !public_of(key.get(), pair.public_key)) return fail("CRYPTO_KEY_INVALID");
  // Room for 32 + 32 bytes up front, so the second append need not move the seed to a new buffer.
  pair.private_key.reserve(64);
  pair.private_key.append(seed);
  pair.private_key.append(pair.public_key);
  return pair;
}

Result<std::array<uint8_t, 64>> ed25519_sign(ByteView private_key, ByteView message) {
  ErrorMark mark;
  if (private_key.size() != 32 && private_key.size() != 64) {
    return fail("CRYPTO_KEY_INVALID", "private key must be 32 or 64 bytes");
  }
  // Both accepted lengths start with the seed, and the size check above keeps first(32) in range.
  Pkey key = private_from_seed(private_key.first(32));
  std::array<uint8_t, 32> pub{};
  if (!key || !public_of(key.get(), pub)) return fail("CRYPTO_KEY_INVALID");
  // A 64-byte key whose second half is not the seed's public key is corrupt; signing with it
  // would hand out signatures nobody can verify against the key we advertise.
  if (private_key.size() == 64 && !constant_time_equal(private_key.subspan(32), pub)) {
    return fail("CRYPTO_KEY_INVALID", "public half does not match the seed");
  }
  MdCtx ctx(EVP_MD_CTX_new());
  std::array<uint8_t, 64> sig{};
  size_t len = sig.size();
  // Ed25519 does its own hashing, so no digest is named and the whole message goes in with one
  // call.
  if (!ctx ||
      EVP_DigestSignInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) !=
          1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, ptr(message), message.size()) != 1 ||
      len != sig.size()) {
    return fail("CRYPTO_KEY_INVALID", "signing failed");
  }
  return sig;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  ErrorMark mark;
  if (public_key.size() != 32 || signature.size() != 64) return false;
  Pkey key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  MdCtx ctx(EVP_MD_CTX_new());
  if (!key || !ctx ||
      EVP_DigestVerifyInit_ex(ctx.get(), nullptr, nullptr, nullptr, nullptr, key.get(), nullptr) !=
          1) {
    return false;
  }
  // OpenSSL can return 0 or a negative value on failure, so only exactly 1 counts as valid.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), ptr(message),
                          message.size()) == 1;
}

}  // namespace cadrem::crypto
