/*
 * Puts an object around each usrsctp association: packets go in through input(), leave through
 * output(), and what the library reports reaches an SctpListener. usrsctp knows an association by
 * a numeric id, which the registry turns into a weak pointer, so a callback for an object already
 * gone finds nothing. An upcall marks the id ready at SctpWorker, whose thread runs service() to
 * read the socket, flush queued sends and dispatch events. Workers share the process-wide library
 * by reference count. Where locks nest, the order is life_mu_, recv_mu_, send_mu_.
 */
#include "peer/rtc/sctp_glue.h"

#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/ignore.h"
#include "core/steady_clock.h"
#include "core/task_group.h"
#include "core/thread_annotations.h"
#include "peer/rtc/rtc.h"

namespace cadrem::rtc::detail {
namespace {

// Process-wide usrsctp state: the reference count of its users and the live associations by the
// id that usrsctp hands back to our output and upcall functions.
Mutex g_mu;      // the registry
Mutex g_ref_mu;  // the reference count; never held with g_mu
int g_refs GUARDED_BY(g_ref_mu) = 0;
// usrsctp stays initialised when it could not finish (an association outlived the wait): a
// second initialisation would overwrite, and lose, what the first still holds.
bool g_initialised = false;
// usrsctp runs without threads of its own (no raw sockets, no receive threads); this one
// thread drives its timers for the whole process.
TaskGroup* g_timer = nullptr;
std::atomic<bool> g_timer_stop{false};
// Starts at 1, which leaves 0 free in t_feeding to mean that no association is being fed.
uintptr_t g_next_id GUARDED_BY(g_mu) = 1;
// The map is never deleted, so it stays usable for threads that still run while static objects are
// destroyed.
std::map<uintptr_t, std::weak_ptr<SctpConn>>& registry() {
  static auto* r = new std::map<uintptr_t, std::weak_ptr<SctpConn>>();
  return *r;
}

// The weak pointer is locked under g_mu, and the returned reference keeps the association alive
// for as long as the caller uses it.
std::shared_ptr<SctpConn> find(uintptr_t id) {
  MutexLock lock(g_mu);
  auto it = registry().find(id);
  return it == registry().end() ? nullptr : it->second.lock();
}

// The association whose packets this thread is feeding to usrsctp; its caller services it
// right after, so its upcalls need not wake the worker.
thread_local uintptr_t t_feeding = 0;

void upcall(struct socket*, void* arg, int) {
  // Only wakes the worker: usrsctp may be inside its own locks here.
  if (reinterpret_cast<uintptr_t>(arg) == t_feeding) return;
  auto conn = find(reinterpret_cast<uintptr_t>(arg));
  if (conn) conn->service_soon();
}

// Callers must check the CPU first, because this function alone is compiled for SSE4.2. It folds
// eight bytes per step and the rest singly: 28 bytes take three wide steps and four narrow ones.
// memcpy allows a packet at any alignment.
__attribute__((target("sse4.2"))) uint32_t crc32c_sse42(const uint8_t* p, size_t n) {
  uint64_t c = 0xFFFFFFFFu;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    c = __builtin_ia32_crc32di(c, v);
  }
  auto c32 = static_cast<uint32_t>(c);
  for (; n > 0; --n) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return ~c32;
}

template <typename T>
bool set_opt(struct socket* s, int level, int name, const T& v) {
  return usrsctp_setsockopt(s, level, name, &v, sizeof(v)) == 0;
}

}  // namespace

uint32_t sctp_crc32c(ByteView packet) {
  static const bool hw = __builtin_cpu_supports("sse4.2");
  if (hw) return crc32c_sse42(packet.data(), packet.size());
  return usrsctp_crc32c(const_cast<uint8_t*>(packet.data()), packet.size());
}

