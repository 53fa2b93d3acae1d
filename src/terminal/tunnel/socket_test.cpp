#include "terminal/tunnel/socket.h"

#include <gtest/gtest.h>

#include <cstring>
#include <future>
#include <thread>

#include "terminal/tunnel/errors.h"

namespace cadrem::tunnel {
namespace {

using namespace std::chrono_literals;

Descriptor loopback(uint32_t port) { return Descriptor{4, {127, 0, 0, 1}, port}; }

TEST(DialExact, RefusesBeforeDialling) {
  int dials = 0;
  // Reports success with a null stream, and counts its calls so that the test can tell a refusal
  // made before dialling from one made after.
  DialFn counting = [&](const Context&, const NumericEndpoint&,
                        const Descriptor&) -> Result<std::unique_ptr<TcpStream>> {
    ++dials;
    return std::unique_ptr<TcpStream>();
  };
  Context ctx;
  EXPECT_EQ(dial_exact(ctx, kFeatureListen, loopback(22), counting).error().code(),
            kErrTargetFeatureInvalid);
  EXPECT_EQ(dial_exact(ctx, kFeatureTcp, Descriptor{4, {0, 0, 0, 0}, 22}, counting).error().code(),
            kErrTargetInvalid);
  EXPECT_EQ(dial_exact(ctx, kFeatureTcp, loopback(22), DialFn()).error().code(),
            kErrContextInvalid);
  // The three refusals above, for the feature, the target and the missing dial function, must all
  // come before any connection attempt.
  EXPECT_EQ(dials, 0);
  // A dial that yields nothing and no error.
  EXPECT_EQ(dial_exact(ctx, kFeatureTcp, loopback(22), counting).error().code(),
            kErrTcpConnectionInvalid);
  EXPECT_EQ(dials, 1);
}

TEST(ListenLoopback, ExactAddressAndRefusals) {
  EXPECT_EQ(listen_loopback(Descriptor{4, {10, 0, 0, 5}, 2222}).error().code(),
            kErrListenerRequiresLoopback);
  EXPECT_EQ(listen_loopback(loopback(2222), ListenFn()).error().code(), kErrListenerInvalid);
  EXPECT_EQ(listen_loopback(
                loopback(2222),
                [](const Descriptor&) { return Result<std::unique_ptr<TcpListener>>(nullptr); })
                .error()
                .code(),
            kErrListenerInvalid);

  // Take a free port, then rebind it at once (SO_REUSEADDR) through the checked path.
  uint32_t port;
  {
    // Port 0 lets the kernel choose. The probe dies with this block, so its port is released
    // before the second listener binds it.
    auto probe = listen_tcp(Descriptor{4, {127, 3, 4, 5}, 0});
    ASSERT_TRUE(probe) << probe.error().text();
    port = (*probe)->endpoint().port;
  }
  auto l = listen_loopback(Descriptor{4, {127, 3, 4, 5}, port});
  ASSERT_TRUE(l) << l.error().text();
  EXPECT_EQ(format_endpoint((*l)->endpoint()), "127.3.4.5:" + std::to_string(port));
}

TEST(TcpConn, DataHalfCloseAndWakeOnClose) {
  auto l = listen_tcp(loopback(0));
  ASSERT_TRUE(l);
  Context ctx;
  auto c = dial_exact(ctx, kFeatureTcp, (*l)->endpoint());
  ASSERT_TRUE(c) << c.error().text();
  auto s = (*l)->accept();
  ASSERT_TRUE(s);
  ASSERT_EQ(*(*c)->write(as_bytes("ping")), 4u);
  ASSERT_TRUE((*c)->close_write());
  EXPECT_TRUE((*c)->close_write());  // a second half-close is no error
  uint8_t buf[16];
  auto n = (*s)->read(buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string_view(reinterpret_cast<char*>(buf), *n), "ping");
  // The end of stream is reported only after the four bytes sent before the half-close have been
  // read.
  EXPECT_EQ((*s)->read(buf).error().code(), kErrSocketEof);
  // The other direction still carries data.
  ASSERT_TRUE((*s)->write(as_bytes("pong")));
  EXPECT_EQ(*(*c)->read(buf), 4u);

  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    (*c)->close();
  });
  // Nothing is left to read and the peer stays open, so only the local close can end this read.
  EXPECT_FALSE((*c)->read(buf));  // woken by close
  closer.join();

  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    (*l)->close();
  });
  // The listener's close must surface as its own code, so that an accept loop can tell a shutdown
  // from a failure.
  EXPECT_EQ((*l)->accept().error().code(), kErrSocketClosed);
  stopper.join();
}

TEST(TcpConn, WriteDeadlineAndRefusedDial) {
  auto l = listen_tcp(loopback(0));
  ASSERT_TRUE(l);
  auto c = dial_tcp(Context(), (*l)->endpoint());
  ASSERT_TRUE(c);
  auto s = (*l)->accept();
  ASSERT_TRUE(s);
  // Nobody reads: the buffers fill and the write waits until its deadline.
  (*c)->set_write_timeout(200ms);
  Bytes chunk(1 << 16, 1);
  // Starts as a success so that the loop condition lets the first write through.
  Result<size_t> w = 0;
  // Stops at the first failed write. The bound of 10000 chunks of 64 KiB, about 655 MB, keeps the
  // loop finite if the deadline never fires.
  for (int i = 0; i < 10000 && w; ++i) w = (*c)->write(chunk);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), kErrSocketTimeout);

  // Read the port before the listener is destroyed; afterwards nothing listens there, so the dial
  // is refused.
  uint32_t closed_port = (*l)->endpoint().port;
  l->reset();
  auto refused = dial_tcp(Context(), loopback(closed_port));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), kErrSocketFailed);

  auto [ctx, cancel] = Context::with_cancel(Context());
  cancel();
  // A context cancelled beforehand must fail the dial; the code is left open because the port
  // would refuse it too.
  EXPECT_FALSE(dial_tcp(ctx, loopback(closed_port)));
}

TEST(TcpConn, ResetReachesThePeerAsResetAndWakesBlockedCalls) {
  auto l = listen_tcp(loopback(0));
  ASSERT_TRUE(l);
  auto c = dial_tcp(Context(), (*l)->endpoint());
  ASSERT_TRUE(c);
  auto s = (*l)->accept();
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->write(as_bytes("partial")));
  // A read blocked on the side that resets wakes.
  auto blocked = std::async(std::launch::async, [&] {
    uint8_t b[16];
    return (*s)->read(b);
  });
  std::this_thread::sleep_for(50ms);
  (*s)->reset();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
  // The peer sees what was sent, then a reset: never an end of stream.
  uint8_t buf[64];
  // TCP may deliver the text in pieces, so reads are gathered until one fails.
  std::string got;
  for (;;) {
    auto n = (*c)->read(buf);
    if (!n) {
      EXPECT_NE(n.error().code(), kErrSocketEof);
      // The system's own message has to survive in the error text, which is what identifies the
      // failure as a reset.
      EXPECT_NE(n.error().text().find(std::strerror(ECONNRESET)), std::string::npos)
          << n.error().text();
      break;
    }
    got.append(reinterpret_cast<char*>(buf), *n);
  }
  EXPECT_EQ(got, "partial");
  (*s)->reset();  // idempotent
  (*s)->close();
}

}  // namespace
}  // namespace cadrem::tunnel
