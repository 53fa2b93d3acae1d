// The service under clients that do what no well-behaved client does, each against the real
// service process (or, where a fault has to be injected, the service in this process).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "core/context.h"
#include "core/random.h"
#include "issuer.h"
#include "peer/rendezvous/admission.h"
#include "peer/rendezvous/testing/test_support.h"
#include "peer/signaling/signaling.h"
#include "service.h"
#include "testing/raw_client.h"
#include "testing/rooms.h"

namespace cadrem::service {
namespace {

using namespace std::chrono_literals;
using testing::Answer;
using testing::ChildOptions;
using testing::Frame;
using testing::fresh_room;
using testing::RawConn;
using testing::ServiceChild;

constexpr uint32_t kCreator = 1, kJoiner = 2;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The admission a real client makes for the room, as the four request headers.
HeaderList admission(uint16_t port, const IssuerKey& key, const std::string& room, uint32_t role) {
  rendezvous::IssuerKeys keys{
      {key.key_id(), Bytes(key.public_key().begin(), key.public_key().end())}};
  auto h = rendezvous::acquire_admission(Context(), "http://127.0.0.1:" + std::to_string(port),
                                         room, role, keys, system_clock(), system_entropy());
  EXPECT_TRUE(h) << h.error().text();
  if (!h) return {};
  return {{std::string(rendezvous::kHeaderRole), h->role},
          {std::string(rendezvous::kHeaderCredential), h->credential},
          {std::string(rendezvous::kHeaderProof), h->proof},
          {std::string(rendezvous::kHeaderProofNonce), h->proof_nonce}};
}

// Reads frames until a control record with this state; false on anything else that ends it.
bool expect_state(RawConn& c, std::string_view state, std::chrono::milliseconds timeout = 3s) {
  const std::string want = "\"state\":\"" + std::string(state) + "\"";
  for (;;) {
    auto f = c.read_frame(timeout);
    if (!f || f->opcode != 0x1) return false;
    if (f->payload.find(want) != std::string::npos) return true;
  }
}

class Hostile : public ::testing::Test {
 protected:
  void start(ChildOptions o = {}) {
    svc_ = std::make_unique<ServiceChild>(std::move(o));
    ASSERT_TRUE(svc_->running());
    auto k = IssuerKey::load_or_create(svc_->key_file());
    ASSERT_TRUE(k) << k.error().text();
    key_ = std::make_unique<IssuerKey>(std::move(*k));
  }
  uint16_t port() const { return svc_->port(); }
  std::string path(const std::string& room) { return "/api/rendezvous/" + room; }
  // A member admitted to the room, its first control record read.
  std::unique_ptr<RawConn> member(const std::string& room, uint32_t role, int receive_buffer = 0) {
    auto c = RawConn::connect(port(), receive_buffer);
    EXPECT_TRUE(c);
    if (!c) return nullptr;
    EXPECT_EQ(c->upgrade(path(room), admission(port(), *key_, room, role)), 101);
    return c;
  }
  // Still serving: the key document is answered.
  void expect_serving() {
    ASSERT_TRUE(svc_->alive()) << svc_->log();
    auto keys = testing::http_get(port(), "/.well-known/cadrem-native-keys.json");
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->status, 200);
  }

