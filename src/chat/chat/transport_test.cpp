/*
 * Checks the framed connection, the packet wire, the TLS handshake and the pairwise secret with
 * both ends in one process. Bytes written on one end of a `ConnPair` cross an in-memory carrier to
 * the other, and the carrier's `sent()` log shows how they were cut up. `Wire` and `secure` are
 * laid over the same pairs. The two sides of a handshake block on each other, so they need
 * separate tasks.
 */
#include <gtest/gtest.h>

#include <future>

#include "chat/chat/dial.h"
#include "chat/chat/errors.h"
#include "chat/chat/frame_conn.h"
#include "chat/chat/testing/records.h"
#include "chat/chat/tls.h"
#include "chat/chat/wire.h"
#include "peer/payload/mem_transport.h"

namespace cadrem::chat {
namespace {

using cadrem::testing::MemoryCarrier;

// Two connections joined back to back. The carriers are declared first because members are
// initialized in declaration order and `a` and `b` are built from them. Each close callback holds
// its own shared pointer, so the carrier is still there when it runs.
struct ConnPair {
  MemoryCarrier::Pair carriers = payload::testing::mem_channel_pair();
  std::shared_ptr<FrameConn> a = make(carriers.first);
  std::shared_ptr<FrameConn> b = make(carriers.second);
  static std::shared_ptr<FrameConn> make(std::shared_ptr<MemoryCarrier> c) {
    return std::make_shared<FrameConn>(
        Context::background(), c, [c] { (void)c->close(); }, real_steady_clock());
  }
};

TEST(ChatFrameConn, WritesGoOutInPiecesAndReadsFollowTheBuffer) {
  ConnPair p;
  Bytes data(20000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  ASSERT_TRUE(p.a->write(data));
  auto sent = p.carriers.first->sent();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].size(), 8192u);
  EXPECT_EQ(sent[1].size(), 8192u);
  EXPECT_EQ(sent[2].size(), 3616u);
  Bytes got(20000);
  size_t off = 0;
  // The first three sizes get one read each, so later reads start at odd offsets; the last size
  // repeats until all 20,000 bytes are in. A read may return less than asked, so `off` moves by
  // what came.
  for (size_t chunk : {size_t{1}, size_t{5000}, size_t{9000}, size_t{20000}}) {
    while (off < got.size()) {
      auto n = p.b->read(std::span<uint8_t>(got.data() + off, std::min(chunk, got.size() - off)));
      ASSERT_TRUE(n);
      off += *n;
      if (chunk != 20000) break;
    }
  }
  EXPECT_EQ(got, data);

