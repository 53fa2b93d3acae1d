#include "peer/rtc/dtls_transport.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>

#include "core/ignore.h"
#include "core/thread_annotations.h"
#include "peer/rtc/limits.h"
#include "peer/rtc/rtc.h"

namespace cadrem::rtc::detail {
namespace {

long bio_ctrl(BIO*, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_DGRAM_QUERY_MTU:
      return kDatagramMtu;
    default:
      return 0;
  }
}

int bio_create(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

// The epoch of the established session: this stack never renegotiates.
constexpr uint16_t kSessionEpoch = 1;
constexpr uint8_t kAlertWarning = 1, kAlertFatal = 2, kAlertCloseNotify = 0;

unsigned int resend_after(SSL*, unsigned int previous_us) {
  const auto first = static_cast<unsigned>(kDtlsFirstResend.count());
  const auto most = static_cast<unsigned>(kDtlsMaxResend.count());
  return previous_us == 0 ? first : std::min(previous_us * 2, most);
}

}  // namespace

// Collects each datagram OpenSSL writes (under mu_, as every call into OpenSSL is), noting the
// last sequence number it used in the session's epoch.
int DtlsTransport::bio_write(BIO* b, const char* data, int len) {
  auto* t = static_cast<DtlsTransport*>(BIO_get_data(b));
  if (!t || len <= 0) return len;
  t->mu_.assert_held();
  ByteView d(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len));
  t->written_.append(d.data(), d.size());
  while (auto h = parse_record_header(d)) {
    if (h->epoch == kSessionEpoch)
      t->openssl_wrote_ = std::max(t->openssl_wrote_.value_or(0), h->sequence);
    d = d.subspan(kRecordHeaderSize + h->length);
  }
  return len;
}

int DtlsTransport::verify_peer(int, X509_STORE_CTX* store) {
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* t = ssl ? static_cast<DtlsTransport*>(SSL_get_app_data(ssl)) : nullptr;
  if (!t) return 0;
  if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
  X509* cert = X509_STORE_CTX_get_current_cert(store);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!cert || X509_digest(cert, EVP_sha256(), md, &len) != 1 || len != 32 ||
      CRYPTO_memcmp(md, t->remote_fp_.data(), 32) != 0) {
    t->fingerprint_mismatch_ = true;
    return 0;
  }
  return 1;
}

DtlsTransport::~DtlsTransport() { release(); }

Status DtlsTransport::setup(const crypto::Certificate& cert,
                            const std::array<uint8_t, 32>& remote_fingerprint, bool client) {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "rtc-dgram");
    BIO_meth_set_write(m, &DtlsTransport::bio_write);
    BIO_meth_set_ctrl(m, bio_ctrl);
    BIO_meth_set_create(m, bio_create);
    return m;
  }();
  MutexLock lock(mu_);
  if (ssl_) return fail(kErrInvalidState, "DTLS set up twice");
  remote_fp_ = remote_fingerprint;
  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  if (!ctx) return fail(kErrDtlsFailed, "context");
  SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
  SSL_CTX_set_cipher_list(ctx,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  if (SSL_CTX_use_certificate(ctx, cert.x509()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx, cert.private_key()) != 1) {
    SSL_CTX_free(ctx);
    return fail(kErrDtlsFailed, "certificate");
  }
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, verify_peer);
  SSL_CTX_set_read_ahead(ctx, 1);
  SSL* ssl = SSL_new(ctx);
  if (!ssl) {
    SSL_CTX_free(ctx);
    return fail(kErrDtlsFailed, "session");
  }
  SSL_set_app_data(ssl, this);
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO_set_mem_eof_return(rbio, -1);
  BIO* wbio = BIO_new(method);
  BIO_set_data(wbio, this);
  SSL_set_bio(ssl, rbio, wbio);
  SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
  SSL_set_mtu(ssl, kDatagramMtu);
  DTLS_set_timer_cb(ssl, resend_after);
  if (client) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  ctx_ = ctx;
  ssl_ = ssl;
  rbio_ = rbio;
  client_ = client;
  return ok();
}

