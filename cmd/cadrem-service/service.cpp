// The service's HTTP and WebSocket server on Boost.Beast; the only translation unit of the
// service that includes Asio and Beast.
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
#include <future>
#include <iostream>
#include <map>
#include <thread>

#include "core/encoding.h"
#include "core/json.h"
#include "crypto/crypto.h"
#include "peer/nativepairing/keys.h"
#include "peer/rendezvous/admission.h"
#include "peer/rendezvous/any_stream.h"
#include "peer/rendezvous/client.h"

namespace cadrem::service {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using rendezvous::net::AnyStream;
using Ws = websocket::stream<AnyStream>;
using boost::system::error_code;

constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr auto kRequestTimeout = std::chrono::seconds(10);
constexpr auto kCloseTimeout = std::chrono::seconds(2);
constexpr size_t kMaxHeaderBytes = 8192;
constexpr size_t kMaxBodyBytes = 4096;

std::string control_record(std::string_view state, int peers) {
  json::Writer w;
  w.begin_object()
      .member("kind", rendezvous::kControlKind)
      .member("version", int64_t{1})
      .member("state", state)
      .member("peerCount", int64_t{peers})
      .end_object();
  return w.str();
}

// Rooms are logged by a digest prefix: a room identifier lets anyone ask for a credential to it.
std::string room_tag(std::string_view room_id) {
  auto d = crypto::sha256(as_bytes(room_id));
  return hex_encode(ByteView(d.data(), 6));
}

std::string_view role_name(uint32_t role) {
  return role == nativeadmission::kRoleJoiner ? rendezvous::kRoleJoinerText
                                              : rendezvous::kRoleCreatorText;
}

// A member as the rooms see it; the WebSocket behind it is one of two stream types.
class Member {
 public:
  explicit Member(uint32_t role) : role_(role) {}
  virtual ~Member() = default;
  // Queues one message; a full queue drops the member.
  virtual void send(std::string message) = 0;
  // Closes with a close frame (bounded by 2 s).
  virtual void shutdown(uint16_t code, std::string reason) = 0;
  // Closes the socket at once.
  virtual void abort() = 0;
  uint32_t role() const { return role_; }
  bool open = false;  // its WebSocket handshake is done

 private:
  uint32_t role_;
};

struct Room {
  std::string tag;
  std::shared_ptr<Member> slots[2];  // creator, joiner
  int count() const { return (slots[0] ? 1 : 0) + (slots[1] ? 1 : 0); }
};

}  // namespace

struct Service::Impl {
  explicit Impl(ServiceOptions o, IssuerKey k)
      : options(std::move(o)),
        key(std::move(k)),
        replay(options.replay_capacity),
        work(net::make_work_guard(ioc)),
        acceptor(ioc) {}

  void log(const std::string& line) const {
    if (options.log) {
      options.log(line);
    } else {
      std::cerr << "cadrem-service: " << line << std::endl;
    }
  }
  uint32_t now() const {
    const Clock& c = options.clock ? *options.clock : system_clock();
    int64_t t = c.unix_seconds();
    return t < 0 ? 0 : t > int64_t{UINT32_MAX} ? UINT32_MAX : static_cast<uint32_t>(t);
  }

  // Rooms (I/O thread only).
  // Reserves the member's place; opened() announces it once its handshake is done.
  Result<std::string> join(const std::string& room_id, const std::shared_ptr<Member>& m);
  void opened(const std::string& room_id, const std::shared_ptr<Member>& m);
  void leave(const std::string& room_id, const Member* m, std::string_view why);
  void relay(const std::string& room_id, const Member* from, std::string message);

  net::awaitable<void> accept_loop();
  net::awaitable<void> session(tcp::socket socket, uint64_t id);
  void abort_all();

  ServiceOptions options;
  IssuerKey key;
  ReplayCache replay;
  std::unique_ptr<ssl::context> tls;
  std::map<std::string, Room> rooms;
  std::map<uint64_t, std::function<void()>> connections;  // abort function per connection
  uint64_t next_id = 0;
  bool stopping = false;
  // Declared after what the coroutines touch: handlers still queued at destruction go first.
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> work;
  tcp::acceptor acceptor;
  uint16_t port = 0;
  std::thread thread;
  std::promise<void> finished;
  bool stopped = false;
};

