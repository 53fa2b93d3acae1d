// OpenSSL drives TLS through memory buffers here, so one SSL object serves a reading task and
// writing tasks at once (OpenSSL allows no concurrent calls on one SSL): every call on it happens
// under `ssl_mu_`, while the byte stream below is read and written outside that lock.
#include "chat/chat/tls.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <array>
#include <mutex>

#include "chat/chat/errors.h"
#include "core/ignore.h"
#include "crypto/x509.h"

namespace cadrem::chat {

namespace {

// 16896 bytes, enough for a full 16384-byte TLS record with its header and encryption overhead in
// one read.
constexpr size_t kReadChunk = 16 * 1024 + 512;

// Carries the wanted identity into verify_peer and its verdict back out. An empty `expected`
// accepts whichever key the peer presents; `key` stays zero until a certificate is accepted.
struct PeerCheck {
  std::string expected;
  bool denied = false;
  std::array<uint8_t, 32> key{};
};

// The index is registered once per process, on first use, and shared by all connections; each SSL
// object holds its own PeerCheck pointer under it.
int peer_check_index() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

// Runs on the certificates the peer sent, before the handshake completes, in place of chain
// and name verification.
int verify_peer(X509_STORE_CTX* store, void*) {
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* check = static_cast<PeerCheck*>(SSL_get_ex_data(ssl, peer_check_index()));
  STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  auto fail_check = [&] {
    check->denied = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  };
  // The peer must send exactly one certificate. Identity rests on its key alone, so there is no
  // chain to follow.
  if (leaf == nullptr || chain == nullptr || sk_X509_num(chain) != 1) return fail_check();
  auto key = crypto::Certificate::from_x509(leaf).ed25519_public_key();
  if (!key) return fail_check();
  if (!check->expected.empty() && key_id(*key) != check->expected) return fail_check();
  check->key = *key;
  return 1;
}

// The client's list is a run of length-prefixed names. A 13-byte name takes 14 bytes, so i goes
// from 0 to 14 for the next one; a length reaching past the end stops the scan.
int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned int inlen, void*) {
  for (unsigned int i = 0; i < inlen;) {
    const unsigned int n = in[i];
    if (i + 1 + n > inlen) break;
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == kAlpn) {
      *out = in + i + 1;
      *outlen = static_cast<unsigned char>(n);
      return SSL_TLSEXT_ERR_OK;
    }
    i += 1 + n;
  }
  // No agreement: the handshake goes on and the connection check refuses it.
  return SSL_TLSEXT_ERR_NOACK;
}

// Takes the oldest error of this thread's OpenSSL queue and empties the rest, since leftovers
// would mislead a later SSL_get_error.
std::string openssl_reason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "handshake failed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Owns the SSL object and its context. The order is init, handshake, then reads and writes. Locks
// nest as read_mu_, write_mu_, ssl_mu_; taking them in another order can deadlock.
class TlsConn final : public ByteStream {
 public:
  TlsConn(Stream raw, SSL_CTX* ctx) : raw_(std::move(raw)), ctx_(ctx) {}
  ~TlsConn() override {
    raw_->close();
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
  }

  Status init(bool server, std::string_view expected) {
    check_.expected = std::string(expected);
    ssl_ = SSL_new(ctx_);
    BIO* rbio = BIO_new(BIO_s_mem());
    BIO* wbio = BIO_new(BIO_s_mem());
    if (!ssl_ || !rbio || !wbio) {
      // The SSL object does not own the buffers until SSL_set_bio, so they are freed by hand here;
      // the destructor frees ssl_.
      BIO_free(rbio);
      BIO_free(wbio);
      return fail(kErrTls, "cannot make the TLS connection");
    }
    // Makes an empty input buffer mean "retry later", which surfaces as SSL_ERROR_WANT_READ,
    // rather than end of file.
    BIO_set_mem_eof_return(rbio, -1);
    SSL_set_bio(ssl_, rbio, wbio);
    rbio_ = rbio;
    wbio_ = wbio;
    SSL_set_ex_data(ssl_, peer_check_index(), &check_);
    if (server) {
      SSL_set_accept_state(ssl_);
    } else {
      SSL_set_connect_state(ssl_);
      // The literal is split because "\x0d" followed directly by "cad" would be read as one longer
      // hex escape.
      static const unsigned char kProtos[] =
          "\x0d"
          "cadrem-chat/1";
      // The size leaves out the literal's closing NUL. Unlike most OpenSSL calls, this one returns
      // 0 on success.
      if (SSL_set_alpn_protos(ssl_, kProtos, sizeof kProtos - 1) != 0) {
        return fail(kErrTls, "ALPN");
      }
    }
    return {};
  }