  std::unique_ptr<ServiceChild> svc_;
  std::unique_ptr<IssuerKey> key_;
};

// A refusal is read by a client that sends its whole request before it reads, and no request
// head, trailer or upload ends the service.
TEST_F(Hostile, RefusalsReachTheClient) {
  start();
  const std::string post = "POST /api/native-admission HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"chunked, 64 KiB trailer",
       post + "Transfer-Encoding: chunked\r\n\r\n0\r\nX-T: " + std::string(65536, 'a') + "\r\n\r\n",
       411, "SERVICE_LENGTH_REQUIRED"},
      {"chunked body", post + "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 411,
       "SERVICE_LENGTH_REQUIRED"},
      {"chunked upgrade",
       "GET /api/rendezvous/x HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411,
       "SERVICE_LENGTH_REQUIRED"},
      {"Content-Length not a number", post + "Content-Length: 12x\r\n\r\n{}", 400,
       "SERVICE_REQUEST_INVALID"},
      {"Content-Length twice", post + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400,
       "SERVICE_REQUEST_INVALID"},
      {"head over 8 KiB", post + "X-Big: " + std::string(9000, 'b') + "\r\n\r\n", 413,
       "SERVICE_REQUEST_INVALID"},
      {"upload of 1 MiB", post + "Content-Length: 1048576\r\n\r\n" + std::string(1 << 20, ' '), 413,
       "SERVICE_REQUEST_INVALID"},
  };
  for (const Case& c : cases) {
    // A small send buffer: the upload is still going when the service refuses it.
    auto conn = RawConn::connect(port());
    ASSERT_TRUE(conn);
    int small = 16384;
    ::setsockopt(conn->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    EXPECT_TRUE(conn->send(c.request)) << c.name;
    auto a = conn->read_answer();
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, c.status) << c.name;
    EXPECT_EQ(a->body, "{\"error\":\"" + c.code + "\"}") << c.name;
    EXPECT_TRUE(conn->wait_closed()) << c.name;
  }
  expect_serving();
}

// Connections that keep sending trailer bytes are refused and cut off; the service holds no more
// for them than a bounded drain.
TEST_F(Hostile, TrailerFloodHoldsNothing) {
  start();
  const size_t before = svc_->rss_kib();
  std::vector<std::thread> floods;
  std::atomic<int> cut_off{0};
  for (int i = 0; i < 4; ++i) {
    floods.emplace_back([&] {
      auto conn = RawConn::connect(port());
      if (!conn) return;
      conn->send("POST /api/native-admission HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n");
      const std::string field = "X-T: " + std::string(60000, 't') + "\r\n";
      const auto until = std::chrono::steady_clock::now() + 5s;
      while (std::chrono::steady_clock::now() < until) {
        if (!conn->send(field)) {
          ++cut_off;
          return;
        }
      }
    });
  }
  for (auto& t : floods) t.join();
  EXPECT_EQ(cut_off, 4);
  EXPECT_LT(svc_->rss_kib(), before + 32 * 1024);
  expect_serving();
}

// Once a member's close has begun, nothing more of it is read: a fragmented message after the
// refused one is not read by a second reader, and an empty message is refused like a binary one
// (the clients end their session on it), never relayed.
TEST_F(Hostile, RefusedMessagesEndTheSenderOnly) {
  start();
  struct Case {
    std::string name;
    uint8_t opcode;
    std::string payload;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"binary", 0x2, "\x01\x02", "binary message"},
      {"empty text", 0x1, "", "empty message"},
  };
  for (const Case& c : cases) {
    const std::string room = fresh_room();
    auto creator = member(room, kCreator);
    auto joiner = member(room, kJoiner);
    ASSERT_TRUE(expect_state(*creator, "ready")) << c.name;
    ASSERT_TRUE(expect_state(*joiner, "ready")) << c.name;
    ASSERT_TRUE(creator->send_frame(c.opcode, c.payload));
    creator->send_frame(0x1, "par", false);
    creator->send_frame(0x0, "tial", true);
    auto close = creator->read_frame();
    ASSERT_TRUE(close) << c.name;
    EXPECT_EQ(close->opcode, 0x8) << c.name;
    EXPECT_EQ(close->close_code(), 1003) << c.name;
    // The joiner hears that it waits again, and nothing else.
    auto next = joiner->read_frame();
    ASSERT_TRUE(next) << c.name;
    EXPECT_NE(next->payload.find("\"state\":\"waiting\""), std::string::npos) << next->payload;
    EXPECT_TRUE(svc_->wait_for_log("creator left, " + c.why)) << c.name;
    expect_serving();
  }
}