namespace {

// One admitted member's WebSocket: a writer draining its queue and a reader relaying what it
// sends, both on the I/O thread.
class WsMember final : public Member, public std::enable_shared_from_this<WsMember> {
 public:
  WsMember(uint32_t role, Ws ws, size_t queue_limit, net::any_io_executor ex)
      : Member(role),
        ws_(std::move(ws)),
        queue_limit_(queue_limit),
        wake_(ex),
        idle_(ex),
        close_timer_(ex) {}

  Ws& ws() { return ws_; }

  void send(std::string message) override {
    if (dead_ || closing_) return;
    if (queue_.size() >= queue_limit_) {
      dropped_for_ = "queue full";
      abort();
      return;
    }
    queue_.push_back(std::move(message));
    wake_.cancel();
  }

  void shutdown(uint16_t code, std::string reason) override {
    if (dead_ || closing_) return;
    closing_ = true;
    wake_.cancel();
    net::co_spawn(wake_.get_executor(), close_with(this->shared_from_this(), code, reason),
                  net::detached);
  }

  void abort() override {
    if (dead_) return;
    dead_ = true;
    ws_.next_layer().close();
    wake_.cancel();
    idle_.cancel();
    close_timer_.cancel();
  }

  const std::string& dropped_for() const { return dropped_for_; }

  static net::awaitable<void> writer(std::shared_ptr<WsMember> self) {
    while (!self->dead_ && !self->closing_) {
      if (self->queue_.empty()) {
        self->wake_.expires_at(net::steady_timer::time_point::max());
        auto [ec] = co_await self->wake_.async_wait(kTuple);
        (void)ec;
        continue;
      }
      self->ws_.text(true);
      auto [ec, n] = co_await self->ws_.async_write(net::buffer(self->queue_.front()), kTuple);
      (void)n;
      if (ec) {
        self->abort();
        break;
      }
      self->queue_.pop_front();
    }
  }

  // Relays every text message until the socket ends; returns why the member left.
  static net::awaitable<std::string> reader(std::shared_ptr<WsMember> self, Service::Impl* impl,
                                            std::string room_id) {
    beast::flat_buffer buffer;
    for (;;) {
      std::weak_ptr<WsMember> weak = self;
      self->idle_.expires_after(impl->options.idle_timeout);
      self->idle_.async_wait([weak](error_code ec) {
        auto m = weak.lock();
        if (ec || !m) return;
        m->dropped_for_ = "idle";
        m->shutdown(1000, "idle time-out");
      });
      buffer.clear();
      auto [ec, n] = co_await self->ws_.async_read(buffer, kTuple);
      (void)n;
      self->idle_.cancel();
      if (ec) {
        if (ec == websocket::error::message_too_big) co_return "message too large";
        break;
      }
      if (!self->ws_.got_text()) {
        self->dropped_for_ = "binary message";
        self->shutdown(1003, "text messages only");
        continue;  // the read loop ends with the close handshake
      }
      if (self->closing_) continue;
      impl->relay(room_id, self.get(), beast::buffers_to_string(buffer.data()));
    }
    co_return self->dropped_for_.empty() ? "closed" : self->dropped_for_;
  }

 private:
  static net::awaitable<void> close_with(std::shared_ptr<WsMember> self, uint16_t code,
                                         std::string reason) {
    self->close_timer_.expires_after(kCloseTimeout);
    std::weak_ptr<WsMember> weak = self;
    self->close_timer_.async_wait([weak](error_code ec) {
      if (auto m = weak.lock(); m && !ec) m->abort();
    });
    websocket::close_reason cr;
    cr.code = code;
    cr.reason = reason;
    auto [ec] = co_await self->ws_.async_close(cr, kTuple);
    (void)ec;
    self->abort();
  }

