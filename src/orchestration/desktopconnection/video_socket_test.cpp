#include "orchestration/desktopconnection/video_socket.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/encoding.h"
#include "core/random.h"
#include "core/steady_clock.h"
#include "core/testing.h"
#include "orchestration/desktopconnection/errors.h"
#include "orchestration/desktopconnection/manager.h"
#include "orchestration/desktopconnection/screen.h"
#include "orchestration/desktopconnection/video_frames.h"
#include "platform/testing/hostile_clients.h"
#include "screen/screenvideo/protocol.h"
#include "screen/screenvideo/testing/capture_display.h"
#include "screen/screenvideo/testing/payload_peers.h"

namespace cadrem::desktopconnection {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using test_support::code_of;

constexpr std::string_view kOrigin = "http://127.0.0.1:4321";
const std::string kToken(64, 'a');

Bytes report(uint32_t pending, uint32_t delay) {
  return screenvideo::receiver_report_message({pending, delay});
}

// What a page offers when it opens a socket.
struct Dial {
  std::string origin = std::string(kOrigin);
  std::string protocols;  // the Sec-WebSocket-Protocol line; none when empty
  std::string path;
  std::string second_origin;  // a second Origin line after the first; none when empty
};

// A WebSocket client on real sockets that keeps a read pending once open, as a page does, so
// that it answers pings and sees pongs; every wait is bounded by five seconds.
class Client {
 public:
  // A client that never reads answers no ping.
  explicit Client(bool reading = true) : reading_(reading) {}
  // Opens the socket; the answer's status either way.
  int open(const std::string& address, const Dial& d) {
    const auto colon = address.rfind(':');
    tcp::endpoint ep(asio::ip::make_address_v4(address.substr(0, colon)),
                     uint16_t(std::stoi(address.substr(colon + 1))));
    beast::get_lowest_layer(ws_).connect(ep);
    ws_.set_option(websocket::stream_base::decorator([d](websocket::request_type& r) {
      if (!d.origin.empty()) r.set(http::field::origin, d.origin);
      if (!d.second_origin.empty()) r.insert(http::field::origin, d.second_origin);
      if (!d.protocols.empty()) r.set(http::field::sec_websocket_protocol, d.protocols);
    }));
    ws_.read_message_max(64 << 20);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs_;
      if (kind == websocket::frame_type::ping) ++pings_;
    });
    bool done = false;
    beast::error_code ec;
    ws_.async_handshake(res_, address, d.path, [&](beast::error_code e) {
      ec = e;
      done = true;
    });
    run_until([&] { return done; });
    if (!ec && reading_) read_on();
    return res_.result_int();
  }
  const websocket::response_type& answer() const { return res_; }

  // The next message; an error once the socket has ended.
  beast::error_code read(std::string& data, bool& text) {
    run_until([&] { return !messages_.empty() || ended_; });
    if (messages_.empty()) return ended_ ? end_ : asio::error::timed_out;
    std::tie(text, data) = std::move(messages_.front());
    messages_.erase(messages_.begin());
    return {};
  }
  // Waits for the end of the socket; its close reason.
  websocket::close_reason read_to_end() {
    run_until([&] { return ended_; });
    return ws_.reason();
  }
  bool ended() {
    run_until([] { return false; }, 50ms);
    return ended_;
  }
  beast::error_code write(std::string_view data, bool text) {
    ws_.text(text);
    bool done = false;
    beast::error_code ec;
    ws_.async_write(asio::buffer(data.data(), data.size()), [&](beast::error_code e, size_t) {
      ec = e;
      done = true;
    });
    run_until([&] { return done; });
    return done ? ec : asio::error::timed_out;
  }
  beast::error_code write(ByteView data) { return write(as_chars(data), false); }
  // Returns once the server has read everything sent before: it answers a ping only then.
  bool fence() {
    const int before = pongs_;
    bool done = false;
    ws_.async_ping({}, [&](beast::error_code) { done = true; });
    run_until([&] { return done && pongs_ > before; });
    return pongs_ > before;
  }
  // Waits for the server's next ping.
  bool pinged() {
    const int before = pings_;
    run_until([&] { return pings_ > before; });
    return pings_ > before;
  }
  void close() {
    bool done = false;
    ws_.async_close(websocket::close_code::normal, [&](beast::error_code) { done = true; });
    run_until([&] { return done || ended_; });
  }

 private:
  void read_on() {
    ws_.async_read(in_, [this](beast::error_code ec, size_t) {
      if (ec) {
        ended_ = true;
        end_ = ec;
        return;
      }
      messages_.emplace_back(ws_.got_text(), beast::buffers_to_string(in_.data()));
      in_.consume(in_.size());
      read_on();
    });
  }
  template <typename Pred>
  void run_until(Pred ready, std::chrono::milliseconds limit = 5s) {
    io_.restart();
    auto left = limit;
    while (!ready() && left > 0ms) {
      io_.run_for(10ms);
      io_.restart();
      left -= 10ms;
    }
  }

  asio::io_context io_;
  websocket::stream<beast::tcp_stream, false> ws_{io_};
  websocket::response_type res_;
  beast::flat_buffer in_;
  std::vector<std::pair<bool, std::string>> messages_;
  bool ended_ = false;
  beast::error_code end_;
  int pongs_ = 0;
  int pings_ = 0;
  const bool reading_;
};

