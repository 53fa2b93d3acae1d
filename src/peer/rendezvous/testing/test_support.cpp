#include "peer/rendezvous/testing/test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "core/encoding.h"
#include "crypto/x509.h"

namespace cadrem::rendezvous::testing {
namespace {

using Clock = std::chrono::steady_clock;

int ms_left(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  // Clamped at zero because poll() takes a negative time-out as "wait forever".
  return left < 0 ? 0 : static_cast<int>(left);
}

// True also on hang-up or socket error, so callers must still check what recv returns. With the
// deadline already past, poll runs once with 0 ms and still sees data that has arrived.
bool wait_readable(int fd, Clock::time_point until) {
  pollfd p{fd, POLLIN, 0};
  for (;;) {
    int r = ::poll(&p, 1, ms_left(until));
    // A signal restarts the wait with only the time that is left, not the full time-out.
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the test process. A send may take only part of the data, so the loop continues
    // with the rest.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int listen_loopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The port stays zero, which makes the kernel pick a free one; getsockname then reports which.
  // The caller owns the returned descriptor.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    throw std::runtime_error("listen failed");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

int accept_until(int fd, Clock::time_point until) {
  if (!wait_readable(fd, until)) return -1;
  return ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
}

// Folds ASCII letters only, so header matching does not depend on the locale.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Reads one request (head and Content-Length body) from a connected socket.
std::optional<RawRequest> read_request(int fd, Clock::time_point until) {
  std::string data;
  size_t head_end = std::string::npos;
  char buf[4096];
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!wait_readable(fd, until)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    data.append(buf, static_cast<size_t>(n));
  }
  RawRequest req;
  std::string head = data.substr(0, head_end);
  size_t line_end = head.find("\r\n");
  std::string first = head.substr(0, line_end);
  // The target lies between the first and last space: for "GET /a HTTP/1.1" these are at 3 and 6,
  // giving two characters from 4, "/a".
  size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  // The head was cut before its final blank line, so a request without headers has no CRLF at all
  // and skips the loop.
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    // The last header line has no CRLF of its own, so it ends where the head does.
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(value.begin());
      req.headers.emplace_back(line.substr(0, colon), value);
    }
    pos = e + 2;
  }
  size_t length = 0;
  if (auto cl = req.header("Content-Length")) length = std::stoul(*cl);
  // The reads above may already have taken in part or all of the body; the loop below fetches only
  // what is missing.
  req.body = data.substr(head_end + 4);
  while (req.body.size() < length) {
    if (!wait_readable(fd, until)) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    req.body.append(buf, static_cast<size_t>(n));
  }
  return req;
}

}  // namespace

TempDir::TempDir() {
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/cadrem-test-XXXXXX";
  if (!::mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::optional<std::string> RawRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (lower(k) == lower(name)) return v;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------

std::string http_response(int status, std::string_view body,
                          std::vector<std::pair<std::string, std::string>> headers) {
  // The status text is a fixed filler. "Connection: close" matches the responder, which serves one
  // request per connection.
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

HttpResponder::HttpResponder(Handler handler) : handler_(std::move(handler)) {
  // Listening starts before the thread does, so port() is valid and clients can connect as soon as
  // the constructor returns.
  fd_ = listen_loopback(&port_);
  thread_ = std::thread([this] { serve(); });
}

HttpResponder::~HttpResponder() {
  // Set before release(), which takes the mutex and notifies: a stalled serve() either sees the
  // flag when it tests its condition or is already waiting and gets woken. The descriptor is
  // closed only after the join, since the thread uses it until then.
  stop_ = true;
  release();
  thread_.join();
  ::close(fd_);
}

void HttpResponder::release() {
  {
    std::lock_guard lock(m_);
    stall_ = false;
  }
  cv_.notify_all();
}

std::vector<RawRequest> HttpResponder::requests() const {
  std::lock_guard lock(m_);
  return requests_;
}

size_t HttpResponder::hits() const {
  std::lock_guard lock(m_);
  return requests_.size();
}

void HttpResponder::serve() {
  while (!stop_) {
    // The short wait lets the loop notice stop_ when no client connects.
    int c = accept_until(fd_, Clock::now() + std::chrono::milliseconds(50));
    if (c < 0) continue;
    auto req = read_request(c, Clock::now() + std::chrono::seconds(5));
    if (req) {
      {
        std::unique_lock lock(m_);
        // Recorded before the stall, so a test can see the request through hits() while its answer
        // is held back. The wait gives up the mutex meanwhile.
        requests_.push_back(*req);
        cv_.wait(lock, [&] { return !stall_ || stop_; });
      }
      // Called without the mutex held, so a handler may itself call requests() or hits().
      std::string answer = handler_(*req);
      if (!answer.empty()) write_all(c, answer);
    }
    ::shutdown(c, SHUT_WR);
    // Let the client read everything before the socket goes.
    char buf[1024];
    // Closing a socket with unread input can reset the connection and lose the answer, so input is
    // drained until the client closes or 200 ms pass.
    auto until = Clock::now() + std::chrono::milliseconds(200);
    while (wait_readable(c, until) && ::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }
}

// ---------------------------------------------------------------------------------------------

RawWsPeer::~RawWsPeer() { close_socket(); }

void RawWsPeer::close_socket() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

bool RawWsPeer::send_frame(uint8_t opcode, std::string_view payload, bool fin) {
  std::string f;
  // The top bit marks the final fragment: a complete text frame starts with 0x81. The opcode is
  // not checked, so a test can send reserved ones.
  f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(payload.size()));
  } else if (payload.size() <= 0xFFFF) {
    // Lengths from 126 to 65535 use the marker 126 and two bytes, high byte first: 300 becomes
    // 126, 0x01, 0x2C. Longer ones use 127 and eight bytes.
    f.push_back(126);
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
  } else {
    f.push_back(127);
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xFF));
  }
  f.append(payload);
  return fd_ >= 0 && write_all(fd_, f);
}

