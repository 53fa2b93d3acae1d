// TCP on numeric IPv4 and IPv6 addresses: the exact dial of the provider's target and the
// joiner's loopback listener. Nothing here resolves a name.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "terminal/tunnel/options.h"

namespace cadrem::tunnel {

// The local side of one stream as the bridge sees it.
class TcpStream {
 public:
  virtual ~TcpStream() = default;
  // Some bytes, or "TUNNEL_SOCKET_EOF" at the end of input.
  virtual Result<size_t> read(std::span<uint8_t> out) = 0;
  // Writes what the socket takes now, waiting for room at most the write time-out.
  virtual Result<size_t> write(ByteView data) = 0;
  // Nothing: a write waits as long as it takes.
  virtual void set_write_timeout(std::optional<std::chrono::nanoseconds> t) = 0;
  // Shuts the sending direction down; a second call is no error.
  virtual Status close_write() = 0;
  // Ends both directions and wakes blocked calls; idempotent.
  virtual void close() = 0;
  // Ends the connection abnormally: the other program sees a reset, never an end of stream it
  // could take for complete data. Idempotent, and nothing after close().
  virtual void reset() { close(); }
};

inline constexpr std::string_view kErrSocketEof = "TUNNEL_SOCKET_EOF";
inline constexpr std::string_view kErrSocketClosed = "TUNNEL_SOCKET_CLOSED";
inline constexpr std::string_view kErrSocketTimeout = "TUNNEL_SOCKET_TIMEOUT";
inline constexpr std::string_view kErrSocketFailed = "TUNNEL_SOCKET_FAILED";

inline constexpr std::chrono::seconds kDialTimeout{10};
inline constexpr std::chrono::seconds kKeepAlive{30};

class TcpConn final : public TcpStream {
 public:
  explicit TcpConn(int fd);
  ~TcpConn() override;
  TcpConn(const TcpConn&) = delete;
  TcpConn& operator=(const TcpConn&) = delete;

  Result<size_t> read(std::span<uint8_t> out) override;
  Result<size_t> write(ByteView data) override;
  void set_write_timeout(std::optional<std::chrono::nanoseconds> t) override;
  Status close_write() override;
  void close() override;
  void reset() override;
  // The local address and port.
  Result<Descriptor> local_endpoint() const;

 private:
  const int fd_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::optional<std::chrono::nanoseconds> write_timeout_;
};

class TcpListener {
 public:
  ~TcpListener();
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  // The next connection; "TUNNEL_SOCKET_CLOSED" once close() has been called.
  Result<std::unique_ptr<TcpConn>> accept();
  void close();
  // The address and port actually bound.
  const Descriptor& endpoint() const { return bound_; }

 private:
  friend Result<std::unique_ptr<TcpListener>> listen_tcp(const Descriptor& at);
  TcpListener(int fd, int wake, Descriptor bound)
      : fd_(fd), wake_(wake), bound_(std::move(bound)) {}
  const int fd_;
  const int wake_;  // an eventfd that close() raises
  const Descriptor bound_;
  std::atomic<bool> closed_{false};
};

using DialFn = std::function<Result<std::unique_ptr<TcpStream>>(
    const Context&, const NumericEndpoint&, const Descriptor&)>;
using ListenFn = std::function<Result<std::unique_ptr<TcpListener>>(const Descriptor&)>;

// Connects to exactly this endpoint within the context and kDialTimeout, with keep-alive.
Result<std::unique_ptr<TcpConn>> dial_tcp(const Context& ctx, const Descriptor& target);
// Binds exactly this address and port (0: the system picks) with SO_REUSEADDR.
Result<std::unique_ptr<TcpListener>> listen_tcp(const Descriptor& at);

// Only 513 and 515, only a target valid for the feature, only its numeric address.
Result<std::unique_ptr<TcpStream>> dial_exact(const Context& ctx, Feature feature,
                                              const Descriptor& target, const DialFn& dial);
Result<std::unique_ptr<TcpStream>> dial_exact(const Context& ctx, Feature feature,
                                              const Descriptor& target);
// Only a loopback address.
Result<std::unique_ptr<TcpListener>> listen_loopback(const Descriptor& at, const ListenFn& listen);
Result<std::unique_ptr<TcpListener>> listen_loopback(const Descriptor& at);

}  // namespace cadrem::tunnel