void DtlsTransport::set_timer(GMainContext* ctx, GSourceFunc cb, gpointer data) {
  MutexLock lock(mu_);
  timer_ctx_ = ctx;
  timer_cb_ = cb;
  timer_data_ = data;
}

void DtlsTransport::take(DatagramBatch& into) {
  into.clear();
  MutexLock seal_lock(seal_mu_);
  {
    MutexLock lock(mu_);
    written_.swap(into);
    unsealed_.swap(sealing_now_);
  }
  if (sealing_now_.empty()) return;
  // Sealed in place: each record's plaintext already sits where its ciphertext goes.
  std::vector<size_t> failed;
  for (const auto& u : sealing_now_) {
    const auto slot = into.writable(u.index);
    uint8_t* out = slot.data();
    const ByteView plaintext(out + sealer_->body_offset(), slot.size() - sealer_->overhead());
    if (!sealer_->seal(u.type, kSessionEpoch, u.sequence, plaintext, out)) {
      OPENSSL_cleanse(out, slot.size());  // never sent unsealed: the peer sees a lost record
      failed.push_back(u.index);
    }
  }
  sealing_now_.clear();
  if (failed.empty()) return;
  DatagramBatch kept;
  for (size_t i = 0, f = 0; i < into.size(); ++i) {
    if (f < failed.size() && failed[f] == i) {
      ++f;
      continue;
    }
    kept.append(into.at(i).data(), into.at(i).size());
  }
  into.swap(kept);
}

void DtlsTransport::schedule_timer_locked() {
  if (timer_) {
    g_source_destroy(timer_);
    g_source_unref(timer_);
    timer_ = nullptr;
  }
  if (done_ || failed_ || !ssl_ || !timer_cb_) return;
  struct timeval tv {};
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return;
  const auto ms = static_cast<guint>(tv.tv_sec * 1000 + tv.tv_usec / 1000) + 1;
  timer_ = g_timeout_source_new(ms);
  g_source_set_callback(timer_, timer_cb_, timer_data_, nullptr);
  g_source_attach(timer_, timer_ctx_);
}

void DtlsTransport::start() {
  MutexLock lock(mu_);
  if (!ssl_ || started_ || closed_) return;
  started_ = true;
  ERR_clear_error();
  SSL_do_handshake(ssl_);
  schedule_timer_locked();
}

size_t dtls_record_end(ByteView data) {
  // Type, version, epoch, sequence number, then the length of what follows (RFC 6347 §4.1).
  constexpr size_t kHeader = 13;
  if (data.size() < kHeader || data[0] < 20 || data[0] > 63) return data.size();
  const size_t len = kHeader + (size_t(data[11]) << 8 | data[12]);
  return std::min(len, data.size());
}

size_t stun_message_end(ByteView data) {
  // The type's first two bits are zero, then the length of the attributes and the magic cookie
  // (RFC 5389 §6).
  constexpr size_t kHeader = 20;
  if (data.size() < kHeader || data[0] > 3 || data[4] != 0x21 || data[5] != 0x12 ||
      data[6] != 0xa4 || data[7] != 0x42)
    return 0;
  const size_t len = kHeader + (size_t(data[2]) << 8 | data[3]);
  return len <= data.size() ? len : 0;
}

