// Test helpers that talk to the clients over real loopback sockets: a scriptable HTTP responder
// and a raw WebSocket peer that can send what no well-behaved server would (the real service is
// cmd/cadrem-service's ServiceChild). Plain POSIX sockets keep them light to compile.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/bytes.h"

namespace cadrem::rendezvous::testing {

// A folder under /tmp removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct RawRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

// Answers each HTTP request with the bytes the handler returns (a whole raw response, or
// nothing to hang up without answering). Requests are recorded.
class HttpResponder {
 public:
  using Handler = std::function<std::string(const RawRequest&)>;
  explicit HttpResponder(Handler handler);
  ~HttpResponder();
  uint16_t port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<RawRequest> requests() const;
  size_t hits() const;
  // Holds every answer until release() (for time-out and cancellation tests).
  void stall() { stall_ = true; }
  void release();

 private:
  void serve();
  Handler handler_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stall_{false};
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::vector<RawRequest> requests_;
  std::thread thread_;
};

// "HTTP/1.1 <status> X\r\n" + headers + Content-Length + body.
std::string http_response(int status, std::string_view body,
                          std::vector<std::pair<std::string, std::string>> headers = {});

struct RawFrame {
  uint8_t opcode = 0;
  bool fin = true;
  std::string payload;
};

// One accepted WebSocket, server side, driven from the test thread.
class RawWsPeer {
 public:
  explicit RawWsPeer(int fd, RawRequest request) : fd_(fd), request_(std::move(request)) {}
  ~RawWsPeer();
  const RawRequest& request() const { return request_; }
  bool send_frame(uint8_t opcode, std::string_view payload, bool fin = true);
  bool send_text(std::string_view text) { return send_frame(0x1, text); }
  bool send_binary(std::string_view data) { return send_frame(0x2, data); }
  // Next frame from the client (unmasked), or nothing on end of stream or time-out.
  std::optional<RawFrame> read_frame(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
  // Next data frame, answering pings on the way.
  std::optional<RawFrame> read_message(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
  // True when the client hung up (read returns end of stream) within the time-out.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
  void close_socket();

 private:
  bool read_exact(uint8_t* out, size_t n, std::chrono::steady_clock::time_point until);
  int fd_;
  RawRequest request_;
};

// Accepts WebSocket clients on 127.0.0.1 and answers their handshake with 101 (or with the
// status a test asks for).
class RawWsServer {
 public:
  RawWsServer();
  ~RawWsServer();
  uint16_t port() const { return port_; }
  std::string origin() const { return "ws://127.0.0.1:" + std::to_string(port_); }
  // Accepts the next connection, reads its upgrade request and answers 101.
  std::unique_ptr<RawWsPeer> accept(
      std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
  // Accepts the next connection and answers its upgrade request with `status`; true when done.
  bool refuse(int status, std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
  // Accepts the TCP connection but never answers the handshake; the socket stays open.
  int accept_silently(std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A port on 127.0.0.1 that nobody listens on (bound and closed).
uint16_t closed_port();

// Writes a fresh self-signed P-256 certificate for `name` and its key as PEM files.
void write_self_signed_pem(const std::string& name, const std::string& cert_file,
                           const std::string& key_file);

}  // namespace cadrem::rendezvous::testing
