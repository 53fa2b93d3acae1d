// Beast and Asio stay in this one translation unit: every socket operation runs on the server's
// one I/O task; a session's blocking calls post their operation there and wait for its end.
#include "desktop/desktopcontrol/bridge_socket.h"

#include <openssl/crypto.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/ignore.h"
#include "core/queue.h"
#include "core/task_group.h"
#include "core/thread_annotations.h"

namespace cadrem::desktopcontrol {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Unequal lengths are refused at once, so timing can show only the length; for equal lengths
// CRYPTO_memcmp reads every byte, wherever the first difference is.
bool equal_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Every entry of every Sec-WebSocket-Protocol field, in order.
std::vector<std::string_view> subprotocols(const http::request<http::empty_body>& req) {
  // The entries are views into `req`, which must outlive them. One field "a, b" gives "a" and "b",
  // as do two separate fields. A trailing comma gives an empty entry, which counts too.
  std::vector<std::string_view> out;
  auto [first, last] = req.equal_range(http::field::sec_websocket_protocol);
  for (auto it = first; it != last; ++it) {
    std::string_view rest = view(it->value());
    while (true) {
      size_t comma = rest.find(',');
      out.push_back(trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool admitted(const http::request<http::empty_body>& req, const BridgeEndpoint& ep) {
  if (!websocket::is_upgrade(req)) return false;
  auto [first, last] = req.equal_range(http::field::origin);
  // Exactly one Origin field: the first test refuses none, the second refuses a repeated one.
  if (first == last || std::next(first) != last) return false;
  bool ok = equal_secret(view(first->value()), ep.origin);
  auto entries = subprotocols(req);
  if (entries.size() != 2) return false;
  // Both compared in full whatever the first one gives, so timing tells nothing of the token.
  ok &= equal_secret(entries[0], ep.subprotocol);
  ok &= equal_secret(entries[1], ep.token);
  return ok;
}

}  // namespace

struct Conn;

struct BridgeServer::Impl {
  asio::io_context io;
  // Keeps io.run() from returning while no operation is pending; stop() drops it so that the I/O
  // task can end.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  BridgeEndpoint endpoint;
  std::function<bool()> claim;
  std::function<void(Result<BridgeSocket*>)> session;
  std::function<void(Error)> stopped;
  Mutex mu;
  bool stopping GUARDED_BY(mu) = false;
  std::set<std::shared_ptr<Conn>> conns;  // touched on the I/O task only
  TaskGroup sessions;
  TaskGroup io_task;

  void accept();
  void spawn_session(std::shared_ptr<Conn> c, Result<BridgeSocket*> s);
};

// One connection, from the HTTP request to the end of its session. The socket is in `raw` until
// route() moves it into `ws`. Operation handlers hold a shared_ptr, so the object outlives its
// place in `conns` while one is pending.
struct Conn final : BridgeSocket, std::enable_shared_from_this<Conn> {
  BridgeServer::Impl& srv;
  std::optional<tcp::socket> raw;
  // Compression is never negotiated, so the stream is built without it (no zlib code).
  std::optional<websocket::stream<tcp::socket, false>> ws;
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  http::response<http::string_body> reply;
  // Separate timers, since a read and a write may be pending together and arming a timer cancels
  // its earlier wait.
  asio::steady_timer read_timer;
  asio::steady_timer write_timer;
  Mutex write_mu;
  bool timed_out = false;  // I/O task only
  std::atomic<bool> closed{false};

  Conn(BridgeServer::Impl& s, tcp::socket sock)
      : srv(s), raw(std::move(sock)), read_timer(s.io), write_timer(s.io) {}

  tcp::socket& socket() { return ws ? ws->next_layer() : *raw; }

  // May run more than once, so errors are ignored. Closing makes a pending operation complete with
  // an error; its handler still runs and reports.
  void shut() {
    beast::error_code ignored;
    socket().shutdown(tcp::socket::shutdown_both, ignored);
    socket().close(ignored);
    read_timer.cancel();
    write_timer.cancel();
  }

  void finish() {
    shut();
    srv.conns.erase(shared_from_this());
  }

  void start() {
    parser.header_limit(kBridgeHeaderBytes);
    buffer.max_size(kBridgeHeaderBytes);
    arm(read_timer);
    http::async_read(*raw, buffer, parser,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       self->read_timer.cancel();
                       if (ec || self->timed_out) return self->finish();
                       self->route();
                     });
  }

  // Sets the deadline of one operation. Re-arming aborts the earlier wait, whose handler sees an
  // error and returns. The weak reference keeps a waiting timer from holding a finished connection
  // alive.
  void arm(asio::steady_timer& t) {
    t.expires_after(kBridgeIoTime);
    t.async_wait([w = weak_from_this()](beast::error_code ec) {
      auto self = w.lock();
      if (ec || !self) return;
      // Set before the close, which the operation's handler sees only as a plain error; the flag
      // lets it report a time-out instead.
      self->timed_out = true;
      beast::error_code ignored;
      self->socket().shutdown(tcp::socket::shutdown_both, ignored);
      self->socket().close(ignored);
    });
  }

  // Only for a request not yet upgraded, as it writes to `raw`. The connection ends after this one
  // response, even if the write fails.
  void answer(http::status status, std::string body) {
    reply.version(11);
    reply.result(status);
    reply.keep_alive(false);
    reply.set(http::field::content_type, "text/plain; charset=utf-8");
    reply.set(http::field::cache_control, "no-store");
    reply.body() = std::move(body);
    reply.prepare_payload();
    arm(write_timer);
    http::async_write(*raw, reply,
                      [self = shared_from_this()](beast::error_code, size_t) { self->finish(); });
  }

  void route() {
    auto& req = parser.get();
    std::string_view target = view(req.target());
    // The query is cut off first: "/control?x=1" is routed, "/control/" is not.
    if (target.substr(0, target.find('?')) != "/control") {
      return answer(http::status::not_found, "404 page not found\n");
    }
    // The claim comes second because a bridge may grant it only once: a request that fails the
    // checks must not use it up.
    if (!admitted(req, srv.endpoint) || !srv.claim()) {
      return answer(http::status::forbidden, std::string(kBridgeRefusal));
    }
    ws.emplace(std::move(*raw));
    raw.reset();
    // Only the name is answered, never the token. A browser that offered subprotocols drops the
    // connection if none is answered.
    const std::string sub = srv.endpoint.subprotocol;
    ws->set_option(websocket::stream_base::decorator([sub](websocket::response_type& res) {
      res.set(http::field::sec_websocket_protocol, sub);
    }));
    ws->read_message_max(srv.endpoint.max_message);
    arm(write_timer);
    ws->async_accept(req, [self = shared_from_this()](beast::error_code ec) {
      self->write_timer.cancel();
      if (ec || self->timed_out) {
        // The claim is already spent, so the session callback must hear of the failure too; the
        // bridge would otherwise go on waiting for a page.
        std::string why = self->timed_out ? "handshake time-out" : ec.message();
        self->finish();
        return self->srv.spawn_session(self, fail(kErrSocketFailed, why));
      }
      self->srv.spawn_session(self, static_cast<BridgeSocket*>(self.get()));
    });
  }

  // Runs `op` on the I/O task and waits for the status it reports (exactly once).
  Status on_io(std::function<void(std::function<void(Status)>)> op) {
    // The caller is blocked until `op` reports, so `op` may refer to the caller's locals. Calling
    // this on the I/O task would deadlock: it would wait for work that only it can run.
    auto done = std::make_shared<Queue<Status>>(1);
    asio::post(srv.io, [op = std::move(op), done] {
      op([done](Status s) {
        ignore_result(done->try_push(std::move(s)),
                      "one result per operation: the queue has room for it");
      });
    });
    auto r = done->pop(Context());
    if (!r) return fail(kErrSocketFailed, "the server stopped");
    return std::move(*r);
  }

  Result<Message> read() override {
    Message out;
    beast::flat_buffer in;
    Status s = on_io([&](std::function<void(Status)> report) {
      // close() sets the flag before it posts shut(): an operation that runs after that is refused
      // here, and one begun earlier is aborted by shut().
      if (closed) return report(fail(kErrSocketFailed, "closed"));
      timed_out = false;
      arm(read_timer);
      ws->async_read(in, [this, &out, report, self = shared_from_this()](beast::error_code ec,
                                                                         size_t) {
        read_timer.cancel();
        // Refusing a message closes the socket first: the refusal, not the close, is the end.
        if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
          return report(fail(kErrSocketMessageSize));
        }
        // Checked before `ec`, which after a time-out tells only of the closed socket.
        if (timed_out) return report(fail(kErrSocketTimeout));
        if (ec == websocket::error::closed) {
          // 1000, 1001 and a close without a status are an ordinary end; 1011, say, gives "closed
          // with 1011".
          auto code = ws->reason().code;
          if (code == websocket::close_code::normal || code == websocket::close_code::going_away ||
              code == websocket::close_code::none || code == websocket::close_code::no_status) {
            return report(fail(kErrSocketClosed));
          }
          return report(fail(kErrSocketFailed, "closed with " + std::to_string(code)));
        }
        if (ec) return report(fail(kErrSocketFailed, ec.message()));
        out.text = ws->got_text();
        report(ok());
      });
    });
    if (!s) return fail(s.error());
    out.data = beast::buffers_to_string(in.data());
    return out;
  }

  Status write_text(std::string_view text) override {
    // The stream allows one write at a time and all writes share one timer, so a second writer
    // waits here for the first.
    MutexLock lock(write_mu);
    std::string copy(text);
    return on_io([&](std::function<void(Status)> report) {
      if (closed) return report(fail(kErrSocketFailed, "closed"));
      arm(write_timer);
      ws->text(true);
      ws->async_write(asio::buffer(copy),
                      [this, report, self = shared_from_this()](beast::error_code ec, size_t) {
                        write_timer.cancel();
                        if (timed_out) return report(fail(kErrSocketTimeout));
                        if (ec) return report(fail(kErrSocketFailed, ec.message()));
                        report(ok());
                      });
    });
  }

  void close() override {
    // Only the first call acts. The shutdown is posted because the socket belongs to the I/O task,
    // and the reference it carries keeps the object alive until then.
    if (closed.exchange(true)) return;
    asio::post(srv.io, [self = shared_from_this()] { self->shut(); });
  }
};

void BridgeServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    // Any error ends the accept loop. stop() sets `stopping` before it closes the acceptor, so the
    // error caused by that close is not reported.
    if (ec) {
      bool ours;
      {
        MutexLock lock(mu);
        ours = stopping;
      }
      if (!ours && stopped) stopped(Error(kErrBridgeListen, ec.message()));
      return;
    }
    // With 16 connections held, the next is closed without an answer and accepting goes on.
    if (conns.size() >= kMaxBridgeConnections) {
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      auto c = std::make_shared<Conn>(*this, std::move(socket));
      conns.insert(c);
      c->start();
    }
    accept();
  });
}