  // A 300-byte message read 100 at a time, without waiting in between.
  ASSERT_TRUE(p.a->write(Bytes(300, 9)));
  uint8_t buf[100];
  for (int i = 0; i < 3; ++i) {
    auto n = p.b->read(buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 100u);
  }
  EXPECT_TRUE(p.a->write({}));
  EXPECT_EQ(p.carriers.first->sent().size(), 4u);  // an empty write sends nothing
}

TEST(ChatFrameConn, CloseAndDeadlines) {
  {
    ConnPair p;
    ASSERT_TRUE(p.a->write(Bytes(10, 1)));
    uint8_t buf[4];
    ASSERT_EQ(p.b->read(std::span<uint8_t>(buf, 2)).value_or(0), 2u);
    // Two of the ten bytes are taken, so eight remain for two reads of four before the end of
    // stream. The second close checks that closing twice changes nothing.
    p.b->close();
    p.b->close();
    EXPECT_EQ(p.b->read(buf).value_or(0), 4u);  // what was received is still handed out
    EXPECT_EQ(p.b->read(buf).value_or(0), 4u);
    EXPECT_TRUE(p.b->read(buf).error().is(kErrEndOfStream));
    EXPECT_TRUE(p.a->write(Bytes(1, 1)).error().is(payload::kErrChannelClosed));
  }
  {
    ConnPair p;
    p.a->set_deadline(std::chrono::steady_clock::now() - std::chrono::seconds(1));
    uint8_t buf[4];
    EXPECT_TRUE(p.a->read(buf).error().is(kErrEndOfStream));
  }
  {
    ConnPair p;
    p.a->set_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    p.a->set_deadline(std::nullopt);  // cancelled
    // The sleep outlasts the cancelled 50 ms deadline, so if it were still armed the connection
    // would be closed before the write.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_TRUE(p.a->write(Bytes(1, 1)));
    p.a->set_deadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    uint8_t buf[4];
    EXPECT_TRUE(p.a->read(buf).error().is(kErrEndOfStream));  // the deadline closed it
  }
}

TEST(ChatWire, FramesAndPackets) {
  ConnPair p;
  Wire wa(p.a);
  Wire wb(p.b);
  Packet ping;
  ping.type = "ping";
  ASSERT_TRUE(wa.send(ping));
  auto sent = p.carriers.first->sent();
  ASSERT_EQ(sent.size(), 2u);  // the length, then the body
  // The body is 15 bytes long, hence 0x0F in the last byte of the big-endian length.
  EXPECT_EQ(sent[0], (Bytes{0, 0, 0, 0x0F}));
  EXPECT_EQ(to_string(sent[1]), R"({"type":"ping"})");
  EXPECT_EQ(wb.read()->type, "ping");

  // Puts any length before any body, so a case can announce more than it sends.
  auto frame = [](uint32_t n, std::string body) {
    Bytes out = {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                 static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)};
    out.insert(out.end(), body.begin(), body.end());
    return out;
  };
  // 16,384 bytes exactly, with a key the record lacks.
  std::string big = R"({"type":"ping","pad":")";
  // The 2 taken off leaves room for the closing quote and brace, so the body lands exactly on the
  // largest allowed length.
  big += std::string(16384 - big.size() - 2, 'x') + "\"}";
  ASSERT_EQ(big.size(), 16384u);
  ASSERT_TRUE(p.a->write(frame(16384, big)));
  EXPECT_EQ(wb.read()->type, "ping");
  struct Case {
    Bytes bytes;
    std::string code;
  };
  // The first two must be refused from the length alone: no body follows, so a reader that waited
  // for 16,385 bytes would hang. The third has a true length but cut-off JSON. The last two are
  // valid JSON with an unknown and a missing type, which gives the version error instead.
  for (const Case& c : std::vector<Case>{
           {frame(0, ""), "CHAT_INVALID_DATA"},
           {frame(16385, ""), "CHAT_INVALID_DATA"},
           {frame(4, "{\"ty"), "CHAT_INVALID_DATA"},
           {frame(17, R"({"type":"gossip"})"), "CHAT_PROTOCOL_VERSION"},
           {frame(2, "{}"), "CHAT_PROTOCOL_VERSION"},
       }) {
    ConnPair q;
    Wire r(q.b);
    ASSERT_TRUE(q.a->write(c.bytes));
    auto got = r.read();
    ASSERT_FALSE(got) << c.code;
    EXPECT_TRUE(got.error().is(c.code)) << got.error().text();
  }

  // Every field of a packet survives the trip; a packet over 16,384 bytes is not sent.
  Identity a = testing::identity("a");
  Identity b = testing::identity("b");
  Manifest m = testing::manifest(a, {b.member()});
  Packet full;
  full.type = "message";
  full.ids = {"x", "y"};
  full.member = a.member();
  full.manifest = m;
  full.message = testing::message(a, m, "hi");
  full.receipt = Receipt{"m", "h", "r", Bytes(64, 1)};
  full.conversation = m.id;
  ASSERT_TRUE(wa.send(full));
  auto back = wb.read();
  ASSERT_TRUE(back);
  EXPECT_EQ(encode_packet(*back), encode_packet(full));
  full.message->body = std::string(16000, 'z');
  EXPECT_TRUE(wa.send(full).error().is("CHAT_INVALID_DATA"));

  // Queueing writes nothing to the connection and nothing drains the queue here, so the third
  // packet meets a full queue of two.
  Wire queued(p.a, 2);
  EXPECT_TRUE(queued.queue(ping));
  EXPECT_TRUE(queued.queue(ping));
  EXPECT_TRUE(queued.queue(ping).error().is("CHAT_QUEUE_LIMIT"));
}

