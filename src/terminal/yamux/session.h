// A stream multiplexer session over one byte stream, framed as yamux: many ordered byte streams
// with per-stream flow-control windows, keep-alive pings and an orderly go-away.
//
// Threads: a session runs a reader, a writer, a timer and (with keep-alive) a pinger of its own;
// they end with close(). Frames leave in the order they were queued; no user code runs on the
// session's threads. Every Session and Stream method may be called from any thread. Every time-out
// and deadline is on the clock the session was made with.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/steady_clock.h"
#include "core/waitable.h"
#include "terminal/yamux/conn.h"

namespace cadrem::yamux {

struct Config {
  // Peer-opened streams waiting for accept(); one more is reset.
  size_t accept_backlog = 32;
  bool enable_keepalive = true;
  std::chrono::nanoseconds keepalive_interval = std::chrono::seconds(30);
  // The longest a frame waits to be written, and the longest a ping waits for its answer.
  std::chrono::nanoseconds connection_write_timeout = std::chrono::seconds(10);
  // At least the initial window of 262,144 bytes.
  uint32_t max_stream_window = 1'048'576;
  // A stream we opened that the peer has not acknowledged by then ends the session.
  std::chrono::nanoseconds stream_open_timeout = std::chrono::seconds(10);
  // A stream we closed that the peer has not closed by then is reset.
  std::chrono::nanoseconds stream_close_timeout = std::chrono::seconds(30);
};

namespace detail {
struct Core;
struct StreamState;
}  // namespace detail

class Stream {
 public:
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  uint32_t id() const;
  // At least one byte; "YAMUX_EOF" once the peer has closed its side and everything is read,
  // "YAMUX_STREAM_RESET", "YAMUX_TIMEOUT" past the read deadline, or the session's error.
  Result<size_t> read(std::span<uint8_t> out);
  // All of `data` within the peer's window; on an error, what was sent before it stays sent.
  Status write(ByteView data);
  // Half-close: the peer reads the end of data; reading goes on. Idempotent.
  Status close();
  // Abandons the stream in both directions.
  void reset();

  // Deadlines are times on clock().
  void set_read_deadline(std::optional<SteadyTime> t);
  void set_write_deadline(std::optional<SteadyTime> t);
  void set_deadline(std::optional<SteadyTime> t) {
    set_read_deadline(t);
    set_write_deadline(t);
  }
  const SteadyClock& clock() const;

 private:
  friend struct detail::Core;
  friend class Session;
  explicit Stream(std::shared_ptr<detail::StreamState> s) : s_(std::move(s)) {}
  std::shared_ptr<detail::StreamState> s_;
};

class Session {
 public:
  // The client opens odd stream ids, the server even ones. `clock` outlives the session.
  static Result<std::unique_ptr<Session>> client(std::shared_ptr<Conn> conn,
                                                 const SteadyClock& clock, Config config = {});
  static Result<std::unique_ptr<Session>> server(std::shared_ptr<Conn> conn,
                                                 const SteadyClock& clock, Config config = {});
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // A new stream; its SYN is written before this returns.
  Result<std::shared_ptr<Stream>> open(const Context& ctx = {});
  // The next stream the peer opened; acknowledges it.
  Result<std::shared_ptr<Stream>> accept(const Context& ctx = {});
  size_t num_streams() const;
  // Round trip of one ping, within the write time-out.
  Result<std::chrono::nanoseconds> ping();
  // Tells the peer no new streams will be accepted; existing ones go on.
  Status go_away();
  // Sends a go-away, closes the connection and ends every stream. Idempotent.
  void close();
  bool is_closed() const;
  // Set once the session has shut down.
  const Waitable& done() const;
  // Why the session shut down; nothing while it runs.
  std::optional<Error> error() const;
  // The peer announced a normal go-away: its end of the session was orderly.
  bool remote_went_away() const;

 private:
  Session(std::shared_ptr<Conn> conn, const SteadyClock& clock, Config config, bool client);
  std::shared_ptr<detail::Core> core_;
};

}  // namespace cadrem::yamux