// Log lines wait for nobody: with standard error on a pipe that is never read, the service goes
// on answering long after the pipe is full.
TEST_F(Hostile, StalledLogReaderCostsLinesNotService) {
  ChildOptions o;
  o.read_stderr = false;
  start(o);
  // Each refused dial is one log line of about 60 bytes: 2,000 of them are twice a pipe's worth.
  for (int i = 0; i < 2000; ++i) {
    auto a = testing::http_get(port(), "/api/rendezvous/" + std::to_string(i));
    ASSERT_TRUE(a) << "request " << i;
    ASSERT_EQ(a->status, 426);
  }
  expect_serving();
}

// A member that does not read is dropped once what waits for it passes its share in bytes; the
// other member is told it waits again and stays.
TEST_F(Hostile, StalledMemberIsDroppedByBytes) {
  start();
  const std::string room = fresh_room();
  auto creator = member(room, kCreator);
  auto joiner = member(room, kJoiner, 4096);
  ASSERT_TRUE(expect_state(*creator, "ready"));
  const size_t before = svc_->rss_kib();
  const std::string message(60000, 'm');
  bool dropped = false;
  for (int i = 0; i < 200 && !dropped; ++i) {
    ASSERT_TRUE(creator->send_text(message));
    dropped = svc_->log().find("joiner left, queue full") != std::string::npos;
  }
  EXPECT_TRUE(svc_->wait_for_log("joiner left, queue full"));
  EXPECT_TRUE(expect_state(*creator, "waiting"));
  EXPECT_LT(svc_->rss_kib(), before + 32 * 1024);
  ASSERT_TRUE(creator->send_text("{}"));  // still connected, nobody to relay to
  expect_serving();
}

// A member whose close handshake is done gives up its place at once, though its TCP connection
// stays open; and a dial refused its place has not spent its proof.
TEST_F(Hostile, CompletedCloseFreesThePlace) {
  start();
  const std::string room = fresh_room();
  auto first = member(room, kCreator);
  ASSERT_TRUE(expect_state(*first, "waiting"));

  const HeaderList second = admission(port(), *key_, room, kCreator);
  auto refused = RawConn::connect(port());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->upgrade(path(room), second), 409);

  ASSERT_TRUE(first->send_frame(0x8, std::string("\x03\xe8", 2)));
  auto reply = first->read_frame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->opcode, 0x8);
  EXPECT_TRUE(svc_->wait_for_log("creator left, closed", 1s));

  auto again = RawConn::connect(port());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->upgrade(path(room), second), 101);
  EXPECT_TRUE(expect_state(*again, "waiting"));
  // The lingering connection is cut once the close time-out passes.
  EXPECT_TRUE(first->wait_closed(4s));
}

// After a protocol error that the library answers with its own close, the member's place is free
// at once (the other member is told, a newcomer gets in), though the client keeps TCP open.
TEST_F(Hostile, ProtocolErrorCloseFreesThePlace) {
  start();
  struct Case {
    std::string name;
    std::vector<Frame> frames;
    std::string raw;  // sent after the frames
    uint16_t code;
    std::string why;
  };
  // The head of a final continuation frame of 40,000 bytes (masked), none of which follow.
  const std::string continuation_head("\x80\xfe\x9c\x40\x01\x02\x03\x04", 8);
  const std::vector<Case> cases = {
      {"reserved opcode", {{0x3, true, "x"}}, "", 1002, "protocol error"},
      {"invalid UTF-8", {{0x1, true, "ok \xff\xfe"}}, "", 1007, "protocol error"},
      {"over the limit in fragments",
       {{0x1, false, std::string(40000, 'h')}},
       continuation_head,
       1009,
       "message too large"},
  };

  for (const Case& c : cases) {
    const std::string room = fresh_room();
    auto creator = member(room, kCreator);
    auto joiner = member(room, kJoiner);
    ASSERT_TRUE(creator && joiner) << c.name;
    ASSERT_TRUE(expect_state(*creator, "ready")) << c.name;
    ASSERT_TRUE(expect_state(*joiner, "ready")) << c.name;
    for (const Frame& f : c.frames) ASSERT_TRUE(creator->send_frame(f.opcode, f.payload, f.fin));
    ASSERT_TRUE(creator->send(c.raw));
    auto close = creator->read_frame();
    ASSERT_TRUE(close) << c.name;
    EXPECT_EQ(close->opcode, 0x8) << c.name;
    EXPECT_EQ(close->close_code(), c.code) << c.name;

    EXPECT_TRUE(expect_state(*joiner, "waiting", 1s)) << c.name;
    EXPECT_TRUE(svc_->wait_for_log("creator left, " + c.why, 1s)) << c.name;
    auto again = member(room, kCreator);
    EXPECT_TRUE(again && expect_state(*again, "ready", 1s)) << c.name;
  }
  expect_serving();
}