// Walks the chunks and reports whether one DATA or I-DATA chunk holds a message from beginning to
// end. Packets with only fragments or control chunks give false, as does a bad length met before
// such a chunk.
bool sctp_carries_whole_message(ByteView packet) {
  constexpr uint8_t kData = 0, kIData = 64;
  constexpr uint8_t kBeginEnd = 0x03;  // the B and E flags
  size_t at = sizeof(struct sctp_common_header);
  while (at + 4 <= packet.size()) {
    const uint8_t type = packet[at], flags = packet[at + 1];
    const size_t len = (size_t(packet[at + 2]) << 8) | packet[at + 3];
    // The length includes the four-byte chunk header; a smaller value such as 0 would keep the
    // walk from moving on. The loop condition keeps the subtraction from going below zero.
    if (len < 4 || len > packet.size() - at) return false;
    if ((type == kData || type == kIData) && (flags & kBeginEnd) == kBeginEnd) return true;
    at += (len + 3) & ~size_t(3);  // chunks are padded to four bytes
  }
  return false;
}

std::optional<StreamReset> parse_stream_reset(ByteView note) {
  constexpr size_t kHeader = sizeof(struct sctp_stream_reset_event);
  if (note.size() < kHeader) return std::nullopt;
  struct sctp_stream_reset_event ev {};
  std::memcpy(&ev, note.data(), kHeader);
  if (ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED))
    return std::nullopt;
  // The length is usrsctp's word: below the header it would count streams that are not there.
  if (ev.strreset_length < kHeader) return std::nullopt;
  // Takes the smaller of the claimed and the received size, so the copy stays inside the note.
  // Five bytes past the header give two ids, the odd byte being dropped.
  const size_t count = (std::min<size_t>(ev.strreset_length, note.size()) - kHeader) / 2;
  StreamReset r;
  r.sids.resize(count);
  if (count > 0) std::memcpy(r.sids.data(), note.data() + kHeader, count * 2);
  r.incoming = (ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) != 0;
  r.outgoing = (ev.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) != 0;
  return r;
}

// addr is the registered id, not a pointer to follow. A packet of an association that is gone is
// dropped and still reported as sent.
int sctp_conn_output(void* addr, void* buffer, size_t length, uint8_t, uint8_t) {
  auto conn = find(reinterpret_cast<uintptr_t>(addr));
  if (conn) conn->output(buffer, length);
  return 0;
}

namespace {
void acquire_usrsctp() {
  MutexLock lock(g_ref_mu);
  if (g_refs++ > 0) return;
  if (!g_initialised) {
    g_initialised = true;
    usrsctp_init_nothreads(0, sctp_conn_output, nullptr);
  }
  // DTLS already authenticates every packet: usrsctp neither checks the CRC32c of what arrives
  // nor computes it for what leaves; output() fills it in with the CPU's instruction instead
  // of usrsctp's table, which cost more than the encryption.
  usrsctp_enable_crc32c_offload();
  usrsctp_sysctl_set_sctp_ecn_enable(0);
  usrsctp_sysctl_set_sctp_blackhole(2);
  usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(kMaxStreams);
  // Cleared before the thread starts, since an earlier release left it true and the loop would end
  // at once.
  g_timer_stop = false;
  g_timer = new TaskGroup;
  g_timer->spawn([] {
    const SteadyClock& clock = real_steady_clock();
    auto last = clock.now();
    while (!g_timer_stop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));  // real clock: usrsctp's timers
      auto now = clock.now();
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
      if (ms.count() > 0) {
        // Advancing by whole milliseconds keeps the remainder: 10.4 ms elapsed reports 10 and
        // carries 0.4 into the next round, so the timers do not drift.
        last += ms;
        usrsctp_handle_timers(static_cast<uint32_t>(ms.count()));
      }
    }
  });
}