void DtlsTransport::receive(ByteView datagrams, Received& r) {
  r.records.clear();
  r.connected = r.closed = r.lost_stun = false;
  r.failure.reset();
  if (closed_ || failed_) return;
  // Taken only for what OpenSSL handles: the established session's records need no lock.
  std::unique_lock lock(mu_, std::defer_lock);
  // Records go into one buffer, read straight into it; views are made once it stops moving.
  size_t used = 0;
  rx_at_.clear();
  // Each record is handed over as a datagram of its own: what the kernel coalesced is taken
  // apart at the record boundaries, and a datagram's records are independent of each other.
  // A STUN message can only be first or last in such a buffer (the kernel adds one shorter
  // datagram at the end of a run); anything else ends the buffer.
  const size_t whole = datagrams.size();
  while (!datagrams.empty() && !closed_ && !failed_) {
    if (datagrams[0] < 20 || datagrams[0] > 63) {
      const size_t stun = stun_message_end(datagrams);
      if (stun == 0) break;
      r.lost_stun = r.lost_stun || stun < whole;
      datagrams = datagrams.subspan(stun);
      continue;
    }
    const size_t end = dtls_record_end(datagrams);
    const ByteView record = datagrams.first(end);
    datagrams = datagrams.subspan(end);
    if (opener_) {
      const auto h = parse_record_header(record);
      if (h && h->epoch == kSessionEpoch &&
          (h->type == kContentApplicationData || (h->type == kContentAlert && sealing_))) {
        receive_protected(*h, record, r, used, lock);
        continue;
      }
      // Once the peer is known to be done, OpenSSL has nothing left to answer.
      if (sealing_) continue;
    }
    if (!lock.owns_lock()) lock.lock();
    if (!ssl_ || closed_ || failed_) break;
    receive_handshake_locked(record, r, used);
  }
  for (size_t i = 0; i < r.records.size(); ++i)
    r.records[i] = ByteView(rx_.data() + rx_at_[i], r.records[i].size());
  if (lock.owns_lock() && ((!done_ && !failed_) || (r.connected && timer_)))
    schedule_timer_locked();
}

void DtlsTransport::receive_handshake_locked(ByteView record, Received& r, size_t& used) {
  constexpr size_t kRoom = 16 * 1024 + 64;
  ERR_clear_error();
  if (auto h = parse_record_header(record); h && h->epoch == kSessionEpoch)
    openssl_read_ = std::max(openssl_read_.value_or(0), h->sequence);
  BIO_write(rbio_, record.data(), static_cast<int>(record.size()));
  if (!done_) {
    started_ = true;
    const int n = SSL_do_handshake(ssl_);
    if (n == 1) {
      done_ = r.connected = true;
    } else {
      const int e = SSL_get_error(ssl_, n);
      if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
        failed_ = true;
        r.failure = fingerprint_mismatch_ ? Error(kErrFingerprintMismatch)
                                          : Error(kErrDtlsFailed, "handshake");
      }
    }
  }
  if (done_) {
    for (;;) {
      if (rx_.size() < used + kRoom) rx_.resize(used + kRoom);
      const int n = SSL_read(ssl_, rx_.data() + used, static_cast<int>(kRoom));
      if (n > 0) {
        rx_at_.push_back(used);
        used += static_cast<size_t>(n);
        r.records.emplace_back(rx_.data(), static_cast<size_t>(n));  // placed by the caller
        continue;
      }
      if (SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN) closed_ = r.closed = true;
      break;
    }
    if (r.connected) start_protection_locked();
  }
  ignore_result(BIO_reset(rbio_), "a memory BIO always resets");
}

void DtlsTransport::start_protection_locked() {
  // A suite this layer does not protect stays with OpenSSL throughout.
  auto keys = session_keys(ssl_);
  if (!keys) return;
  auto opener = RecordProtection::create(keys->aead, client_ ? keys->server_key : keys->client_key,
                                         client_ ? keys->server_iv : keys->client_iv, false);
  auto sealer = RecordProtection::create(keys->aead, client_ ? keys->client_key : keys->server_key,
                                         client_ ? keys->client_iv : keys->server_iv, true);
  if (!opener || !sealer) return;
  // What OpenSSL already took (the peer's Finished, early records) is not taken again.
  if (openssl_read_) replay_.taken_up_to(*openssl_read_);
  opener_.emplace(std::move(*opener));
  sealer_.emplace(std::move(*sealer));
}

