// Beast and Asio stay in this one translation unit.
#include "orchestration/desktopconnection/video_socket.h"

#include <openssl/crypto.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

#include "core/ignore.h"
#include "core/task_group.h"
#include "core/thread_annotations.h"
#include "screen/screenvideo/protocol.h"

namespace cadrem::desktopconnection {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kHeaderReadLimit = 3s;
constexpr size_t kHeaderBytes = 4096;
constexpr auto kAnswerWriteLimit = 2s;
constexpr auto kReadDeadline = 10s;
constexpr auto kPingEvery = 1s;
constexpr auto kRecordWriteLimit = 2s;
constexpr auto kControlWriteLimit = 1s;
constexpr auto kKeyframeSpacing = 250ms;
constexpr auto kReportSpacing = 200ms;
constexpr size_t kReadBuffer = 256;
constexpr size_t kWriteBuffer = 32768;
constexpr size_t kMessageLimit = 128;
// Requests being read or answered at once; one more closes the oldest, so a client that never
// finishes its request cannot keep the page out. Open sockets are bounded by the viewers a
// connection admits.
constexpr size_t kPendingRequests = 32;
// Accepted page messages waiting for their hook; one more is dropped, as the page asks again.
constexpr size_t kPendingHooks = 8;
constexpr std::string_view kKeyframeText = "keyframe";
constexpr std::string_view kUnavailable = "unavailable";
constexpr std::string_view kBadRequest = "bad request";
constexpr std::string_view kNotFound = "404 page not found";
constexpr std::string_view kVideoPrefix = "/video/";

// Compression is never negotiated, so the stream is built without it (no zlib code).
using Stream = websocket::stream<beast::tcp_stream, false>;

std::string_view view_of(beast::string_view s) { return {s.data(), s.size()}; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Every subprotocol the request offers, over all its "Sec-WebSocket-Protocol" lines.
std::vector<std::string_view> offered_subprotocols(const http::request<http::empty_body>& req) {
  std::vector<std::string_view> out;
  for (auto it = req.find(http::field::sec_websocket_protocol);
       it != req.end() && it->name() == http::field::sec_websocket_protocol; ++it) {
    std::string_view rest = view_of(it->value());
    for (;;) {
      const size_t comma = rest.find(',');
      out.push_back(trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

// The connection identifier of a request's path.
std::string_view connection_id(std::string_view target) {
  std::string_view path = target.substr(0, target.find('?'));
  if (path.size() > 6 && path.starts_with(kVideoPrefix)) path.remove_prefix(kVideoPrefix.size());
  return path;
}

// The viewer a socket holds from its admission until its handler is over: given back exactly
// once, whichever way the handler ends.
class Seat {
 public:
  explicit Seat(std::shared_ptr<VideoFeed> feed) : feed_(std::move(feed)) {}
  Seat(Seat&& o) noexcept : feed_(std::move(o.feed_)) {}
  Seat& operator=(Seat&&) = delete;
  ~Seat() {
    if (feed_) feed_->leave();
  }

 private:
  std::shared_ptr<VideoFeed> feed_;
};

// The end of one network operation started on the network task.
struct Outcome {
  Event done;
  beast::error_code ec;
};

struct PageAction {
  bool keyframe = false;
  Bytes report;
};

}  // namespace

bool video_token_equal(std::string_view stored, std::string_view offered) {
  if (stored.size() != kVideoTokenLength || offered.size() != kVideoTokenLength) return false;
  return CRYPTO_memcmp(stored.data(), offered.data(), kVideoTokenLength) == 0;
}

struct VideoServer::Impl {
  Impl(const SteadyClock& c, std::string o, VideoFeedLookup l)
      : clock(c), origin(std::move(o)), lookup(std::move(l)) {}

  const SteadyClock& clock;
  const std::string origin;
  const VideoFeedLookup lookup;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::string address;
  // The network task's alone: a closer for each request being read or answered, oldest first.
  std::map<uint64_t, std::function<void()>> pending;
  uint64_t next_request = 0;

  Mutex mu;
  bool stopped GUARDED_BY(mu) = false;
  uint64_t next_id GUARDED_BY(mu) = 0;
  std::map<uint64_t, std::function<void()>> closers GUARDED_BY(mu);  // run on the network task
  TaskGroup sockets;  // the writers and readers of the open sockets
  TaskGroup net;      // last: the network task

  uint64_t track(std::function<void()> closer) {
    MutexLock lock(mu);
    closers.emplace(++next_id, std::move(closer));
    return next_id;
  }
  void untrack(uint64_t id) {
    MutexLock lock(mu);
    closers.erase(id);
  }

  void accept();
  void stop();
};

namespace {

using Impl = VideoServer::Impl;

// One open video socket. Its reads run on the network task; the writer and the reader (the
// hooks) run on tasks of their own, which post every operation on the stream to the network
// task, so only that task ever touches it.
class Socket : public std::enable_shared_from_this<Socket> {
 public:
  Socket(Impl& server, beast::tcp_stream stream, std::shared_ptr<VideoFeed> feed)
      : server_(server), ws_(std::move(stream)), feed_(std::move(feed)) {}
  ~Socket() { server_.untrack(id_); }

  // Lets the server's close end this stream.
  void track() {
    id_ = server_.track([w = weak_from_this()] {
      if (auto s = w.lock()) s->close_stream();
    });
  }

  // On the network task, once the handshake has been answered.
  void begin(Seat seat) {
    beast::get_lowest_layer(ws_).expires_never();
    ws_.read_message_max(kMessageLimit);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) renew_read_deadline();
    });
    renew_read_deadline();
    read();
    auto self = shared_from_this();
    MutexLock lock(server_.mu);
    if (server_.stopped) {
      close_stream();
      return;  // the seat is given back here
    }
    server_.sockets.spawn([self]() { self->run_reader(); });
    server_.sockets.spawn(
        [self, seat = std::move(seat)]() mutable { self->run_writer(std::move(seat)); });
  }

  Stream& stream() { return ws_; }

 private:
  void renew_read_deadline() {
    read_deadline_.store((server_.clock.now() + kReadDeadline).time_since_epoch().count());
  }
  SteadyTime read_deadline() const {
    return SteadyTime(SteadyTime::duration(read_deadline_.load()));
  }

  void close_stream() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // The network task's side of the reader: filters the page's messages, hands the accepted ones
  // to the reader task and ends it once reading fails.
  void read() {
    ws_.async_read(in_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) {
        self->read_ended_.set();
        self->actions_.close();
        return;
      }
      self->take(self->ws_.got_text());
      self->in_.consume(self->in_.size());
      self->read();
    });
  }

  void take(bool text) {
    const auto data = in_.cdata();
    const ByteView message(static_cast<const uint8_t*>(data.data()), data.size());
    const SteadyTime now = server_.clock.now();
    if (text) {
      if (as_chars(message) != kKeyframeText) return;
      if (last_keyframe_ && now - *last_keyframe_ <= kKeyframeSpacing) return;
      last_keyframe_ = now;
      ignore_result(actions_.try_push(PageAction{true, {}}),
                    "a full queue drops it; the page asks again");
      return;
    }
    if (last_report_ && now - *last_report_ < kReportSpacing) return;
    if (!screenvideo::parse_receiver_report(message)) return;
    last_report_ = now;
    ignore_result(actions_.try_push(PageAction{false, Bytes(message.begin(), message.end())}),
                  "a full action queue drops the report; the next one follows");
  }

  void run_reader() {
    while (auto a = actions_.pop(Context())) {
      if (a->keyframe) {
        feed_->keyframe();
      } else {
        feed_->feedback(a->report);
      }
    }
    reader_done_.set();
  }

  // Starts `op` on the network task and waits at most `limit` for it; past that the stream is
  // closed, which ends the operation.
  bool perform(std::function<void(std::function<void(beast::error_code)>)> op,
               std::chrono::nanoseconds limit) {
    auto outcome = std::make_shared<Outcome>();
    asio::post(server_.io, [self = shared_from_this(), op = std::move(op), outcome] {
      op([outcome](beast::error_code ec) {
        outcome->ec = ec;
        outcome->done.set();
      });
    });
    if (!server_.clock.wait_for({&outcome->done}, limit)) {
      asio::post(server_.io, [self = shared_from_this()] { self->close_stream(); });
      outcome->done.wait();
      return false;
    }
    return !outcome->ec;
  }

  bool ping() {
    return perform([this](auto done) { ws_.async_ping({}, std::move(done)); }, kControlWriteLimit);
  }

  bool send(std::shared_ptr<Bytes> record) {
    return perform(
        [this, record](auto done) {
          ws_.binary(true);
          ws_.async_write(asio::buffer(*record),
                          [record, done](beast::error_code ec, size_t) { done(ec); });
        },
        kRecordWriteLimit);
  }

  void run_writer(Seat seat) {
    uint32_t after = 0;
    SteadyTime next_ping = server_.clock.now() + kPingEvery;
    const Context& connection = feed_->context();
    for (;;) {
      if (read_ended_.is_set() || connection.done()) break;
      const SteadyTime now = server_.clock.now();
      if (now >= read_deadline()) break;
      if (now >= next_ping) {
        next_ping = now + kPingEvery;
        if (!ping()) break;
        continue;
      }
      const std::shared_ptr<Event> changed = feed_->changed();
      auto record = feed_->next(after);
      if (!record) break;
      if (*record) {
        auto bytes = std::make_shared<Bytes>(std::move(**record));
        if (bytes->size() < 8 || !send(bytes)) break;
        after = (uint32_t((*bytes)[4]) << 24) | (uint32_t((*bytes)[5]) << 16) |
                (uint32_t((*bytes)[6]) << 8) | uint32_t((*bytes)[7]);
        continue;
      }
      const SteadyTime until = std::min(next_ping, read_deadline());
      ignore_result(server_.clock.wait_until({changed.get(), &connection, &read_ended_}, until),
                    "whichever ended the wait, what follows looks at the state again");
    }
    // The end, however the loop stopped: the closing frame (its failure changes nothing), the
    // stream, then the reader; the seat goes last, with this task.
    ignore_result(perform(
                      [this](auto done) {
                        ws_.async_close(
                            websocket::close_reason(websocket::close_code::normal, "ended"),
                            std::move(done));
                      },
                      kControlWriteLimit),
                  "the closing frame's failure changes nothing");
    asio::post(server_.io, [self = shared_from_this()] { self->close_stream(); });
    read_ended_.wait();
    reader_done_.wait();
    (void)seat;
  }

  Impl& server_;
  Stream ws_;
  const std::shared_ptr<VideoFeed> feed_;
  uint64_t id_ = 0;
  beast::flat_buffer in_{kReadBuffer};
  std::atomic<SteadyTime::rep> read_deadline_{0};
  std::optional<SteadyTime> last_keyframe_, last_report_;  // network task only
  Queue<PageAction> actions_{kPendingHooks};
  Event read_ended_;
  Event reader_done_;
};

// One HTTP request: read under the header limits, then answered or upgraded.
class Request : public std::enable_shared_from_this<Request> {
 public:
  Request(Impl& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}
  ~Request() {
    server_.untrack(id_);
    server_.pending.erase(seq_);
  }