bool RawWsPeer::read_exact(uint8_t* out, size_t n, Clock::time_point until) {
  size_t got = 0;
  while (got < n) {
    if (!wait_readable(fd_, until)) return false;
    ssize_t r = ::recv(fd_, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

std::optional<RawFrame> RawWsPeer::read_frame(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return std::nullopt;
  auto until = Clock::now() + timeout;
  uint8_t h[2];
  if (!read_exact(h, 2, until)) return std::nullopt;
  RawFrame f;
  f.fin = (h[0] & 0x80) != 0;
  f.opcode = h[0] & 0x0F;
  uint64_t len = h[1] & 0x7F;
  if (len == 126) {
    uint8_t e[2];
    if (!read_exact(e, 2, until)) return std::nullopt;
    len = (uint64_t{e[0]} << 8) | e[1];
  } else if (len == 127) {
    uint8_t e[8];
    if (!read_exact(e, 8, until)) return std::nullopt;
    len = 0;
    for (uint8_t b : e) len = (len << 8) | b;
  }
  // A zero mask leaves the payload unchanged in the XOR below, so unmasked frames need no separate
  // path.
  uint8_t mask[4] = {0, 0, 0, 0};
  if ((h[1] & 0x80) && !read_exact(mask, 4, until)) return std::nullopt;
  f.payload.resize(len);
  if (len > 0 && !read_exact(reinterpret_cast<uint8_t*>(f.payload.data()), len, until)) {
    return std::nullopt;
  }
  for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= static_cast<char>(mask[i % 4]);
  return f;
}

std::optional<RawFrame> RawWsPeer::read_message(std::chrono::milliseconds timeout) {
  // One deadline covers the whole call, so a stream of pings cannot extend it.
  auto until = Clock::now() + timeout;
  for (;;) {
    auto f = read_frame(std::chrono::milliseconds(ms_left(until)));
    if (!f) return std::nullopt;
    if (f->opcode == 0x9) {
      send_frame(0xA, f->payload);
      continue;
    }
    if (f->opcode == 0xA) continue;
    // Close frames and single fragments are returned too; nothing is reassembled here.
    return f;
  }
}

// Discards whatever the client still sends while waiting, so read any frames of interest first. A
// connection reset counts as closed, but a socket already closed on this side gives false.
bool RawWsPeer::wait_closed(std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  char buf[4096];
  while (fd_ >= 0 && wait_readable(fd_, until)) {
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

RawWsServer::RawWsServer() { fd_ = listen_loopback(&port_); }
RawWsServer::~RawWsServer() { ::close(fd_); }

// The caller owns the returned descriptor and must close it; -1 means no connection arrived in
// time or the accept failed.
int RawWsServer::accept_silently(std::chrono::milliseconds timeout) {
  return accept_until(fd_, Clock::now() + timeout);
}

std::unique_ptr<RawWsPeer> RawWsServer::accept(std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  int c = accept_until(fd_, until);
  if (c < 0) return nullptr;
  auto req = read_request(c, until);
  if (!req) {
    ::close(c);
    return nullptr;
  }
  std::string key = req->header("Sec-WebSocket-Key").value_or("");
  // The client checks this reply: the base64 form of the SHA-1 digest of its key followed by the
  // protocol's fixed GUID.
  std::string material = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int dlen = 0;
  EVP_Digest(material.data(), material.size(), digest, &dlen, EVP_sha1(), nullptr);
  std::string answer =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      base64_encode(ByteView(digest, dlen)) + "\r\n\r\n";
  write_all(c, answer);
  return std::make_unique<RawWsPeer>(c, std::move(*req));
}

bool RawWsServer::refuse(int status, std::chrono::milliseconds timeout) {
  auto until = Clock::now() + timeout;
  int c = accept_until(fd_, until);
  if (c < 0) return false;
  bool ok = read_request(c, until).has_value() && write_all(c, http_response(status, ""));
  ::close(c);
  return ok;
}

uint16_t closed_port() {
  uint16_t port = 0;
  // Listening briefly makes the kernel choose a free port. Nothing reserves the number after the
  // close.
  int fd = listen_loopback(&port);
  ::close(fd);
  return port;
}

void write_self_signed_pem(const std::string& name, const std::string& cert_file,
                           const std::string& key_file) {
  auto cert = crypto::Certificate::self_signed_p256(name, std::chrono::hours(24));
  // Checked before either file is opened, so a failed generation leaves existing files untouched.
  if (!cert) throw std::runtime_error(cert.error().text());
  FILE* c = std::fopen(cert_file.c_str(), "w");
  FILE* k = std::fopen(key_file.c_str(), "w");
  if (!c || !k) throw std::runtime_error("cannot write PEM files");
  PEM_write_X509(c, cert->x509());
  // No cipher is given, so the key is written unencrypted and loads without a passphrase.
  PEM_write_PrivateKey(k, cert->private_key(), nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(c);
  std::fclose(k);
}

}  // namespace cadrem::rendezvous::testing