// The last user joins the timer thread before finishing, as the loop below then drives the timers
// itself. It tries up to 300 times at 10 ms, about three seconds, with g_ref_mu held, so a new
// worker waits for the outcome.
void release_usrsctp() {
  MutexLock lock(g_ref_mu);
  if (--g_refs > 0) return;
  g_timer_stop = true;
  g_timer->join();
  delete g_timer;
  g_timer = nullptr;
  // Associations that were aborted may take a moment to be freed by usrsctp's timer thread.
  for (int i = 0; i < 300 && g_initialised; ++i) {
    if (usrsctp_finish() == 0) {
      g_initialised = false;
      break;
    }
    usrsctp_handle_timers(10);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // real clock: usrsctp's timers
  }
}
}  // namespace

// ---------------------------------------------------------------------------------------------
SctpWorker::SctpWorker() {
  acquire_usrsctp();
  thread_.spawn([this] { run(); });
}

// Joins before releasing the library, so that the worker is not inside service() when usrsctp is
// finished. stop_ is set under m_ so the wait cannot miss it.
SctpWorker::~SctpWorker() {
  {
    MutexLock lock(m_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
  release_usrsctp();
}

void SctpWorker::wake(uintptr_t id) {
  {
    MutexLock lock(m_);
    if (!ready_.insert(id).second) return;
  }
  cv_.notify_one();
}

void SctpWorker::run() {
  for (;;) {
    std::set<uintptr_t> batch;
    {
      MutexLock lock(m_);
      cv_.wait(lock.native(), [&]() REQUIRES(m_) { return stop_ || !ready_.empty(); });
      if (stop_) return;
      // Taking the whole set lets wakes that arrive during service() collect for the next round,
      // including the one service() makes for itself.
      batch.swap(ready_);
    }
    for (uintptr_t id : batch) {
      if (auto conn = find(id)) conn->service();
    }
  }
}

// ---------------------------------------------------------------------------------------------
SctpConn::SctpConn(SctpWorker& worker, std::weak_ptr<SctpListener> listener, SctpOptions options)
    : worker_(worker), listener_(std::move(listener)), options_(options) {}

SctpConn::~SctpConn() = default;

void SctpConn::service_soon() { worker_.wake(id_); }

Result<std::shared_ptr<SctpConn>> SctpConn::create(SctpWorker& worker,
                                                   std::weak_ptr<SctpListener> listener,
                                                   SctpOptions options) {
  std::shared_ptr<SctpConn> c(new SctpConn(worker, std::move(listener), options));
  {
    // The id is in the registry before usrsctp hears of it, so that a callback can be resolved
    // from the start.
    MutexLock lock(g_mu);
    c->id_ = g_next_id++;
    registry()[c->id_] = c;
  }
  void* addr = reinterpret_cast<void*>(c->id_);
  usrsctp_register_address(addr);
  struct socket* s =
      usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (!s) {
    c->close();
    return fail(kErrSctpFailed, "socket");
  }
  c->sock_ = s;
  // Each step runs only if the ones before it succeeded, so errno still belongs to the first
  // failure when it is read below, ahead of close().
  bool ok = usrsctp_set_non_blocking(s, 1) == 0;
  ok = ok && usrsctp_set_upcall(s, upcall, addr) == 0;
  struct linger lg {
    1, 0
  };  // close aborts at once
  ok = ok && set_opt(s, SOL_SOCKET, SO_LINGER, lg);
  int buf = kSctpSocketBuffer;
  ok = ok && set_opt(s, SOL_SOCKET, SO_SNDBUF, buf) && set_opt(s, SOL_SOCKET, SO_RCVBUF, buf);
  struct sctp_assoc_value reset {};
  reset.assoc_id = SCTP_ALL_ASSOC;
  reset.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ | SCTP_ENABLE_CHANGE_ASSOC_REQ;
  ok = ok && set_opt(s, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset);
  int one = 1;
  ok = ok && set_opt(s, IPPROTO_SCTP, SCTP_NODELAY, one);
  // service() takes the stream id and payload type from this record and skips data that arrives
  // without it.
  ok = ok && set_opt(s, IPPROTO_SCTP, SCTP_RECVRCVINFO, one);
  struct sctp_initmsg init {};
  init.sinit_num_ostreams = kMaxStreams;
  init.sinit_max_instreams = kMaxStreams;
  ok = ok && set_opt(s, IPPROTO_SCTP, SCTP_INITMSG, init);
  struct sctp_paddrparams pp {};
  // No association exists yet, so the settings apply to the one connect() will start. Path MTU
  // discovery is off and the packet size fixed at kDatagramMtu.
  pp.spp_assoc_id = SCTP_FUTURE_ASSOC;
  pp.spp_flags = SPP_PMTUD_DISABLE | SPP_HB_ENABLE;
  pp.spp_pathmtu = kDatagramMtu;
  pp.spp_hbinterval = options.heartbeat_ms;
  ok = ok && set_opt(s, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, pp);
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SHUTDOWN_EVENT,
                        SCTP_STREAM_CHANGE_EVENT, SCTP_REMOTE_ERROR}) {
    struct sctp_event ev {};
    ev.se_assoc_id = SCTP_ALL_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    ok = ok && set_opt(s, IPPROTO_SCTP, SCTP_EVENT, ev);
  }
  struct sockaddr_conn local {};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(options.local_port);
  local.sconn_addr = addr;
  ok = ok && usrsctp_bind(s, reinterpret_cast<struct sockaddr*>(&local), sizeof(local)) == 0;
  if (!ok) {
    int e = errno;
    c->close();
    return fail(kErrSctpFailed, std::string("socket options: ") + std::strerror(e));
  }
  return c;
}