void DtlsTransport::receive_protected(const RecordHeader& h, ByteView record, Received& r,
                                      size_t& used, std::unique_lock<Mutex>& lock) {
  // Forged, damaged or replayed records are dropped silently (RFC 6347 §4.1.2.7).
  if (!replay_.fresh(h.sequence)) return;
  if (rx_.size() < used + h.length) rx_.resize(std::max(used + h.length, 2 * rx_.size()));
  const auto n = opener_->open(h, record, rx_.data() + used);
  if (!n) return;
  replay_.take(h.sequence);
  const size_t at = used + opener_->plaintext_offset();
  if (h.type == kContentAlert) {
    // A close_notify, or any fatal alert, ends the session; warnings change nothing.
    if (*n == 2 && (rx_[at + 1] == kAlertCloseNotify || rx_[at] == kAlertFatal))
      closed_ = r.closed = true;
    OPENSSL_cleanse(rx_.data() + at, *n);
    return;
  }
  rx_at_.push_back(at);
  r.records.emplace_back(rx_.data(), *n);  // placed by the caller
  used = at + *n;
  if (sealing_) return;
  // The peer protects its own records, so its handshake is over: this layer seals from here on,
  // after the last sequence number OpenSSL used.
  if (!lock.owns_lock()) lock.lock();
  if (!sealer_ || closed_) return;
  next_sequence_ = openssl_wrote_ ? *openssl_wrote_ + 1 : 0;
  sealing_ = true;
}

bool DtlsTransport::seal_locked(uint8_t type, ByteView plaintext) {
  if (next_sequence_ > kMaxRecordSequence) return false;
  // Only placed here; take() seals it, so that writers (inside usrsctp's output, under its
  // association lock) do not wait for the cipher.
  uint8_t* out = written_.extend(plaintext.size() + sealer_->overhead());
  if (!plaintext.empty())
    std::memcpy(out + sealer_->body_offset(), plaintext.data(), plaintext.size());
  unsealed_.push_back({written_.size() - 1, type, next_sequence_});
  ++next_sequence_;
  return true;
}

size_t DtlsTransport::write(ByteView packet) {
  MutexLock lock(mu_);
  if (!ssl_ || !done_ || closed_) return written_.size();
  if (sealing_) {
    ignore_result(seal_locked(kContentApplicationData, packet),
                  "with the record numbers spent the packet is lost as a datagram is");
    return written_.size();
  }
  // Its result is not looked at, so the error queue need not be cleared first.
  SSL_write(ssl_, packet.data(), static_cast<int>(packet.size()));
  return written_.size();
}

std::optional<Error> DtlsTransport::on_timer() {
  std::optional<Error> failure;
  MutexLock lock(mu_);
  // The receive thread may have replaced this timer while it waited for the lock.
  if (!timer_ || timer_ != g_main_current_source()) return failure;
  g_source_unref(timer_);
  timer_ = nullptr;
  if (!ssl_ || done_ || failed_ || closed_) return failure;
  ERR_clear_error();
  if (DTLSv1_handle_timeout(ssl_) < 0) {
    failed_ = true;
    failure = Error(kErrDtlsFailed, "handshake timed out");
  }
  schedule_timer_locked();
  return failure;
}

void DtlsTransport::shutdown() {
  MutexLock lock(mu_);
  if (ssl_ && done_ && !closed_) {
    if (sealing_) {
      const uint8_t close_notify[] = {kAlertWarning, kAlertCloseNotify};
      ignore_result(seal_locked(kContentAlert, ByteView(close_notify, sizeof close_notify)),
                    "the connection closes all the same; the peer's side ends by its time-outs");
    } else {
      ERR_clear_error();
      SSL_shutdown(ssl_);
    }
  }
  closed_ = true;
}

void DtlsTransport::stop_timer() {
  MutexLock lock(mu_);
  timer_cb_ = nullptr;
  if (timer_) {
    g_source_destroy(timer_);
    g_source_unref(timer_);
    timer_ = nullptr;
  }
}

void DtlsTransport::release() {
  MutexLock seal_lock(seal_mu_);
  MutexLock lock(mu_);
  if (ssl_) SSL_free(ssl_);
  if (ctx_) SSL_CTX_free(ctx_);
  ssl_ = nullptr;
  ctx_ = nullptr;
  rbio_ = nullptr;
  // Records placed but never taken cannot be sealed any more.
  written_.clear();
  unsealed_.clear();
  sealer_.reset();
  opener_.reset();
}

}  // namespace cadrem::rtc::detail
