// One connection's DTLS 1.2 endpoint over memory: datagrams in, application records out, and the
// datagrams written collected in order in one batch, which the caller takes and sends once the
// transport's lock is released. OpenSSL runs the handshake; the established session's records are
// protected by dtls_record.h, received ones from the handshake's end and sent ones from the
// peer's first protected record on (which shows that the peer's handshake has ended too, so that
// OpenSSL has nothing left to send in the session's epoch). The peer's certificate is self-signed
// and accepted exactly when its SHA-256 matches the fingerprint of the remote description. The
// handshake's resend timer is a source on a GLib context whose callback calls on_timer() there.
#pragma once

#include <glib.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/thread_annotations.h"
#include "crypto/x509.h"
#include "peer/rtc/dtls_record.h"

namespace cadrem::rtc::detail {

// Datagrams back to back in one buffer that keeps its room when cleared, so that steady traffic
// allocates nothing.
class DatagramBatch {
 public:
  void append(const uint8_t* data, size_t len) { std::memcpy(extend(len), data, len); }
  // Room for one more datagram of `len` bytes, which the caller writes.
  uint8_t* extend(size_t len) {
    if (bytes_.size() < used_ + len) bytes_.resize(std::max(used_ + len, 2 * bytes_.size()));
    uint8_t* at = bytes_.data() + used_;
    used_ += len;
    ends_.push_back(used_);
    return at;
  }
  size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  ByteView at(size_t i) const { return ByteView(bytes_.data() + begin(i), ends_[i] - begin(i)); }
  // Datagram i, to be finished in place.
  std::span<uint8_t> writable(size_t i) {
    return std::span<uint8_t>(bytes_.data() + begin(i), ends_[i] - begin(i));
  }
  void clear() {
    used_ = 0;
    ends_.clear();
  }
  void swap(DatagramBatch& other) {
    bytes_.swap(other.bytes_);
    std::swap(used_, other.used_);
    ends_.swap(other.ends_);
  }

 private:
  size_t begin(size_t i) const { return i == 0 ? 0 : ends_[i - 1]; }

  std::vector<uint8_t> bytes_;  // its first used_ bytes hold the datagrams
  size_t used_ = 0;
  std::vector<size_t> ends_;
};

// Where the DTLS record that `data` begins with ends (all of it when it is not one, or is cut
// short).
size_t dtls_record_end(ByteView data);
// Where the STUN message that `data` begins with ends; 0 when it is not a whole one.
size_t stun_message_end(ByteView data);

class DtlsTransport {
 public:
  // What one received buffer gave.
  struct Received {
    // Application data, in order: views into the transport's own buffer, valid until the next
    // receive().
    std::vector<ByteView> records;
    bool connected = false;  // the handshake ended with this datagram
    bool closed = false;     // the other side's close_notify
    // The buffer held a STUN message coalesced with other datagrams, which the ICE agent
    // therefore never saw.
    bool lost_stun = false;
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

  // Every call below adds what OpenSSL wrote to the batch that take() hands over.
  // GLib thread: the client's first flight (once).
  void start();
  // Receive thread: one datagram, or several back to back as the kernel coalesces them (UDP
  // GRO); `r` is reused from call to call.
  void receive(ByteView datagrams, Received& r) NO_THREAD_SAFETY_ANALYSIS;
  // Once connected: one record. The number of datagrams now waiting to be taken.
  size_t write(ByteView packet);
  // GLib thread, from the timer's source: resends; a failure when the handshake gave up.
  std::optional<Error> on_timer();
  // The close_notify; nothing is read or written after it.
  void shutdown();
  // Moves the datagrams written so far, in the order they were written, into `into` (empty).
  // The established session's records are sealed here, outside the lock that writers take.
  void take(DatagramBatch& into);
  // GLib thread.
  void stop_timer();
  // Frees the session (after the last call of the others).
  void release();

 private:
  static int bio_write(BIO* b, const char* data, int len);
  static int verify_peer(int, X509_STORE_CTX* store);
  void schedule_timer_locked() REQUIRES(mu_);
  // One record through OpenSSL (the handshake, and what it still has to answer).
  void receive_handshake_locked(ByteView record, Received& r, size_t& used) REQUIRES(mu_);
  // One record of the established session through this layer's own protection. It and receive()
  // take mu_ only once a record needs it, on one branch, which the lock check cannot follow.
  void receive_protected(const RecordHeader& h, ByteView record, Received& r, size_t& used,
                         std::unique_lock<Mutex>& lock) NO_THREAD_SAFETY_ANALYSIS;
  void start_protection_locked() REQUIRES(mu_);
  bool seal_locked(uint8_t type, ByteView plaintext) REQUIRES(mu_);

  // Held by take() while it seals, and by release().
  Mutex seal_mu_ ACQUIRED_BEFORE(mu_);
  Mutex mu_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* rbio_ = nullptr;
  bool client_ = false;
  bool started_ = false;
  bool done_ = false;
  std::atomic<bool> failed_{false};
  std::atomic<bool> closed_{false};
  bool fingerprint_mismatch_ = false;
  std::array<uint8_t, 32> remote_fp_{};
  DatagramBatch written_;      // what was written since the last take
  std::vector<uint8_t> rx_;    // receive thread: the records of the last datagram
  std::vector<size_t> rx_at_;  // where each of them begins in rx_
  GMainContext* timer_ctx_ = nullptr;
  GSourceFunc timer_cb_ = nullptr;
  gpointer timer_data_ = nullptr;
  GSource* timer_ = nullptr;

  // The session's epoch-1 sequence numbers OpenSSL wrote and read, so that this layer's own
  // continue after them.
  std::optional<uint64_t> openssl_wrote_ GUARDED_BY(mu_);
  std::optional<uint64_t> openssl_read_ GUARDED_BY(mu_);
  // Receive thread: set once the handshake is done.
  std::optional<RecordProtection> opener_;
  ReplayWindow replay_;
  // A record in `written_` that holds its plaintext and is sealed when taken.
  struct Unsealed {
    size_t index;
    uint8_t type;
    uint64_t sequence;
  };
  // Set up and released under both locks; used once `sealing_` is set, under seal_mu_.
  std::optional<RecordProtection> sealer_;
  // Guarded by mu_.
  uint64_t next_sequence_ = 0;
  std::vector<Unsealed> unsealed_;
  std::vector<Unsealed> sealing_now_;  // take()'s, under seal_mu_
  std::atomic<bool> sealing_{false};
};

}  // namespace cadrem::rtc::detail