  Ws ws_;
  const size_t queue_limit_;
  std::deque<std::string> queue_;
  net::steady_timer wake_;
  net::steady_timer idle_;
  net::steady_timer close_timer_;
  bool dead_ = false;
  bool closing_ = false;
  std::string dropped_for_;
};

template <class Stream, class Body>
net::awaitable<void> respond(Stream& stream, const http::request<Body>& req, http::status status,
                             std::string body, std::string_view content_type) {
  (void)req;
  http::response<http::string_body> res{status, 11};
  res.set(http::field::server, "cadrem-service");
  res.set(http::field::content_type, content_type);
  res.set(http::field::cache_control, "no-store");
  res.keep_alive(false);
  res.body() = std::move(body);
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(stream, res, kTuple);
  (void)ec;
  (void)n;
}

std::string error_body(std::string_view code) {
  json::Writer w;
  w.begin_object().member("error", code).end_object();
  return w.str();
}

http::status refusal_status(const Error& e) {
  if (e.is(kRoomFull) || e.is(kRoleTaken)) return http::status::conflict;
  if (e.is(kRoomLimit) || e.is(kReplayCacheFull)) return http::status::service_unavailable;
  if (e.is(kRoomInvalid)) return http::status::not_found;
  if (e.is(kAdmissionRequired)) return http::status::unauthorized;
  if (e.is(kUpgradeRequired)) return http::status::upgrade_required;
  return http::status::forbidden;
}

}  // namespace

Result<std::string> Service::Impl::join(const std::string& room_id,
                                        const std::shared_ptr<Member>& m) {
  auto it = rooms.find(room_id);
  if (it == rooms.end()) {
    if (rooms.size() >= options.max_rooms) return fail(std::string(kRoomLimit));
    it = rooms.emplace(room_id, Room{.tag = room_tag(room_id), .slots = {}}).first;
  }
  Room& room = it->second;
  if (room.count() == 2) return fail(std::string(kRoomFull));
  auto& slot = room.slots[m->role() == nativeadmission::kRoleJoiner ? 1 : 0];
  if (slot) return fail(std::string(kRoleTaken));
  slot = m;
  return room.tag;
}

void Service::Impl::opened(const std::string& room_id, const std::shared_ptr<Member>& m) {
  auto it = rooms.find(room_id);
  if (it == rooms.end()) return;
  Room& room = it->second;
  m->open = true;
  log("room " + room.tag + ": " + std::string(role_name(m->role())) + " joined (" +
      std::to_string(room.count()) + " of 2)");
  // "ready" only once both handshakes are done, so that nobody offers into the void.
  if (room.slots[0] && room.slots[1] && room.slots[0]->open && room.slots[1]->open) {
    const std::string ready = control_record(rendezvous::kStateReady, 2);
    room.slots[0]->send(ready);
    room.slots[1]->send(ready);
    log("room " + room.tag + ": ready");
  } else {
    m->send(control_record(rendezvous::kStateWaiting, 1));
  }
}

void Service::Impl::leave(const std::string& room_id, const Member* m, std::string_view why) {
  auto it = rooms.find(room_id);
  if (it == rooms.end()) return;
  Room& room = it->second;
  for (auto& slot : room.slots) {
    if (slot.get() == m) slot.reset();
  }
  log("room " + room.tag + ": " + std::string(role_name(m->role())) + " left, " + std::string(why) +
      " (" + std::to_string(room.count()) + " of 2)");
  if (room.count() == 0) {
    log("room " + room.tag + ": closed");
    rooms.erase(it);
    return;
  }
  for (auto& slot : room.slots) {
    if (slot && slot->open) slot->send(control_record(rendezvous::kStateWaiting, 1));
  }
}

void Service::Impl::relay(const std::string& room_id, const Member* from, std::string message) {
  auto it = rooms.find(room_id);
  if (it == rooms.end()) return;
  for (auto& slot : it->second.slots) {
    // Until the other member arrives there is nobody to tell; the message is dropped.
    if (slot && slot->open && slot.get() != from) {
      slot->send(std::move(message));
      return;
    }
  }
}

