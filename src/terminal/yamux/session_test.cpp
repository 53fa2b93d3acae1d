// The session against itself and against a raw peer that scripts frames byte by byte.
#include "terminal/yamux/session.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>
#include <vector>

#include "core/queue.h"
#include "terminal/yamux/errors.h"
#include "terminal/yamux/frame.h"
#include "terminal/yamux/testing/fd_conn.h"

namespace cadrem::yamux {
namespace {

using namespace std::chrono_literals;
using testing::frame;
using testing::read_frame;

// Keep-alive is off, so no ping of the session's own can turn up among the frames a raw-peer test
// reads. The 2 s limits let a stuck session fail soon. The backlog of 32 and the 1 MiB maximum
// window keep their defaults, and tests below count on both numbers.
Config quick() {
  Config c;
  c.enable_keepalive = false;
  c.connection_write_timeout = 2s;
  c.stream_open_timeout = 2s;
  c.stream_close_timeout = 2s;
  return c;
}

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  // i * 31 alone repeats every 256 bytes. The i / 509 term shifts that cycle, so a misplaced chunk
  // shows in a comparison: byte 0 is seed, while byte 512 is seed + 1.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 31 + seed + i / 509);
  return b;
}

// Reads until the peer's half-close. kEof is the one error that counts as success; a reset, a
// time-out or a session error is passed on and the bytes gathered so far are dropped. Without a
// read deadline on the stream it blocks until one of these happens.
Result<Bytes> read_to_end(Stream& s) {
  Bytes out;
  uint8_t buf[20000];
  for (;;) {
    auto n = s.read(buf);
    if (!n) {
      if (n.error().code() == kEof) return out;
      return std::unexpected(n.error());
    }
    // A read may fill only part of buf, so just the first *n bytes are taken.
    out.insert(out.end(), buf, buf + *n);
  }
}

// False when ms passes with nothing to read, and also when poll itself fails. A hang-up counts as
// readable, since revents is not examined. A check that expects false costs the whole wait.
bool readable_within(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

TEST(YamuxSession, StreamsEchoConcurrentlyThroughHalfClose) {
  auto [a, b] = testing::conn_pair();
  auto client = Session::client(a, real_steady_clock(), quick());
  auto server = Session::server(b, real_steady_clock(), quick());
  ASSERT_TRUE(client && server);
  constexpr int kStreams = 8;
  // Four times the initial window of 262,144 bytes, so no stream gets through unless window
  // updates reach its sender.
  constexpr size_t kSize = 1 << 20;

  std::jthread echo([&] {
    // The jthreads join when this vector is destroyed, so the echo thread ends only after every
    // worker has.
    std::vector<std::jthread> workers;
    for (int i = 0; i < kStreams; ++i) {
      auto s = (*server)->accept();
      ASSERT_TRUE(s);
      // The worker holds its own shared_ptr; the loop's result is gone once the iteration ends.
      workers.emplace_back([s = *s] {
        auto all = read_to_end(*s);  // the client's half-close ends this
        ASSERT_TRUE(all);
        ASSERT_TRUE(s->write(*all));
        ASSERT_TRUE(s->close());
      });
    }
  });
  std::vector<std::jthread> users;
  for (int i = 0; i < kStreams; ++i) {
    users.emplace_back([&, i] {
      auto s = (*client)->open();
      ASSERT_TRUE(s);
      EXPECT_EQ((*s)->id() % 2, 1u);
      const Bytes sent = pattern(kSize, static_cast<uint8_t>(i));
      ASSERT_TRUE((*s)->write(sent));
      ASSERT_TRUE((*s)->close());
      // Closing ends only the sending side: a further write is refused, yet the echo can still be
      // read below.
      EXPECT_EQ((*s)->write(as_bytes("x")).error().code(), kStreamClosed);
      auto back = read_to_end(**s);
      ASSERT_TRUE(back);
      EXPECT_EQ(*back, sent);
    });
  }
  // Destroying the jthreads joins them. The echo thread must still be running at this point,
  // because each user waits for its data to come back.
  users.clear();
  echo.join();
  // Both sides closed every stream, so the sessions forget them.
  for (int i = 0; i < 100 && ((*client)->num_streams() || (*server)->num_streams()); ++i) {
    // The sessions' own threads handle the last closing frames, perhaps after the joins above, so
    // the count gets up to 100 × 10 ms = 1 s to reach zero.
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ((*client)->num_streams(), 0u);
  EXPECT_EQ((*server)->num_streams(), 0u);
  // The session must outlive its streams and still get an answer from the peer.
  auto rtt = (*client)->ping();
  EXPECT_TRUE(rtt) << rtt.error().text();
}

// A stream whose reader stopped holds back only its own sender, at its window: the stream beside
// it carries far more meanwhile, and the stalled one arrives whole once read.
TEST(YamuxSession, AStalledStreamHoldsBackNoOther) {
  auto [a, b] = testing::conn_pair();
  auto client = Session::client(a, real_steady_clock(), quick());
  auto server = Session::server(b, real_steady_clock(), quick());
  ASSERT_TRUE(client && server);
  auto stalled = (*client)->open();
  ASSERT_TRUE(stalled);
  auto stalled_in = (*server)->accept();
  ASSERT_TRUE(stalled_in);
  // Four times the maximum window of 1 MiB, so this write cannot finish until stalled_in is read.
  const Bytes held = pattern(4 << 20, 1);
  std::jthread writer([&] {
    EXPECT_TRUE((*stalled)->write(held));
    EXPECT_TRUE((*stalled)->close());
  });

  auto other = (*client)->open();
  ASSERT_TRUE(other);
  auto other_in = (*server)->accept();
  ASSERT_TRUE(other_in);
  const Bytes moved = pattern(16 << 20, 2);
  std::jthread mover([&] {
    ASSERT_TRUE((*other)->write(moved));
    ASSERT_TRUE((*other)->close());
  });
  // Only the second stream is read here, while the first writer is stuck at its window. If that
  // held up the shared connection, these 16 MiB would never arrive.
  auto got = read_to_end(**other_in);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(*got == moved);

  auto late = read_to_end(**stalled_in);
  ASSERT_TRUE(late) << late.error().text();
  EXPECT_TRUE(*late == held);
}

TEST(YamuxSession, SenderStopsAtThePeersWindowUntilItGrows) {
  auto [ours, raw] = testing::conn_pair();
  auto client = Session::client(ours, real_steady_clock(), quick());
  ASSERT_TRUE(client);
  auto s = (*client)->open();
  ASSERT_TRUE(s);

  // The opening frame grows our receive window to the 1 MiB maximum at once.
  auto syn = read_frame(*raw);
  ASSERT_TRUE(syn);
  // The length is the increase, not the new total: 1,048,576 - 262,144 = 786,432.
  EXPECT_EQ(syn->header, (Header{Type::kWindowUpdate, kFlagSyn, 1, 1'048'576 - kInitialWindow}));
  // An increase of 0 acknowledges the stream, so the open time-out does not end the session, but
  // leaves the client with exactly the initial window to send into.
  ASSERT_TRUE(raw->write(frame(Type::kWindowUpdate, kFlagAck, 1, 0)));

  // The raw side drains the connection while the writer runs into the window.
  size_t got = 0;
  std::jthread drain([&] {
    while (got < kInitialWindow) {
      auto f = read_frame(*raw);
      ASSERT_TRUE(f);
      ASSERT_EQ(f->header.type, Type::kData);
      got += f->body.size();
    }
  });
  (*s)->set_write_deadline(std::chrono::steady_clock::now() + 300ms);
  // Of the 1,048,576 bytes asked for, 262,144 fit the window; the write then waits for more until
  // the deadline passes.
  EXPECT_EQ((*s)->write(pattern(1 << 20, 1)).error().code(), kTimeout);
  // The join comes before got is read again, as the drain thread writes it without a lock.
  drain.join();
  EXPECT_EQ(got, kInitialWindow);
  EXPECT_FALSE(readable_within(raw->fd(), 100));

  // Grants 1000 bytes, so 1000 of the next 5000 go out and that write times out too. The earlier
  // deadline has passed, hence the new one.
  ASSERT_TRUE(raw->write(frame(Type::kWindowUpdate, 0, 1, 1000)));
  (*s)->set_write_deadline(std::chrono::steady_clock::now() + 300ms);
  EXPECT_EQ((*s)->write(pattern(5000, 2)).error().code(), kTimeout);
  auto more = read_frame(*raw);
  ASSERT_TRUE(more);
  EXPECT_EQ(more->body.size(), 1000u);
  EXPECT_FALSE(readable_within(raw->fd(), 100));
}

TEST(YamuxSession, ReceiverGrantsMoreOnlyAsItReads) {
  auto [ours, raw] = testing::conn_pair();
  auto server = Session::server(ours, real_steady_clock(), quick());
  ASSERT_TRUE(server);
  // One frame both opens the stream and carries data; 100,000 bytes fit the initial window even
  // before accept() enlarges it.
  ASSERT_TRUE(raw->write(frame(Type::kData, kFlagSyn, 1, 100'000, pattern(100'000, 3))));
  auto s = (*server)->accept();
  ASSERT_TRUE(s);
  auto ack = read_frame(*raw);
  ASSERT_TRUE(ack);
  // Accepting acknowledges and opens the rest of the 1 MiB window.
  EXPECT_EQ(ack->header, (Header{Type::kWindowUpdate, kFlagAck, 1, 1'048'576 - kInitialWindow}));
  // The raw peer may now send up to the whole window; one byte more ends the session.
  ASSERT_TRUE(raw->write(frame(Type::kData, 0, 1, 948'576, pattern(948'576, 4))));
  // 100,000 + 948,576 = 1,048,576, so the window is now exactly full.
  EXPECT_FALSE(readable_within(raw->fd(), 100));  // nothing read yet, so no update
  Bytes buf(600'000);
  size_t got = 0;
  while (got < buf.size()) {
    auto n = (*s)->read(std::span(buf).subspan(got));
    ASSERT_TRUE(n);
    got += *n;
  }
  auto update = read_frame(*raw);
  ASSERT_TRUE(update);
  EXPECT_EQ(update->header.type, Type::kWindowUpdate);
  // The update comes once at least half the window, 524,288 bytes, has been read, and cannot grant
  // more than the 600,000 read. Where it falls between depends on how the reads were split.
  EXPECT_GE(update->header.length, 524'288u);
  EXPECT_LE(update->header.length, 600'000u);
}

TEST(YamuxSession, RefusesBrokenFramesWithAProtocolGoAway) {
  // Each case gets a fresh server, which may accept only odd stream ids from its peer, so id 2 is
  // refused. The two oversized data frames are headers without a body: the length alone must end
  // the session. For the window case, 262,144 + 0xffffffff no longer fits 32 bits.
  struct Case {
    const char* name;
    Bytes frames;
    std::string_view code;
  } cases[] = {
      {"version 1", {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, kProtocolError},
      {"type 9", {0, 9, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0}, kProtocolError},
      {"data on stream 0", frame(Type::kData, 0, 0, 1, as_bytes("x")), kProtocolError},
      {"our parity", frame(Type::kWindowUpdate, kFlagSyn, 2, 0), kProtocolError},
      {"opened twice",
       [] {
         Bytes b = frame(Type::kWindowUpdate, kFlagSyn, 1, 0);
         Bytes c = frame(Type::kWindowUpdate, kFlagSyn, 1, 0);
         b.insert(b.end(), c.begin(), c.end());
         return b;
       }(),
       kProtocolError},
      {"beyond the window", frame(Type::kData, kFlagSyn, 1, kInitialWindow + 1), kProtocolError},
      {"window past 2^32", frame(Type::kWindowUpdate, kFlagSyn, 1, 0xffffffff), kProtocolError},
      {"unknown stream, huge data", frame(Type::kData, 0, 7, 0x80000000), kProtocolError},
      {"go-away code 7", frame(Type::kGoAway, 0, 0, 7), kProtocolError},
      {"peer's protocol go-away", frame(Type::kGoAway, 0, 0, 1), kRemoteGoAway},
  };
  for (const auto& c : cases) {
    auto [ours, raw] = testing::conn_pair();
    auto server = Session::server(ours, real_steady_clock(), quick());
    ASSERT_TRUE(server);
    ASSERT_TRUE(raw->write(c.frames));
    // The error is set only once the session has shut down, so this wait must come before error()
    // is read.
    ASSERT_TRUE((*server)->done().ready() || wait_any({&(*server)->done()}, 2s)) << c.name;
    ASSERT_TRUE((*server)->error()) << c.name;
    EXPECT_EQ((*server)->error()->code(), c.code) << c.name << ": " << (*server)->error()->text();
    if (c.code == kProtocolError) {
      // Whatever the server acknowledged first, its last word is a protocol go-away.
      std::optional<Header> last;
      while (auto f = read_frame(*raw)) last = f->header;
      // The loop above ends when the closed connection makes read_frame fail; last stays empty if
      // the server sent nothing.
      ASSERT_TRUE(last) << c.name;
      EXPECT_EQ(*last, (Header{Type::kGoAway, 0, 0, 1})) << c.name;
    }
  }
}

TEST(YamuxSession, AcceptBacklogResetsTheOneTooMany) {
  auto [ours, raw] = testing::conn_pair();
  auto server = Session::server(ours, real_steady_clock(), quick());
  ASSERT_TRUE(server);
  for (uint32_t id = 1; id <= 67; id += 2) {  // 34 streams against a backlog of 32
    ASSERT_TRUE(raw->write(frame(Type::kWindowUpdate, kFlagSyn, id, 0)));
  }
  // Ids 1 to 63 fill the 32 places, so 65 and 67 are refused. Nothing has been accepted yet, so no
  // acknowledgement comes before these resets.
  for (uint32_t id : {65u, 67u}) {
    auto rst = read_frame(*raw);
    ASSERT_TRUE(rst);
    EXPECT_EQ(rst->header, (Header{Type::kWindowUpdate, kFlagRst, id, 0}));
  }
  auto first = (*server)->accept();
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)->id(), 1u);
  // accept() takes a stream out of the backlog but not out of the session, so all 32 still count.
  EXPECT_EQ((*server)->num_streams(), 32u);
}

TEST(YamuxSession, StreamsResetBeforeAcceptLeaveTheBacklog) {
  auto [ours, raw] = testing::conn_pair();
  auto server = Session::server(ours, real_steady_clock(), quick());
  ASSERT_TRUE(server);
  // Twice the backlog of streams opened and reset at once, then one that stays.
  for (uint32_t id = 1; id <= 127; id += 2) {
    ASSERT_TRUE(raw->write(frame(Type::kWindowUpdate, kFlagSyn, id, 0)));
    ASSERT_TRUE(raw->write(frame(Type::kWindowUpdate, kFlagRst, id, 0)));
  }
  // Opens stream 129, delivers its data and half-closes it in a single frame.
  ASSERT_TRUE(raw->write(frame(Type::kData, kFlagSyn | kFlagFin, 129, 2, as_bytes("hi"))));
  // The pong comes once the server has read every frame before the ping, resets included.
  ASSERT_TRUE(raw->write(frame(Type::kPing, kFlagSyn, 0, 5)));
  auto pong = read_frame(*raw);
  ASSERT_TRUE(pong);
  // This must be the first frame back. Had reset streams kept their places, the 33rd, id 65, would
  // have drawn a reset ahead of the pong.
  EXPECT_EQ(pong->header, (Header{Type::kPing, kFlagAck, 0, 5}));
  auto s = (*server)->accept();
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->id(), 129u);
  auto got = read_to_end(**s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, to_bytes("hi"));
  auto ack = read_frame(*raw);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->header.flags, kFlagAck);
  EXPECT_EQ(ack->header.stream_id, 129u);
  // The peer has finished, but this side has not closed, so the stream is still counted.
  EXPECT_EQ((*server)->num_streams(), 1u);
}

TEST(YamuxSession, DataAfterThePeersFinEndsTheSessionAndReadsStayAtTheEnd) {
  auto [ours, raw] = testing::conn_pair();
  auto server = Session::server(ours, real_steady_clock(), quick());
  ASSERT_TRUE(server);
  ASSERT_TRUE(raw->write(frame(Type::kData, kFlagSyn | kFlagFin, 1, 2, as_bytes("ab"))));
  auto s = (*server)->accept();
  ASSERT_TRUE(s);
  auto got = read_to_end(**s);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, to_bytes("ab"));