// One plain HTTP request; the answer's status and body.
std::pair<int, std::string> plain_get(const std::string& address, const Dial& d,
                                      size_t padding = 0) {
  asio::io_context io;
  beast::tcp_stream s(io);
  const auto colon = address.rfind(':');
  s.connect(tcp::endpoint(asio::ip::make_address_v4(address.substr(0, colon)),
                          uint16_t(std::stoi(address.substr(colon + 1)))));
  http::request<http::empty_body> req(http::verb::get, d.path, 11);
  req.set(http::field::host, address);
  req.set(http::field::origin, d.origin);
  req.set(http::field::sec_websocket_protocol, d.protocols);
  if (padding) req.set("X-Padding", std::string(padding, 'p'));
  s.expires_after(5s);
  beast::error_code ec;
  http::write(s, req, ec);
  beast::flat_buffer b;
  http::response<http::string_body> res;
  http::read(s, b, res, ec);
  if (ec) return {-1, ec.message()};
  return {res.result_int(), res.body()};
}

// Polls for a condition for up to five seconds.
template <typename F>
bool eventually(F f) {
  Event never;
  for (int i = 0; i < 250; ++i) {
    if (f()) return true;
    (void)never.wait_for(20ms);
  }
  return f();
}

// A connection made by hand: the real frame store, a fixed token and counters of what the
// server asks of it.
class HandFeed final : public VideoFeed {
 public:
  bool admit(std::string_view token) override {
    std::lock_guard lock(mu_);
    if (!active_ || !video_token_equal(kToken, token) || viewers_ >= 2) return false;
    ++viewers_;
    ++admitted_;
    return true;
  }
  void leave() override {
    std::lock_guard lock(mu_);
    --viewers_;
    ++left_;
  }
  Result<std::optional<Bytes>> next(uint32_t after) override {
    std::lock_guard lock(mu_);
    if (!active_) return fail(kErrVideoNotActive);
    const screenvideo::Frame* f = frames_.select(after);
    if (!f) return std::optional<Bytes>();
    return std::optional<Bytes>(screenvideo::binary(*f));
  }
  std::shared_ptr<Event> changed() override {
    std::lock_guard lock(mu_);
    return frames_.changed();
  }
  const Context& context() const override { return ctx_; }
  void keyframe() override { ++keyframes_; }
  void feedback(ByteView r) override {
    std::lock_guard lock(mu_);
    reports_.emplace_back(r.begin(), r.end());
  }

  void add(screenvideo::Frame f) {
    std::lock_guard lock(mu_);
    frames_.add(std::move(f));
  }
  void end() {
    {
      std::lock_guard lock(mu_);
      active_ = false;
    }
    cancel_();
  }
  int viewers() {
    std::lock_guard lock(mu_);
    return viewers_;
  }
  std::pair<int, int> admitted_left() {
    std::lock_guard lock(mu_);
    return {admitted_, left_};
  }
  std::vector<Bytes> reports() {
    std::lock_guard lock(mu_);
    return reports_;
  }
  std::atomic<int> keyframes_{0};

 private:
  std::pair<Context, Canceler> made_ = Context::with_cancel(Context());
  Context ctx_ = made_.first;
  Canceler cancel_ = made_.second;
  std::mutex mu_;
  bool active_ = true;
  FrameStore frames_;
  int viewers_ = 0, admitted_ = 0, left_ = 0;
  std::vector<Bytes> reports_;
};

