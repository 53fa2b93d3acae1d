// The service's HTTP and WebSocket edge on Boost.Beast: the listener, each connection's request,
// and an admitted member's WebSocket. The only translation unit of the service that includes
// Asio and Beast; what is answered (requests.h), the rooms (rooms.h) and the bounds (bounds.h)
// are decided without them. It stays one file although long: its compile time goes to Beast's
// templates (taking 200 lines of our logic out left it at about 40 s of CPU under the
// sanitizers), and a second unit seeing Beast would generate the stream, HTTP and coroutine
// parts they share again.
#include "service.h"

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <deque>
#include <exception>
#include <future>
#include <map>
#include <thread>

#include "bounds.h"
#include "core/task_group.h"
#include "log_queue.h"
#include "peer/rendezvous/admission.h"
#include "peer/rendezvous/any_stream.h"
#include "requests.h"
#include "rooms.h"

namespace cadrem::service {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using rendezvous::net::AnyStream;

// A member's connection as its WebSocket sees it: the stream, and a word when the library tears
// the connection down, which it does right after a close frame of ours went out (our own close,
// the answer to the client's, or the library's own close on a protocol error).
class MemberLayer {
 public:
  using executor_type = AnyStream::executor_type;
  explicit MemberLayer(AnyStream stream) : stream_(std::move(stream)) {}
  MemberLayer(MemberLayer&&) noexcept = default;
  MemberLayer& operator=(MemberLayer&&) noexcept = default;

  executor_type get_executor() noexcept { return stream_.get_executor(); }
  AnyStream& stream() { return stream_; }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return stream_.async_read_some(buffers, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return stream_.async_write_some(buffers, std::forward<Token>(token));
  }

  // Called once, when the teardown begins; true cuts it short: our side of TCP is shut and the
  // library is told the teardown is done, while the socket stays open until the owner closes it.
  void on_teardown(std::function<bool()> f) { on_teardown_ = std::move(f); }
  bool cut_teardown_short() {
    auto f = std::exchange(on_teardown_, nullptr);
    lingers_ = f && f();
    return lingers_;
  }
  bool lingers() const { return lingers_; }

 private:
  AnyStream stream_;
  std::function<bool()> on_teardown_;
  bool lingers_ = false;
};

// Beast's customisation points for the layer (found by argument-dependent lookup).
void beast_close_socket(MemberLayer& l) {
  // A socket left to linger is closed by its owner, once the client had time to read our close.
  if (l.lingers()) return;
  const error_code ignored = l.stream().close();  // closed either way
  (void)ignored;
}
template <class Handler>
void async_teardown(boost::beast::role_type role, MemberLayer& l, Handler&& handler) {
  if (l.cut_teardown_short()) {
    error_code ignored;  // a socket already gone ends the same way
    l.stream().socket().shutdown(tcp::socket::shutdown_send, ignored);
    net::post(l.get_executor(),
              beast::bind_front_handler(std::forward<Handler>(handler), error_code{}));
    return;
  }
  rendezvous::net::async_teardown(role, l.stream(), std::forward<Handler>(handler));
}

// Compression is never negotiated, so the stream is built without it (no zlib code).
using Ws = websocket::stream<MemberLayer, false>;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr auto kCloseTimeout = std::chrono::seconds(2);
constexpr size_t kMaxHeaderBytes = 8192;
constexpr size_t kMaxBodyBytes = 4096;
// After a refusal that left part of the request unread: what is read and thrown away, at most
// this long, so that the client sees the answer instead of a reset.
constexpr size_t kDrainBytes = 4 << 20;
constexpr auto kDrainTime = std::chrono::seconds(2);

}  // namespace

struct Service::Impl {
  explicit Impl(ServiceOptions o, IssuerKey k)
      : options(std::move(o)),
        key(std::move(k)),
        replay(options.replay_capacity, options.replay_share, options.replay_address_share,
               SourceRate{options.admission_rate_per_address, options.admission_burst_per_address}),
        logs(options.log),
        rooms(options.max_rooms, logs),
        work(net::make_work_guard(ioc)),
        acceptor(ioc) {}