  ASSERT_TRUE(raw->write(frame(Type::kData, 0, 1, 2, as_bytes("cd"))));
  ASSERT_TRUE(wait_any({&(*server)->done()}, 2s));
  EXPECT_EQ((*server)->error()->code(), kProtocolError);
  uint8_t buf[16];
  // The peer's end of data was already reached, so the stream goes on reporting that and not the
  // session's later failure.
  EXPECT_EQ((*s)->read(buf).error().code(), kEof);
  std::optional<Header> last;
  while (auto f = read_frame(*raw)) last = f->header;
  EXPECT_EQ(last, (Header{Type::kGoAway, 0, 0, 1}));
}

TEST(YamuxSession, StreamEndsByResetDeadlineAndCloseTimeout) {
  auto [ours, raw] = testing::conn_pair();
  Config c = quick();
  c.stream_close_timeout = 200ms;
  auto server = Session::server(ours, real_steady_clock(), c);
  ASSERT_TRUE(server);
  ASSERT_TRUE(raw->write(frame(Type::kWindowUpdate, kFlagSyn, 1, 0)));
  ASSERT_TRUE(raw->write(frame(Type::kWindowUpdate, kFlagSyn, 3, 0)));
  auto one = (*server)->accept();
  auto three = (*server)->accept();
  ASSERT_TRUE(one && three);
  // Taken off the connection here, so that the next frames read are the FIN and the reset.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(read_frame(*raw));  // the two ACKs

  uint8_t buf[16];
  (*one)->set_read_deadline(std::chrono::steady_clock::now() + 50ms);
  // A passed deadline fails this read only; the stream itself stays open.
  EXPECT_EQ((*one)->read(buf).error().code(), kTimeout);
  ASSERT_TRUE(raw->write(frame(Type::kWindowUpdate, kFlagRst, 1, 0)));
  (*one)->set_read_deadline(std::nullopt);
  // With the deadline cleared, the read can wait for the reset if the server has not handled it
  // yet.
  EXPECT_EQ((*one)->read(buf).error().code(), kStreamReset);

  // Closed here, never closed by the peer: reset once the close time-out passes.
  ASSERT_TRUE((*three)->close());
  auto fin = read_frame(*raw);
  ASSERT_TRUE(fin);
  EXPECT_EQ(fin->header, (Header{Type::kWindowUpdate, kFlagFin, 3, 0}));
  const auto start = std::chrono::steady_clock::now();
  auto rst = read_frame(*raw);
  ASSERT_TRUE(rst);
  EXPECT_EQ(rst->header, (Header{Type::kWindowUpdate, kFlagRst, 3, 0}));
  // The clock starts only after the FIN was read, when part of the 200 ms may be gone, so the
  // bound is 150 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 150ms);
  // Stream 1 left through the peer's reset, stream 3 through the close time-out.
  EXPECT_EQ((*server)->num_streams(), 0u);
}

