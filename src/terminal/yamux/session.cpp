/*
 * Carries many streams over one connection. A reader task takes frames off the connection and
 * either hands payload to the stream's chunks or changes session state; senders queue whole frames
 * in Core::send, and a writer task joins them into writes. A timer enforces the open and close
 * time-outs, and an optional keep-alive task pings. Fatal errors meet in Core::shutdown, whose
 * first caller fixes the reason that later calls return. Session state, the send queue and each
 * stream have separate locks, taken one after the other rather than nested. Session::close stops
 * and joins the tasks.
 */
#include "terminal/yamux/session.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/ignore.h"
#include "core/queue.h"
#include "core/task_group.h"
#include "terminal/yamux/errors.h"
#include "terminal/yamux/frame.h"

namespace cadrem::yamux {
namespace detail {

namespace {
// Small frames interleave streams fairly; the writer joins queued frames into one write.
constexpr size_t kMaxDataFrame = 32 * 1024;
constexpr size_t kMaxWriteBatch = 256 * 1024;
// Frames wait here for the writer; a sender waits for room within the write time-out.
constexpr size_t kSendQueueBytes = 1024 * 1024;

// Copies the body, so the caller's buffer is free again once this returns. h.length is taken as
// given and must match the body for a data frame.
Bytes frame_bytes(const Header& h, ByteView body = {}) {
  auto head = encode_header(h);
  Bytes out;
  out.reserve(kHeaderSize + body.size());
  out.insert(out.end(), head.begin(), head.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// The reader's side of the connection, buffered: one read system call serves many frames.
class BufferedReader {
 public:
  explicit BufferedReader(Conn& c) : c_(c), buf_(64 * 1024) {}
  // Fills all of out or fails; bytes already copied are lost to the caller on an error. Frames are
  // not aligned with the buffer, so what it reads ahead belongs to later calls, and the connection
  // must be read through this object alone.
  Status read_full(std::span<uint8_t> out) {
    size_t got = 0;
    while (got < out.size()) {
      // The connection is touched only with the buffer empty, which keeps bytes in order. With 10
      // KiB buffered and a 100 KiB body, the first round copies 10 KiB, the next reads up to 90
      // KiB straight into the body, and a rest under 64 KiB goes through the buffer.
      if (begin_ == end_) {
        // A large body goes straight to its destination.
        if (out.size() - got >= buf_.size()) {
          auto n = c_.read(out.subspan(got));
          if (!n) return std::unexpected(n.error());
          got += *n;
          continue;
        }
        auto n = c_.read(buf_);
        if (!n) return std::unexpected(n.error());
        begin_ = 0;
        end_ = *n;
      }
      const size_t take = std::min(out.size() - got, end_ - begin_);
      std::memcpy(out.data() + got, buf_.data() + begin_, take);
      begin_ += take;
      got += take;
    }
    return ok();
  }

 private:
  Conn& c_;
  Bytes buf_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// A wait toward a deadline on a given clock sleeps in real slices of at most this, so that a
// clock moved by hand is seen to pass the deadline; on the real clock the last slice ends at it.
constexpr std::chrono::nanoseconds kClockSlice = std::chrono::milliseconds(50);

// With 120 ms left, the waits are 50, 50 and 20 ms; a deadline already passed gives 0, not a
// negative wait.
std::chrono::nanoseconds slice_until(const SteadyClock& clock, SteadyTime deadline) {
  return std::clamp<std::chrono::nanoseconds>(deadline - clock.now(), std::chrono::nanoseconds(0),
                                              kClockSlice);
}

// Waits on cv until pred holds or the optional deadline on `clock` passes; false on the deadline.
template <typename Pred>
bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& l,
                const SteadyClock& clock, const std::optional<SteadyTime>& deadline, Pred pred) {
  if (!deadline) {
    cv.wait(l, pred);
    return true;
  }
  while (!pred()) {
    if (clock.now() >= *deadline) return false;
    cv.wait_for(l, slice_until(clock, *deadline));
  }
  return true;
}
}  // namespace

// One queued frame, shared by its sender and the writer so that either may let go first. send_mu
// guards the fields; while in_flight is set the writer reads frame without the lock.
struct Outgoing {
  Bytes frame;
  bool in_flight = false;  // taken by the writer, which marks it done whatever happens
  bool done = false;
  Status result;
};

struct Chunk {
  std::unique_ptr<uint8_t[]> data;
  size_t size = 0;
};

// State behind one Stream handle. keep and Core::streams form a cycle of shared pointers, which
// remove and shutdown break by taking the stream out of the table. mu guards the fields below it.
struct StreamState {
  Core* core = nullptr;
  std::shared_ptr<Core> keep;  // the session outlives every stream handle
  uint32_t id = 0;

  std::mutex mu;
  std::condition_variable cv;
  std::deque<Chunk> chunks;  // received, unread
  size_t chunk_offset = 0;
  size_t buffered = 0;
  size_t inflight = 0;  // taken from the window, still being read off the connection
  // What the peer may still send. buffered, inflight and recv_window together stay within
  // max_stream_window: arriving data moves from one to the next, and reading makes room for a
  // window update.
  uint32_t recv_window = kInitialWindow;
  uint64_t send_window = kInitialWindow;
  bool established = false;  // acknowledged by the peer, or opened by it
  bool local_fin = false;
  bool remote_fin = false;
  bool reset = false;
  bool removed = false;
  std::optional<SteadyTime> open_deadline;
  std::optional<SteadyTime> close_deadline;
  std::optional<SteadyTime> read_deadline;
  std::optional<SteadyTime> write_deadline;
};

struct Core {
  Config cfg;
  const SteadyClock* clock = nullptr;
  bool client = false;
  std::shared_ptr<Conn> conn;
  std::unique_ptr<BufferedReader> in;  // the reader thread's alone

  mutable std::mutex mu;  // never held while a stream's lock is taken, nor the reverse
  std::condition_variable cv;
  std::map<uint32_t, std::shared_ptr<StreamState>> streams;
  std::deque<std::shared_ptr<Stream>> backlog;
  // Ids go up in steps of two; 0 means none are left.
  uint32_t next_id = 1;
  bool shut = false;
  std::optional<Error> shut_err;
  bool local_go_away = false;
  bool remote_go_away = false;
  uint32_t next_ping = 0;
  std::map<uint32_t, bool> pings;  // id -> answered
  Event done;

  std::mutex send_mu;
  std::condition_variable send_cv;
  std::deque<std::shared_ptr<Outgoing>> sendq;
  size_t queued_bytes = 0;
  bool send_shut = false;
  // Turns for data frames: a sender draws next_ticket and may queue when serving reaches it.
  // abandoned holds tickets given up out of turn.
  uint64_t next_ticket = 0;
  uint64_t serving = 0;
  std::set<uint64_t> abandoned;

  // The reader, writer, timer and keep-alive tasks.
  TaskGroup threads;

  Error shut_error() const {
    std::lock_guard l(mu);
    return shut_err.value_or(Error(kSessionShutdown));
  }

  // Queues one frame; with `wait`, until it is written. Both within the write time-out.
  // Data frames take turns in the order their senders arrived, so streams share the connection
  // evenly; control frames only wait for room.
  Status send(Bytes frame, bool wait, bool data = false) {
    auto out = std::make_shared<Outgoing>();
    out->frame = std::move(frame);
    const auto deadline = clock->now() + cfg.connection_write_timeout;
    std::unique_lock l(send_mu);
    const uint64_t ticket = data ? next_ticket++ : 0;
    auto my_turn = [&] { return !data || serving == ticket; };
    // An empty queue admits a frame of any size, since one larger than the limit would otherwise
    // wait in vain.
    if (!wait_until(send_cv, l, *clock, deadline, [&] {
          return send_shut || (my_turn() && (queued_bytes == 0 ||
                                             queued_bytes + out->frame.size() <= kSendQueueBytes));
        })) {
      // A sender that leaves has to hand on its ticket, or the data senders behind it would wait
      // for a number that is not served.
      if (data) give_up_turn(ticket);
      return fail(kWriteTimeout);
    }
    if (data) give_up_turn(ticket);
    if (send_shut) {
      l.unlock();
      return std::unexpected(shut_error());
    }
    queued_bytes += out->frame.size();
    sendq.push_back(out);
    send_cv.notify_all();
    if (!wait) return ok();
    // A frame the writer has taken gets its real outcome, even when the session ends meanwhile.
    if (!wait_until(send_cv, l, *clock, deadline,
                    [&] { return out->done || (send_shut && !out->in_flight); })) {
      // The frame stays queued and may still go out after this error.
      return fail(kWriteTimeout);
    }
    if (out->done) return out->result;
    l.unlock();
    return std::unexpected(shut_error());
  }

  // Under send_mu: the turn passes on, past tickets whose senders gave up waiting.
  void give_up_turn(uint64_t ticket) {
    // With ticket 5 being served and 6 and 7 abandoned, finishing 5 moves serving to 6, then past
    // both to 8.
    if (ticket != serving) {
      abandoned.insert(ticket);
      return;
    }
    ++serving;
    while (abandoned.erase(serving) > 0) ++serving;
    send_cv.notify_all();
  }

  Status send_header(Header h, bool wait) { return send(frame_bytes(h), wait); }

  void writer() {
    std::unique_lock l(send_mu);
    for (;;) {
      send_cv.wait(l, [&] { return send_shut || !sendq.empty(); });
      if (send_shut) return;
      std::vector<std::shared_ptr<Outgoing>> batch;
      size_t total = 0;
      while (!sendq.empty() &&
             (batch.empty() || total + sendq.front()->frame.size() <= kMaxWriteBatch)) {
        total += sendq.front()->frame.size();
        // Counted out when taken, not when written, so senders can refill the queue during the
        // write.
        queued_bytes -= sendq.front()->frame.size();
        sendq.front()->in_flight = true;
        batch.push_back(std::move(sendq.front()));
        sendq.pop_front();
      }
      send_cv.notify_all();  // room in the queue
      l.unlock();
      Status st;
      if (batch.size() == 1) {
        st = conn->write(batch[0]->frame);
      } else {
        Bytes joined_frames;
        joined_frames.reserve(total);
        for (auto& o : batch)
          joined_frames.insert(joined_frames.end(), o->frame.begin(), o->frame.end());
        st = conn->write(joined_frames);
      }
      l.lock();
      for (auto& o : batch) {
        // Marked on failure too and before shutdown, so these senders get the error of the write
        // itself. Frames still queued get the session's reason.
        o->done = true;
        o->result = st;
        o->frame.clear();
      }
      send_cv.notify_all();
      if (!st) {
        l.unlock();
        shutdown(st.error());
        return;
      }
    }
  }

  // Ends the session once; later calls return at once and their reason is dropped. The reason is
  // stored before send_shut is set, because a sender woken by that reads it. Closing the
  // connection then wakes a reader or writer blocked in it, the streams are woken, and done comes
  // last, when the rest is in place. Call it with no lock held.
  void shutdown(Error why) {
    std::vector<std::shared_ptr<StreamState>> all;
    {
      std::lock_guard l(mu);
      if (shut) return;
      shut = true;
      shut_err = std::move(why);
      for (auto& [id, s] : streams) all.push_back(s);
      streams.clear();
      backlog.clear();
      cv.notify_all();
    }
    {
      std::lock_guard l(send_mu);
      send_shut = true;
      send_cv.notify_all();
    }
    conn->close();
    for (auto& s : all) {
      std::lock_guard l(s->mu);
      s->removed = true;
      s->cv.notify_all();
    }
    done.set();
  }

  void protocol_error(std::string detail) {
    // Waits for the write, since the shutdown that follows closes the connection and drops queued
    // frames.
    ignore_result(
        send_header({Type::kGoAway, 0, 0, static_cast<uint32_t>(GoAwayCode::kProtocolError)}, true),
        "best effort: the session ends either way");
    shutdown(Error(kProtocolError, std::move(detail)));
  }

  bool is_shut() const {
    std::lock_guard l(mu);
    return shut;
  }

  std::shared_ptr<StreamState> find(uint32_t id) {
    std::lock_guard l(mu);
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  void remove(const std::shared_ptr<StreamState>& s) {
    {
      std::lock_guard l(mu);
      auto it = streams.find(s->id);
      // The peer may open a new stream under an id already forgotten, so the entry has to be this
      // very stream before it goes.
      if (it != streams.end() && it->second == s) streams.erase(it);
      // A stream that ended before it was accepted no longer takes a backlog place.
      std::erase_if(backlog, [&](const std::shared_ptr<Stream>& b) { return b->s_ == s; });
    }
    std::lock_guard l(s->mu);
    s->removed = true;
    s->cv.notify_all();
  }

  std::shared_ptr<StreamState> make_stream(uint32_t id, std::shared_ptr<Core> self) {
    auto s = std::make_shared<StreamState>();
    s->core = this;
    s->keep = std::move(self);
    s->id = id;
    return s;
  }

  // Grows the peer's view of our receive window once half of it is used, or at once when flags
  // have to go out.
  Status send_window_update(StreamState& s, uint16_t flags) {
    uint32_t delta;
    {
      std::lock_guard l(s.mu);
      const uint64_t max = cfg.max_stream_window;
      // Unread and arriving bytes count as used, so a slow reader is not granted more. With a
      // maximum of 262144 and 100000 bytes read, delta is 100000, under half, and nothing goes
      // out; at 131072 an update does.
      const uint64_t used = s.buffered + s.inflight + s.recv_window;
      delta = used >= max ? 0 : static_cast<uint32_t>(max - used);
      if (delta < max / 2 && flags == 0) return ok();
      // Raised before the frame leaves, because the peer may use the new room before this call
      // returns.
      s.recv_window += delta;
    }
    return send_header({Type::kWindowUpdate, flags, s.id, delta}, flags != 0);
  }

  void send_reset(uint32_t id) {
    ignore_result(send_header({Type::kWindowUpdate, kFlagRst, id, 0}, false),
                  "the stream is gone anyway");
  }

  // The reader's half of a stream frame's flags: before the data for ACK, after it for FIN/RST.
  void apply_ack(StreamState& s, uint16_t flags) {
    if (!(flags & kFlagAck)) return;
    std::lock_guard l(s.mu);
    s.established = true;
    s.open_deadline.reset();
  }
  void apply_close_flags(const std::shared_ptr<StreamState>& s, uint16_t flags) {
    bool gone = false;
    {
      std::lock_guard l(s->mu);
      // RST outranks FIN in the same frame. After a FIN the stream is forgotten once our own side
      // has closed too; until then it stays for writing.
      if (flags & kFlagRst) {
        s->reset = true;
        gone = true;
      } else if (flags & kFlagFin) {
        s->remote_fin = true;
        gone = s->local_fin;
      }
      s->cv.notify_all();
    }
    if (gone) remove(s);
  }

  // A SYN for a new stream; false when the session has ended over it.
  bool incoming(uint32_t id, const std::shared_ptr<Core>& self) {
    // Odd ids are the client's. A client that sees a SYN for 3 gets true == true, a server that
    // sees one for 4 false == false, and both end the session.
    if ((id % 2 == 1) == client) {
      protocol_error("stream " + std::to_string(id) + " opened with our parity");
      return false;
    }
    std::unique_lock l(mu);
    if (streams.contains(id)) {
      l.unlock();
      protocol_error("stream " + std::to_string(id) + " opened twice");
      return false;
    }
    // Refuses the stream and keeps the session. Data in the same frame is then read and dropped,
    // as find knows no such stream.
    if (local_go_away || backlog.size() >= cfg.accept_backlog) {
      l.unlock();
      send_reset(id);
      return true;
    }
    auto s = make_stream(id, self);
    s->established = true;
    streams[id] = s;
    backlog.push_back(std::shared_ptr<Stream>(new Stream(s)));
    cv.notify_all();
    return true;
  }

  // Payload nobody wants still has to be read, or its bytes would be taken for the next header.
  Status discard(uint32_t length) {
    uint8_t sink[4096];
    while (length > 0) {
      const size_t n = std::min<size_t>(length, sizeof sink);
      CADREM_TRY(in->read_full(std::span(sink, n)));
      length -= static_cast<uint32_t>(n);
    }
    return ok();
  }

  // Returns false when the session must stop reading.
  bool handle_stream_frame(const Header& h, const std::shared_ptr<Core>& self) {
    if (h.stream_id == 0) {
      protocol_error("stream frame on stream 0");
      return false;
    }
    // SYN comes first, so the lookup below finds the new stream and the rest of the frame applies
    // to it.
    if ((h.flags & kFlagSyn) && !incoming(h.stream_id, self)) return false;
    auto s = find(h.stream_id);
    if (!s) {
      // Late frames of a stream we already forgot; nothing a window allows can be larger.
      if (h.type == Type::kData) {
        if (h.length > cfg.max_stream_window) {
          protocol_error("data beyond any window");
          return false;
        }
        if (auto st = discard(h.length); !st) {
          shutdown(st.error());
          return false;
        }
      }
      return true;
    }
    apply_ack(*s, h.flags);
    if (h.type == Type::kWindowUpdate) {
      std::unique_lock l(s->mu);
      if (s->send_window + h.length > UINT32_MAX) {
        l.unlock();
        protocol_error("send window past 2^32 on stream " + std::to_string(h.stream_id));
        return false;
      }
      s->send_window += h.length;
      s->cv.notify_all();
    } else if (h.length > 0) {
      {
        std::unique_lock l(s->mu);
        if (s->remote_fin) {
          l.unlock();
          protocol_error("data after the end of stream " + std::to_string(h.stream_id));
          return false;
        }
        if (h.length > s->recv_window) {
          l.unlock();
          protocol_error("data beyond the window of stream " + std::to_string(h.stream_id));
          return false;
        }
        // Moved to inflight while the body is read without the lock; otherwise a concurrent window
        // update would see the bytes as free and grant them twice.
        s->recv_window -= h.length;
        s->inflight += h.length;
      }
      // At most the window, which the configuration bounds; filled before it is read.
      Chunk body{std::make_unique_for_overwrite<uint8_t[]>(h.length), h.length};
      if (auto st = in->read_full(std::span(body.data.get(), body.size)); !st) {
        shutdown(st.error());
        return false;
      }
      std::lock_guard l(s->mu);
      s->inflight -= h.length;
      if (!s->reset && !s->removed) {
        s->buffered += body.size;
        s->chunks.push_back(std::move(body));
        s->cv.notify_all();
      }
    }
    apply_close_flags(s, h.flags);
    return true;
  }

  void handle_ping(const Header& h) {
    if (h.flags & kFlagSyn) {
      // Answered without waiting: the reader must not stall behind the writer.
      if (auto st = send_header({Type::kPing, kFlagAck, 0, h.length}, false); !st) {
        shutdown(st.error());
      }
      return;
    }
    if (h.flags & kFlagAck) {
      std::lock_guard l(mu);
      auto it = pings.find(h.length);
      if (it != pings.end()) {
        it->second = true;
        cv.notify_all();
      }
    }
  }

  // False when the session ends over it.
  bool handle_go_away(const Header& h) {
    // A value outside the enum matches no case and falls through to the protocol error. A normal
    // go-away stops our opens; streams already open go on.
    switch (static_cast<GoAwayCode>(h.length)) {
      case GoAwayCode::kNormal: {
        std::lock_guard l(mu);
        remote_go_away = true;
        return true;
      }
      case GoAwayCode::kProtocolError:
        shutdown(Error(kRemoteGoAway, "protocol error"));
        return false;
      case GoAwayCode::kInternalError:
        shutdown(Error(kRemoteGoAway, "internal error"));
        return false;
    }
    protocol_error("go-away code " + std::to_string(h.length));
    return false;
  }

  void reader(std::shared_ptr<Core> self) {
    std::array<uint8_t, kHeaderSize> head{};
    for (;;) {
      if (auto st = in->read_full(head); !st) {
        shutdown(st.error());
        return;
      }
      auto h = decode_header(head);
      if (!h) {
        protocol_error(h.error().detail());
        return;
      }
      bool go_on = true;
      switch (h->type) {
        case Type::kData:
        case Type::kWindowUpdate:
          go_on = handle_stream_frame(*h, self);
          break;
        case Type::kPing:
          handle_ping(*h);
          break;
        case Type::kGoAway:
          go_on = handle_go_away(*h);
          break;
      }
      // A ping whose answer can't be queued ends the session without a return value, hence the
      // second test.
      if (!go_on || is_shut()) return;
    }
  }

  Result<std::chrono::nanoseconds> ping() {
    uint32_t id;
    {
      std::lock_guard l(mu);
      if (shut) return std::unexpected(shut_err.value_or(Error(kSessionShutdown)));
      // Registered before the frame goes out, so a fast answer finds its entry.
      id = next_ping++;
      pings[id] = false;
    }
    const auto start = clock->now();
    const auto deadline = start + cfg.connection_write_timeout;
    Status sent = send_header({Type::kPing, kFlagSyn, 0, id}, true);
    std::unique_lock l(mu);
    bool answered = false;
    if (sent) {
      answered = wait_until(cv, l, *clock, deadline, [&] { return shut || pings[id]; }) && !shut;
    }
    pings.erase(id);
    if (answered) return clock->now() - start;
    if (shut) return std::unexpected(shut_err.value_or(Error(kSessionShutdown)));
    if (!sent) return std::unexpected(sent.error());
    return fail(kTimeout, "ping unanswered");
  }

  void keepalive() {
    for (;;) {
      {
        std::unique_lock l(mu);
        const SteadyTime next = clock->now() + cfg.keepalive_interval;
        if (wait_until(cv, l, *clock, next, [&] { return shut; })) return;
      }
      if (auto rtt = ping(); !rtt) {
        shutdown(Error::wrap(kKeepaliveTimeout, rtt.error()));
        return;
      }
    }
  }

  // Open and close time-outs, checked a few times within the shorter of the two.
  void timer() {
    // A quarter of the shorter time-out, kept from 5 to 250 ms: 400 ms gives 100, 10 s gives 250.
    // Ticks run in real time while the deadlines are compared on the given clock.
    const auto tick = std::clamp<std::chrono::nanoseconds>(
        std::min(cfg.stream_open_timeout, cfg.stream_close_timeout) / 4,
        std::chrono::milliseconds(5), std::chrono::milliseconds(250));
    for (;;) {
      std::vector<std::shared_ptr<StreamState>> all;
      {
        std::unique_lock l(mu);
        if (cv.wait_for(l, tick, [&] { return shut; })) return;
        for (auto& [id, s] : streams) all.push_back(s);
      }
      const auto now = clock->now();
      for (auto& s : all) {
        bool open_expired = false, close_expired = false;
        {
          std::lock_guard l(s->mu);
          open_expired = s->open_deadline && now >= *s->open_deadline;
          close_expired = s->close_deadline && now >= *s->close_deadline && !s->remote_fin;
          // Makes a waiting reader report a reset rather than the end of the session.
          if (close_expired) s->reset = true;
        }
        if (open_expired) {
          shutdown(Error(kStreamOpenTimeout, "stream " + std::to_string(s->id)));
          return;
        }
        if (close_expired) {
          // Forgotten before the peer can see the reset, so a count taken after it is right.
          remove(s);
          send_reset(s->id);
        }
      }
    }
  }

  void start(std::shared_ptr<Core> self) {
    threads.spawn([this, self] { reader(self); });
    threads.spawn([this] { writer(); });
    threads.spawn([this] { timer(); });
    if (cfg.enable_keepalive) threads.spawn([this] { keepalive(); });
  }

  void join() { threads.join(); }
};

}  // namespace detail

using detail::Core;
using detail::StreamState;

// --- Stream ---------------------------------------------------------------------------------

Stream::~Stream() = default;

uint32_t Stream::id() const { return s_->id; }

Result<size_t> Stream::read(std::span<uint8_t> out) {
  // 0 is returned for an empty buffer alone; the end of the stream is an error, kEof.
  if (out.empty()) return 0;
  StreamState& s = *s_;
  {
    std::unique_lock l(s.mu);
    for (;;) {
      // The order decides what a caller sees: bytes already received first, even after a reset or
      // FIN, then reset, then end of stream, then the session's error.
      if (!s.chunks.empty()) break;
      if (s.reset) return fail(kStreamReset);
      if (s.remote_fin) return fail(kEof);
      if (s.removed) {
        l.unlock();
        return std::unexpected(s.core->shut_error());
      }
      const SteadyClock& clock = *s.core->clock;
      if (s.read_deadline && clock.now() >= *s.read_deadline) return fail(kTimeout);
      if (s.read_deadline) {
        s.cv.wait_for(l, detail::slice_until(clock, *s.read_deadline));
      } else {
        s.cv.wait(l);
      }
    }
    size_t n = 0;
    while (n < out.size() && !s.chunks.empty()) {
      detail::Chunk& c = s.chunks.front();
      const size_t take = std::min(out.size() - n, c.size - s.chunk_offset);
      std::memcpy(out.data() + n, c.data.get() + s.chunk_offset, take);
      n += take;
      s.chunk_offset += take;
      if (s.chunk_offset == c.size) {
        s.chunks.pop_front();
        s.chunk_offset = 0;
      }
    }
    s.buffered -= n;
    l.unlock();
    ignore_result(s.core->send_window_update(s, 0),
                  "a failed send ends the session, which reads see");
    return n;
  }
}

// Cuts data into frames of at most 32 KiB, less when the window is smaller: 100000 bytes in an
// open window become three of 32768 and one of 1696. Success means queued, not delivered, and a
// failure partway leaves the earlier pieces queued or sent. The write deadline covers the wait for
// window; the wait for queue room has the connection's write time-out.
Status Stream::write(ByteView data) {
  StreamState& s = *s_;
  while (!data.empty()) {
    size_t n;
    {
      std::unique_lock l(s.mu);
      auto can_send = [&] { return s.send_window > 0 || s.reset || s.local_fin || s.removed; };
      if (!detail::wait_until(s.cv, l, *s.core->clock, s.write_deadline, can_send)) {
        return fail(kTimeout);
      }
      if (s.reset) return fail(kStreamReset);
      if (s.local_fin) return fail(kStreamClosed);
      if (s.removed) {
        l.unlock();
        return std::unexpected(s.core->shut_error());
      }
      n = std::min<uint64_t>({s.send_window, data.size(), detail::kMaxDataFrame});
      s.send_window -= n;
    }
    // Queued, not awaited: a failed write ends the session, which the next call reports.
    CADREM_TRY(s.core->send(
        detail::frame_bytes({Type::kData, 0, s.id, static_cast<uint32_t>(n)}, data.first(n)), false,
        true));
    data = data.subspan(n);
  }
  return ok();
}

// Closes our direction; reads go on until the peer's FIN. Repeated calls return ok.
Status Stream::close() {
  StreamState& s = *s_;
  bool both;
  {
    std::lock_guard l(s.mu);
    if (s.local_fin || s.reset || s.removed) return ok();
    s.local_fin = true;
    // Whoever sees both FINs under the lock removes the stream: this call when the peer's came
    // first, else the reader. Until then the close deadline lets the timer reset a stream whose
    // peer stays silent.
    both = s.remote_fin;
    if (!both) s.close_deadline = s.core->clock->now() + s.core->cfg.stream_close_timeout;
    s.cv.notify_all();
  }
  Status st = s.core->send_header({Type::kWindowUpdate, kFlagFin, s.id, 0}, true);
  if (both) s.core->remove(s_);
  return st;
}

void Stream::reset() {
  StreamState& s = *s_;
  {
    std::lock_guard l(s.mu);
    if (s.reset || s.removed) return;
    // Set before remove, so woken readers and writers get kStreamReset.
    s.reset = true;
    s.cv.notify_all();
  }
  s.core->remove(s_);
  s.core->send_reset(s.id);
}

const SteadyClock& Stream::clock() const { return *s_->core->clock; }

void Stream::set_read_deadline(std::optional<SteadyTime> t) {
  std::lock_guard l(s_->mu);
  s_->read_deadline = t;
  s_->cv.notify_all();
}

void Stream::set_write_deadline(std::optional<SteadyTime> t) {
  std::lock_guard l(s_->mu);
  s_->write_deadline = t;
  s_->cv.notify_all();
}

// --- Session --------------------------------------------------------------------------------

namespace {
Status check(const Config& c) {
  // A stream starts with 262144 bytes in both directions before any update is exchanged, so a
  // smaller maximum couldn't be honoured.
  if (c.max_stream_window < kInitialWindow) {
    return fail(kConfigInvalid, "max stream window below 262144");
  }
  if (c.accept_backlog == 0) return fail(kConfigInvalid, "accept backlog 0");
  using std::chrono::nanoseconds;
  if (c.connection_write_timeout <= nanoseconds(0) || c.stream_open_timeout <= nanoseconds(0) ||
      c.stream_close_timeout <= nanoseconds(0) ||
      (c.enable_keepalive && c.keepalive_interval <= nanoseconds(0))) {
    return fail(kConfigInvalid, "time-outs must be positive");
  }
  return ok();
}
}  // namespace

Session::Session(std::shared_ptr<Conn> conn, const SteadyClock& clock, Config config, bool client)
    : core_(std::make_shared<Core>()) {
  core_->cfg = config;
  // Kept by address: the clock must outlive the session and its stream handles.
  core_->clock = &clock;
  core_->client = client;
  core_->conn = std::move(conn);
  core_->in = std::make_unique<detail::BufferedReader>(*core_->conn);
  core_->next_id = client ? 1 : 2;
  // Last, because the tasks use the fields above as soon as they run.
  core_->start(core_);
}

Result<std::unique_ptr<Session>> Session::client(std::shared_ptr<Conn> conn,
                                                 const SteadyClock& clock, Config config) {
  CADREM_TRY(check(config));
  return std::unique_ptr<Session>(new Session(std::move(conn), clock, config, true));
}

Result<std::unique_ptr<Session>> Session::server(std::shared_ptr<Conn> conn,
                                                 const SteadyClock& clock, Config config) {
  CADREM_TRY(check(config));
  return std::unique_ptr<Session>(new Session(std::move(conn), clock, config, false));
}

Session::~Session() { close(); }

Result<std::shared_ptr<Stream>> Session::open(const Context& ctx) {
  CADREM_TRY(ctx.check());
  Core& c = *core_;
  std::shared_ptr<StreamState> s;
  {
    std::lock_guard l(c.mu);
    if (c.shut) return std::unexpected(c.shut_err.value_or(Error(kSessionShutdown)));
    if (c.remote_go_away) return fail(kRemoteGoAway);
    // The client's last id is 4294967293, as the next would be 4294967295 and is refused here; the
    // server's is 4294967294, after which next_id becomes 0 instead of wrapping.
    if (c.next_id == 0 || c.next_id > UINT32_MAX - 1) return fail(kStreamsExhausted);
    const uint32_t id = c.next_id;
    c.next_id = id > UINT32_MAX - 2 ? 0 : id + 2;
    s = c.make_stream(id, core_);
    s->open_deadline = c.clock->now() + c.cfg.stream_open_timeout;
    c.streams[id] = s;
  }
  // Returns once SYN is written, without waiting for ACK, so the stream is usable at once; the
  // timer watches for the missing ACK.
  if (auto st = c.send_window_update(*s, kFlagSyn); !st) {
    c.remove(s);
    return std::unexpected(st.error());
  }
  return std::shared_ptr<Stream>(new Stream(s));
}

Result<std::shared_ptr<Stream>> Session::accept(const Context& ctx) {
  Core& c = *core_;
  std::shared_ptr<Stream> out;
  {
    auto wake = ctx.after_func([&c] {
      // Taking mu keeps a cancellation from falling between the test below and the sleep, where
      // its wake-up would be lost.
      std::lock_guard l(c.mu);
      c.cv.notify_all();
    });
    std::unique_lock l(c.mu);
    c.cv.wait(l, [&] { return c.shut || !c.backlog.empty() || ctx.done(); });
    if (!c.backlog.empty()) {
      out = std::move(c.backlog.front());
      c.backlog.pop_front();
    } else if (c.shut) {
      return std::unexpected(c.shut_err.value_or(Error(kSessionShutdown)));
    }
    l.unlock();
    wake.stop();
  }
  if (!out) return std::unexpected(*ctx.err());
  // The ACK goes out here rather than on arrival, so to the peer a stream in the backlog is still
  // unacknowledged.
  CADREM_TRY(c.send_window_update(*out->s_, kFlagAck));
  return out;
}

size_t Session::num_streams() const {
  std::lock_guard l(core_->mu);
  return core_->streams.size();
}

Result<std::chrono::nanoseconds> Session::ping() { return core_->ping(); }

Status Session::go_away() {
  {
    std::lock_guard l(core_->mu);
    if (core_->shut) return std::unexpected(core_->shut_err.value_or(Error(kSessionShutdown)));
    // Set before the frame is sent; from here new streams from the peer are reset, while open ones
    // go on.
    core_->local_go_away = true;
  }
  return core_->send_header({Type::kGoAway, 0, 0, static_cast<uint32_t>(GoAwayCode::kNormal)},
                            true);
}

void Session::close() {
  // A session that has already ended skips the farewell, but the join still runs, so no task is
  // left when this returns.
  if (!core_->is_shut()) {
    ignore_result(go_away(), "best effort: the connection closes next either way");
    core_->shutdown(Error(kSessionShutdown));
  }
  core_->join();
}

bool Session::is_closed() const { return core_->is_shut(); }

const Waitable& Session::done() const { return core_->done; }

bool Session::remote_went_away() const {
  std::lock_guard l(core_->mu);
  return core_->remote_go_away;
}

// Empty while the session runs; afterwards the first reason given to shutdown, a plain local close
// included.
std::optional<Error> Session::error() const {
  std::lock_guard l(core_->mu);
  return core_->shut_err;
}

}  // namespace cadrem::yamux