// A member may relay messages up to the limit the command line sets, also past the default queue.
TEST_F(Hostile, LargeMessageLimitIsServed) {
  ChildOptions o;
  o.args = {"--max-message-bytes", "1048576"};
  start(o);
  ASSERT_FALSE(HasFatalFailure()) << svc_->log();
  const std::string room = fresh_room();
  auto creator = member(room, kCreator);
  auto joiner = member(room, kJoiner);
  ASSERT_TRUE(creator && joiner);
  ASSERT_TRUE(expect_state(*creator, "ready"));
  ASSERT_TRUE(expect_state(*joiner, "ready"));
  const std::string message = "{\"m\":\"" + std::string(1'000'000, 'm') + "\"}";
  ASSERT_TRUE(creator->send_text(message));
  auto got = joiner->read_frame();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, message);
}

// How many of the connections the service closes: waits until `expected` are closed (a loaded
// machine may take its time accepting them), then a little longer so that one too many shows.
int closed_of(std::vector<std::unique_ptr<RawConn>>& conns, int expected) {
  std::vector<bool> closed(conns.size());
  int n = 0;
  auto look = [&] {
    for (size_t i = 0; i < conns.size(); ++i) {
      if (!closed[i] && conns[i]->wait_closed(0ms)) {
        closed[i] = true;
        ++n;
      }
    }
  };
  const auto until = std::chrono::steady_clock::now() + 20s;
  for (look(); n < expected && std::chrono::steady_clock::now() < until; look()) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(200ms);
  look();
  return n;
}

// The connection limit fits the descriptors there are: past it a client is refused at once,
// never left hanging; the soft descriptor limit is raised to the hard one first.
TEST_F(Hostile, ConnectionLimitFitsTheDescriptors) {
  ChildOptions o;
  o.nofile_soft = 64;
  o.nofile_hard = 128;
  start(o);
  EXPECT_TRUE(svc_->wait_for_log("connection limit 96 (descriptor limit 128)")) << svc_->log();
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 130; ++i) {
    auto c = RawConn::connect(port());
    ASSERT_TRUE(c) << i;
    conns.push_back(std::move(c));
  }
  EXPECT_EQ(closed_of(conns, 130 - 96), 130 - 96);
  conns.clear();
  expect_serving();
}

// One client address holds no more than its share of the connections.
TEST(ConnectionShare, OneAddressHoldsItsShare) {
  rendezvous::testing::TempDir dir;
  ServiceOptions o;
  o.port = 0;
  o.issuer_key_file = dir.path() + "/key.json";
  o.max_connections_per_address = 3;
  o.log = [](const std::string&) {};
  auto s = Service::start(o);
  ASSERT_TRUE(s) << s.error().text();
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 5; ++i) conns.push_back(RawConn::connect((*s)->port()));
  EXPECT_EQ(closed_of(conns, 2), 2);
  conns.clear();
  std::this_thread::sleep_for(100ms);
  auto keys = testing::http_get((*s)->port(), "/.well-known/cadrem-native-keys.json");
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->status, 200);
}

