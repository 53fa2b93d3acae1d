#include "peer/rtc/dtls_record.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <array>
#include <cstring>
#include <limits>

#include "peer/rtc/rtc.h"

namespace cadrem::rtc::detail {
namespace {

constexpr size_t kTagSize = 16;
constexpr size_t kExplicitNonceSize = 8;  // AES-GCM only
constexpr size_t kNonceSize = 12;

void put_u16(uint8_t* p, uint16_t v) { store_be(p, v, 2); }
// The epoch and the 48-bit sequence number as the 8 bytes that nonces and additional data use.
void put_epoch_sequence(uint8_t* p, uint16_t epoch, uint64_t sequence) {
  store_be(p, epoch, 2);
  store_be(p + 2, sequence, 6);
}

size_t key_size(RecordAead a) { return a == RecordAead::kAes128Gcm ? 16 : 32; }
size_t iv_size(RecordAead a) { return a == RecordAead::kChacha20Poly1305 ? 12 : 4; }
const char* cipher_name(RecordAead a) {
  switch (a) {
    case RecordAead::kAes128Gcm:
      return "AES-128-GCM";
    case RecordAead::kAes256Gcm:
      return "AES-256-GCM";
    case RecordAead::kChacha20Poly1305:
      return "ChaCha20-Poly1305";
  }
  return "";
}

}  // namespace

std::optional<RecordHeader> parse_record_header(ByteView record) {
  if (record.size() < kRecordHeaderSize) return std::nullopt;
  RecordHeader h;
  h.type = record[0];
  h.version = static_cast<uint16_t>(record[1] << 8 | record[2]);
  h.epoch = static_cast<uint16_t>(record[3] << 8 | record[4]);
  for (int i = 0; i < 6; ++i) h.sequence = h.sequence << 8 | record[5 + i];
  h.length = size_t(record[11]) << 8 | record[12];
  if (record.size() < kRecordHeaderSize + h.length) return std::nullopt;
  return h;
}

// ---- replay window ----
void ReplayWindow::taken_up_to(uint64_t sequence) {
  any_ = true;
  top_ = sequence;
  bits_ = ~uint64_t{0};
}

bool ReplayWindow::fresh(uint64_t sequence) const {
  if (!any_ || sequence > top_) return true;
  const uint64_t age = top_ - sequence;
  return age < 64 && (bits_ & (uint64_t{1} << age)) == 0;
}

void ReplayWindow::take(uint64_t sequence) {
  if (!any_) {
    any_ = true;
    top_ = sequence;
    bits_ = 1;
    return;
  }
  if (sequence > top_) {
    const uint64_t shift = sequence - top_;
    bits_ = shift >= 64 ? 0 : bits_ << shift;
    bits_ |= 1;
    top_ = sequence;
    return;
  }
  const uint64_t age = top_ - sequence;
  if (age < 64) bits_ |= uint64_t{1} << age;
}

// ---- protection ----
struct RecordProtection::Impl {
  RecordAead aead = RecordAead::kAes128Gcm;
  EVP_CIPHER_CTX* ctx = nullptr;
  std::array<uint8_t, kNonceSize> iv{};  // the salt, or ChaCha20's whole IV
  ~Impl() {
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(iv.data(), iv.size());
  }
  bool gcm() const { return aead != RecordAead::kChacha20Poly1305; }
  // The record's nonce.
  void nonce(uint16_t epoch, uint64_t sequence, const uint8_t* explicit_nonce, uint8_t* out) const {
    if (gcm()) {
      std::memcpy(out, iv.data(), 4);
      std::memcpy(out + 4, explicit_nonce, kExplicitNonceSize);
      return;
    }
    uint8_t es[8];
    put_epoch_sequence(es, epoch, sequence);
    std::memcpy(out, iv.data(), kNonceSize);
    for (size_t i = 0; i < 8; ++i) out[4 + i] ^= es[i];
  }
};

RecordProtection::RecordProtection() : impl_(std::make_unique<Impl>()) {}
RecordProtection::RecordProtection(RecordProtection&&) noexcept = default;
RecordProtection& RecordProtection::operator=(RecordProtection&&) noexcept = default;
RecordProtection::~RecordProtection() = default;

Result<RecordProtection> RecordProtection::create(RecordAead aead, ByteView key, ByteView iv,
                                                  bool sealing) {
  if (key.size() != key_size(aead) || iv.size() != iv_size(aead))
    return fail(kErrDtlsFailed, "record key");
  RecordProtection p;
  p.impl_->aead = aead;
  std::memcpy(p.impl_->iv.data(), iv.data(), iv.size());
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, cipher_name(aead), nullptr);
  p.impl_->ctx = EVP_CIPHER_CTX_new();
  const bool ok =
      cipher && p.impl_->ctx &&
      EVP_CipherInit_ex2(p.impl_->ctx, cipher, key.data(), nullptr, sealing ? 1 : 0, nullptr) == 1;
  EVP_CIPHER_free(cipher);
  if (!ok) {
    ERR_clear_error();
    return fail(kErrDtlsFailed, "record cipher");
  }
  return p;
}

