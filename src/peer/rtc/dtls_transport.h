// One connection's DTLS 1.2 endpoint over memory: datagrams in, application records out, and the
// datagrams OpenSSL writes collected for the caller, who sends them once the transport's lock is
// released. The peer's certificate is self-signed and accepted exactly when its SHA-256 matches
// the fingerprint of the remote description. The handshake's resend timer is a source on a GLib
// context whose callback calls on_timer() there.
#pragma once

#include <glib.h>
#include <openssl/ssl.h>

#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "crypto/x509.h"

namespace cadrem::rtc::detail {

class DtlsTransport {
 public:
  // What one received datagram gave.
  struct Received {
    std::vector<Bytes> records;  // application data, in order
    bool connected = false;      // the handshake ended with this datagram
    bool closed = false;         // the other side's close_notify
    // "RTC_DTLS_FINGERPRINT_MISMATCH" for a certificate that does not match, else
    // "RTC_DTLS_FAILED".
    std::optional<Error> failure;
  };

  DtlsTransport() = default;
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // The session, as client or server; once.
  Status setup(const crypto::Certificate& cert, const std::array<uint8_t, 32>& remote_fingerprint,
               bool client);
  // Where the resend timer runs; cleared (no timer is made again) by stop_timer().
  void set_timer(GMainContext* ctx, GSourceFunc cb, gpointer data);

  // GLib thread: the client's first flight (once).
  void start(std::vector<Bytes>& out);
  // Receive thread.
  Received receive(ByteView datagram, std::vector<Bytes>& out);
  // Once connected: one record.
  void write(ByteView packet, std::vector<Bytes>& out);
  // GLib thread, from the timer's source: resends; a failure when the handshake gave up.
  std::optional<Error> on_timer(std::vector<Bytes>& out);
  // The close_notify; nothing is read or written after it.
  void shutdown(std::vector<Bytes>& out);
  // GLib thread.
  void stop_timer();
  // Frees the session (after the last call of the others).
  void release();

 private:
  static int bio_write(BIO* b, const char* data, int len);
  static int verify_peer(int, X509_STORE_CTX* store);
  void schedule_timer_locked();
  void take_output_locked(std::vector<Bytes>& out);

  std::mutex mu_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  bool started_ = false;
  bool done_ = false;
  bool failed_ = false;
  bool closed_ = false;
  bool fingerprint_mismatch_ = false;
  std::array<uint8_t, 32> remote_fp_{};
  std::vector<Bytes> written_;  // what OpenSSL wrote since the last take
  GMainContext* timer_ctx_ = nullptr;
  GSourceFunc timer_cb_ = nullptr;
  gpointer timer_data_ = nullptr;
  GSource* timer_ = nullptr;
};

}  // namespace cadrem::rtc::detail