  Status handshake() {
    for (;;) {
      int rc = 0, err = 0;
      Bytes out;
      {
        std::lock_guard lock(ssl_mu_);
        rc = SSL_do_handshake(ssl_);
        err = rc == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_, rc);
        out = take_output_locked();
      }
      // Sent before the result is looked at: a failed step may leave an alert for the peer, and a
      // finished one the last handshake message. No write_mu_ is needed, as the connection has not
      // been handed out yet.
      if (!out.empty()) CADREM_TRY(raw_->write(out));
      if (rc == 1) return {};
      if (err != SSL_ERROR_WANT_READ) {
        std::lock_guard lock(ssl_mu_);
        return fail(kErrTls, openssl_reason());
      }
      CADREM_TRY(feed());
    }
  }

  std::string alpn() {
    std::lock_guard lock(ssl_mu_);
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return p ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
  }

  Result<size_t> read(std::span<uint8_t> out) override {
    if (out.empty()) return size_t{0};
    std::lock_guard reading(read_mu_);
    for (;;) {
      int n = 0, err = 0;
      bool pending = false;
      {
        std::lock_guard lock(ssl_mu_);
        n = SSL_read(ssl_, out.data(), static_cast<int>(std::min<size_t>(out.size(), 1 << 30)));
        err = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
        pending = BIO_ctrl_pending(wbio_) > 0;
        if (err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) ERR_clear_error();
      }
      // Done after ssl_mu_ is released, because flush takes write_mu_ first and a writer holding
      // that may be waiting for ssl_mu_.
      if (pending) CADREM_TRY(flush());  // a reply the read produced (a key update)
      if (n > 0) return static_cast<size_t>(n);
      if (err == SSL_ERROR_ZERO_RETURN) return fail(kErrEndOfStream);
      if (err != SSL_ERROR_WANT_READ) return fail(kErrTls, "read failed");
      CADREM_TRY(feed());
    }
  }

  Status write(ByteView data) override {
    if (data.empty()) return {};
    // Held across both encrypting and sending: records carry an implicit sequence number, so they
    // must reach the stream in the order they were encrypted.
    std::lock_guard writing(write_mu_);
    Bytes out;
    {
      std::lock_guard lock(ssl_mu_);
      size_t off = 0;
      while (off < data.size()) {
        // One record holds at most 16384 bytes of plaintext, so 40000 bytes go in as 16384, 16384
        // and 7232.
        const int chunk = static_cast<int>(std::min<size_t>(data.size() - off, 1 << 14));
        int n = SSL_write(ssl_, data.data() + off, chunk);
        if (n <= 0) {
          ERR_clear_error();
          return fail(kErrStreamClosed, "TLS write failed");
        }
        off += static_cast<size_t>(n);
      }
      out = take_output_locked();
    }
    return raw_->write(out);
  }

  void close() override {
    std::call_once(close_once_, [this] {
      // A best-effort close_notify; a writer that holds the stream keeps it from us.
      std::unique_lock writing(write_mu_, std::try_to_lock);
      if (writing.owns_lock()) {
        Bytes out;
        {
          std::lock_guard lock(ssl_mu_);
          // OpenSSL treats a shutdown during the handshake as an error, so close_notify is made
          // only after it has finished.
          if (SSL_is_init_finished(ssl_)) SSL_shutdown(ssl_);
          ERR_clear_error();
          out = take_output_locked();
        }
        if (!out.empty()) {
          // Bounds the farewell to a second, so a peer that no longer reads cannot hold up the
          // close.
          raw_->set_deadline(raw_->clock().now() + std::chrono::seconds(1));
          ignore_result(raw_->write(out), "the stream is closed next whatever happens");
        }
      }
      raw_->close();
    });
  }

  void set_deadline(std::optional<SteadyTime> t) override { raw_->set_deadline(t); }
  const SteadyClock& clock() const override { return raw_->clock(); }

  const PeerCheck& check() const { return check_; }

 private:
  // The caller holds ssl_mu_ and, once the handshake is over, write_mu_ too, so that the bytes
  // taken here are sent before any taken later.
  Bytes take_output_locked() {
    Bytes out(BIO_ctrl_pending(wbio_));
    if (!out.empty()) {
      int n = BIO_read(wbio_, out.data(), static_cast<int>(out.size()));
      out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    }
    return out;
  }

  Status flush() {
    std::lock_guard writing(write_mu_);
    Bytes out;
    {
      std::lock_guard lock(ssl_mu_);
      out = take_output_locked();
    }
    // A writer may have sent the pending reply along with its own data in the meantime.
    if (out.empty()) return {};
    return raw_->write(out);
  }

  // Moves bytes from the stream into OpenSSL.
  Status feed() {
    // Filled without ssl_mu_, so writers can go on while this waits for the peer. Only one task
    // may be in here at a time, or ciphertext could reach OpenSSL out of order; read_mu_ ensures
    // that after the handshake.
    uint8_t buf[kReadChunk];
    CADREM_ASSIGN(size_t n, raw_->read(buf));
    std::lock_guard lock(ssl_mu_);
    if (BIO_write(rbio_, buf, static_cast<int>(n)) != static_cast<int>(n)) {
      return fail(kErrTls, "buffer");
    }
    return {};
  }

  Stream raw_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  // Both buffers belong to ssl_ and are freed with it: rbio_ holds ciphertext received, wbio_
  // ciphertext still to be sent.
  BIO* rbio_ = nullptr;
  BIO* wbio_ = nullptr;
  std::mutex ssl_mu_;
  std::mutex write_mu_;
  std::mutex read_mu_;
  std::once_flag close_once_;
  PeerCheck check_;
};

