/*
 * Runs a service binary as a child process and speaks HTTP/1.1 and WebSocket to it over raw
 * loopback sockets, so tests control the exact bytes sent. ServiceChild starts the process, reads
 * the port from its first output line and can collect its stderr in a log shared under a mutex.
 * RawConn then connects to that port. Its receive side gathers socket bytes in pending_, from
 * which HTTP answers and frames are cut, so bytes that arrive early stay there for the next read.
 * An upgrade must come before frames are exchanged.
 */
#include "raw_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace cadrem::service::testing {
namespace {

using Steady = std::chrono::steady_clock;

// Clamped at zero because poll takes a negative timeout as "wait forever", so a passed deadline
// must not go below it.
int ms_left(Steady::time_point until) {
  auto left = std::chrono::duration_cast<milliseconds>(until - Steady::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// The remaining time is recomputed after a signal, so interruptions don't extend the deadline. An
// expired deadline still polls once with 0 and finds data that has already arrived. Hangup and
// error also count as readable; the following read reports them.
bool wait_readable(int fd, Steady::time_point until) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, ms_left(until));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

// Changes only ASCII letters and keeps the length, so offsets found in the result also fit the
// original string.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

ServiceChild::ServiceChild(ChildOptions options) {
  char tmpl[] = "/tmp/cadrem-service-test-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  key_file_ = dir_ + "/issuer-key.json";
  std::vector<std::string> args = {CADREM_SERVICE_PATH, "--port", "0", "--issuer-key", key_file_};
  args.insert(args.end(), options.args.begin(), options.args.end());
  // These pointers refer into args, so args must not change until the exec. The array is built
  // before fork because allocating memory in the child would not be async-signal-safe.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
  rlimit limit{};
  const bool set_limit = options.nofile_soft || options.nofile_hard;
  if (set_limit) {
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // Starting from the current limits means that setting only one of the two values leaves the
    // other as it was.
    if (options.nofile_soft) limit.rlim_cur = *options.nofile_soft;
    if (options.nofile_hard) limit.rlim_max = *options.nofile_hard;
  }
  // Between fork and exec only async-signal-safe calls: this process has threads.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // Exit status 126 means the limit could not be set, and 127 below means the exec failed.
    if (set_limit && ::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(126);
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(err[0]);
    return;
  }
  pid_ = pid;
  err_fd_ = err[0];
  // Started before the wait for the port, so a child that logs heavily at startup can't block on a
  // full stderr pipe. Without this option nothing drains that pipe.
  if (options.read_stderr) {
    err_reader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(err_fd_, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // End of file comes once no process holds the write end any more, which is why the parent
        // closed its own copy above.
        if (n <= 0) break;
        std::lock_guard lock(m_);
        log_.append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      }
    });
  }