size_t RecordProtection::overhead() const { return body_offset() + kTagSize; }

size_t RecordProtection::body_offset() const {
  return kRecordHeaderSize + (impl_->gcm() ? kExplicitNonceSize : 0);
}

bool RecordProtection::seal(uint8_t type, uint16_t epoch, uint64_t sequence, ByteView plaintext,
                            uint8_t* out) {
  const Impl& k = *impl_;
  const size_t fragment = plaintext.size() + overhead() - kRecordHeaderSize;
  if (fragment > std::numeric_limits<uint16_t>::max()) return false;
  out[0] = type;
  put_u16(out + 1, kDtls12Version);
  put_epoch_sequence(out + 3, epoch, sequence);
  put_u16(out + 11, static_cast<uint16_t>(fragment));
  uint8_t* body = out + kRecordHeaderSize;
  if (k.gcm()) {
    std::memcpy(body, out + 3, kExplicitNonceSize);
    body += kExplicitNonceSize;
  }
  uint8_t nonce[kNonceSize];
  k.nonce(epoch, sequence, out + kRecordHeaderSize, nonce);
  uint8_t aad[13];
  std::memcpy(aad, out + 3, 8);
  aad[8] = type;
  put_u16(aad + 9, kDtls12Version);
  put_u16(aad + 11, static_cast<uint16_t>(plaintext.size()));
  int len = 0;
  EVP_CIPHER_CTX* c = k.ctx;
  bool ok = EVP_EncryptInit_ex(c, nullptr, nullptr, nullptr, nonce) == 1 &&
            EVP_EncryptUpdate(c, nullptr, &len, aad, sizeof aad) == 1 &&
            (plaintext.empty() || EVP_EncryptUpdate(c, body, &len, plaintext.data(),
                                                    static_cast<int>(plaintext.size())) == 1) &&
            EVP_EncryptFinal_ex(c, body + plaintext.size(), &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_GET_TAG, kTagSize, body + plaintext.size()) == 1;
  if (!ok) ERR_clear_error();
  return ok;
}