  void start() {
    auto closer = [w = weak_from_this()] {
      if (auto r = w.lock()) r->stream_.socket().close(r->ignored_);
    };
    id_ = server_.track(closer);
    seq_ = ++server_.next_request;
    server_.pending.emplace(seq_, closer);
    parser_.header_limit(kHeaderBytes);
    parser_.body_limit(0);
    stream_.expires_after(kHeaderReadLimit);
    http::async_read(stream_, buffer_, parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) {
                         self->stream_.socket().close(self->ignored_);
                         return;
                       }
                       self->serve();
                     });
  }

 private:
  void serve() {
    const auto& req = parser_.get();
    auto [origin, after] = req.equal_range(http::field::origin);
    if (origin != after && std::next(origin) != after)
      return answer(http::status::bad_request, kBadRequest);
    if (server_.origin.empty() || origin == after || view_of(origin->value()) != server_.origin)
      return answer(http::status::forbidden, kUnavailable);
    auto feed = server_.lookup(connection_id(view_of(req.target())));
    if (!feed) return answer(http::status::not_found, kNotFound);
    const auto offered = offered_subprotocols(req);
    if (offered.size() != 2 || offered[0] != kVideoSubprotocol)
      return answer(http::status::forbidden, kUnavailable);
    if (!feed->admit(offered[1])) return answer(http::status::forbidden, kUnavailable);
    Seat seat(feed);
    upgrade(std::move(feed), std::move(seat));
  }

  void upgrade(std::shared_ptr<VideoFeed> feed, Seat seat) {
    stream_.expires_after(kControlWriteLimit);
    auto socket = std::make_shared<Socket>(server_, std::move(stream_), std::move(feed));
    socket->track();
    Stream& ws = socket->stream();
    websocket::stream_base::timeout none{};
    none.handshake_timeout = websocket::stream_base::none();
    none.idle_timeout = websocket::stream_base::none();
    none.keep_alive_pings = false;
    ws.set_option(none);
    websocket::permessage_deflate no_compression;
    no_compression.server_enable = false;
    no_compression.client_enable = false;
    ws.set_option(no_compression);
    ws.write_buffer_bytes(kWriteBuffer);
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type& res) {
      res.set(http::field::sec_websocket_protocol, kVideoSubprotocol);
    }));
    // A request the WebSocket layer refuses gets its own answer from it.
    auto seat_box = std::make_shared<std::optional<Seat>>(std::move(seat));
    ws.async_accept(parser_.get(), [socket, seat_box](beast::error_code ec) {
      if (ec) {
        beast::error_code ignored;
        beast::get_lowest_layer(socket->stream()).socket().close(ignored);
        return;  // the seat is given back as the box goes
      }
      Seat s = std::move(**seat_box);
      seat_box->reset();
      socket->begin(std::move(s));
    });
  }

  void answer(http::status status, std::string_view body) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set("X-Content-Type-Options", "nosniff");
    res->keep_alive(false);
    res->body() = std::string(body);
    res->prepare_payload();
    stream_.expires_after(kAnswerWriteLimit);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code, size_t) {
      self->stream_.socket().shutdown(tcp::socket::shutdown_send, self->ignored_);
      self->stream_.socket().close(self->ignored_);
    });
  }

  Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_{2 * kHeaderBytes};
  http::request_parser<http::empty_body> parser_;
  uint64_t id_ = 0;
  uint64_t seq_ = 0;
  beast::error_code ignored_;
};

}  // namespace

void VideoServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    {
      MutexLock lock(mu);
      if (stopped) return;
    }
    if (!ec) {
      if (pending.size() >= kPendingRequests) {
        auto oldest = pending.extract(pending.begin());
        oldest.mapped()();
      }
      std::make_shared<Request>(*this, std::move(socket))->start();
    }
    accept();
  });
}

void VideoServer::Impl::stop() {
  std::vector<std::function<void()>> close_all;
  {
    MutexLock lock(mu);
    if (stopped) return;
    stopped = true;
    for (auto& [id, c] : closers) close_all.push_back(c);
  }
  asio::post(io, [this, close_all = std::move(close_all)] {
    beast::error_code ignored;
    acceptor.close(ignored);
    for (const auto& c : close_all) c();
  });
  sockets.join();
  work.reset();
  net.join();
}

VideoServer::VideoServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

VideoServer::~VideoServer() { close(); }

Result<std::unique_ptr<VideoServer>> VideoServer::start(VideoServerParams params) {
  auto impl =
      std::make_shared<Impl>(params.clock, std::move(params.origin), std::move(params.lookup));
  try {
    const tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl->acceptor.open(ep.protocol());
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl->acceptor.bind(ep);
    impl->acceptor.listen();
    impl->address = "127.0.0.1:" + std::to_string(impl->acceptor.local_endpoint().port());
  } catch (const boost::system::system_error& e) {
    return fail(kErrVideoListen, e.code().message());
  }
  impl->accept();
  Impl* p = impl.get();
  impl->net.spawn([p] {
    for (;;) {
      try {
        p->io.run();
        return;
      } catch (const std::exception&) {
        // A handler that threw loses its own operation only; the loop goes on.
      }
    }
  });
  return std::unique_ptr<VideoServer>(new VideoServer(std::move(impl)));
}

const std::string& VideoServer::address() const { return impl_->address; }

void VideoServer::close() { impl_->stop(); }

}  // namespace cadrem::desktopconnection
