// Our session against the Go yamux library as the peer, over loopback TCP.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "core/queue.h"
#include "terminal/yamux/errors.h"
#include "terminal/yamux/session.h"
#include "terminal/yamux/testing/fd_conn.h"

namespace cadrem::yamux {
namespace {

using namespace std::chrono_literals;

// The Go peer, dialled to a listener of ours; its standard output is kept.
class GoPeer {
 public:
  // Listens on a loopback port, starts the peer with that address and takes its one connection.
  // conn stays null when the listener or the pipe can't be set up, so each test checks it first.
  explicit GoPeer(std::vector<std::string> args) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // Port 0 lets the system pick a free port, which getsockname reads back for the peer's
    // arguments.
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listen_fd_, 1) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      return;
    }
    // The address goes after the mode, so args must hold at least one element.
    args.insert(args.begin() + 1, "127.0.0.1:" + std::to_string(ntohs(a.sin_port)));
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::vector<char*> argv{const_cast<char*>(YAMUX_GO_PEER)};
      for (auto& s : args) argv.push_back(s.data());
      argv.push_back(nullptr);
      ::execv(YAMUX_GO_PEER, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // The parent has closed its write end, so the peer's exit ends the stream that wait reads.
    out_fd_ = out[0];
    const int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd >= 0) conn = std::make_shared<testing::FdConn>(fd);
  }
  // A test that stops early leaves the peer running. It is killed first, since wait reads until
  // its output ends; a peer already waited for is not signalled, as its process id may belong to
  // another process by then.
  ~GoPeer() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      (void)wait();
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }
  // Exit status, and what it printed.
  std::pair<int, std::string> wait() {
    // Output is drained before the process is reaped: a peer blocked on a full pipe would not
    // exit.
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(out_fd_, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    int status = 0;
    ::waitpid(pid_, &status, 0);
    waited_ = true;
    // A peer ended by a signal has no exit status and counts as -1.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
  }

  std::shared_ptr<testing::FdConn> conn;

 private:
  int listen_fd_ = -1;
  int out_fd_ = -1;
  pid_t pid_ = -1;
  bool waited_ = false;
};

Config ours() {
  Config c;
  // With keep-alive off, the pings our side sends are those a test asks for.
  c.enable_keepalive = false;
  c.connection_write_timeout = 5s;
  return c;
}

Bytes echo_payload(size_t n, uint8_t seed) {
  Bytes b(n);
  // The seed is the stream number, so data delivered to the wrong stream differs at every offset:
  // stream 3 starts 3, 20, 37.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 17 + seed);
  return b;
}

constexpr int kStreams = 32;
// Sixteen times the initial window of 262144, so no stream can finish without window updates.
constexpr size_t kSize = 4 << 20;

TEST(YamuxInterop, OurClientThroughGoEchoServer) {
  GoPeer go({"echo-server"});
  ASSERT_TRUE(go.conn);
  auto client = Session::client(go.conn, real_steady_clock(), ours());
  ASSERT_TRUE(client);
  std::vector<std::jthread> users;
  for (int i = 0; i < kStreams; ++i) {
    users.emplace_back([&, i] {
      auto s = (*client)->open();
      ASSERT_TRUE(s);
      const Bytes sent = echo_payload(kSize, static_cast<uint8_t>(i));
      // Writes and reads run at once: the echo comes back during the sending, and with nobody
      // reading it both windows would fill and stall.
      std::jthread writer([&] {
        ASSERT_TRUE((*s)->write(sent));
        ASSERT_TRUE((*s)->close());
      });
      size_t back = 0;
      bool same = true;
      uint8_t buf[65536];
      for (;;) {
        auto n = (*s)->read(buf);
        if (!n) {
          EXPECT_EQ(n.error().code(), kEof);
          break;
        }
        // The length test comes first and keeps memcmp inside the sent bytes.
        same = same && back + *n <= sent.size() && std::memcmp(buf, sent.data() + back, *n) == 0;
        back += *n;
      }
      EXPECT_TRUE(same && back == sent.size()) << "stream " << i << ": " << back << " bytes back";
    });
  }
  // Joins the stream threads, so the ping and close find their work finished.
  users.clear();
  auto rtt = (*client)->ping();
  EXPECT_TRUE(rtt) << rtt.error().text();
  (*client)->close();
  EXPECT_EQ(go.wait().first, 0);
}

TEST(YamuxInterop, GoClientThroughOurEchoServer) {
  GoPeer go({"echo-client", std::to_string(kStreams), std::to_string(kSize)});
  ASSERT_TRUE(go.conn);
  auto server = Session::server(go.conn, real_steady_clock(), ours());
  ASSERT_TRUE(server);
  std::vector<std::jthread> echoes;
  for (int i = 0; i < kStreams; ++i) {
    auto s = (*server)->accept();
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ((*s)->id() % 2, 1u);
    // The copy keeps the stream alive after the loop moves on.
    echoes.emplace_back([s = *s] {
      uint8_t buf[65536];
      for (;;) {
        auto n = s->read(buf);
        if (!n) {
          EXPECT_EQ(n.error().code(), kEof);
          break;
        }
        ASSERT_TRUE(s->write(ByteView(buf, *n)));
      }
      (void)s->close();  // the peer checks what it got back
    });
  }
  auto [status, out] = go.wait();
  EXPECT_EQ(status, 0);
  // The Go side closed its session: ours sees the connection end.
  EXPECT_TRUE(wait_any({&(*server)->done()}, 5s));
}

TEST(YamuxInterop, PingsBothWaysAndOurCloseEndsTheGoSession) {
  GoPeer go({"ping"});
  ASSERT_TRUE(go.conn);
  auto server = Session::server(go.conn, real_steady_clock(), ours());
  ASSERT_TRUE(server);
  auto rtt = (*server)->ping();
  EXPECT_TRUE(rtt) << rtt.error().text();
  std::this_thread::sleep_for(50ms);  // the peer's own ping has time to be answered
  (*server)->close();
  auto [status, out] = go.wait();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "pinged\n");
}

TEST(YamuxInterop, GoAwayEndsBothSides) {
  {
    GoPeer go({"go-away"});  // our go-away and close: the Go side stops opening and closes
    ASSERT_TRUE(go.conn);
    auto client = Session::client(go.conn, real_steady_clock(), ours());
    ASSERT_TRUE(client);
    // go_away waits until its frame is written, so the peer sees it ahead of the close.
    ASSERT_TRUE((*client)->go_away());
    (*client)->close();
    EXPECT_EQ(go.wait().first, 0);
  }
  {
    GoPeer go({"close"});  // the Go side's close ends ours
    ASSERT_TRUE(go.conn);
    auto client = Session::client(go.conn, real_steady_clock(), ours());
    ASSERT_TRUE(client);
    auto s = (*client)->open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(wait_any({&(*client)->done()}, 5s));
    EXPECT_EQ(go.wait().first, 0);
    EXPECT_FALSE((*client)->open());
  }
}

TEST(YamuxInterop, StreamBeyondTheAcceptBacklogIsReset) {
  GoPeer go({"backlog", "33"});
  ASSERT_TRUE(go.conn);
  // Nothing here calls accept, so streams pile up in the backlog until one more is answered with a
  // reset.
  auto server = Session::server(go.conn, real_steady_clock(), ours());
  ASSERT_TRUE(server);
  auto [status, out] = go.wait();
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out, "reset [33]\n");
}

}  // namespace
}  // namespace cadrem::yamux
