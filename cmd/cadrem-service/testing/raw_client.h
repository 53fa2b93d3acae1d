// Clients that behave as badly as a test asks, on plain POSIX sockets: the cadrem-service
// executable run as a child process under chosen limits, and a raw HTTP/WebSocket connection that
// sends exactly the bytes it is given. Shared by the service's tests, the clients' tests that run
// against the real service, and its load run.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace cadrem::service::testing {

using std::chrono::milliseconds;

struct ChildOptions {
  std::vector<std::string> args;  // after --port 0 --issuer-key <folder>/issuer-key.json
  std::optional<rlim_t> nofile_soft{}, nofile_hard{};
  bool read_stderr = true;  // false: standard error is a pipe that nobody reads
};

// The real service in a process of its own, on 127.0.0.1 and a port of its choosing.
class ServiceChild {
 public:
  explicit ServiceChild(ChildOptions options = {});
  ~ServiceChild();
  ServiceChild(const ServiceChild&) = delete;
  ServiceChild& operator=(const ServiceChild&) = delete;

  bool running() const { return port_ != 0; }
  uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" (or another scheme, "ws", "https").
  std::string origin(std::string_view scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }
  const std::string& key_file() const { return key_file_; }
  // False once the process has ended (a crash, an abort).
  bool alive();
  // Resident memory in KiB, 0 when unknown.
  size_t rss_kib() const;
  std::string log() const;
  bool wait_for_log(std::string_view needle, milliseconds timeout = milliseconds(3000));

 private:
  std::string dir_;
  std::string key_file_;
  int pid_ = -1;
  bool exited_ = false;
  uint16_t port_ = 0;
  int err_fd_ = -1;
  std::thread err_reader_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::string log_;
};

struct Answer {
  int status = 0;
  std::string head;
  std::string body;
  std::optional<std::string> header(std::string_view name) const;
};

struct Frame {
  uint8_t opcode = 0;
  bool fin = true;
  std::string payload;
  // A close frame's status code, 0 when it has none.
  uint16_t close_code() const;
};

class RawConn {
 public:
  // Connects to 127.0.0.1:port, from `source` when one is given (any of 127/8 is loopback);
  // `receive_buffer` (bytes) shrinks the socket's receive buffer before the connection is made.
  // nullptr when the connection fails.
  static std::unique_ptr<RawConn> connect(uint16_t port, int receive_buffer = 0,
                                          const std::string& source = "");
  ~RawConn();
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  int fd() const { return fd_; }
  bool send(std::string_view bytes);
  // Reads one HTTP answer (head and Content-Length body).
  std::optional<Answer> read_answer(milliseconds timeout = milliseconds(3000));
  // True when the other side ended the stream (end of file or reset) within the time-out;
  // whatever arrives before is dropped.
  bool wait_closed(milliseconds timeout = milliseconds(3000));
  void half_close();

  // A WebSocket upgrade of `path` with the extra headers; the answer's status (101 on success).
  // A refusal's body goes to `body` when given.
  int upgrade(const std::string& path,
              const std::vector<std::pair<std::string, std::string>>& headers,
              std::string* body = nullptr);
  // One frame, masked as a client's must be.
  bool send_frame(uint8_t opcode, std::string_view payload, bool fin = true);
  bool send_text(std::string_view text) { return send_frame(0x1, text); }
  std::optional<Frame> read_frame(milliseconds timeout = milliseconds(3000));

 private:
  explicit RawConn(int fd) : fd_(fd) {}
  bool fill(milliseconds timeout);
  bool take(size_t n, std::string& out, std::chrono::steady_clock::time_point until);
  int fd_;
  std::string pending_;
};

// "GET <path> HTTP/1.1" with Host and Connection: close, and the answer.
std::optional<Answer> http_get(uint16_t port, const std::string& path);
std::optional<Answer> http_post(uint16_t port, const std::string& path, std::string_view body);

}  // namespace cadrem::service::testing