  void log(std::string line) { logs.push(std::move(line)); }
  // Logs what escaped one connection's handler; the connection itself is gone by now.
  void log_exception(std::string_view where, std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log(std::string(where) + ": internal error (" + x.what() + ")");
    } catch (...) {
      log(std::string(where) + ": internal error");
    }
  }
  // The completion of a coroutine that serves one connection: an exception ends that coroutine
  // (its frame, and with it the socket, is gone) and is logged.
  auto on_done(std::string where) {
    return [this, where = std::move(where)](std::exception_ptr e) {
      if (e) log_exception(where, e);
    };
  }
  uint32_t now() const {
    const Clock& c = options.clock ? *options.clock : system_clock();
    int64_t t = c.unix_seconds();
    return t < 0 ? 0 : t > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(t);
  }

  net::awaitable<void> accept_loop();
  net::awaitable<void> session(tcp::socket socket, uint64_t id);
  net::awaitable<void> member_session(std::shared_ptr<AnyStream> stream, uint64_t id,
                                      http::request<http::string_body> req,
                                      net::steady_timer& request_timer);
  void abort_all();
  void run();

  ServiceOptions options;
  IssuerKey key;
  ReplayCache replay;
  LogQueue logs;
  std::unique_ptr<ssl::context> tls;
  Rooms rooms;  // I/O thread only
  struct Connection {
    std::function<void()> abort;
    net::ip::address address;
  };
  std::map<uint64_t, Connection> connections;
  std::map<net::ip::address, size_t> per_address;
  size_t connection_limit = 0;
  size_t address_limit = 0;  // 0: none
  uint64_t next_id = 0;
  bool stopping = false;
  // Declared after what the coroutines touch: handlers still queued at destruction go first.
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> work;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  TaskGroup thread;
  std::promise<void> finished;
  bool stopped = false;
};

namespace {

// One admitted member's WebSocket: a writer draining its queue and a reader relaying what it
// sends, both on the I/O thread. Once its close has begun nothing more is read or relayed, and its
// place in the room is given up at once.
class WsMember final : public Member, public std::enable_shared_from_this<WsMember> {
 public:
  WsMember(Service::Impl* impl, uint32_t role, Ws ws, net::any_io_executor ex)
      : Member(role),
        impl_(impl),
        ws_(std::move(ws)),
        queue_limit_(impl->options.member_queue),
        queue_bytes_limit_(impl->options.member_queue_bytes),
        wake_(ex),
        idle_(ex),
        close_timer_(ex),
        done_(ex) {}

  Ws& ws() { return ws_; }
  bool dead() const { return dead_; }
  bool closing() const { return closing_; }
  std::string why() const override { return dropped_for_.empty() ? "closed" : dropped_for_; }

  // Called once the member holds its place, with what gives it up.
  void on_leave(std::function<void()> leave) { leave_ = std::move(leave); }

  void send(std::string message) override {
    if (dead_ || closing_) return;
    // A member that does not read must not make us hold more than its share.
    if (queue_.size() >= queue_limit_ || message.size() > queue_bytes_limit_ - queued_bytes_) {
      dropped_for_ = "queue full";
      queue_.clear();
      queued_bytes_ = 0;
      shutdown(1008, "queue full");
      return;
    }
    queued_bytes_ += message.size();
    queue_.push_back(std::move(message));
    wake_.cancel();
  }

  // Closes with a close frame (bounded by 2 s).
  void shutdown(uint16_t code, std::string reason) {
    if (dead_ || closing_) return;
    closing_ = true;
    wake_.cancel();
    give_up_place();
    net::co_spawn(wake_.get_executor(), close_with(this->shared_from_this(), code, reason),
                  impl_->on_done("member close"));
  }

  // Closes the socket at once.
  void abort() {
    if (dead_) return;
    dead_ = true;
    ws_.next_layer().stream().close();
    wake_.cancel();
    idle_.cancel();
    close_timer_.cancel();
    done_.cancel();
    give_up_place();
  }

  // The other side's close frame arrived: its place is free now, and the rest of the closing
  // handshake (our answer, its end of TCP) gets the close time-out.
  void peer_closed() {
    if (dead_) return;
    peer_closed_ = true;
    give_up_place();
    arm_close_timer();
  }

  // Our close frame is out and the library begins its teardown, which waits for the client's end
  // of TCP; it gets the close time-out. A close the library began on its own (a protocol error,
  // a message too large) is not waited out at all: the reader learns why at once and gives up the
  // place, and the socket is closed when the time-out passes (true).
  bool close_sent() {
    if (dead_) return false;
    arm_close_timer();
    if (closing_ || peer_closed_) return false;
    closing_ = true;
    wake_.cancel();
    if (dropped_for_.empty()) dropped_for_ = "protocol error";
    return true;
  }