screenvideo::Frame frame(uint32_t seq, int w, int h, uint8_t codec, bool key, Bytes data) {
  screenvideo::Frame f;
  f.sequence = seq;
  f.width = w;
  f.height = h;
  f.codec = codec;
  f.key = key;
  f.data = std::move(data);
  return f;
}

// The server over a hand-made connection "c1", on a clock the test moves.
class VideoServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = VideoServer::start({clock_, std::string(kOrigin), [this](std::string_view id) {
                                   return id == "c1" ? feed_ : nullptr;
                                 }});
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
  }
  void TearDown() override {
    server_->close();
    const auto [admitted, left] = feed_->admitted_left();
    EXPECT_EQ(admitted, left);
    EXPECT_EQ(feed_->viewers(), 0);
  }
  Dial good() const {
    Dial d;
    d.protocols = std::string(kVideoSubprotocol) + ", " + kToken;
    d.path = "/video/c1";
    return d;
  }
  void open(Client& c) { ASSERT_EQ(c.open(server_->address(), good()), 101); }

  ManualClock clock_;
  std::shared_ptr<HandFeed> feed_ = std::make_shared<HandFeed>();
  std::unique_ptr<VideoServer> server_;
};

TEST_F(VideoServerTest, SendsEachStoredFrameAsOneRecord) {
  feed_->add(frame(7, 1920, 1080, 2, true, {0xde, 0xad, 0xbe, 0xef}));
  Client c;
  ASSERT_NO_FATAL_FAILURE(open(c));
  std::string data;
  bool text = true;
  ASSERT_FALSE(c.read(data, text));
  EXPECT_FALSE(text);
  const Bytes want = {'C',  'V',  'F',  '2',  0,    0,    0,    7,    0x07, 0x80,
                      0x04, 0x38, 0x02, 0x01, 0x00, 0x00, 0xde, 0xad, 0xbe, 0xef};
  EXPECT_EQ(hex_encode(as_bytes(data)), hex_encode(want));
  // A frame stored later wakes the writer.
  feed_->add(frame(8, 1920, 1080, 2, false, {1}));
  ASSERT_FALSE(c.read(data, text));
  ASSERT_EQ(data.size(), 17u);
  EXPECT_EQ(data[7], 8);
  // The connection's end closes the socket with its reason.
  feed_->end();
  const auto reason = c.read_to_end();
  EXPECT_EQ(reason.code, websocket::close_code::normal);
  EXPECT_EQ(reason.reason, "ended");
}

TEST_F(VideoServerTest, HandshakesAreCheckedBeforeTheUpgrade) {
  auto with = [this](auto change) {
    Dial d = good();
    change(d);
    return d;
  };
  const std::string p(kVideoSubprotocol);
  std::string wrong_last = kToken;
  wrong_last.back() = 'b';
  struct Case {
    const char* name;
    Dial dial;
    int status;
    std::string body;
  } cases[] = {
      {"another port", with([](Dial& d) { d.origin = "http://127.0.0.1:4322"; }), 403,
       "unavailable"},
      {"localhost for 127.0.0.1", with([](Dial& d) { d.origin = "http://localhost:4321"; }), 403,
       "unavailable"},
      {"https", with([](Dial& d) { d.origin = "https://127.0.0.1:4321"; }), 403, "unavailable"},
      {"no origin", with([](Dial& d) { d.origin.clear(); }), 403, "unavailable"},
      {"origin twice", with([](Dial& d) { d.second_origin = kOrigin; }), 400, "bad request"},
      {"another origin second", with([](Dial& d) { d.second_origin = "http://127.0.0.1:4322"; }),
       400, "bad request"},
      {"unknown connection", with([](Dial& d) { d.path = "/video/c2"; }), 404,
       "404 page not found"},
      {"the prefix alone", with([](Dial& d) { d.path = "/video/"; }), 404, "404 page not found"},
      {"reversed", with([&](Dial& d) { d.protocols = kToken + ", " + p; }), 403, "unavailable"},
      {"token alone", with([&](Dial& d) { d.protocols = kToken; }), 403, "unavailable"},
      {"three offered", with([&](Dial& d) { d.protocols = p + ", " + kToken + ", x"; }), 403,
       "unavailable"},
      {"last character", with([&](Dial& d) { d.protocols = p + ", " + wrong_last; }), 403,
       "unavailable"},
      {"short token", with([&](Dial& d) { d.protocols = p + ", " + kToken.substr(1); }), 403,
       "unavailable"},
  };
  for (const auto& c : cases) {
    Client client;
    EXPECT_EQ(client.open(server_->address(), c.dial), c.status) << c.name;
    EXPECT_EQ(client.answer().body(), c.body) << c.name;
  }
  // The path without its prefix names the connection too.
  Client bare;
  EXPECT_EQ(bare.open(server_->address(), with([](Dial& d) { d.path = "c1"; })), 101);
  EXPECT_EQ(bare.answer()[http::field::sec_websocket_protocol], kVideoSubprotocol);
  // A request that passes the checks but is no upgrade gets the WebSocket layer's answer and
  // gives its viewer back.
  const auto [status, body] = plain_get(server_->address(), good());
  EXPECT_EQ(status / 100, 4) << body;
  EXPECT_TRUE(eventually([&] { return feed_->viewers() == 1; }));
  Client second, third;
  EXPECT_EQ(second.open(server_->address(), good()), 101);
  EXPECT_EQ(third.open(server_->address(), good()), 403);
  second.close();
  EXPECT_TRUE(eventually([&] { return feed_->viewers() == 1; }));
  Client again;
  EXPECT_EQ(again.open(server_->address(), good()), 101);
}

