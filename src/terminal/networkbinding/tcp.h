// TCP for network sharing: connected sockets with deadlines and half-close, listeners on one
// exact address and port, and connects with a time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/steady_clock.h"

namespace cadrem::networkbinding {

inline constexpr std::string_view kConnTimeout = "NETWORK_CONN_TIMEOUT";
inline constexpr std::string_view kConnClosed = "NETWORK_CONN_CLOSED";
inline constexpr std::string_view kConnFailed = "NETWORK_CONN_FAILED";
inline constexpr std::string_view kListenFailed = "NETWORK_LISTEN_FAILED";
inline constexpr std::string_view kListenerClosed = "NETWORK_LISTENER_CLOSED";

// Deadlines are times on the clock a connection is given.
class TcpConn {
 public:
  TcpConn(int fd, const SteadyClock& clock);
  ~TcpConn();
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  // Some bytes, or 0 at the end of the stream; "NETWORK_CONN_TIMEOUT" once the read deadline
  // has passed. One reader at a time.
  Result<size_t> read(std::span<uint8_t> out);
  // All of `data`; one writer at a time.
  Status write(ByteView data);
  // Half-close: the peer reads the end of the stream, reading goes on.
  Status close_write();
  // Wakes blocked calls; the descriptor goes with the object.
  void close();
  // Ends the connection abnormally: the other program sees a reset, never an end of stream it
  // could take for complete data. Nothing after close().
  void reset();

  // A deadline set while a call waits applies to it within a fraction of a second.
  void set_read_deadline(std::optional<SteadyTime> t);
  void set_write_deadline(std::optional<SteadyTime> t);
  void set_deadline(std::optional<SteadyTime> t) {
    set_read_deadline(t);
    set_write_deadline(t);
  }
  std::string local_address() const;
  uint16_t local_port() const;

 private:
  Status wait(short events, bool reading);

  int fd_;
  const SteadyClock& clock_;
  std::atomic<bool> closed_{false};
  mutable std::mutex mu_;
  std::optional<SteadyTime> read_deadline_;
  std::optional<SteadyTime> write_deadline_;
};

// Connects within `timeout` through the platform's dial, or sooner when the context ends (its
// error); keep-alive on.
Result<std::unique_ptr<TcpConn>> dial_tcp(const Context& ctx, std::string_view address,
                                          std::chrono::nanoseconds timeout,
                                          const SteadyClock& clock);

class TcpListener {
 public:
  // On 127.0.0.1 (or the given numeric host) at `port`, 0 letting the system choose; the
  // connections it accepts are on `clock`.
  static Result<std::unique_ptr<TcpListener>> listen(std::string_view host, uint16_t port,
                                                     const SteadyClock& clock);
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // Blocks until a connection arrives; "NETWORK_LISTENER_CLOSED" after close().
  Result<std::unique_ptr<TcpConn>> accept();
  // Idempotent; wakes a blocked accept.
  void close();
  uint16_t port() const { return port_; }
  // "host:port".
  std::string address() const;

 private:
  TcpListener(int fd, std::string host, uint16_t port, const SteadyClock& clock)
      : fd_(fd), host_(std::move(host)), port_(port), clock_(clock) {}
  int fd_;
  std::string host_;
  uint16_t port_;
  const SteadyClock& clock_;
  std::atomic<bool> closed_{false};
};

}  // namespace cadrem::networkbinding