TEST(YamuxSession, SilentPeerEndsTheSession) {
  struct Case {
    const char* name;
    bool keepalive;
    bool open;
    std::string_view code;
  } cases[] = {
      {"unanswered keep-alive", true, false, kKeepaliveTimeout},
      {"unacknowledged open", false, true, kStreamOpenTimeout},
  };
  for (const auto& c : cases) {
    // The raw end stays open but never writes, so the session meets silence and not a lost
    // connection. The first ping is due after 50 ms and waits 200 ms, well within the 3 s allowed
    // below.
    auto [ours, raw] = testing::conn_pair();
    Config cfg = quick();
    cfg.enable_keepalive = c.keepalive;
    cfg.keepalive_interval = 50ms;
    cfg.connection_write_timeout = 200ms;
    cfg.stream_open_timeout = 200ms;
    auto client = Session::client(ours, real_steady_clock(), cfg);
    ASSERT_TRUE(client);
    if (c.open) {
      // Succeeds without an acknowledgement, since open() waits only for its SYN to be written.
      ASSERT_TRUE((*client)->open());
    }
    ASSERT_TRUE(wait_any({&(*client)->done()}, 3s)) << c.name;
    EXPECT_TRUE((*client)->error()->is(c.code)) << c.name << ": " << (*client)->error()->text();
  }
}