  // The first line on standard output is the port.
  std::string line;
  auto until = Steady::now() + std::chrono::seconds(20);
  // The line may arrive in pieces, so reading goes on until a newline, end of file, an error or
  // the 20 second deadline.
  while (line.find('\n') == std::string::npos && wait_readable(out[0], until)) {
    char c[64];
    ssize_t n = ::read(out[0], c, sizeof c);
    if (n <= 0) break;
    line.append(c, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // Only a complete line is parsed, since a partial one could give a shortened number. stoul stops
  // at the newline: "49152\n" gives 49152.
  if (line.find('\n') != std::string::npos) port_ = static_cast<uint16_t>(std::stoul(line));
}

ServiceChild::~ServiceChild() {
  // A child already reaped by alive() is skipped, because its pid may by now belong to another
  // process.
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    auto until = Steady::now() + std::chrono::seconds(10);
    // A return of 0 means the child is still running. It gets about 10 seconds to end after
    // SIGTERM, then SIGKILL and a blocking wait that reaps it.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Steady::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(milliseconds(5));
    }
  }
  if (err_fd_ >= 0 && !err_reader_.joinable()) ::close(err_fd_);
  if (err_reader_.joinable()) {
    // The join comes after the child has been stopped, since its exit is what normally ends the
    // reader's loop, and before the close, so the thread never reads a closed descriptor.
    err_reader_.join();
    ::close(err_fd_);
  }
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

bool ServiceChild::alive() {
  if (pid_ <= 0 || exited_) return false;
  int status = 0;
  // Success here also reaps the child, so the result is stored in exited_ for later calls and the
  // destructor.
  if (::waitpid(pid_, &status, WNOHANG) == pid_) exited_ = true;
  return !exited_;
}

size_t ServiceChild::rss_kib() const {
  std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The number follows the six characters of the label, and strtoul skips the blanks: "VmRSS:
    // 5120 kB" gives 5120. If the process or the line is gone, the result is 0.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoul(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

std::string ServiceChild::log() const {
  std::lock_guard lock(m_);
  return log_;
}

bool ServiceChild::wait_for_log(std::string_view needle, milliseconds timeout) {
  std::unique_lock lock(m_);
  // The condition is tested before the first wait and searches the whole log, so text written
  // before the call counts too.
  return cv_.wait_for(lock, timeout, [&] { return log_.find(needle) != std::string::npos; });
}

// ---------------------------------------------------------------------------------------------

std::optional<std::string> Answer::header(std::string_view name) const {
  // The leading line break anchors the match to the start of a header line, so "Length" does not
  // match inside "Content-Length".
  const std::string want = "\r\n" + lower(name) + ":";
  const std::string h = lower(head);
  size_t at = h.find(want);
  if (at == std::string::npos) return std::nullopt;
  size_t start = at + want.size();
  // The value is cut from head, not the lowercased copy, to keep its case. The last header has no
  // line break after it, because read_answer strips the blank line.
  size_t end = head.find("\r\n", start);
  std::string value =
      head.substr(start, end == std::string::npos ? std::string::npos : end - start);
  while (!value.empty() && value.front() == ' ') value.erase(value.begin());
  return value;
}

uint16_t Frame::close_code() const {
  if (opcode != 0x8 || payload.size() < 2) return 0;
  // Big-endian; the casts prevent sign extension. Bytes 0x03 0xe8 give 1000.
  return static_cast<uint16_t>((uint8_t(payload[0]) << 8) | uint8_t(payload[1]));
}

std::unique_ptr<RawConn> RawConn::connect(uint16_t port, int receive_buffer,
                                          const std::string& source) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // Set before connecting, because TCP settles window scaling during the handshake.
  if (receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  if (!source.empty()) {
    sockaddr_in from{};
    from.sin_family = AF_INET;
    if (::inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
      ::close(fd);
      return nullptr;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return nullptr;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::unique_ptr<RawConn>(new RawConn(fd));
}

RawConn::~RawConn() { ::close(fd_); }

bool RawConn::send(std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
    // would kill the test process.
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void RawConn::half_close() { ::shutdown(fd_, SHUT_WR); }

// Does at most one receive. False covers timeout, end of stream and error alike.
bool RawConn::fill(milliseconds timeout) {
  if (!wait_readable(fd_, Steady::now() + timeout)) return false;
  char buf[16384];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return false;
  pending_.append(buf, static_cast<size_t>(n));
  return true;
}

// On failure, out is unchanged and the bytes received so far stay in pending_.
bool RawConn::take(size_t n, std::string& out, Steady::time_point until) {
  while (pending_.size() < n) {
    if (!fill(milliseconds(ms_left(until)))) return false;
  }
  out = pending_.substr(0, n);
  pending_.erase(0, n);
  return true;
}

std::optional<Answer> RawConn::read_answer(milliseconds timeout) {
  const auto until = Steady::now() + timeout;
  size_t end;
  while ((end = pending_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(milliseconds(ms_left(until)))) return std::nullopt;
  }
  Answer a;
  a.head = pending_.substr(0, end);
  pending_.erase(0, end + 4);
  // "HTTP/1.1 " is 9 characters, so with a three-digit status the head has at least 12, and the
  // status starts at offset 9.
  if (a.head.size() < 12 || a.head.rfind("HTTP/1.1 ", 0) != 0) return std::nullopt;
  a.status = std::atoi(a.head.c_str() + 9);
  // Without a Content-Length the body is empty and following bytes stay in pending_, which lets
  // frames sent right after an upgrade answer reach read_frame.
  size_t length = 0;
  if (auto cl = a.header("Content-Length")) length = std::strtoul(cl->c_str(), nullptr, 10);
  if (!take(length, a.body, until)) return std::nullopt;
  return a;
}

bool RawConn::wait_closed(milliseconds timeout) {
  const auto until = Steady::now() + timeout;
  pending_.clear();
  char buf[16384];
  for (;;) {
    if (!wait_readable(fd_, until)) return false;
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // An orderly close and a connection error both count as closed; data arriving before that is
    // thrown away.
    if (n <= 0) return true;
  }
}

// Returns the HTTP status, 101 when the switch is accepted, or 0 if sending failed or no valid
// answer came.
int RawConn::upgrade(const std::string& path,
                     const std::vector<std::pair<std::string, std::string>>& headers,
                     std::string* body) {
  std::string req = "GET " + path +
                    " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  if (!send(req)) return 0;
  auto a = read_answer();
  if (a && body) *body = a->body;
  return a ? a->status : 0;
}

bool RawConn::send_frame(uint8_t opcode, std::string_view payload, bool fin) {
  std::string f;
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  const size_t n = payload.size();
  // Lengths up to 125 fit in the second byte, beside the mask bit. 126 announces a two-byte length
  // and 127 an eight-byte one, both big-endian: 300 is sent as 126, 0x01, 0x2c.
  if (n < 126) {
    f.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(n >> 8));
    f.push_back(static_cast<char>(n & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((uint64_t(n) >> (8 * i)) & 0xff));
  }
  // The protocol requires client frames to be masked; a fixed mask keeps the bytes repeatable.
  const uint8_t mask[4] = {0x37, 0xfa, 0x21, 0x3d};
  f.append(reinterpret_cast<const char*>(mask), 4);
  for (size_t i = 0; i < n; ++i) f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
  return send(f);
}

// One deadline covers header, extended length and payload together. Fragments are returned as
// separate frames, not joined.
std::optional<Frame> RawConn::read_frame(milliseconds timeout) {
  const auto until = Steady::now() + timeout;
  std::string h;
  if (!take(2, h, until)) return std::nullopt;
  Frame f;
  // A first byte of 0x81 gives fin set and opcode 1, a complete text frame.
  f.fin = (uint8_t(h[0]) & 0x80) != 0;
  f.opcode = uint8_t(h[0]) & 0x0f;
  uint64_t len = uint8_t(h[1]) & 0x7f;
  std::string ext;
  if (len == 126) {
    if (!take(2, ext, until)) return std::nullopt;
    len = (uint64_t(uint8_t(ext[0])) << 8) | uint8_t(ext[1]);
  } else if (len == 127) {
    if (!take(8, ext, until)) return std::nullopt;
    len = 0;
    for (char c : ext) len = (len << 8) | uint8_t(c);
  }
  if (!take(static_cast<size_t>(len), f.payload, until)) return std::nullopt;
  return f;
}

std::optional<Answer> http_get(uint16_t port, const std::string& path) {
  auto c = RawConn::connect(port);
  // The connection lives only for this call, as c closes the socket when it goes out of scope.
  if (!c || !c->send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")) {
    return std::nullopt;
  }
  return c->read_answer();
}

std::optional<Answer> http_post(uint16_t port, const std::string& path, std::string_view body) {
  auto c = RawConn::connect(port);
  if (!c || !c->send("POST " + path +
                     " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
                     "application/json\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\n\r\n" + std::string(body))) {
    return std::nullopt;
  }
  return c->read_answer();
}

}  // namespace cadrem::service::testing