// Makes a fresh self-signed certificate around the identity's key for each connection. The caller
// takes over the returned context; TlsConn frees it.
Result<SSL_CTX*> make_context(const Identity& identity, bool server, const Clock& wall) {
  const auto now = wall.now();
  CADREM_ASSIGN(crypto::Certificate cert, crypto::Certificate::self_signed_ed25519(
                                              identity.private_key, now - std::chrono::hours(1),
                                              now + std::chrono::hours(24)));
  SSL_CTX* ctx = SSL_CTX_new(server ? TLS_server_method() : TLS_client_method());
  if (!ctx) return fail(kErrTls, "context");
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
            SSL_CTX_use_certificate(ctx, cert.x509()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, cert.private_key()) == 1 &&
            SSL_CTX_set_num_tickets(ctx, 0) == 1;
  if (!ok) {
    ERR_clear_error();
    SSL_CTX_free(ctx);
    return fail(kErrTls, "context settings");
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  // With no tickets and no cache there is no resumption, so each connection does a full handshake
  // and goes through verify_peer.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  // Any certificate gets past the TLS layer; verify_peer decides.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_peer, nullptr);
  if (server) SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
  return ctx;
}

}  // namespace

// The creator takes the TLS server role, so the two ends must pass opposite values.
Result<Secured> secure(const Context& ctx, Stream raw, const Identity& identity, bool creator,
                       std::string_view expected, const Clock& wall) {
  auto tls_ctx = make_context(identity, creator, wall);
  if (!tls_ctx) return std::unexpected(tls_ctx.error());  // the caller closes the stream
  auto conn = std::make_shared<TlsConn>(raw, *tls_ctx);
  auto fail_with = [&](Error e) -> Result<Secured> {
    raw->close();
    // A context that ends closes the stream, which shows up as a stream error; its own error is
    // returned instead.
    if (auto cerr = ctx.err()) return std::unexpected(*cerr);
    return std::unexpected(std::move(e));
  };
  if (auto r = conn->init(creator, expected); !r) return fail_with(r.error());
  raw->set_deadline(raw->clock().now() + kTlsHandshakeTimeout);
  AfterFunc hook = ctx.after_func([raw] { raw->close(); });
  Status hs = conn->handshake();
  hook.stop();
  if (!hs) {
    // OpenSSL reports a refused certificate as a plain handshake failure; the flag turns it into a
    // denial.
    if (conn->check().denied) return fail_with(Error(kErrDenied, "peer certificate"));
    return fail_with(hs.error());
  }
  // Without a common protocol the handshake still succeeds and alpn() is empty, so the mismatch is
  // caught here.
  if (conn->alpn() != kAlpn) return fail_with(Error(kErrDenied, "application protocol"));
  // The context may end between the handshake's last step and hook.stop(), leaving the stream
  // already closed.
  if (ctx.done()) return fail_with(*ctx.err());
  raw->set_deadline(std::nullopt);
  Secured out;
  out.peer.public_key.assign(conn->check().key.begin(), conn->check().key.end());
  out.peer.id = key_id(out.peer.public_key);
  out.conn = std::move(conn);
  return out;
}

}  // namespace cadrem::chat