TEST_F(VideoServerTest, PageMessagesAreSpacedAndChecked) {
  Client c;
  ASSERT_NO_FATAL_FAILURE(open(c));
  // Each step is read by the server before the clock moves on.
  auto send = [&](std::string_view m, bool text) {
    ASSERT_FALSE(c.write(m, text));
    ASSERT_TRUE(c.fence());
  };
  auto send_report = [&](const Bytes& r) { send(as_chars(r), false); };
  // Key-frame requests: only one more than 250 ms after the last accepted one is taken.
  send("keyframe", true);
  send("keyframe", true);
  send("keyframes", true);
  send("KEYFRAME", true);
  send("keyframe", false);
  clock_.advance(250ms);
  send("keyframe", true);
  EXPECT_TRUE(eventually([&] { return feed_->keyframes_.load() == 1; }));
  clock_.advance(1ms);
  send("keyframe", true);
  // Reports: one at least 200 ms after the last accepted one, when it is valid.
  const Bytes first = report(3, 40), second = report(128, 2000);
  send_report(first);
  clock_.advance(150ms);
  send_report(report(4, 41));
  clock_.advance(50ms);
  send_report(report(129, 10));
  send_report(report(10, 2001));
  Bytes tag = report(1, 1);
  tag[3] = '3';
  send_report(tag);
  send_report(Bytes(first.begin(), first.end() - 1));
  send("CVR4CVR4CVR4", true);          // a text message is never a report
  send(std::string(128, 'k'), false);  // the largest message that is read
  send_report(second);                 // the invalid ones did not count as accepted
  ASSERT_TRUE(eventually([&] { return feed_->reports().size() == 2; }));
  EXPECT_EQ(feed_->reports(), (std::vector<Bytes>{first, second}));
  EXPECT_EQ(feed_->keyframes_.load(), 2);
  EXPECT_FALSE(c.ended());  // nothing of that closed the socket or was answered
  // A message over 128 bytes ends it.
  ASSERT_FALSE(c.write(std::string(129, 'k'), true));
  c.read_to_end();
  EXPECT_TRUE(c.ended());
  EXPECT_TRUE(eventually([&] { return feed_->viewers() == 0; }));
}

TEST_F(VideoServerTest, PongsKeepASocketAndSilenceEndsIt) {
  Client page, silent(false);
  ASSERT_NO_FATAL_FAILURE(open(page));
  ASSERT_NO_FATAL_FAILURE(open(silent));
  ASSERT_EQ(feed_->viewers(), 2);
  ASSERT_TRUE(clock_.wait_for_entries(2));  // both writers wait for their first ping
  // A ping each second; the page's pongs renew its read deadline, the silent one's runs out
  // after 10 s.
  for (int i = 0; i < 12; ++i) {
    clock_.advance(1s);
    ASSERT_TRUE(page.pinged()) << i;
    ASSERT_TRUE(page.fence()) << i;
  }
  EXPECT_TRUE(eventually([&] { return feed_->viewers() == 1; }));
  EXPECT_FALSE(page.ended());
}