  // Until abort(): the socket is closed.
  net::awaitable<void> finished() {
    while (!dead_) {
      done_.expires_at(net::steady_timer::time_point::max());
      auto [ec] = co_await done_.async_wait(kTuple);
      (void)ec;
    }
  }

  static net::awaitable<void> writer(std::shared_ptr<WsMember> self) {
    while (!self->dead_ && !self->closing_) {
      if (self->queue_.empty()) {
        self->wake_.expires_at(net::steady_timer::time_point::max());
        auto [ec] = co_await self->wake_.async_wait(kTuple);
        (void)ec;
        continue;
      }
      // Out of the queue before the write, which send() may empty meanwhile.
      std::string message = std::move(self->queue_.front());
      self->queue_.pop_front();
      self->queued_bytes_ -= message.size();
      self->ws_.text(true);
      auto [ec, n] = co_await self->ws_.async_write(net::buffer(message), kTuple);
      (void)n;
      if (ec) {
        self->abort();
        break;
      }
    }
  }

  // Relays every text message until the socket ends or the close begins.
  static net::awaitable<void> reader(std::shared_ptr<WsMember> self, std::string room_id) {
    beast::flat_buffer buffer;
    for (;;) {
      std::weak_ptr<WsMember> weak = self;
      self->idle_.expires_after(self->impl_->options.idle_timeout);
      self->idle_.async_wait([weak](error_code ec) {
        auto m = weak.lock();
        if (ec || !m || m->closing_) return;
        m->dropped_for_ = "idle";
        m->shutdown(1000, "idle time-out");
      });
      buffer.clear();
      auto [ec, n] = co_await self->ws_.async_read(buffer, kTuple);
      (void)n;
      self->idle_.cancel();
      if (ec) {
        if (ec == websocket::error::message_too_big) self->dropped_for_ = "message too large";
        // Whatever ended the read, the place goes now; the socket follows on its own terms.
        self->give_up_place();
        break;
      }
      // The close handshake reads what still comes in; a second reader would trip over it.
      if (self->closing_ || self->dead_) break;
      if (!self->ws_.got_text()) {
        self->dropped_for_ = "binary message";
        self->shutdown(1003, "text messages only");
        break;
      }
      // The clients end their session on an empty message.
      if (buffer.size() == 0) {
        self->dropped_for_ = "empty message";
        self->shutdown(1003, "empty message");
        break;
      }
      self->impl_->rooms.relay(room_id, self.get(), beast::buffers_to_string(buffer.data()));
    }
  }

 private:
  void give_up_place() {
    if (auto leave = std::move(leave_)) {
      leave_ = nullptr;
      // Posted: the rooms may be in the middle of a relay to this member.
      net::post(wake_.get_executor(), std::move(leave));
    }
  }

  // Once: the first close step sets the bound for all of them.
  void arm_close_timer() {
    if (close_timer_armed_) return;
    close_timer_armed_ = true;
    close_timer_.expires_after(kCloseTimeout);
    std::weak_ptr<WsMember> weak = this->shared_from_this();
    close_timer_.async_wait([weak](error_code ec) {
      if (auto m = weak.lock(); m && !ec) m->abort();
    });
  }

  static net::awaitable<void> close_with(std::shared_ptr<WsMember> self, uint16_t code,
                                         std::string reason) {
    self->arm_close_timer();
    websocket::close_reason cr;
    cr.code = code;
    cr.reason = reason;
    auto [ec] = co_await self->ws_.async_close(cr, kTuple);
    (void)ec;
    self->abort();
  }

  Service::Impl* impl_;
  Ws ws_;
  const size_t queue_limit_;
  const size_t queue_bytes_limit_;
  std::deque<std::string> queue_;
  size_t queued_bytes_ = 0;
  net::steady_timer wake_;
  net::steady_timer idle_;
  net::steady_timer close_timer_;
  net::steady_timer done_;
  bool dead_ = false;
  bool closing_ = false;
  bool peer_closed_ = false;
  bool close_timer_armed_ = false;
  std::string dropped_for_;
  std::function<void()> leave_;
};

net::awaitable<void> respond(AnyStream& stream, http::status status, std::string body) {
  http::response<http::string_body> res{status, 11};
  res.set(http::field::server, "cadrem-service");
  res.set(http::field::content_type, "application/json");
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, res, kTuple);
  (void)ec;
  (void)n;
}