// The connection of a client that never answers the library's close is cut within the close
// time-out: its address, allowed one connection, may connect again.
TEST(ProtocolErrorClose, TeardownIsBounded) {
  rendezvous::testing::TempDir dir;
  ServiceOptions o;
  o.port = 0;
  o.issuer_key_file = dir.path() + "/key.json";
  o.max_connections_per_address = 1;
  o.log = [](const std::string&) {};
  auto s = Service::start(o);
  ASSERT_TRUE(s) << s.error().text();
  const uint16_t port = (*s)->port();
  const std::string room = fresh_room();
  const HeaderList headers = admission(port, (*s)->issuer_key(), room, kCreator);
  auto c = RawConn::connect(port, 0, "127.0.0.9");
  ASSERT_TRUE(c);
  ASSERT_EQ(c->upgrade("/api/rendezvous/" + room, headers), 101);
  ASSERT_TRUE(c->send_frame(0x3, "x"));
  for (;;) {
    auto f = c->read_frame();
    ASSERT_TRUE(f);
    if (f->opcode == 0x8) break;
  }
  const auto start = std::chrono::steady_clock::now();
  bool admitted = false;
  while (!admitted && std::chrono::steady_clock::now() - start < 5s) {
    auto again = RawConn::connect(port, 0, "127.0.0.9");
    ASSERT_TRUE(again);
    admitted = !again->wait_closed(200ms);
  }
  EXPECT_TRUE(admitted);
}

// Fresh credentials are free, addresses are not: a flood of them from one address spends only
// that address's share of the replay cache, and clients from elsewhere still get in.
TEST(ReplayShare, FloodFromOneAddressRefusesOnlyIt) {
  rendezvous::testing::TempDir dir;
  ServiceOptions o;
  o.port = 0;
  o.issuer_key_file = dir.path() + "/key.json";
  o.replay_capacity = 8;
  o.replay_address_share = 4;
  o.log = [](const std::string&) {};
  auto s = Service::start(o);
  ASSERT_TRUE(s) << s.error().text();
  const uint16_t port = (*s)->port();
  std::vector<std::unique_ptr<RawConn>> held;
  auto dial = [&](const std::string& from) {
    const std::string room = fresh_room();
    auto c = RawConn::connect(port, 0, from);
    EXPECT_TRUE(c) << from;
    if (!c) return 0;
    const int status =
        c->upgrade("/api/rendezvous/" + room, admission(port, (*s)->issuer_key(), room, kCreator));
    held.push_back(std::move(c));
    return status;
  };
  for (int i = 0; i < 8; ++i) EXPECT_EQ(dial("127.0.0.2"), i < 4 ? 101 : 429) << i;
  for (const char* from : {"127.0.0.1", "127.0.0.3", "127.0.0.1", "127.0.0.3"}) {
    EXPECT_EQ(dial(from), 101) << from;
  }
}

// Past its admission rate, one address is answered 429 with the rate's code, and clients from
// elsewhere still get in.
TEST(ReplayShare, FloodFromOneAddressIsSlowedByItsRate) {
  rendezvous::testing::TempDir dir;
  ServiceOptions o;
  o.port = 0;
  o.issuer_key_file = dir.path() + "/key.json";
  o.admission_rate_per_address = 0.01;
  o.admission_burst_per_address = 3;
  o.log = [](const std::string&) {};
  auto s = Service::start(o);
  ASSERT_TRUE(s) << s.error().text();
  const uint16_t port = (*s)->port();
  std::vector<std::unique_ptr<RawConn>> held;
  auto dial = [&](const std::string& from, std::string* body = nullptr) {
    const std::string room = fresh_room();
    auto c = RawConn::connect(port, 0, from);
    EXPECT_TRUE(c) << from;
    if (!c) return 0;
    const int status = c->upgrade("/api/rendezvous/" + room,
                                  admission(port, (*s)->issuer_key(), room, kCreator), body);
    held.push_back(std::move(c));
    return status;
  };
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dial("127.0.0.2"), 101) << i;
  std::string body;
  EXPECT_EQ(dial("127.0.0.2", &body), 429);
  EXPECT_NE(body.find("SERVICE_ADMISSION_RATE_LIMITED"), std::string::npos) << body;
  for (const char* from : {"127.0.0.1", "127.0.0.3"}) EXPECT_EQ(dial(from), 101) << from;
}

}  // namespace
}  // namespace cadrem::service