TEST_F(VideoServerTest, SlowAndOversizedRequestsAreCut) {
  // A header over 4096 bytes is not read.
  EXPECT_EQ(plain_get(server_->address(), good(), 5000).first, -1);
  EXPECT_EQ(plain_get(server_->address(), good(), 3000).first / 100, 4);
  // A client that sends no request is cut once the header's time is over.
  asio::io_context io;
  tcp::socket idle(io);
  const std::string address = server_->address();
  idle.connect(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"),
                             uint16_t(std::stoi(address.substr(address.rfind(':') + 1)))));
  auto ended = std::async(std::launch::async, [&] {
    char byte;
    beast::error_code ec;
    idle.read_some(asio::buffer(&byte, 1), ec);
    return ec;
  });
  ASSERT_EQ(ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(ended.get(), asio::error::eof);
}

// Another account's process holds 40 connections that send nothing and opens a new one for each
// that is closed: the page's sockets still open, each within a second.
TEST_F(VideoServerTest, AnotherAccountsIdleConnectionsNeverKeepThePageOut) {
  const std::string address = server_->address();
  platform::testing::HostileClients hostile(
      uint16_t(std::stoi(address.substr(address.rfind(':') + 1))), 40, 0);
  ASSERT_TRUE(hostile.ready());
  // Past the header time, so the idle connections are cut and opened anew meanwhile.
  const auto until = std::chrono::steady_clock::now() + 4s;
  int opened = 0;
  while (std::chrono::steady_clock::now() < until) {
    const auto began = std::chrono::steady_clock::now();
    Client c;
    ASSERT_EQ(c.open(address, good()), 101) << "socket " << opened;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s) << "socket " << opened;
    c.close();
    ASSERT_TRUE(eventually([&] { return feed_->viewers() == 0; }));
    ++opened;
    std::this_thread::sleep_for(100ms);
  }
}

TEST_F(VideoServerTest, TheOldestPendingRequestGivesWay) {
  asio::io_context io;
  const std::string address = server_->address();
  const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"),
                         uint16_t(std::stoi(address.substr(address.rfind(':') + 1))));
  std::vector<std::unique_ptr<tcp::socket>> idle;
  for (int i = 0; i < 33; ++i) {
    idle.push_back(std::make_unique<tcp::socket>(io));
    idle.back()->connect(ep);
  }
  auto closed = [](tcp::socket& s, int wait_ms) {
    pollfd p{s.native_handle(), POLLIN, 0};
    char byte;
    return ::poll(&p, 1, wait_ms) == 1 && ::recv(s.native_handle(), &byte, 1, 0) == 0;
  };
  EXPECT_TRUE(closed(*idle[0], 1000));
  EXPECT_FALSE(closed(*idle[1], 100));
  EXPECT_FALSE(closed(*idle.back(), 0));
}

TEST_F(VideoServerTest, CloseEndsOpenSocketsAndRefusesNewOnes) {
  Client c;
  ASSERT_NO_FATAL_FAILURE(open(c));
  const std::string address = server_->address();
  server_->close();
  std::string data;
  bool text = false;
  EXPECT_TRUE(c.read(data, text));
  Client late;
  EXPECT_THROW(late.open(address, good()), boost::system::system_error);
}

// The joiner's channel, counting the page's messages it forwards to the provider.
class CountingChannel final : public screenvideo::Channel {
 public:
  explicit CountingChannel(std::shared_ptr<screenvideo::Channel> inner)
      : inner_(std::move(inner)) {}
  Status send(const Context& ctx, ByteView m) override {
    if (as_chars(m) == screenvideo::kTagKeyframe) ++keyframes;
    if (as_chars(m).starts_with(screenvideo::kTagReport)) ++reports;
    return inner_->send(ctx, m);
  }
  Queue<SecretBytes>& incoming() override { return inner_->incoming(); }
  Status close() override { return inner_->close(); }
  std::atomic<int> keyframes{0}, reports{0};

 private:
  std::shared_ptr<screenvideo::Channel> inner_;
};

const std::string kProvide =
    R"(screen.v2:{"source":"region:0:0:64:64","options":{"compression":"direct","fps":30}})";

std::shared_ptr<Manager> new_manager() {
  Environment e{real_steady_clock(), system_entropy(), system_clock(), nullptr};
  e.page_origin = std::string(kOrigin);
  return Manager::new_with_custody(Context(), nullptr, std::move(e));
}

bool reaches(Manager& m, const std::string& id, Phase p) {
  return eventually([&] {
    auto s = m.state(id);
    return s && s->phase == p;
  });
}