// Only starts the handshake. The socket does not block, so EINPROGRESS is the normal answer and
// the outcome arrives in service() as SCTP_COMM_UP or a closing event.
Status SctpConn::connect(uint16_t remote_port) {
  MutexLock lock(send_mu_);
  if (closed_ || !sock_) return fail(kErrClosed);
  struct sockaddr_conn remote {};
  remote.sconn_family = AF_CONN;
  remote.sconn_port = htons(remote_port);
  remote.sconn_addr = reinterpret_cast<void*>(id_);
  remote_port_ = remote_port;
  int r = usrsctp_connect(sock_, reinterpret_cast<struct sockaddr*>(&remote), sizeof(remote));
  if (r < 0 && errno != EINPROGRESS) return fail(kErrSctpFailed, std::strerror(errno));
  return ok();
}

// With service_follows the upcalls raised here for this association are swallowed, so the caller
// has to run service() afterwards or the data waits for a later wake.
void SctpConn::input(ByteView packet, bool service_follows) {
  // Never while close() takes the socket down: usrsctp does not expect both at once.
  ReaderLock life(life_mu_);
  if (closed_) return;
  if (service_follows) t_feeding = id_;
  usrsctp_conninput(reinterpret_cast<void*>(id_), packet.data(), packet.size(), 0);
  t_feeding = 0;
}

// Runs on whichever thread is inside usrsctp, and a sender there holds send_mu_, so sctp_output()
// must not lead back into send().
void SctpConn::output(void* data, size_t len) {
  if (len < sizeof(struct sctp_common_header)) return;
  auto* bytes = static_cast<uint8_t*>(data);
  const uint32_t crc = sctp_crc32c(ByteView(bytes, len));  // computed over a zero field
  std::memcpy(bytes + offsetof(struct sctp_common_header, crc32c), &crc, sizeof crc);
  if (auto l = listener_.lock()) l->sctp_output(ByteView(bytes, len));
}

// Hands one whole message to usrsctp; the caller holds send_mu_ and has checked sock_. A
// retransmission limit of 0 still counts as set and gives up after the first transmission. A
// negative result leaves the reason in errno.
ssize_t SctpConn::try_send(uint16_t sid, uint32_t ppid, ByteView data, const SendParams& p) {
  struct sctp_sendv_spa spa {};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = sid;
  spa.sendv_sndinfo.snd_ppid = htonl(ppid);
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (p.ordered ? 0 : SCTP_UNORDERED);
  if (p.max_retransmits) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = *p.max_retransmits;
  } else if (p.max_lifetime_ms) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = *p.max_lifetime_ms;
  }
  return usrsctp_sendv(sock_, data.data(), data.size(), nullptr, 0, &spa, sizeof(spa),
                       SCTP_SENDV_SPA, 0);
}