TEST(YamuxSession, AnswersPingsAndHonoursAGoAway) {
  auto [ours, raw] = testing::conn_pair();
  auto client = Session::client(ours, real_steady_clock(), quick());
  ASSERT_TRUE(client);
  ASSERT_TRUE(raw->write(frame(Type::kPing, kFlagSyn, 0, 77)));
  auto pong = read_frame(*raw);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->header, (Header{Type::kPing, kFlagAck, 0, 77}));

  ASSERT_TRUE(raw->write(frame(Type::kGoAway, 0, 0, 0)));
  // The go-away is read on the session's own thread, so open() may still succeed for a few rounds
  // before it is refused.
  for (int i = 0; i < 100; ++i) {
    auto s = (*client)->open();
    if (!s) {
      EXPECT_EQ(s.error().code(), kRemoteGoAway);
      break;
    }
    ASSERT_TRUE(read_frame(*raw));  // opened before the go-away was read
    std::this_thread::sleep_for(5ms);
  }
  // The peer's go-away bars new streams but does not end the session.
  EXPECT_FALSE((*client)->is_closed());

  // Our own close says go-away too, then ends the connection.
  (*client)->close();
  std::optional<Header> last;
  while (auto f = read_frame(*raw)) last = f->header;
  EXPECT_EQ(last, (Header{Type::kGoAway, 0, 0, 0}));
  // After close() the shutdown is reported, no longer the peer's go-away.
  EXPECT_EQ((*client)->open().error().code(), kSessionShutdown);
}

TEST(YamuxSession, RefusesConfigurationsItCannotHonour) {
  Config small = quick();
  // One byte under the smallest window allowed. The other configuration would leave a peer's
  // stream no place to wait for accept().
  small.max_stream_window = kInitialWindow - 1;
  Config no_backlog = quick();
  no_backlog.accept_backlog = 0;
  for (const Config& c : {small, no_backlog}) {
    auto [a, b] = testing::conn_pair();
    auto s = Session::client(a, real_steady_clock(), c);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code(), kConfigInvalid);
  }
}

}  // namespace
}  // namespace cadrem::yamux