// Gives the session its own task, since its blocking calls wait for the I/O task. The lock covers
// both check and spawn: stop() either finds the session to join or keeps it from starting.
void BridgeServer::Impl::spawn_session(std::shared_ptr<Conn> c, Result<BridgeSocket*> s) {
  MutexLock lock(mu);
  if (stopping) {
    c->closed = true;
    c->finish();
    return;
  }
  sessions.spawn([this, c, s = std::move(s)]() mutable {
    session(std::move(s));
    c->close();
    asio::post(io, [this, c] { conns.erase(c); });
  });
}

BridgeServer::BridgeServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Port 0 lets the system choose, and local_endpoint() tells the choice. Nothing is accepted until
// start(), so the caller can build its link from the port in between.
Result<std::unique_ptr<BridgeServer>> BridgeServer::listen() {
  auto impl = std::make_unique<Impl>();
  try {
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl->acceptor.open(ep.protocol());
    impl->acceptor.bind(ep);
    impl->acceptor.listen();
    impl->port = impl->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return fail(kErrBridgeListen, e.what());
  }
  return std::unique_ptr<BridgeServer>(new BridgeServer(std::move(impl)));
}

BridgeServer::~BridgeServer() { stop(); }

uint16_t BridgeServer::port() const { return impl_->port; }