// Tries usrsctp directly when nothing is queued and sending is not deferred. Otherwise, or when
// the buffer is full, the message is copied into queue_, because overtaking earlier entries would
// break their order. Success therefore means accepted, not delivered.
Status SctpConn::send(uint16_t sid, uint32_t ppid, ByteView data, SendParams params,
                      const std::shared_ptr<SendAccount>& account) {
  MutexLock lock(send_mu_);
  if (closed_ || !sock_) return fail(kErrClosed);
  const bool deferring = deferring_.load();
  if (queue_.empty() && !deferring) {
    ssize_t n = try_send(sid, ppid, data, params);
    if (n >= 0) return ok();
    if (errno != EWOULDBLOCK && errno != EAGAIN && errno != ENOBUFS) {
      return fail(kErrSendFailed, std::strerror(errno));
    }
  }
  Outgoing o;
  o.sid = sid;
  o.ppid = ppid;
  o.data.assign(data.begin(), data.end());
  o.params = params;
  o.account = account;
  // Counts queued bytes only; flush_locked() takes the same number off when the entry leaves.
  if (account) account->add(data.size());
  queue_.push_back(std::move(o));
  backlog_ = queue_.size() + pending_resets_.size();
  if (deferring) deferred_.store(true);
  return ok();
}

void SctpConn::send_deferred() {
  if (!deferred_.load()) return;
  MutexLock lock(send_mu_);
  if (!closed_) flush_locked();
}

void SctpConn::end_deferring() {
  deferring_.store(false);
  // Taken even when nothing seems to wait: a send that still saw this thread awake queued under
  // this lock before (and leaves here) or sees it asleep after (and sends itself).
  MutexLock lock(send_mu_);
  if (!closed_ && backlog_.load() > 0) flush_locked();
}

// Queued behind earlier messages, so data already accepted for the stream goes out before its
// reset. The flush happens at once, even while sends are deferred.
void SctpConn::reset_stream(uint16_t sid) {
  MutexLock lock(send_mu_);
  if (closed_ || !sock_) return;
  Outgoing o;
  o.reset = true;
  o.sid = sid;
  queue_.push_back(std::move(o));
  flush_locked();
}

void SctpConn::flush_locked() {
  if (!sock_) return;
  deferred_.store(false);  // whatever waits is tried now, whoever flushes
  // Resets that usrsctp refused while another was in progress.
  for (auto it = pending_resets_.begin(); it != pending_resets_.end();) {
    // The struct ends in an open array, so two bytes are added for the single stream id.
    alignas(struct sctp_reset_streams) uint8_t buf[sizeof(struct sctp_reset_streams) + 2];
    auto* srs = reinterpret_cast<struct sctp_reset_streams*>(buf);
    srs->srs_assoc_id = SCTP_ALL_ASSOC;
    srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
    srs->srs_number_streams = 1;
    srs->srs_stream_list[0] = *it;
    // A reset leaves the set when accepted or refused for good; the three busy codes keep it for a
    // later flush.
    if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, srs, sizeof(buf)) == 0 ||
        (errno != EINPROGRESS && errno != EALREADY && errno != EBUSY)) {
      it = pending_resets_.erase(it);
    } else {
      ++it;
    }
  }
  while (!queue_.empty()) {
    Outgoing& o = queue_.front();
    if (o.reset) {
      // The nested call tries this reset at once and then goes on with the queue. With A, reset 3,
      // B queued, A is sent, then 3 is tried, then B is sent.
      pending_resets_.insert(o.sid);
      queue_.pop_front();
      backlog_ = queue_.size() + pending_resets_.size();
      flush_locked();
      return;
    }
    ssize_t n = try_send(o.sid, o.ppid, o.data, o.params);
    if (n < 0 && (errno == EWOULDBLOCK || errno == EAGAIN || errno == ENOBUFS)) {
      backlog_ = queue_.size() + pending_resets_.size();
      return;
    }
    // Sent, or refused for good (the channel's stream is gone): either way it leaves the queue.
    auto account = std::move(o.account);
    // Read before pop_front() destroys the entry that o refers to.
    size_t size = o.data.size();
    queue_.pop_front();
    if (account) account->remove(size);
  }
  backlog_ = pending_resets_.size();
}

