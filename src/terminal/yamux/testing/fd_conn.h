// A socket descriptor as a multiplexer connection, and raw frame helpers for scripting a peer.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <utility>

#include "core/bytes.h"
#include "core/error.h"
#include "terminal/yamux/conn.h"
#include "terminal/yamux/frame.h"

namespace cadrem::yamux::testing {

inline constexpr std::string_view kConnClosed = "TEST_CONN_CLOSED";

// Owns the descriptor. close() only shuts the socket down, which wakes a recv blocked in another
// thread; the number itself is released in the destructor, so it cannot be reused while someone
// still holds the connection.
class FdConn final : public Conn {
 public:
  explicit FdConn(int fd) : fd_(fd) {}
  ~FdConn() override { ::close(fd_); }
  // Gives whatever has arrived, at least one byte and perhaps less than asked for. The peer's
  // orderly end and a socket error give the same kConnClosed.
  Result<size_t> read(std::span<uint8_t> out) override {
    for (;;) {
      const ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
      if (n > 0) return static_cast<size_t>(n);
      if (n < 0 && errno == EINTR) continue;
      return fail(kConnClosed);
    }
  }
  Status write(ByteView data) override {
    while (!data.empty()) {
      // Without MSG_NOSIGNAL, writing to an end the peer has closed would raise SIGPIPE and kill
      // the test process.
      const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(kConnClosed);
      data = data.subspan(static_cast<size_t>(n));
    }
    return ok();
  }
  void close() override {
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
  std::atomic<bool> closed_{false};
};

// Two connected ends.
inline std::pair<std::shared_ptr<FdConn>, std::shared_ptr<FdConn>> conn_pair() {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return {};
  return {std::make_shared<FdConn>(sv[0]), std::make_shared<FdConn>(sv[1])};
}

// `length` goes into the header as given and is not taken from `body`, so a script can announce a
// length that its body does not match.
inline Bytes frame(Type type, uint16_t flags, uint32_t id, uint32_t length, ByteView body = {}) {
  auto h = encode_header({type, flags, id, length});
  Bytes out(h.begin(), h.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

// Reads one frame header (and a Data frame's body) from the raw side.
struct RawFrame {
  Header header;
  Bytes body;
};
inline Result<RawFrame> read_frame(Conn& c) {
  // One read may give only part: a 10-byte body can arrive as 4 bytes and then 6.
  auto full = [&](std::span<uint8_t> out) -> Status {
    size_t got = 0;
    while (got < out.size()) {
      auto n = c.read(out.subspan(got));
      if (!n) return std::unexpected(n.error());
      got += *n;
    }
    return ok();
  };
  uint8_t head[kHeaderSize];
  CADREM_TRY(full(head));
  auto h = decode_header(head);
  if (!h) return std::unexpected(h.error());
  RawFrame f{*h, {}};
  if (h->type == Type::kData) {
    f.body.resize(h->length);
    CADREM_TRY(full(f.body));
  }
  return f;
}

}  // namespace cadrem::yamux::testing
