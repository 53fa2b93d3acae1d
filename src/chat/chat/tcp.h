// IPv4 TCP for the LAN path: a connected socket as a byte stream with deadlines, and listening.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "chat/chat/stream.h"
#include "core/context.h"

namespace cadrem::chat {

class TcpStream final : public ByteStream {
 public:
  TcpStream(int fd, const SteadyClock& clock) : fd_(fd), clock_(clock) {}
  ~TcpStream() override;
  TcpStream(const TcpStream&) = delete;
  TcpStream& operator=(const TcpStream&) = delete;

  Result<size_t> read(std::span<uint8_t> out) override;
  Status write(ByteView data) override;
  // Shuts the socket down (waking blocked calls); the descriptor goes with the object.
  void close() override;
  // A read or write still waiting when it passes fails with "CHAT_STREAM_TIMEOUT".
  void set_deadline(std::optional<SteadyTime> t) override;
  const SteadyClock& clock() const override { return clock_; }

 private:
  Status wait(short events);

  int fd_;
  const SteadyClock& clock_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::optional<SteadyTime> deadline_;
  std::mutex write_mu_;
};

// Connects within the context (and its deadline); the stream's deadlines are on `clock`.
Result<Stream> dial_tcp(const Context& ctx, std::string_view endpoint, const SteadyClock& clock);

class TcpListener {
 public:
  // Listens with SO_REUSEADDR. An address in use falls back to an ephemeral port on the same
  // host (`fallback`); when that fails too, both errors are returned joined. The accepted
  // streams' deadlines are on `clock`.
  static Result<TcpListener> listen(std::string_view endpoint, const SteadyClock& clock);
  TcpListener(TcpListener&& o) noexcept;
  TcpListener& operator=(TcpListener&&) = delete;
  ~TcpListener();

  struct Accepted {
    Stream conn;
    uint32_t peer = 0;  // the peer's IPv4 address, in network byte order
  };
  // Blocks until a connection arrives or close() is called.
  Result<Accepted> accept();
  void close();
  uint16_t port() const { return port_; }
  bool fallback() const { return fallback_; }

 private:
  TcpListener(int fd, uint16_t port, bool fallback, const SteadyClock& clock)
      : fd_(fd), port_(port), fallback_(fallback), clock_(&clock) {}
  int fd_;
  uint16_t port_;
  bool fallback_;
  const SteadyClock* clock_;
  std::atomic<bool> closed_{false};
};

// EADDRINUSE, as the error of a failed listen carries it.
bool address_in_use(const Error& e);

}  // namespace cadrem::chat