// Asks for a probe right away and addresses it as connect() did; before SCTP_COMM_UP there is no
// peer to probe.
void SctpConn::heartbeat() {
  MutexLock lock(send_mu_);
  if (closed_ || !sock_ || !connected_) return;
  struct sctp_paddrparams pp {};
  auto* remote = reinterpret_cast<struct sockaddr_conn*>(&pp.spp_address);
  remote->sconn_family = AF_CONN;
  remote->sconn_port = htons(remote_port_);
  remote->sconn_addr = reinterpret_cast<void*>(id_);
  pp.spp_flags = SPP_HB_DEMAND;
  ignore_result(usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof(pp)),
                "a probe refused now leaves the association's own heartbeats");
}

void SctpConn::resume() {
  // After close the worker may be gone with its engine (a callback dropped the last handle).
  if (!closed_) worker_.wake(id_);
}

void SctpConn::service() {
  auto listener = listener_.lock();
  if (!listener || closed_) return;
  struct Event {
    enum Kind { kMessage, kConnected, kClosed, kReset };
    explicit Event(Kind k) : kind(k) {}
    Kind kind;
    uint16_t sid = 0;
    uint32_t ppid = 0;
    Bytes data;
    bool oversized = false;
    std::vector<uint16_t> sids;
    bool incoming = false;
  };
  std::vector<Event> events;
  // Held through the dispatch too: reads from two threads must reach the listener in order.
  MutexLock recv_lock(recv_mu_);
  {
    if (!sock_) return;
    static thread_local std::vector<uint8_t> buf(64 * 1024);
    size_t budget = 64;  // messages per round, so one busy association cannot starve others
    while (budget > 0) {
      // Unread messages stay in usrsctp's receive buffer, which narrows the window offered to the
      // peer until resume().
      if (!listener->sctp_may_read()) break;
      struct sctp_rcvinfo info {};
      socklen_t infolen = sizeof(info);
      unsigned int infotype = 0;
      int flags = 0;
      struct sockaddr_conn from {};
      socklen_t fromlen = sizeof(from);
      ssize_t n =
          usrsctp_recvv(sock_, buf.data(), buf.size(), reinterpret_cast<struct sockaddr*>(&from),
                        &fromlen, &info, &infolen, &infotype, &flags);
      if (n < 0) {
        if (errno != EWOULDBLOCK && errno != EAGAIN) events.push_back(Event(Event::kClosed));
        break;
      }
      if (n == 0) {
        events.push_back(Event(Event::kClosed));
        break;
      }
      const bool eor = (flags & MSG_EOR) != 0;
      if (flags & MSG_NOTIFICATION) {
        if (notification_.size() + size_t(n) <= 64 * 1024)
          notification_.insert(notification_.end(), buf.begin(), buf.begin() + n);
        if (!eor) continue;
        Bytes note;
        note.swap(notification_);
        if (note.size() < 8) continue;
        const auto* sn = reinterpret_cast<const union sctp_notification*>(note.data());
        switch (sn->sn_header.sn_type) {
          case SCTP_ASSOC_CHANGE:
            if (note.size() < sizeof(struct sctp_assoc_change)) break;
            switch (sn->sn_assoc_change.sac_state) {
              case SCTP_COMM_UP:
                connected_ = true;
                events.push_back(Event(Event::kConnected));
                break;
              case SCTP_COMM_LOST:
              case SCTP_SHUTDOWN_COMP:
              case SCTP_CANT_STR_ASSOC:
                events.push_back(Event(Event::kClosed));
                break;
              default:
                break;
            }
            break;
          case SCTP_SHUTDOWN_EVENT:
            events.push_back(Event(Event::kClosed));
            break;
          case SCTP_STREAM_RESET_EVENT: {
            auto reset = parse_stream_reset(note);
            if (!reset) break;
            Event e(Event::kReset);
            e.sids = std::move(reset->sids);
            // One notification can cover both directions; the listener gets an event for each.
            if (reset->incoming) {
              e.incoming = true;
              events.push_back(e);
            }
            if (reset->outgoing) {
              e.incoming = false;
              events.push_back(e);
            }
            break;
          }
          default:
            break;
        }
        continue;
      }
      if (infotype != SCTP_RECVV_RCVINFO) continue;
      const uint16_t sid = info.rcv_sid;
      Bytes& part = partial_[sid];
      // Pieces are joined per stream. With a limit of 100, pieces of 60 and 60 pass it at 120: the
      // buffer is freed, the remaining pieces are skipped, and the final one yields an empty event
      // marked oversized.
      if (oversized_.count(sid) == 0 && part.size() + size_t(n) > options_.max_message) {
        oversized_.insert(sid);
        Bytes().swap(part);
      }
      if (oversized_.count(sid) == 0) part.insert(part.end(), buf.begin(), buf.begin() + n);
      if (!eor) continue;
      Event e(Event::kMessage);
      e.sid = sid;
      e.ppid = ntohl(info.rcv_ppid);
      e.oversized = oversized_.erase(sid) > 0;
      e.data.swap(part);
      partial_.erase(sid);
      events.push_back(std::move(e));
      --budget;
    }
    // The budget ran out with data possibly left, and no new upcall is certain to announce it.
    if (budget == 0) worker_.wake(id_);
  }
  // Only when something waits: a sender may hold the lock while usrsctp writes out a window.
  if (backlog_.load() > 0) {
    MutexLock lock(send_mu_);
    flush_locked();
  }
  // send_mu_ is free here, so the listener may send or reset streams. recv_mu_ is still held and
  // close() needs it, so close() must not be called from these callbacks.
  for (auto& e : events) {
    switch (e.kind) {
      case Event::kMessage:
        listener->sctp_message(e.sid, e.ppid, std::move(e.data), e.oversized);
        break;
      case Event::kConnected:
        listener->sctp_connected();
        break;
      case Event::kClosed:
        listener->sctp_closed();
        break;
      case Event::kReset:
        listener->sctp_stream_reset(e.sids, e.incoming);
        break;
    }
  }
}

// The first caller does the work. closed_ goes up before the locks, so newcomers turn back, and
// the writer lock waits for input() to leave. recv_mu_ comes before send_mu_, as in service().
void SctpConn::close() {
  if (closed_.exchange(true)) return;
  WriterLock life(life_mu_);
  struct socket* s = nullptr;
  {
    MutexLock a(recv_mu_);
    MutexLock b(send_mu_);
    s = sock_;
    sock_ = nullptr;
    for (auto& o : queue_)
      if (o.account) o.account->buffered = 0;
    queue_.clear();
  }
  if (s) {
    // No upcall may wake the worker for this id once the close begins.
    usrsctp_set_upcall(s, nullptr, nullptr);
    usrsctp_close(s);
  }
  usrsctp_deregister_address(reinterpret_cast<void*>(id_));
  // The id is dropped last: the abort that usrsctp_close() sends goes through sctp_conn_output(),
  // which looks it up under g_mu.
  MutexLock lock(g_mu);
  registry().erase(id_);
}

}  // namespace cadrem::rtc::detail
