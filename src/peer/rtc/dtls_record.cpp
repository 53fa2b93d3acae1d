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

// ---- protection ----
struct RecordProtection::Impl {
  RecordAead aead = RecordAead::kAes128Gcm;
  bool sealing = false;
  EVP_CIPHER_CTX* ctx = nullptr;
  std::array<uint8_t, kNonceSize> iv{};  // the salt, or ChaCha20's whole IV
  // AES-GCM sealing: the cipher makes each record's explicit nonce itself, from the whole nonce
  // set last and counting up by one per record, so it is set again only when a record's epoch
  // and sequence number are not the ones after the last (its low 8 bytes).
  std::optional<uint64_t> next_nonce;
  ~Impl() {
    EVP_CIPHER_CTX_free(ctx);
    OPENSSL_cleanse(iv.data(), iv.size());
  }
  bool gcm() const { return aead != RecordAead::kChacha20Poly1305; }
  bool set_fixed_iv(const uint8_t* v, size_t len) {
    // The whole nonce (AES-GCM sealing) is the library's special length -1.
    return EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_IV_FIXED,
                               len == kNonceSize && gcm() ? -1 : static_cast<int>(len),
                               const_cast<uint8_t*>(v)) == 1;
  }
  // The record's additional data; its length field is what the library expects in its place:
  // the fragment's length without the tag when sealing (RFC 5288 counts the explicit nonce),
  // the whole fragment's when opening.
  bool set_aad(const uint8_t* epoch_sequence, uint8_t type, uint16_t version, size_t length) {
    uint8_t aad[EVP_AEAD_TLS1_AAD_LEN];
    std::memcpy(aad, epoch_sequence, 8);
    aad[8] = type;
    put_u16(aad + 9, version);
    put_u16(aad + 11, static_cast<uint16_t>(length));
    // set_params rather than the control, which asks for the tag's length back as well.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD, aad, sizeof aad),
        OSSL_PARAM_construct_end()};
    return EVP_CIPHER_CTX_set_params(ctx, params) == 1;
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
  Impl& k = *p.impl_;
  k.aead = aead;
  k.sealing = sealing;
  std::memcpy(k.iv.data(), iv.data(), iv.size());
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, cipher_name(aead), nullptr);
  k.ctx = EVP_CIPHER_CTX_new();
  bool ok = cipher && k.ctx &&
            EVP_CipherInit_ex2(k.ctx, cipher, key.data(), nullptr, sealing ? 1 : 0, nullptr) == 1;
  EVP_CIPHER_free(cipher);
  // Opening AES-GCM takes each record's explicit nonce after the salt; sealing sets the whole
  // nonce at its first record.
  if (ok && !(k.gcm() && sealing)) ok = k.set_fixed_iv(k.iv.data(), iv.size());
  if (!ok) {
    ERR_clear_error();
    return fail(kErrDtlsFailed, "record cipher");
  }
  return p;
}

size_t RecordProtection::overhead() const { return body_offset() + kTagSize; }

size_t RecordProtection::body_offset() const { return kRecordHeaderSize + plaintext_offset(); }

size_t RecordProtection::plaintext_offset() const { return impl_->gcm() ? kExplicitNonceSize : 0; }

bool RecordProtection::seal(uint8_t type, uint16_t epoch, uint64_t sequence, ByteView plaintext,
                            uint8_t* out) {
  Impl& k = *impl_;
  const size_t fragment = plaintext.size() + overhead() - kRecordHeaderSize;
  if (!k.sealing || sequence > kMaxRecordSequence ||
      fragment > std::numeric_limits<uint16_t>::max())
    return false;
  uint8_t* body = out + kRecordHeaderSize;
  // In place: the plaintext goes where its ciphertext will be, if it is not there yet.
  if (!plaintext.empty() && plaintext.data() != body + plaintext_offset())
    std::memmove(body + plaintext_offset(), plaintext.data(), plaintext.size());
  out[0] = type;
  put_u16(out + 1, kDtls12Version);
  put_epoch_sequence(out + 3, epoch, sequence);
  put_u16(out + 11, static_cast<uint16_t>(fragment));
  const uint64_t nonce = uint64_t{epoch} << 48 | sequence;
  bool ok = true;
  if (k.gcm() && nonce != k.next_nonce) {
    uint8_t whole[kNonceSize];
    std::memcpy(whole, k.iv.data(), 4);
    std::memcpy(whole + 4, out + 3, kExplicitNonceSize);
    ok = k.set_fixed_iv(whole, kNonceSize);
    OPENSSL_cleanse(whole, sizeof whole);
  }
  ok = ok && k.set_aad(out + 3, type, kDtls12Version, fragment - kTagSize) &&
       EVP_Cipher(k.ctx, body, body, static_cast<unsigned>(fragment)) > 0;
  // The cipher wrote the explicit nonce itself: it must be the record's.
  if (ok && k.gcm()) ok = std::memcmp(body, out + 3, kExplicitNonceSize) == 0;
  if (!ok) {
    ERR_clear_error();
    k.next_nonce.reset();  // set again at the next record
    return false;
  }
  if (k.gcm()) k.next_nonce = nonce + 1;
  return true;
}

std::optional<size_t> RecordProtection::open(const RecordHeader& h, ByteView record, uint8_t* out) {
  Impl& k = *impl_;
  const size_t extra = overhead() - kRecordHeaderSize;
  if (k.sealing || h.length < extra || record.size() < kRecordHeaderSize + h.length)
    return std::nullopt;
  // Opened in place, in `out`: the library reads the explicit nonce before the ciphertext and
  // checks the tag after it.
  std::memcpy(out, record.data() + kRecordHeaderSize, h.length);
  uint8_t es[8];
  put_epoch_sequence(es, h.epoch, h.sequence);
  const bool ok = k.set_aad(es, h.type, h.version, h.length) &&
                  EVP_Cipher(k.ctx, out, out, static_cast<unsigned>(h.length)) > 0;
  if (!ok) {
    ERR_clear_error();
    OPENSSL_cleanse(out, h.length);
    return std::nullopt;
  }
  return h.length - extra;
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