TEST(ChatTls, MutualAuthenticationBoundToIdentities) {
  Identity a = testing::identity("a");
  Identity b = testing::identity("b");
  Identity c = testing::identity("c");
  {
    ConnPair p;
    auto server = std::async(std::launch::async, [&] {
      return secure(Context::background(), p.a, a, true, "", system_clock());
    });
    auto client = secure(Context::background(), p.b, b, false, a.member().id, system_clock());
    auto s = server.get();
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE(client) << client.error().text();
    EXPECT_EQ(s->peer.id, b.member().id);
    EXPECT_EQ(s->peer.public_key, b.member().public_key);
    // The certificate carries the identity key only, so the exchange key stays empty.
    EXPECT_TRUE(s->peer.exchange.empty());
    EXPECT_EQ(client->peer.id, a.member().id);
    // Both directions at once, reads and writes on their own tasks.
    auto reader = std::async(std::launch::async, [&] {
      Bytes got(100000);
      // A failed read yields an empty buffer, which the comparison below reports as a mismatch.
      return read_full(*s->conn, got) ? got : Bytes{};
    });
    Bytes data(100000, 0x5a);
    ASSERT_TRUE(client->conn->write(data));
    EXPECT_EQ(reader.get(), data);
    ASSERT_TRUE(s->conn->write(as_bytes("back")));
    uint8_t buf[4];
    ASSERT_TRUE(read_full(*client->conn, buf));
    EXPECT_EQ(as_chars(ByteView(buf, 4)), "back");
    client->conn->close();
    EXPECT_FALSE(s->conn->read(buf));
  }
  {
    // The client expected someone else: refused, and the stream is closed.
    ConnPair p;
    auto server = std::async(std::launch::async, [&] {
      return secure(Context::background(), p.a, a, true, "", system_clock());
    });
    auto client = secure(Context::background(), p.b, b, false, c.member().id, system_clock());
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().is("CHAT_ACCESS_DENIED")) << client.error().text();
    // The server needs the client's certificate and final message to finish, so the client's
    // refusal fails it too.
    EXPECT_FALSE(server.get());
  }
  {
    // A context that ends stops the handshake.
    ConnPair p;
    auto [ctx, cancel] = Context::with_timeout(Context::background(),
                                               std::chrono::milliseconds(100), real_steady_clock());
    // Nothing runs on the other end, so the handshake has to end through the 100 ms context, well
    // before the 30-second handshake limit.
    auto lone = secure(ctx, p.a, a, true, "", system_clock());
    ASSERT_FALSE(lone);
    EXPECT_TRUE(lone.error().is(kContextDeadlineExceeded)) << lone.error().text();
  }
}

TEST(ChatPeerSecret, BothMembersDeriveTheSameSecret) {
  Identity a = testing::identity();
  Identity b = testing::identity();
  Identity c = testing::identity();
  // Each side combines its own identity with the other's public member record, and both must
  // arrive at the same 32 bytes. A different partner must give a different secret.
  auto ab = peer_secret(a, b.member());
  auto ba = peer_secret(b, a.member());
  ASSERT_TRUE(ab);
  ASSERT_TRUE(ba);
  EXPECT_EQ(ab->size(), 32u);
  EXPECT_TRUE(*ab == *ba);
  EXPECT_FALSE(*ab == *peer_secret(a, c.member()));
  Member bad = b.member();
  bad.exchange.assign(32, 0);
  EXPECT_FALSE(peer_secret(a, bad));
}

}  // namespace
}  // namespace cadrem::chat
