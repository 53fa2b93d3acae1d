// SCTP over usrsctp's AF_CONN: one association per peer connection, packets in and out through
// the DTLS layer. usrsctp is initialised once per process (reference counted); its upcalls only
// wake the engine's SCTP worker thread, which reads and flushes, so usrsctp is never re-entered
// from its own callbacks.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/task_group.h"
#include "core/thread_annotations.h"
#include "peer/rtc/limits.h"

struct socket;

namespace cadrem::rtc::detail {

// What a channel's sends count against; the low callback fires when the buffered amount falls
// from above the threshold to it or below.
struct SendAccount {
  std::atomic<uint64_t> buffered{0};
  std::atomic<uint64_t> threshold{0};
  std::function<void()> on_low;  // set once, before the first send

  void add(uint64_t n) { buffered.fetch_add(n); }
  void remove(uint64_t n) {
    uint64_t before = buffered.fetch_sub(n);
    uint64_t th = threshold.load();
    if (before > th && before - n <= th && on_low) on_low();
  }
};

// The CRC32c of an SCTP packet whose checksum field is zero, as its header carries it.
uint32_t sctp_crc32c(ByteView packet);

// Whether an SCTP packet (common header first) holds a DATA or I-DATA chunk that is a whole
// message, its first and last fragment at once: a message readable as soon as it is fed. A
// chunk whose length runs short of its header or past the packet ends the look.
bool sctp_carries_whole_message(ByteView packet);

// What a stream-reset notification says: the streams reset in each direction.
struct StreamReset {
  std::vector<uint16_t> sids;
  bool incoming = false;
  bool outgoing = false;
};
// Reads usrsctp's stream-reset event; none for a denied or failed reset, or one whose length
// does not cover its own header.
std::optional<StreamReset> parse_stream_reset(ByteView note);

class SctpListener {
 public:
  virtual ~SctpListener() = default;
  // One SCTP packet for the DTLS layer. Any thread, no stack lock held.
  virtual void sctp_output(ByteView packet) = 0;
  virtual void sctp_connected() = 0;
  virtual void sctp_closed() = 0;
  // A whole message (oversized: longer than the limit; its bytes are dropped).
  virtual void sctp_message(uint16_t sid, uint32_t ppid, Bytes data, bool oversized) = 0;
  virtual void sctp_stream_reset(const std::vector<uint16_t>& sids, bool incoming) = 0;
  // False while the listener holds too many undelivered bytes; reading pauses until resume().
  virtual bool sctp_may_read() = 0;
};

class SctpWorker;

struct SctpOptions {
  uint16_t local_port = 5000;
  uint32_t heartbeat_ms = static_cast<uint32_t>(kDefaultKeepAliveInterval.count());
  size_t max_message = 256 * 1024;
};

struct SendParams {
  bool ordered = true;
  std::optional<uint16_t> max_retransmits;
  std::optional<uint16_t> max_lifetime_ms;
};

class SctpConn : public std::enable_shared_from_this<SctpConn> {
 public:
  static Result<std::shared_ptr<SctpConn>> create(SctpWorker& worker,
                                                  std::weak_ptr<SctpListener> listener,
                                                  SctpOptions options);
  ~SctpConn();

  // Starts the association (both sides connect). Call once the DTLS handshake is done.
  Status connect(uint16_t remote_port);
  // One decrypted packet from the DTLS layer. Never called with the DTLS lock held.
  // `service_follows`: the caller calls service() next, so the worker is not woken for it.
  void input(ByteView packet, bool service_follows = false);
  // Queues behind earlier sends when usrsctp's buffer is full; `account` then counts the bytes.
  Status send(uint16_t sid, uint32_t ppid, ByteView data, SendParams params,
              const std::shared_ptr<SendAccount>& account);
  // Resets our outgoing stream after everything queued before it.
  void reset_stream(uint16_t sid);
  // Reading paused by the listener may go on.
  void resume();
  // Sends a heartbeat now (usrsctp spaces its own by the RTO as well as the interval).
  void heartbeat();
  // The connection's receive thread, while it is awake: sends from other threads queue for it
  // instead of entering usrsctp beside it, where the two threads contend for usrsctp's locks
  // and the allocator's (measured: a third of the throughput of a windowed transfer).
  void begin_deferring() { deferring_.store(true); }
  bool has_deferred() const { return deferred_.load(std::memory_order_relaxed); }
  // Receive thread: sends what other threads queued for it.
  void send_deferred();
  // Receive thread, before it sleeps: sends go straight to usrsctp again, and what waits
  // leaves now.
  void end_deferring();
  // Aborts the association and frees the socket; idempotent. Not from a usrsctp callback.
  void close();

  // Worker side: read, flush, retry resets.
  void service();
  void service_soon();
  uintptr_t id() const { return id_; }

 private:
  SctpConn(SctpWorker& worker, std::weak_ptr<SctpListener> listener, SctpOptions options);
  friend int sctp_conn_output(void*, void*, size_t, uint8_t, uint8_t);
  void output(void* data, size_t len);
  ssize_t try_send(uint16_t sid, uint32_t ppid, ByteView data, const SendParams& p);
  void flush_locked() REQUIRES(send_mu_);

  struct Outgoing {
    bool reset = false;
    uint16_t sid = 0;
    uint32_t ppid = 0;
    Bytes data;
    SendParams params;
    std::shared_ptr<SendAccount> account;
  };

  SctpWorker& worker_;
  std::weak_ptr<SctpListener> listener_;
  SctpOptions options_;
  uintptr_t id_ = 0;
  struct socket* sock_ = nullptr;
  std::atomic<bool> closed_{false};
  // Held shared by input(), alone by close().
  SharedMutex life_mu_;
  std::atomic<bool> connected_{false};
  uint16_t remote_port_ GUARDED_BY(send_mu_) = 0;

  Mutex send_mu_;
  std::atomic<size_t> backlog_{0};  // queued sends and resets, readable without send_mu_
  std::atomic<bool> deferring_{false};
  std::atomic<bool> deferred_{false};  // a send queued for the receive thread
  std::deque<Outgoing> queue_ GUARDED_BY(send_mu_);
  std::set<uint16_t> pending_resets_ GUARDED_BY(send_mu_);

  Mutex recv_mu_;
  std::map<uint16_t, Bytes> partial_ GUARDED_BY(recv_mu_);
  std::set<uint16_t> oversized_ GUARDED_BY(recv_mu_);
  Bytes notification_ GUARDED_BY(recv_mu_);
};

// The engine's SCTP thread.
class SctpWorker {
 public:
  SctpWorker();
  ~SctpWorker();
  void wake(uintptr_t conn_id);

 private:
  void run();
  Mutex m_;
  std::condition_variable cv_;
  std::set<uintptr_t> ready_ GUARDED_BY(m_);
  bool stop_ GUARDED_BY(m_) = false;
  TaskGroup thread_;
};

}  // namespace cadrem::rtc::detail