// The callbacks are stored before the I/O task starts, so it needs no lock to read them. `claim`
// runs on that task and must not block; `session` may. What they capture must last until stop()
// returns.
void BridgeServer::start(BridgeEndpoint endpoint, std::function<bool()> claim,
                         std::function<void(Result<BridgeSocket*>)> session,
                         std::function<void(Error)> stopped) {
  Impl* p = impl_.get();
  p->endpoint = std::move(endpoint);
  p->claim = std::move(claim);
  p->session = std::move(session);
  p->stopped = std::move(stopped);
  asio::post(p->io, [p] { p->accept(); });
  p->io_task.spawn([p] {
    try {
      p->io.run();
    } catch (const std::exception& e) {
      if (p->stopped) p->stopped(Error(kErrBridgeListen, e.what()));
    }
  });
}

// Must not be called from a callback, as it joins the tasks they run on. A second call returns at
// once. Closing the sockets wakes blocked sessions, which lets the first join end.
void BridgeServer::stop() {
  Impl* p = impl_.get();
  {
    MutexLock lock(p->mu);
    if (p->stopping) return;
    p->stopping = true;
  }
  asio::post(p->io, [p] {
    beast::error_code ignored;
    p->acceptor.close(ignored);
    for (const auto& c : std::vector(p->conns.begin(), p->conns.end())) {
      c->closed = true;
      c->shut();
    }
  });
  // Sessions wait on the I/O task, so they end before it does.
  p->sessions.join();
  // Without the guard, run() returns once the handlers still queued, such as removals from
  // `conns`, have run.
  p->work.reset();
  p->io_task.join();
  // Not started, or the I/O task is gone: nothing more can run.
  p->io.stop();
  // Comes last because admitted() reads the token on the I/O task.
  OPENSSL_cleanse(p->endpoint.token.data(), p->endpoint.token.size());
}

}  // namespace cadrem::desktopcontrol
