/*
 * Seals and opens messages with AES-256-GCM through OpenSSL's EVP interface. Creation loads the
 * key into one encryption and one decryption context; each later call supplies only a nonce, then
 * the additional data, then the text, and finishes with the tag. That order is fixed by GCM, and a
 * call that stops halfway does no lasting harm because the next one starts again from its own
 * nonce.
 */
#include <algorithm>
#include <limits>

#include "crypto/crypto.h"
#include "crypto/internal.h"

namespace cadrem::crypto {

using namespace detail;

// One keyed context per direction, re-initialised with each nonce, so the key schedule is done
// once. The contexts are mutated by seal/open: the object is thread-compatible, callers lock.
struct AesGcm::Impl {
  CipherCtx enc{EVP_CIPHER_CTX_new()};
  CipherCtx dec{EVP_CIPHER_CTX_new()};
};

AesGcm::AesGcm() : impl_(std::make_unique<Impl>()) {}
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;
AesGcm::~AesGcm() = default;

Result<AesGcm> AesGcm::create(ByteView key) {
  ErrorMark mark;
  if (key.size() != kGcmKeySize) return fail("CRYPTO_CIPHER_INIT_FAILED", "key must be 32 bytes");
  const EVP_CIPHER* cipher = aes256gcm_cipher();
  if (cipher == nullptr) return fail("CRYPTO_CIPHER_INIT_FAILED", "cipher unavailable");
  AesGcm g;
  // Both directions take the key here with a null nonce, which seal and open supply later.
  if (!g.impl_->enc || !g.impl_->dec ||
      EVP_EncryptInit_ex2(g.impl_->enc.get(), cipher, key.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(g.impl_->dec.get(), cipher, key.data(), nullptr, nullptr) != 1) {
    return fail("CRYPTO_CIPHER_INIT_FAILED");
  }
  return g;
}

Result<Bytes> AesGcm::seal(ByteView nonce, ByteView plaintext, ByteView aad) const {
  ErrorMark mark;
  // A moved-from object has lost its contexts, so this turns its use into an error instead of a
  // null dereference.
  if (!impl_) return fail("CRYPTO_SEAL_FAILED", "no key");
  if (nonce.size() != kGcmNonceSize) return fail("CRYPTO_SEAL_FAILED", "nonce must be 12 bytes");
  // EVP lengths are ints. Taking the tag size off the plaintext limit also keeps the sealed length
  // within what open accepts.
  if (plaintext.size() > static_cast<size_t>(std::numeric_limits<int>::max()) - kGcmTagSize ||
      aad.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return fail("CRYPTO_SEAL_FAILED", "too long");
  }
  EVP_CIPHER_CTX* ctx = impl_->enc.get();
  Bytes out(plaintext.size() + kGcmTagSize);
  int len = 0;
  // Null cipher and key keep the loaded key schedule; only the nonce is replaced.
  if (EVP_EncryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1) {
    return fail("CRYPTO_SEAL_FAILED");
  }
  // A null output pointer marks the input as additional data: authenticated, not encrypted.
  if (!aad.empty() &&
      EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return fail("CRYPTO_SEAL_FAILED");
  }
  int written = 0;
  if (!plaintext.empty()) {
    if (EVP_EncryptUpdate(ctx, out.data(), &len, plaintext.data(),
                          static_cast<int>(plaintext.size())) != 1) {
      return fail("CRYPTO_SEAL_FAILED");
    }
    written = len;
  }
  // The tag exists only once the final step has run. It goes right behind the ciphertext: 60 bytes
  // of text put it at offsets 60 to 75.
  if (EVP_EncryptFinal_ex(ctx, out.data() + written, &len) != 1 ||
      static_cast<size_t>(written + len) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize),
                          out.data() + plaintext.size()) != 1) {
    return fail("CRYPTO_SEAL_FAILED");
  }
  return out;
}

Result<SecretBytes> AesGcm::open(ByteView nonce, ByteView sealed, ByteView aad) const {
  ErrorMark mark;
  if (!impl_) return fail("CRYPTO_OPEN_FAILED", "no key");
  if (nonce.size() != kGcmNonceSize) return fail("CRYPTO_OPEN_FAILED", "nonce must be 12 bytes");
  if (sealed.size() < kGcmTagSize) return fail("CRYPTO_OPEN_FAILED", "shorter than the tag");
  if (sealed.size() > static_cast<size_t>(std::numeric_limits<int>::max()) ||
      aad.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return fail("CRYPTO_OPEN_FAILED", "too long");
  }
  // This cannot wrap, since shorter input was refused above. A 20-byte input holds 4 bytes of
  // ciphertext and 16 of tag.
  const size_t text_len = sealed.size() - kGcmTagSize;
  EVP_CIPHER_CTX* ctx = impl_->dec.get();
  uint8_t tag[kGcmTagSize];
  std::copy(sealed.begin() + static_cast<ptrdiff_t>(text_len), sealed.end(), tag);
  SecretBytes out(text_len);
  int len = 0;
  if (EVP_DecryptInit_ex2(ctx, nullptr, nullptr, nonce.data(), nullptr) != 1) {
    return fail("CRYPTO_OPEN_FAILED");
  }
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return fail("CRYPTO_OPEN_FAILED");
  }
  int written = 0;
  if (text_len != 0) {
    if (EVP_DecryptUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(text_len)) != 1) {
      return fail("CRYPTO_OPEN_FAILED");
    }
    written = len;
  }
  // Unauthenticated plaintext never leaves: `out` is wiped when it goes out of scope here.
  uint8_t tail[16];
  // The expected tag must be set before the final step, which is what compares it. With no text,
  // `out` is empty, so `tail` gives that step a real buffer to point at.
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, written == 0 ? tail : out.data() + written, &len) != 1 ||
      static_cast<size_t>(written + len) != text_len) {
    return fail("CRYPTO_OPEN_FAILED");
  }
  return out;
}

}  // namespace cadrem::crypto