// After an answer sent before the whole request was read: our side half-closed, and what the
// client still sends read and dropped (bounded), so that closing does not reset the connection
// before the client has read the answer.
net::awaitable<void> drain(std::shared_ptr<AnyStream> stream) {
  tcp::socket& socket = stream->socket();
  error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  // The time limit's handler may run after this frame is gone.
  auto expired = std::make_shared<bool>(false);
  net::steady_timer limit(socket.get_executor(), kDrainTime);
  limit.async_wait([weak = std::weak_ptr<AnyStream>(stream), expired](error_code ec) {
    if (ec) return;
    *expired = true;
    if (auto s = weak.lock()) {
      error_code e;
      s->socket().cancel(e);
    }
  });
  std::array<char, 4096> scratch;
  size_t total = 0;
  while (total < kDrainBytes && !*expired) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(scratch), kTuple);
    if (ec) break;
    total += n;
  }
  limit.cancel();
}

// The member's WebSocket: no compression, no pings of ours, messages up to the limit, whole.
Ws websocket_for(AnyStream stream, size_t max_message_bytes) {
  Ws ws(std::move(stream));
  websocket::permessage_deflate pmd;
  pmd.client_enable = false;
  pmd.server_enable = false;
  ws.set_option(pmd);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kRequestTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.read_message_max(max_message_bytes);
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "cadrem-service"); }));
  return ws;
}

// An address as its bytes: 4 for IPv4, 16 for IPv6.
Bytes address_bytes(const net::ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return Bytes(b.begin(), b.end());
  }
  const auto b = a.to_v6().to_bytes();
  return Bytes(b.begin(), b.end());
}

}  // namespace

void Service::Impl::abort_all() {
  stopping = true;
  error_code ec;
  acceptor.close(ec);
  std::vector<std::function<void()>> aborts;
  for (auto& [id, c] : connections) aborts.push_back(c.abort);
  for (auto& fn : aborts) fn();
}

net::awaitable<void> Service::Impl::accept_loop() {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(kTuple);
    if (stopping) co_return;
    if (ec) {
      // Out of descriptors and the like: pause instead of spinning.
      net::steady_timer pause(ioc, std::chrono::milliseconds(100));
      co_await pause.async_wait(kTuple);
      continue;
    }
    error_code aec;
    const net::ip::address address = socket.remote_endpoint(aec).address();
    // Past a limit the connection is closed at once: a client waiting for an answer that never
    // comes is worse off than one told no.
    if (aec || connections.size() >= connection_limit ||
        (address_limit != 0 && per_address[address] >= address_limit)) {
      if (address_limit != 0 && per_address[address] == 0) per_address.erase(address);
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    const uint64_t id = ++next_id;
    connections[id] = Connection{.abort = {}, .address = address};
    ++per_address[address];
    net::co_spawn(ioc, session(std::move(socket), id), on_done("connection"));
  }
}

net::awaitable<void> Service::Impl::session(tcp::socket socket, uint64_t id) {
  // Shared with the time limit and the stop path, which may fire once the session has moved on.
  auto stream = std::make_shared<AnyStream>(tls ? AnyStream::tls(std::move(socket), *tls)
                                                : AnyStream::plain(std::move(socket)));
  std::weak_ptr<AnyStream> weak_stream = stream;
  connections[id].abort = [weak_stream] {
    if (auto s = weak_stream.lock()) s->close();
  };
  // Also when an exception ends the session: the place is given back.
  struct Unregister {
    Impl* impl;
    uint64_t id;
    ~Unregister() {
      auto it = impl->connections.find(id);
      if (it == impl->connections.end()) return;
      auto a = impl->per_address.find(it->second.address);
      if (a != impl->per_address.end() && --a->second == 0) impl->per_address.erase(a);
      impl->connections.erase(it);
    }
  } unregister{this, id};

  // The TLS handshake and the request must arrive within the time limit.
  net::steady_timer request_timer(ioc);
  request_timer.expires_after(kRequestTimeout);
  request_timer.async_wait([weak_stream](error_code ec) {
    if (auto s = weak_stream.lock(); s && !ec) s->close();
  });
  auto [hec] = co_await stream->async_handshake(true, kTuple);
  if (hec) co_return;

  // The whole request, head and body, within one bound; a chunked body (which the clients never
  // send) is refused after its head, so trailers are never read.
  beast::flat_buffer buffer(kMaxHeaderBytes + kMaxBodyBytes);
  http::request_parser<http::string_body> parser;
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(kMaxBodyBytes);
  auto refuse_unread = [&](error_code ec) -> net::awaitable<void> {
    if (ec.category() != http::make_error_code(http::error::end_of_stream).category() ||
        ec == http::error::end_of_stream || ec == http::error::partial_message) {
      co_return;  // gone, timed out or cut off: nobody to answer
    }
    const bool too_large = ec == http::error::body_limit || ec == http::error::header_limit ||
                           ec == http::error::buffer_overflow;
    co_await respond(*stream,
                     too_large ? http::status::payload_too_large : http::status::bad_request,
                     error_body(kRequestInvalid));
    co_await drain(stream);
  };
  auto [rec, rn] = co_await http::async_read_header(*stream, buffer, parser, kTuple);
  (void)rn;
  if (rec) {
    co_await refuse_unread(rec);
    co_return;
  }
  if (parser.chunked()) {
    co_await respond(*stream, http::status::length_required, error_body(kLengthRequired));
    co_await drain(stream);
    co_return;
  }
  if (!parser.is_done()) {
    auto [bec, bn] = co_await http::async_read(*stream, buffer, parser, kTuple);
    (void)bn;
    if (bec) {
      co_await refuse_unread(bec);
      co_return;
    }
  }
  http::request<http::string_body> req = parser.release();
  const std::string target(req.target());
  const std::string path = target.substr(0, target.find('?'));

  const Method method = req.method() == http::verb::get    ? Method::kGet
                        : req.method() == http::verb::post ? Method::kPost
                                                           : Method::kOther;
  if (auto answer =
          answer_request(method, path, req.body(), key, now(), options.credential_lifetime_sec)) {
    co_await respond(*stream, static_cast<http::status>(answer->status), std::move(answer->body));
    co_return;
  }
  co_await member_session(std::move(stream), id, std::move(req), request_timer);
}