void Service::Impl::abort_all() {
  stopping = true;
  error_code ec;
  acceptor.close(ec);
  auto copy = connections;
  for (auto& [id, fn] : copy) fn();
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
    if (connections.size() >= options.max_connections) {
      error_code ignored;
      socket.close(ignored);
      continue;
    }
    const uint64_t id = ++next_id;
    net::co_spawn(ioc, session(std::move(socket), id), net::detached);
  }
}

net::awaitable<void> Service::Impl::session(tcp::socket socket, uint64_t id) {
  // Shared with the time limit and the stop path, which may fire once the session has moved on.
  auto stream = std::make_shared<AnyStream>(tls ? AnyStream::tls(std::move(socket), *tls)
                                                : AnyStream::plain(std::move(socket)));
  std::weak_ptr<AnyStream> weak_stream = stream;
  connections[id] = [weak_stream] {
    if (auto s = weak_stream.lock()) s->close();
  };
  struct Unregister {
    Impl* impl;
    uint64_t id;
    ~Unregister() { impl->connections.erase(id); }
  } unregister{this, id};

  // The TLS handshake and the request must arrive within the time limit.
  net::steady_timer request_timer(ioc);
  request_timer.expires_after(kRequestTimeout);
  request_timer.async_wait([weak_stream](error_code ec) {
    if (auto s = weak_stream.lock(); s && !ec) s->close();
  });
  auto [hec] = co_await stream->async_handshake(true, kTuple);
  if (hec) co_return;

  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  parser.header_limit(kMaxHeaderBytes);
  parser.body_limit(kMaxBodyBytes);
  auto [rec, rn] = co_await http::async_read(*stream, buffer, parser, kTuple);
  (void)rn;
  if (rec) {
    if (rec == http::error::body_limit || rec == http::error::header_limit) {
      co_await respond(*stream, parser.get(), http::status::payload_too_large,
                       error_body(kRequestInvalid), "application/json");
    }
    co_return;
  }
  http::request<http::string_body> req = parser.release();
  const std::string target(req.target());
  const std::string path = target.substr(0, target.find('?'));
  const std::string_view json_type = "application/json";

  if (path == rendezvous::kIssuerPath) {
    if (req.method() != http::verb::post) {
      co_await respond(*stream, req, http::status::method_not_allowed, error_body(kRequestInvalid),
                       json_type);
      co_return;
    }
    auto answer =
        issue_credential(key, as_bytes(req.body()), now(), options.credential_lifetime_sec);
    if (!answer) {
      co_await respond(*stream, req, http::status::bad_request, error_body(answer.error().code()),
                       json_type);
      co_return;
    }
    co_await respond(*stream, req, http::status::ok, std::move(*answer), json_type);
    co_return;
  }
  if (path == nativepairing::kKeysPath) {
    if (req.method() != http::verb::get) {
      co_await respond(*stream, req, http::status::method_not_allowed, error_body(kRequestInvalid),
                       json_type);
      co_return;
    }
    co_await respond(*stream, req, http::status::ok, key_document(key), json_type);
    co_return;
  }
  if (!path.starts_with(rendezvous::kRendezvousPathPrefix)) {
    co_await respond(*stream, req, http::status::not_found, error_body("SERVICE_NOT_FOUND"),
                     json_type);
    co_return;
  }

  // A rendezvous member: admission first, then a place in the room, then the upgrade.
  const std::string room_id = target.substr(rendezvous::kRendezvousPathPrefix.size());
  const bool room_ok = rendezvous::is_canonical_room_id(room_id);
  const std::string tag = room_ok ? room_tag(room_id) : "-";
  auto refuse = [&](Error e) -> net::awaitable<void> {
    log("room " + tag + ": refused (" + e.code() + ")");
    co_await respond(*stream, req, refusal_status(e), error_body(e.code()), json_type);
  };
  if (req.method() != http::verb::get || !websocket::is_upgrade(req)) {
    co_await refuse(Error(std::string(kUpgradeRequired)));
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
    co_await refuse(Error(std::string(rendezvous::kAdmissionHeadersInvalid)));
    co_return;
  }
  auto admitted = check_admission(key, room_id, headers, now(), replay);
  if (!admitted) {
    co_await refuse(admitted.error());
    co_return;
  }

  request_timer.cancel();
  Ws ws(std::move(*stream));
  stream.reset();
  websocket::permessage_deflate pmd;
  pmd.client_enable = false;
  pmd.server_enable = false;
  ws.set_option(pmd);
  websocket::stream_base::timeout timeouts{};
  timeouts.handshake_timeout = kRequestTimeout;
  timeouts.idle_timeout = websocket::stream_base::none();
  timeouts.keep_alive_pings = false;
  ws.set_option(timeouts);
  ws.read_message_max(options.max_message_bytes);
  ws.auto_fragment(false);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(http::field::server, "cadrem-service"); }));

  auto member = std::make_shared<WsMember>(admitted->role, std::move(ws), options.member_queue,
                                           ioc.get_executor());
  connections[id] = [weak = std::weak_ptr<WsMember>(member)] {
    if (auto m = weak.lock()) m->abort();
  };
  auto joined = join(room_id, member);
  if (!joined) {
    // Still plain HTTP on the wire: the upgrade has not been answered.
    log("room " + tag + ": refused (" + joined.error().code() + ")");
    co_await respond(member->ws().next_layer(), req, refusal_status(joined.error()),
                     error_body(joined.error().code()), json_type);
    co_return;
  }
  auto [aec] = co_await member->ws().async_accept(req, kTuple);
  if (aec) {
    member->abort();
    leave(room_id, member.get(), "handshake failed");
    co_return;
  }
  opened(room_id, member);
  net::co_spawn(ioc, WsMember::writer(member), net::detached);
  std::string why = co_await WsMember::reader(member, this, room_id);
  member->abort();
  leave(room_id, member.get(), why);
}

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Service::~Service() { stop(); }