// A real screen connection between two managers, watched through the joiner's socket.
class VideoSocketTest : public screenvideo::testing::CaptureDisplayTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(CaptureDisplayTest::SetUp());
    ASSERT_NO_FATAL_FAILURE(peers_.connect(ctx_));
  }
  void TearDown() override {
    CaptureDisplayTest::TearDown();
    peers_.close();
  }
  std::future<Status> run(Manager& m, const std::string& id,
                          std::shared_ptr<screenvideo::Channel> channel) {
    return std::async(std::launch::async,
                      [this, &m, id, channel] { return m.run_screen(ctx_, id, channel, nullptr); });
  }

  screenvideo::testing::PayloadPeers peers_;
};

TEST_F(VideoSocketTest, TheJoinersPageWatchesAndSteersTheStream) {
  auto provider = new_manager();
  auto joiner = new_manager();
  auto p = provider->start("screen", "provide", kProvide);
  auto j = joiner->start("screen", "join", "");
  ASSERT_TRUE(p && j);
  EXPECT_EQ(code_of(joiner->video_socket(j->id)), kErrVideoNotActive);
  EXPECT_EQ(code_of(joiner->video_socket("0123")), kErrUnknown);
  auto counting = std::make_shared<CountingChannel>(peers_.viewer);
  auto prun = run(*provider, p->id, peers_.provider);
  auto jrun = run(*joiner, j->id, counting);
  ASSERT_TRUE(reaches(*provider, p->id, Phase::kApproval));
  ASSERT_TRUE(provider->input(p->id, "approve", ""));
  ASSERT_TRUE(reaches(*joiner, j->id, Phase::kApproval));
  ASSERT_TRUE(joiner->approve_saved_connection(j->id));
  ASSERT_TRUE(reaches(*joiner, j->id, Phase::kActive));

  auto info = joiner->video_socket(j->id);
  ASSERT_TRUE(info) << info.error().text();
  ASSERT_TRUE(info->url.starts_with("ws://127.0.0.1:"));
  ASSERT_TRUE(info->url.ends_with("/video/" + j->id));
  ASSERT_EQ(info->token.size(), 64u);
  EXPECT_EQ(info->token.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto again = joiner->video_socket(j->id);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->url, info->url);
  EXPECT_EQ(again->token, info->token);

  const std::string address = info->url.substr(5, info->url.find('/', 5) - 5);
  Dial good;
  good.protocols = std::string(kVideoSubprotocol) + "," + info->token;
  good.path = "/video/" + j->id;
  Dial wrong = good;
  std::string token = info->token;
  token.back() = token.back() == '0' ? '1' : '0';
  wrong.protocols = std::string(kVideoSubprotocol) + "," + token;
  Client refused;
  EXPECT_EQ(refused.open(address, wrong), 403);

  Client watcher;
  ASSERT_EQ(watcher.open(address, good), 101);
  EXPECT_EQ(watcher.answer()[http::field::sec_websocket_protocol], kVideoSubprotocol);
  std::string data;
  bool text = true;
  ASSERT_FALSE(watcher.read(data, text));
  ASSERT_GE(data.size(), 16u);
  EXPECT_EQ(data.substr(0, 4), "CVF2");
  EXPECT_EQ(uint8_t(data[8]) * 256 + uint8_t(data[9]), 64);
  EXPECT_EQ(data[13], 1);  // the first record a reader gets is a key frame

  // The page's key-frame requests reach the provider at most once per 250 ms; its reports pass
  // unchanged.
  ASSERT_FALSE(watcher.write("keyframe", true));
  ASSERT_FALSE(watcher.write("keyframe", true));
  ASSERT_FALSE(watcher.write(report(1, 30)));
  ASSERT_TRUE(eventually([&] { return counting->reports.load() == 1; }));
  EXPECT_EQ(counting->keyframes.load(), 1);

  Client second, third;
  EXPECT_EQ(second.open(address, good), 101);
  EXPECT_EQ(third.open(address, good), 403);

  // A stop closes every open socket with its reason.
  ASSERT_TRUE(joiner->stop(j->id));
  for (Client* c : {&watcher, &second}) {
    const auto reason = c->read_to_end();
    EXPECT_EQ(reason.code, websocket::close_code::normal);
    EXPECT_EQ(reason.reason, "ended");
  }
  EXPECT_EQ(code_of(joiner->video_socket(j->id)), kErrVideoNotActive);
  ASSERT_EQ(jrun.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(prun.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(provider->stop(p->id));
  joiner->close();
  EXPECT_EQ(code_of(joiner->video_socket(j->id)), kErrManagerClosed);
}

}  // namespace
}  // namespace cadrem::desktopconnection