// A rendezvous member: admission first, then a place in the room, then the upgrade.
net::awaitable<void> Service::Impl::member_session(std::shared_ptr<AnyStream> stream, uint64_t id,
                                                   http::request<http::string_body> req,
                                                   net::steady_timer& request_timer) {
  const std::string target(req.target());
  const std::string room_id = target.substr(rendezvous::kRendezvousPathPrefix.size());
  const bool room_ok = rendezvous::is_canonical_room_id(room_id);
  const std::string tag = room_ok ? room_tag(room_id) : "-";
  auto refuse = [&](AnyStream& s, const Error& e) -> net::awaitable<void> {
    log("room " + tag + ": refused (" + e.code() + ")");
    co_await respond(s, static_cast<http::status>(refusal_status(e)), error_body(e.code()));
  };
  if (req.method() != http::verb::get || !websocket::is_upgrade(req)) {
    co_await refuse(*stream, Error(kUpgradeRequired));
    co_return;
  }
  rendezvous::AdmissionHeaders headers;
  const std::array<std::pair<std::string_view, std::string*>, 4> fields{
      {{rendezvous::kHeaderRole, &headers.role},
       {rendezvous::kHeaderCredential, &headers.credential},
       {rendezvous::kHeaderProof, &headers.proof},
       {rendezvous::kHeaderProofNonce, &headers.proof_nonce}}};
  bool repeated = false;
  for (const auto& [name, out] : fields) {
    const auto field = boost::beast::string_view(name.data(), name.size());
    if (req.count(field) > 1) repeated = true;
    *out = std::string(req[field]);
  }
  if (repeated) {
    co_await refuse(*stream, Error(rendezvous::kAdmissionHeadersInvalid));
    co_return;
  }

  // The place is taken only once every admission check passed, and the proof's nonce is spent
  // only once the place is taken.
  std::shared_ptr<WsMember> member;
  auto reserve = [&](const Admission& a) -> Status {
    member = std::make_shared<WsMember>(
        this, a.role, websocket_for(std::move(*stream), options.max_message_bytes),
        ioc.get_executor());
    stream.reset();
    connections[id].abort = [weak = std::weak_ptr<WsMember>(member)] {
      if (auto m = weak.lock()) m->abort();
    };
    return rooms.join(room_id, member);
  };
  auto admitted = check_admission(key, room_id, headers, now(), replay, reserve,
                                  replay_source(address_bytes(connections[id].address)));
  if (!admitted) {
    if (member) rooms.leave(room_id, member.get(), "refused");  // a place it may have been given
    // Still plain HTTP on the wire: the upgrade has not been answered.
    co_await refuse(member ? member->ws().next_layer().stream() : *stream, admitted.error());
    co_return;
  }
  request_timer.cancel();

  // From here the place is held; whatever ends this frame gives it back.
  struct Leave {
    Impl* impl;
    const std::string& room_id;
    std::shared_ptr<WsMember> member;
    ~Leave() {
      member->abort();
      impl->rooms.leave(room_id, member.get(), member->why());
    }
  } leave_on_exit{this, room_id, member};
  member->on_leave([this, room_id, weak = std::weak_ptr<WsMember>(member)] {
    if (auto m = weak.lock()) rooms.leave(room_id, m.get(), m->why());
  });
  std::weak_ptr<WsMember> weak = member;
  member->ws().control_callback([weak](websocket::frame_type kind, beast::string_view) {
    if (auto m = weak.lock(); m && kind == websocket::frame_type::close) m->peer_closed();
  });
  member->ws().next_layer().on_teardown([weak] {
    auto m = weak.lock();
    return m && m->close_sent();
  });

  auto [aec] = co_await member->ws().async_accept(req, kTuple);
  if (aec) {
    member->abort();
    co_return;
  }
  rooms.opened(room_id, member);
  net::co_spawn(ioc, WsMember::writer(member), on_done("member writer"));
  co_await WsMember::reader(member, room_id);
  // A close under way ends within its own time limit.
  if (!member->closing()) member->abort();
  co_await member->finished();
}