std::optional<size_t> RecordProtection::open(const RecordHeader& h, ByteView record, uint8_t* out) {
  const Impl& k = *impl_;
  const size_t extra = overhead() - kRecordHeaderSize;
  if (h.length < extra || record.size() < kRecordHeaderSize + h.length) return std::nullopt;
  const uint8_t* body = record.data() + kRecordHeaderSize;
  const size_t plain = h.length - extra;
  uint8_t nonce[kNonceSize];
  k.nonce(h.epoch, h.sequence, body, nonce);
  if (k.gcm()) body += kExplicitNonceSize;
  uint8_t aad[13];
  put_epoch_sequence(aad, h.epoch, h.sequence);
  aad[8] = h.type;
  put_u16(aad + 9, h.version);
  put_u16(aad + 11, static_cast<uint16_t>(plain));
  int len = 0;
  EVP_CIPHER_CTX* c = k.ctx;
  // The tag is not const to OpenSSL's interface, though it only reads it.
  uint8_t tag[kTagSize];
  std::memcpy(tag, body + plain, kTagSize);
  const bool ok =
      EVP_DecryptInit_ex(c, nullptr, nullptr, nullptr, nonce) == 1 &&
      EVP_DecryptUpdate(c, nullptr, &len, aad, sizeof aad) == 1 &&
      (plain == 0 || EVP_DecryptUpdate(c, out, &len, body, static_cast<int>(plain)) == 1) &&
      EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_AEAD_SET_TAG, kTagSize, tag) == 1 &&
      EVP_DecryptFinal_ex(c, out + plain, &len) == 1;
  if (!ok) {
    ERR_clear_error();
    OPENSSL_cleanse(out, plain);
    return std::nullopt;
  }
  return plain;
}

// ---- keys ----
std::optional<SessionKeys> session_keys(SSL* ssl) {
  const SSL_CIPHER* suite = ssl ? SSL_get_current_cipher(ssl) : nullptr;
  SSL_SESSION* session = ssl ? SSL_get_session(ssl) : nullptr;
  if (!suite || !session || SSL_version(ssl) != DTLS1_2_VERSION) return std::nullopt;
  SessionKeys keys;
  switch (SSL_CIPHER_get_cipher_nid(suite)) {
    case NID_aes_128_gcm:
      keys.aead = RecordAead::kAes128Gcm;
      break;
    case NID_aes_256_gcm:
      keys.aead = RecordAead::kAes256Gcm;
      break;
    case NID_chacha20_poly1305:
      keys.aead = RecordAead::kChacha20Poly1305;
      break;
    default:
      return std::nullopt;
  }
  const EVP_MD* prf_md = SSL_CIPHER_get_handshake_digest(suite);
  if (!prf_md) return std::nullopt;

  SecretBytes master(SSL_MAX_MASTER_KEY_LENGTH);
  master.resize(SSL_SESSION_get_master_key(session, master.data(), master.size()));
  std::array<uint8_t, 13 + 2 * SSL3_RANDOM_SIZE> seed{};
  std::memcpy(seed.data(), "key expansion", 13);
  if (master.empty() ||
      SSL_get_server_random(ssl, seed.data() + 13, SSL3_RANDOM_SIZE) != SSL3_RANDOM_SIZE ||
      SSL_get_client_random(ssl, seed.data() + 13 + SSL3_RANDOM_SIZE, SSL3_RANDOM_SIZE) !=
          SSL3_RANDOM_SIZE)
    return std::nullopt;

  // client_write_key | server_write_key | client_write_IV | server_write_IV (no MAC keys).
  const size_t kl = key_size(keys.aead), il = iv_size(keys.aead);
  SecretBytes block(2 * kl + 2 * il);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_TLS1_PRF, nullptr);
  EVP_KDF_CTX* kctx = kdf ? EVP_KDF_CTX_new(kdf) : nullptr;
  EVP_KDF_free(kdf);
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                       const_cast<char*>(EVP_MD_get0_name(prf_md)), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master.data(), master.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed.data(), seed.size()),
      OSSL_PARAM_construct_end()};
  const bool ok = kctx && EVP_KDF_derive(kctx, block.data(), block.size(), params) == 1;
  EVP_KDF_CTX_free(kctx);
  if (!ok) {
    ERR_clear_error();
    return std::nullopt;
  }
  const ByteView b = block.view();
  keys.client_key = SecretBytes(b.subspan(0, kl));
  keys.server_key = SecretBytes(b.subspan(kl, kl));
  keys.client_iv = SecretBytes(b.subspan(2 * kl, il));
  keys.server_iv = SecretBytes(b.subspan(2 * kl + il, il));
  return keys;
}

}  // namespace cadrem::rtc::detail
