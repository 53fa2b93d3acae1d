// Both tunnel ends as their callers run them: console input through a pipe, the tokens relayed
// by the test, two real peers on loopback and real TCP on both sides.
#include "terminal/tunnel/session.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>

#include "terminal/tunnel/errors.h"
#include "terminal/tunnel/testing/pattern_download.h"
#include "terminal/tunnel/testing/tunnel_pair.h"

namespace cadrem::tunnel {
namespace {

using namespace std::chrono_literals;
using testing::Download;
using testing::download;
using testing::pattern;

// The caller's deadline, when a test gives one: on a clock of its own, which outlives both ends.
struct ManualDeadline {
  ManualClock manual;
};

// Sends `size` bytes of the pattern to every connection, then ends its side and reads until the
// other side ends too.
class PatternServer : public testing::LoopbackServer {
 public:
  explicit PatternServer(size_t size)
      : LoopbackServer([size](const std::shared_ptr<TcpConn>& conn) {
          Bytes chunk(65536);
          for (size_t off = 0; off < size;) {
            size_t n = std::min(chunk.size(), size - off);
            for (size_t i = 0; i < n; ++i) chunk[i] = pattern(off + i);
            ByteView left(chunk.data(), n);
            while (!left.empty()) {
              auto w = conn->write(left);
              if (!w) return;  // the tunnel cut the stream
              left = left.subspan(*w);
            }
            off += n;
          }
          if (!conn->close_write()) return;
          uint8_t sink[4096];
          while (conn->read(sink)) {
          }
        }) {
    EXPECT_TRUE(listening());
  }
};

class TunnelSession : public ::testing::Test, public ManualDeadline, public testing::TunnelPair {
 protected:
  std::unique_ptr<TcpConn> dial_local(uint32_t port) {
    auto c = dial_tcp(Context(), Descriptor{4, {127, 0, 0, 1}, port});
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }
  Status finish(testing::End& e) {
    bool timely = false;
    Status s = e.finish(&timely);
    EXPECT_TRUE(timely) << "the run did not end";
    return s;
  }
};

TEST_F(TunnelSession, ProviderPromptAndConsentBeforeAnything) {
  struct Case {
    std::string line;
    std::string_view error;
  };
  const Case cases[] = {{"n", kErrConsentDenied},
                        {" y", kErrConsentDenied},
                        {"", kErrConsentDenied},
                        {"y ", kErrConsentDenied}};
  for (const auto& c : cases) {
    testing::End end;
    end.start({"provide", "--target", "127.0.0.1:8080", "--expires", "10m", "--max-streams", "8",
               "--max-bytes", "100000"},
              kFeatureTcp, options);
    std::string prompt = end.wait_event(EventKind::kConsentPrompt);
    EXPECT_EQ(prompt,
              "Temporary Cadrem tcp.connect.v1 provider\ntarget: 127.0.0.1:8080\nduration: "
              "10m0s\nmax concurrent streams: 8\nmax aggregate bytes: 100000\npath policy: direct "
              "only\nNo DNS, proxy, public listener, service, or shell server will be "
              "enabled.\nApprove this exact grant? [y/N]: ");
    EXPECT_EQ(end.out.writes(), std::vector<std::string>{prompt});  // one write
    end.in.line(c.line);
    EXPECT_EQ(finish(end).error().code(), c.error) << "'" << c.line << "'";
  }
  // No peer was ever made.
  EXPECT_EQ(peers_made(), 0u);

  for (std::string_view yes : {"y", "Y", "yes", "YES", "yEs"}) EXPECT_TRUE(is_consent(yes));
  testing::End ended;
  ended.start({"provide", "--target", "127.0.0.1:8080"}, kFeatureTcp, options);
  ended.in.end();  // the end of input is no refusal
  EXPECT_EQ(finish(ended).error().code(), kErrEndOfInput);
}

TEST_F(TunnelSession, JoinerRefusesAnInvitationForAnotherFeatureBeforeItsPrompt) {
  provider.start({"provide", "--target", "127.0.0.1:22"}, kFeatureTcp, options);
  provider.wait_event(EventKind::kConsentPrompt);
  provider.in.line("y");
  std::string invitation = provider.wait_event(EventKind::kInvitation);
  std::string shown = provider.out.find("\nInvitation (share only with the intended peer):\n");
  EXPECT_NE(shown.find(invitation + "\n"), std::string::npos);  // header and token in one write

  joiner.start({"join", "--listen", "127.0.0.1:2222"}, kFeatureSsh, options);
  joiner.in.line(invitation);
  EXPECT_EQ(finish(joiner).error().code(), kErrInvitationFeatureMismatch);
  EXPECT_EQ(joiner.out.writes(),
            std::vector<std::string>{"Paste the Cadrem tunnel invitation token:\ninvitation> "});
}

TEST_F(TunnelSession, EchoThroughTheListenerAndTheStreamLimit) {
  testing::EchoServer echo;
  uint32_t port = connect({"--target", echo.endpoint(), "--max-streams", "4"});
  ASSERT_NE(port, 0u);
  EXPECT_EQ(joiner.out.find("Listening:"), "Listening: 127.0.0.1:" + std::to_string(port) + " -> " +
                                               echo.endpoint() + " (Direct, application E2EE).\n");
  EXPECT_EQ(provider.out.find("Grant active:"), "Grant active: tcp.connect.v1 -> " +
                                                    echo.endpoint() +
                                                    " (4 streams, 67108864 aggregate bytes).\n");

  // Four streams at once take every slot: a fifth connection is closed at once. (A stream's
  // slot comes back only once its end has been reaped, so no slot is reused here.)
  std::vector<std::unique_ptr<TcpConn>> open;
  uint8_t buf[65536];
  for (int i = 0; i < 4; ++i) {
    open.push_back(dial_local(port));
    ASSERT_TRUE(open.back()->write(as_bytes("ping")));
    size_t have = 0;
    while (have < 4) {
      auto n = open.back()->read(std::span<uint8_t>(buf + have, 4 - have));
      ASSERT_TRUE(n);
      have += *n;
    }
  }
  auto fifth = dial_local(port);
  EXPECT_FALSE(fifth->read(buf));

  // 8 MiB out and back through one of them, then a clean half-close.
  TcpConn& client = *open.front();
  Bytes sent(8 << 20);
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<uint8_t>(i * 7 + (i >> 13));
  std::thread writer([&] {
    size_t off = 0;
    while (off < sent.size()) {
      auto n = client.write(ByteView(sent).subspan(off));
      if (!n) return;
      off += *n;
    }
    (void)client.close_write();
  });
  Bytes got;
  std::string read_end;
  for (;;) {
    auto n = client.read(buf);
    if (!n) {
      read_end = n.error().text();
      break;
    }
    got.insert(got.end(), buf, buf + *n);
  }
  writer.join();
  EXPECT_EQ(got.size(), sent.size()) << "the read ended with " << read_end;
  EXPECT_TRUE(got == sent);

  // The joiner's user ends the tunnel: both ends report the cancellation.
  joiner.cc.second();
  EXPECT_EQ(finish(joiner).error().text(), kContextCanceled);
  EXPECT_EQ(finish(provider).error().text(), kContextCanceled);
}

TEST_F(TunnelSession, ByteLimitRevokesOnceOnBothEnds) {
  // Bytes in one direction only, so the joiner's ledger is always the first to reach the limit.
  testing::EchoServer echo(false);
  uint32_t port = connect({"--target", echo.endpoint(), "--max-bytes", "100000"});
  ASSERT_NE(port, 0u);
  auto client = dial_local(port);
  Bytes chunk(16384, 0x5A);
  for (int i = 0; i < 10; ++i)
    if (!client->write(chunk)) break;
  EXPECT_EQ(finish(joiner).error().code(), kErrGrantRevoked);
  EXPECT_EQ(finish(provider).error().code(), kErrGrantRevokedByPeer);
}

TEST_F(TunnelSession, TheProvidersDeadlineEndsBothEnds) {
  testing::EchoServer echo;
  provider.cc = Context::with_deadline(Context(), manual.now() + 1h, manual);
  ASSERT_NE(connect({"--target", echo.endpoint()}), 0u);
  manual.advance(1h);
  EXPECT_EQ(finish(provider).error().text(), kContextDeadlineExceeded);
  EXPECT_EQ(finish(joiner).error().text(), kContextDeadlineExceeded);
}

TEST_F(TunnelSession, DownloadToAReaderThatPausesArrivesWhole) {
  // Far more than the kernel's buffers and the stream's queues hold together.
  constexpr size_t kSize = 12 << 20;
  PatternServer server(kSize);
  uint32_t port = connect({"--target", server.endpoint()});
  ASSERT_NE(port, 0u);
  for (auto pause : {300ms, 1500ms, 5000ms}) {
    Download d = download(port, 1 << 20, pause);
    EXPECT_EQ(d.end, 0) << std::strerror(d.end) << " after " << pause.count() << " ms";
    EXPECT_EQ(d.bytes, kSize) << "after " << pause.count() << " ms";
    EXPECT_TRUE(d.identical);
  }
  joiner.cc.second();
  EXPECT_EQ(finish(joiner).error().text(), kContextCanceled);
  EXPECT_EQ(finish(provider).error().text(), kContextCanceled);
}

// Each connection is its own stream: one local program that stops reading holds back no other.
// The stalled one reads on only once the other download has ended (a stream held back behind it
// would wait for ever, and fail at the reader's time-out), and then is read on whole or reset,
// never cut short with an end of stream.
TEST_F(TunnelSession, AStalledReaderHoldsBackNoOtherStream) {
  constexpr size_t kSize = 32 << 20;
  PatternServer server(kSize);
  uint32_t port = connect({"--target", server.endpoint()});
  ASSERT_NE(port, 0u);
  std::promise<void> other_done;
  auto resume = other_done.get_future().share();
  std::promise<void> stalled_now;
  auto stalled = std::async(std::launch::async, [&] {
    return download(port, 1 << 20, 0ms, [&] {
      stalled_now.set_value();
      resume.wait_for(120s);
    });
  });
  stalled_now.get_future().wait();
  std::this_thread::sleep_for(2s);
  Download other = download(port, 0, 0ms);
  other_done.set_value();
  EXPECT_EQ(other.end, 0) << std::strerror(other.end);
  EXPECT_EQ(other.bytes, kSize);
  EXPECT_TRUE(other.identical);
  Download first = stalled.get();
  EXPECT_TRUE(first.identical);
  if (first.end == 0) {
    EXPECT_EQ(first.bytes, kSize);
  } else {
    EXPECT_EQ(first.end, ECONNRESET) << std::strerror(first.end);
  }
  joiner.cc.second();
  EXPECT_EQ(finish(joiner).error().text(), kContextCanceled);
  EXPECT_EQ(finish(provider).error().text(), kContextCanceled);
}

TEST_F(TunnelSession, AStreamCutShortResetsTheLocalProgram) {
  // The grant's byte budget ends the download half-way: the local program must not see an end
  // of stream that it could take for the whole file.
  PatternServer server(4 << 20);
  uint32_t port = connect({"--target", server.endpoint(), "--max-bytes", "2000000"});
  ASSERT_NE(port, 0u);
  Download d = download(port, 0, 0ms);
  EXPECT_EQ(d.end, ECONNRESET) << std::strerror(d.end);
  EXPECT_LT(d.bytes, 2000000u);
  EXPECT_TRUE(d.identical);
  // The provider meters each byte before it sends it, so its ledger reaches the limit first.
  EXPECT_EQ(finish(provider).error().code(), kErrGrantRevoked);
  EXPECT_EQ(finish(joiner).error().code(), kErrGrantRevokedByPeer);
}

}  // namespace
}  // namespace cadrem::tunnel