uint16_t Service::port() const { return impl_->port; }
const IssuerKey& Service::issuer_key() const { return impl_->key; }

Result<std::unique_ptr<Service>> Service::start(ServiceOptions options) {
  error_code ec;
  const auto address = net::ip::make_address(options.listen_address, ec);
  if (ec) return fail(std::string(kListenFailed), "listen address");
  const bool tls = !options.tls_cert_file.empty() || !options.tls_key_file.empty();
  if (!tls && !address.is_loopback()) return fail(std::string(kTlsRequired));
  if (options.max_message_bytes == 0 || options.member_queue == 0 || options.max_rooms == 0 ||
      options.idle_timeout.count() <= 0) {
    return fail(std::string(kListenFailed), "limits");
  }
  CADREM_ASSIGN(IssuerKey key, IssuerKey::load_or_create(options.issuer_key_file));

  auto impl = std::make_unique<Impl>(std::move(options), std::move(key));
  if (tls) {
    if (impl->options.tls_cert_file.empty() || impl->options.tls_key_file.empty()) {
      return fail(std::string(kTlsFailed), "both a certificate and a key file are needed");
    }
    impl->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl->tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                               ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                               ssl::context::no_tlsv1_1,
                           ec);
    if (!ec) impl->tls->use_certificate_chain_file(impl->options.tls_cert_file, ec);
    if (!ec) impl->tls->use_private_key_file(impl->options.tls_key_file, ssl::context::pem, ec);
    if (ec) return fail(std::string(kTlsFailed), ec.message());
  }

  const tcp::endpoint endpoint(address, impl->options.port);
  auto& acceptor = impl->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail(std::string(kListenFailed), ec.message());
  impl->port = acceptor.local_endpoint(ec).port();

  Impl* p = impl.get();
  net::co_spawn(p->ioc, p->accept_loop(), net::detached);
  p->thread = std::thread([p] {
    p->ioc.run();
    p->finished.set_value();
  });
  p->log(std::string("listening on ") + (p->tls ? "https" : "http") + "://" +
         endpoint.address().to_string() + ":" + std::to_string(p->port));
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
}

}  // namespace cadrem::service