void Service::Impl::run() {
  // No exception thrown by a library on behalf of one connection may end the service: the
  // handler that threw is gone with the operations (and the coroutine) it carried, which closes
  // that connection; the loop goes on with the others.
  for (;;) {
    try {
      ioc.run();
      return;
    } catch (const std::exception& e) {
      log(std::string("connection: internal error (") + e.what() + ")");
    } catch (...) {
      log("connection: internal error");
    }
  }
}

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Service::~Service() { stop(); }

uint16_t Service::port() const { return impl_->port; }
const IssuerKey& Service::issuer_key() const { return impl_->key; }

Result<std::unique_ptr<Service>> Service::start(ServiceOptions options) {
  error_code ec;
  const auto address = net::ip::make_address(options.listen_address, ec);
  if (ec) return fail(kListenFailed, "listen address");
  const bool tls = !options.tls_cert_file.empty() || !options.tls_key_file.empty();
  if (!tls && !address.is_loopback()) return fail(kTlsRequired);
  CADREM_TRY(check_limits(options));
  CADREM_ASSIGN(IssuerKey key, IssuerKey::load_or_create(options.issuer_key_file));

  auto impl = std::make_unique<Impl>(std::move(options), std::move(key));
  if (tls) {
    if (impl->options.tls_cert_file.empty() || impl->options.tls_key_file.empty()) {
      return fail(kTlsFailed, "both a certificate and a key file are needed");
    }
    impl->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                               ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                               ssl::context::no_tlsv1_1,
                           ec);
    if (!ec) impl->tls->use_certificate_chain_file(impl->options.tls_cert_file, ec);
    if (!ec) impl->tls->use_private_key_file(impl->options.tls_key_file, ssl::context::pem, ec);
    if (ec) return fail(kTlsFailed, ec.message());
  }

  CADREM_ASSIGN(const ConnectionLimits limits,
                connection_limits(impl->options, address.is_loopback()));
  impl->connection_limit = limits.connections;
  impl->address_limit = limits.per_address;

  const tcp::endpoint endpoint(address, impl->options.port);
  auto& acceptor = impl->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(kListenFailed, ec.message());
  impl->port = acceptor.local_endpoint(ec).port();

  Impl* p = impl.get();
  net::co_spawn(p->ioc, p->accept_loop(), net::detached);
  p->thread.spawn([p] {
    p->run();
    p->finished.set_value();
  });
  p->log(std::string("listening on ") + (p->tls ? "https" : "http") + "://" +
         endpoint.address().to_string() + ":" + std::to_string(p->port));
  p->log("connection limit " + std::to_string(p->connection_limit) + " (descriptor limit " +
         std::to_string(limits.descriptors) + ")" +
         (p->address_limit != 0 ? ", " + std::to_string(p->address_limit) + " per address" : ""));
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

void Service::stop() {
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  Impl* p = impl_.get();
  net::post(p->ioc, [p] { p->abort_all(); });
  p->work.reset();
  // Every socket is closed now, so the sessions end at once; timers that would still hold the
  // loop are not worth waiting for.
  auto done = p->finished.get_future();
  if (done.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready) p->ioc.stop();
  p->thread.join();
  // Members still held by queued handlers die with the loop; the rooms let go of theirs first.
  p->rooms.clear();
  p->logs.stop();
}

}  // namespace cadrem::service
