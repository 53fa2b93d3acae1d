// HTTP and WebSocket clients on Boost.Beast over OpenSSL. With any_stream.cpp, the only
// translation units of the package that include Asio and Beast.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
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
#include <boost/system/system_error.hpp>
#include <cerrno>
#include <functional>
#include <future>
#include <thread>

#include "core/ascii.h"
#include "core/ignore.h"
#include "core/task_group.h"
#include "core/thread_annotations.h"
#include "peer/rendezvous/any_stream.h"
#include "peer/rendezvous/transport.h"

namespace cadrem::rendezvous {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using net::AnyStream;

// With this token a co_await yields the error code as part of a tuple and does not throw, which is
// why the calls below unpack into names such as [ec, n].
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto kClosingHandshakeLimit = std::chrono::seconds(2);

// A timer that runs `on_fire` on the I/O thread once its time comes, unless disarmed first. The
// generation check keeps a completion that was already queued from firing after a disarm.
class Watchdog {
 public:
  explicit Watchdog(asio::any_io_executor ex) : timer_(std::move(ex)) {}

  void arm(std::optional<SteadyTime> at, std::function<void()> on_fire) {
    // Arming clears the result of the previous use, so one watchdog can serve many operations in
    // turn. Without a time it stays unarmed, and fired() remains false.
    fired_ = false;
    armed_ = false;
    ++generation_;
    if (!at) return;
    armed_ = true;
    // Setting a new expiry cancels a wait still pending, whose handler then arrives with an error
    // and does nothing.
    timer_.expires_at(*at);
    timer_.async_wait([this, gen = generation_, fn = std::move(on_fire)](error_code ec) {
      // Suppose wait 4 has expired and is queued when the timer is disarmed and armed again as 5.
      // armed_ is true once more, and only the comparison of 4 with 5 stops the old callback from
      // ending the new operation.
      if (ec || !armed_ || gen != generation_) return;
      fired_ = true;
      armed_ = false;
      fn();
    });
  }
  void disarm() {
    armed_ = false;
    timer_.cancel();
  }
  bool fired() const { return fired_; }

 private:
  asio::steady_timer timer_;
  uint64_t generation_ = 0;
  bool armed_ = false;
  bool fired_ = false;
};

// Posts `fn` to the I/O executor when the context ends, for as long as the hook lives. The
// context may end on any thread; after the hook is gone nothing is posted.
class CancelHook {
 public:
  CancelHook(const Context& ctx, asio::any_io_executor ex, std::function<void()> fn)
      : state_(std::make_shared<State>(std::move(ex), std::move(fn))) {
    // The callback holds the state and not the hook, since it may run on another thread while the
    // hook is being destroyed.
    after_ = ctx.after_func([s = state_] {
      MutexLock lock(s->m);
      // Posting under the mutex is what lets the destructor promise that nothing is posted after
      // it.
      if (s->live) asio::post(s->ex, s->fn);
    });
  }
  ~CancelHook() {
    {
      // Waits out a callback that is just posting; one that comes later finds live false. A
      // function posted earlier may still run afterwards, so it must tolerate that, as the one in
      // WsConn::dial() does by checking dialing_.
      MutexLock lock(state_->m);
      state_->live = false;
    }
    after_.stop();
  }
  CancelHook(const CancelHook&) = delete;
  CancelHook& operator=(const CancelHook&) = delete;

 private:
  struct State {
    State(asio::any_io_executor e, std::function<void()> f) : ex(std::move(e)), fn(std::move(f)) {}
    Mutex m;
    bool live GUARDED_BY(m) = true;
    asio::any_io_executor ex;
    std::function<void()> fn;
  };
  std::shared_ptr<State> state_;
  AfterFunc after_;
};

Result<std::unique_ptr<ssl::context>> client_tls_context(const std::string& extra_ca_file) {
  auto c = std::make_unique<ssl::context>(ssl::context::tls_client);
  error_code ec;
  // With these versions switched off, TLS 1.2 is the lowest that can be negotiated. Every step
  // below runs only if the one before it succeeded, so ec keeps the first error.
  c->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
                 ec);
  if (!ec) c->set_default_verify_paths(ec);
  // The extra file adds to the system's trusted roots and does not replace them.
  if (!ec && !extra_ca_file.empty()) c->load_verify_file(extra_ca_file, ec);
  if (!ec) c->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return fail("TLS_CONFIGURATION_FAILED", ec.message());
  return c;
}

// Resolves the URL's host; "localhost" keeps its loopback addresses only.
asio::awaitable<Status> resolve(tcp::resolver& resolver, const Url& url,
                                std::vector<tcp::endpoint>& out, std::string_view code) {
  // An address needs no lookup, and so no resolver thread, which a process at its thread limit
  // could not start.
  std::string literal = url.host;
  // A URL writes an IPv6 literal in brackets, which make_address does not accept: "[::1]" has five
  // characters, and the three in the middle, "::1", are parsed.
  if (literal.size() > 2 && literal.front() == '[' && literal.back() == ']') {
    literal = literal.substr(1, literal.size() - 2);
  }
  boost::system::error_code parse_ec;
  const auto address = asio::ip::make_address(literal, parse_ec);
  if (!parse_ec) {
    out.emplace_back(address, url.effective_port());
    co_return Status{};
  }
  auto [ec, results] =
      co_await resolver.async_resolve(url.host, std::to_string(url.effective_port()), kTuple);
  if (ec) co_return fail(code, "resolve: " + ec.message());
  const bool localhost = url.host == "localhost";
  for (const auto& entry : results) {
    // If the resolver maps "localhost" to some other machine, that entry is dropped; when no
    // loopback entry is left, the failure below names this cause.
    if (localhost && !entry.endpoint().address().is_loopback()) continue;
    out.push_back(entry.endpoint());
  }
  if (out.empty()) {
    if (localhost) co_return fail(code, std::string(kLocalhostNotLoopback));
    co_return fail(code, "resolve: no address");
  }
  co_return Status{};
}

// ---------------------------------------------------------------------------------------------
// HTTP

class HttpExchange {
 public:
  HttpExchange(asio::io_context& ioc, ssl::context* tls, const HttpRequest& request, size_t limit)
      : request_(request),
        limit_(limit),
        tls_(tls),
        resolver_(ioc),
        socket_(ioc),
        dog_(ioc.get_executor()) {}

  // On the I/O thread: the context ended or the deadline passed.
  void abort() {
    // The flag covers an abort that lands when no socket is open yet: exchange() checks it after
    // resolving, since it would otherwise go on to connect past the deadline.
    aborted_ = true;
    resolver_.cancel();
    close();
  }
  void cancel() {
    cancelled_ = true;
    abort();
  }

  asio::awaitable<void> run(std::optional<SteadyTime> deadline) {
    // A missing deadline leaves the watchdog unarmed, and the exchange is then bounded only by the
    // context's cancellation.
    dog_.arm(deadline, [this] { abort(); });
    Status st = co_await exchange();
    // A pending timer counts as work for the io_context, so without this ioc.run() would not
    // return until the deadline.
    dog_.disarm();
    close();
    // exchange() stores a response itself; only a failure is written here.
    if (!st) result_ = std::unexpected(st.error());
  }

  std::optional<Result<HttpResponse>>& result() { return result_; }
  bool cancelled() const { return cancelled_; }
  bool timed_out() const { return dog_.fired(); }

 private:
  void close() {
    error_code ec;
    // After the connect the socket has been moved into stream_, so socket_ is closed only in the
    // stages before that.
    if (stream_) {
      stream_->close();
    } else if (socket_.is_open()) {
      socket_.close(ec);
    }
  }

  Status failure(std::string stage, const error_code& ec) const {
    return fail(kHttpRequestFailed, stage + ": " + ec.message());
  }

  asio::awaitable<Status> exchange() {
    std::vector<tcp::endpoint> endpoints;
    Status resolved = co_await resolve(resolver_, request_.url, endpoints, kHttpRequestFailed);
    if (!resolved) co_return resolved;
    if (aborted_) co_return fail(kHttpRequestFailed, "aborted");

    auto [cec, ep] = co_await asio::async_connect(socket_, endpoints, kTuple);
    if (cec) co_return failure("connect", cec);
    (void)ep;
    stream_.emplace(tls_ ? AnyStream::tls(std::move(socket_), *tls_)
                         : AnyStream::plain(std::move(socket_)));
    if (tls_) {
      if (!stream_->prepare_client(request_.url.host)) {
        co_return fail(kHttpRequestFailed, "tls set-up");
      }
      auto [hec] = co_await stream_->async_handshake(false, kTuple);
      if (hec) co_return failure("tls handshake", hec);
    }

    http::request<http::string_body> req;
    req.method(http::string_to_verb(request_.method));
    if (req.method() == http::verb::unknown) {
      co_return fail(kHttpRequestFailed, "method");
    }
    req.target(request_.url.target());
    req.version(11);
    req.set(http::field::host, request_.url.authority());
    req.set(http::field::user_agent, "cadrem");
    // set() replaces a field of the same name, so the caller's headers can override the host and
    // user agent above, and the last of several equal names wins.
    for (const HttpHeader& h : request_.headers) req.set(h.name, h.value);
    req.body() = request_.body;
    // A POST without a body still gets a Content-Length of 0, so the server does not have to guess
    // whether one follows.
    if (!request_.body.empty() || req.method() == http::verb::post) req.prepare_payload();

    auto [wec, wn] = co_await http::async_write(*stream_, req, kTuple);
    if (wec) co_return failure("write", wec);
    (void)wn;

    beast::flat_buffer buffer;
    http::response_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);  // the caller's limit applies below
    auto [rec, rn] = co_await http::async_read_header(*stream_, buffer, parser, kTuple);
    if (rec) co_return failure("read", rec);
    (void)rn;

    HttpResponse response;
    response.status = static_cast<int>(parser.get().result_int());
    for (const auto& field : parser.get()) {
      response.headers.push_back({std::string(field.name_string()), std::string(field.value())});
    }
    // The whole limit is allocated up front and the parser writes straight into it, so body_limit
    // is also the memory this takes.
    std::string body(limit_, '\0');
    size_t got = 0;
    while (!parser.is_done() && got < limit_) {
      parser.get().body().data = body.data() + got;
      parser.get().body().size = limit_ - got;
      auto [bec, bn] = co_await http::async_read(*stream_, buffer, parser, kTuple);
      (void)bn;
      // Beast leaves the unused space in size. With a limit of 100 and 30 bytes already held, size
      // starts at 70; if 50 more arrive it drops to 20, and got becomes 80.
      got = limit_ - parser.get().body().size;
      // need_buffer only says that the space offered is used up; the loop condition decides
      // whether to go on.
      if (bec == http::error::need_buffer) continue;
      if (bec) {
        // The status, headers and bytes received so far are still returned, with the error beside
        // them.
        response.body_error = failure("read body", bec).error();
        break;
      }
    }
    body.resize(got);
    response.body = std::move(body);
    // With a limit of 10 and a body of 25 bytes, the loop stops at got == 10 with the parser
    // unfinished, and the response is marked truncated. A body cut off by an error is marked the
    // same way.
    response.truncated = !parser.is_done();
    result_ = std::move(response);
    co_return Status{};
  }

  const HttpRequest& request_;
  const size_t limit_;
  ssl::context* tls_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  std::optional<AnyStream> stream_;
  Watchdog dog_;
  bool aborted_ = false;
  bool cancelled_ = false;
  std::optional<Result<HttpResponse>> result_;
};

// Asio refuses a descriptor or memory by throwing boost's system_error, which is not the
// standard one the core's guard knows: here, where Asio is called, it becomes that refusal (or
// the caller's failure for any other cause) instead of escaping into a thread that ends the
// process.
template <class T>
Result<T> guard_asio(std::string_view failure, const std::function<Result<T>()>& fn) {
  try {
    return fn();
  } catch (const boost::system::system_error& e) {
    const int v = e.code().value();
    // For example, EMFILE from the system category counts as exhaustion, while ECONNREFUSED gets
    // the caller's own failure code. The category is compared because the same number means
    // something else in another one.
    const bool refused = e.code().category() == boost::system::system_category() &&
                         (v == EMFILE || v == ENFILE || v == ENOMEM || v == EAGAIN || v == ENOBUFS);
    return fail(refused ? kErrResourceExhausted : failure, e.what());
  } catch (const std::system_error& e) {
    return fail(kErrResourceExhausted, e.what());
  } catch (const std::bad_alloc& e) {
    return fail(kErrResourceExhausted, e.what());
  }
}

Result<HttpResponse> exchange_once(const Context& ctx, const HttpRequest& request, size_t limit,
                                   ssl::context* tls) {
  // The exchange runs on the calling thread. The io_context is declared before the exchange, so it
  // outlives the resolver, socket and timer that use it.
  asio::io_context ioc(1);
  HttpExchange x(ioc, tls, request, limit);
  bool crashed = false;
  asio::co_spawn(ioc, x.run(ctx.deadline_on(real_steady_clock())),
                 [&crashed](std::exception_ptr e) {
                   if (e) crashed = true;
                 });
  {
    // The hook must be gone before x is. A cancel posted after run() has returned is never
    // executed, because nothing runs this io_context again.
    CancelHook hook(ctx, ioc.get_executor(), [&x] { x.cancel(); });
    ioc.run();
  }
  // An exception that escapes the coroutine ends up here and not in guard_asio(), since co_spawn
  // hands it to the completion handler.
  if (crashed || !x.result()) return fail(kHttpRequestFailed, "internal error");
  Result<HttpResponse>& result = *x.result();
  if (x.cancelled() || x.timed_out()) {
    // The context's end, not the socket error it caused, is what the caller should see.
    Error cause =
        Error::wrap(kHttpRequestFailed, ctx.err().value_or(Error(kContextDeadlineExceeded)));
    // A response that was complete before the context ended is returned unchanged; only a failure
    // or a broken body takes the new cause.
    if (!result) return std::unexpected(cause);
    if (result->body_error) result->body_error = cause;
  }
  return std::move(result);
}

Result<HttpResponse> run_exchange(const Context& ctx, const HttpRequest& request, size_t limit,
                                  ssl::context* tls) {
  return guard_asio<HttpResponse>(kHttpRequestFailed,
                                  [&] { return exchange_once(ctx, request, limit, tls); });
}

class BeastHttpTransport final : public HttpTransport {
 public:
  explicit BeastHttpTransport(HttpTransportOptions options) : options_(std::move(options)) {}

  Result<HttpResponse> round_trip(const Context& ctx, const HttpRequest& request,
                                  size_t body_limit) override {
    // An ended context is refused before any socket is opened or certificate loaded.
    if (auto e = ctx.err()) return fail_wrap(kHttpRequestFailed, *e);
    if (request.url.scheme == "http") return run_exchange(ctx, request, body_limit, nullptr);
    if (request.url.scheme != "https") {
      return fail(kHttpRequestFailed, "unsupported scheme");
    }
    CADREM_ASSIGN(auto tls, client_tls_context(options_.extra_ca_file));
    // run_exchange() blocks until the exchange is over, so the local TLS context outlives the
    // stream that refers to it.
    return run_exchange(ctx, request, body_limit, tls.get());
  }

 private:
  const HttpTransportOptions options_;
};

// ---------------------------------------------------------------------------------------------
// WebSocket

class WsConn final : public WebSocketConn {
 public:
  explicit WsConn(std::unique_ptr<ssl::context> tls)
      : work_(asio::make_work_guard(ioc_)),
        tls_(std::move(tls)),
        resolver_(ioc_),
        socket_(ioc_),
        dial_dog_(ioc_.get_executor()),
        write_dog_(ioc_.get_executor()) {
    // Started in the constructor's body, when all the members the thread will use exist.
    thread_.spawn([this] { ioc_.run(); });
  }

  ~WsConn() override {
    // Every operation has finished by now; what may remain are Beast's own timers, which would
    // keep the loop running until they expire.
    asio::post(ioc_, [this] {
      ignore_result(close_socket(), "shutting down: nobody is left to hear how the close went");
      ioc_.stop();
    });
    // The loop may end only now that the closing work has been posted; the join then makes sure no
    // handler touches the members while they are destroyed. This must not run on the I/O thread,
    // which would wait for itself.
    work_.reset();
    thread_.join();
  }

  Status dial(const Context& ctx, const Url& url, const WebSocketDialOptions& options,
              SteadyTime deadline) {
    Status out = fail(kWebSocketDialFailed, "internal error");
    {
      CancelHook hook(ctx, ioc_.get_executor(), [this] {
        // A cancel that was posted just before the hook went away can run after the dial has
        // finished, and must not close a connection already in use.
        if (!dialing_) return;
        dial_cancelled_ = true;
        abort_dial();
      });
      run_sync(do_dial(url, options, deadline, &out));
    }
    if (out) return out;
    // The deadline may have come from the context or from the handshake timeout. If the timer
    // fired and the context has ended too, the context's error is reported; if not, it was the
    // handshake that took too long.
    if (dial_cancelled_ || (dial_timed_out_ && ctx.done())) {
      return fail_wrap(kWebSocketDialFailed, ctx.err().value_or(Error(kContextCanceled)));
    }
    if (dial_timed_out_) return fail(kWebSocketDialFailed, "handshake timeout");
    return out;
  }

  Result<WebSocketMessage> read() override {
    // Reads have a mutex of their own, so a read waiting for the other side does not hold up
    // writes. Beast allows one read and one write at a time, not two of a kind.
    MutexLock lock(read_mu_);
    Result<WebSocketMessage> out = fail(kWebSocketIoFailed, "internal error");
    run_sync(do_read(&out));
    return out;
  }

  Status write_text(std::string_view data, SteadyTime deadline) override {
    MutexLock lock(write_mu_);
    Status out = fail(kWebSocketIoFailed, "internal error");
    run_sync(do_write(std::string(data), deadline, &out));
    return out;
  }

  Status write_close(uint16_t code, std::string_view reason, SteadyTime deadline) override {
    // Shares the mutex with write_text() because both use write_dog_, and arming it for one would
    // drop the deadline of the other.
    MutexLock lock(write_mu_);
    Status out = fail(kWebSocketIoFailed, "internal error");
    run_sync(do_close(code, std::string(reason), deadline, &out));
    return out;
  }

  Status close() override {
    // Takes neither read_mu_ nor write_mu_, so it can end an operation that is still waiting. The
    // first result is kept, and later calls return the same one without touching the socket.
    MutexLock lock(close_mu_);
    if (close_result_) return *close_result_;
    std::promise<Status> p;
    auto f = p.get_future();
    asio::post(ioc_, [this, &p] { p.set_value(close_socket()); });
    close_result_ = f.get();
    return *close_result_;
  }

 private:
  // Compression is never negotiated, so the stream is built without it (no zlib code).
  using Ws = websocket::stream<AnyStream, false>;

  // Runs one coroutine on the I/O thread and waits for it.
  void run_sync(asio::awaitable<void> op) {
    // The promise and the caller's result live on the calling stack, which holds because the wait
    // lasts until the coroutine has ended. Called on the I/O thread it would wait for itself for
    // ever.
    std::promise<void> done;
    auto f = done.get_future();
    // An exception is dropped here; the caller's result then keeps the "internal error" it was set
    // to beforehand.
    asio::co_spawn(ioc_, std::move(op), [&done](std::exception_ptr) { done.set_value(); });
    f.wait();
  }

  // I/O thread only.
  Status close_socket() {
    error_code ec;
    // The socket lives in socket_ until the connect succeeds and inside ws_ from then on.
    if (ws_) {
      ec = ws_->next_layer().close();
    } else if (socket_.is_open()) {
      socket_.close(ec);
    }
    if (ec) return fail(kWebSocketIoFailed, "close: " + ec.message());
    return {};
  }

  void abort_dial() {
    // Cancelling the resolver ends a lookup in progress; closing the socket ends whichever later
    // stage has been reached.
    resolver_.cancel();
    ignore_result(close_socket(), "the dial is abandoned; its own error is what the caller sees");
  }

  Status io_failure(const error_code& ec) {
    if (ec == websocket::error::message_too_big) {
      return fail(kWebSocketMessageTooLarge, ec.message());
    }
    if (ec == websocket::error::closed && ws_) {
      const auto& reason = ws_->reason();
      // A peer that closes with code 1000 and the reason "bye" is reported as "1000 bye".
      return fail(kWebSocketClosed,
                  std::to_string(reason.code) + " " + std::string(reason.reason.c_str()));
    }
    return fail(kWebSocketIoFailed, ec.message());
  }

  asio::awaitable<void> do_dial(Url url, WebSocketDialOptions options, SteadyTime deadline,
                                Status* out) {
    dial_dog_.arm(deadline, [this] {
      dial_timed_out_ = true;
      abort_dial();
    });
    *out = co_await dial_steps(url, options);
    dial_dog_.disarm();
    // Cleared on the I/O thread before dial() wakes up, so a late cancel either ran during the
    // dial or finds it over.
    dialing_ = false;
  }

  asio::awaitable<Status> dial_steps(const Url& url, const WebSocketDialOptions& options) {
    const std::string code(kWebSocketDialFailed);
    std::vector<tcp::endpoint> endpoints;
    Status resolved = co_await resolve(resolver_, url, endpoints, kWebSocketDialFailed);
    if (!resolved) co_return resolved;
    // The cancel or timeout may have struck with the lookup already finished and no socket open to
    // close, so it is checked before a new one is opened.
    if (dial_cancelled_ || dial_timed_out_) co_return fail(code, "aborted");

    auto [cec, ep] = co_await asio::async_connect(socket_, endpoints, kTuple);
    if (cec) co_return fail(code, "connect: " + cec.message());
    (void)ep;
    ws_.emplace(tls_ ? AnyStream::tls(std::move(socket_), *tls_)
                     : AnyStream::plain(std::move(socket_)));
    if (tls_) {
      if (!ws_->next_layer().prepare_client(url.host)) co_return fail(code, "tls set-up");
      auto [hec] = co_await ws_->next_layer().async_handshake(false, kTuple);
      if (hec) co_return fail(code, "tls handshake: " + hec.message());
    }

    websocket::stream_base::timeout timeouts{};
    // dial_dog_ already bounds the whole dial. With no idle timeout, a connection that stays quiet
    // is not cut either.
    timeouts.handshake_timeout = websocket::stream_base::none();
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_->set_option(timeouts);
    websocket::permessage_deflate pmd;
    pmd.client_enable = false;
    pmd.server_enable = false;
    ws_->set_option(pmd);
    // Each message goes out as a single frame, whatever its size.
    ws_->auto_fragment(false);
    // A longer message fails the read with message_too_big, which io_failure() reports under its
    // own code.
    ws_->read_message_max(options.read_limit);
    ws_->set_option(websocket::stream_base::decorator(
        [headers = options.headers](websocket::request_type& req) {
          req.set(http::field::user_agent, "cadrem");
          for (const HttpHeader& h : headers) req.set(h.name, h.value);
        }));

    websocket::response_type response;
    const std::string host = url.authority();
    const std::string target = url.target();
    auto [wec] = co_await ws_->async_handshake(response, host, target, kTuple);
    if (wec) {
      const unsigned status = response.result_int();
      // A server that answers 403 is reported as refused with "status 403". A 101 whose other
      // fields Beast rejects falls through to the general handshake failure.
      if (status != 0 && status != 101) {
        co_return fail(kWebSocketHandshakeRefused, "status " + std::to_string(status));
      }
      co_return fail(code, "handshake: " + wec.message());
    }
    // Bounds the closing handshake Beast runs by itself when it fails the connection (a message
    // over the read limit), so a silent server cannot hold the reader.
    timeouts.handshake_timeout = kClosingHandshakeLimit;
    ws_->set_option(timeouts);
    co_return Status{};
  }

  asio::awaitable<void> do_read(Result<WebSocketMessage>* out) {
    if (!ws_) co_return;
    // A new buffer for each call, since async_read completes with exactly one whole message.
    beast::flat_buffer buffer;
    auto [ec, n] = co_await ws_->async_read(buffer, kTuple);
    (void)n;
    if (ec) {
      *out = std::unexpected(io_failure(ec).error());
      co_return;
    }
    *out = WebSocketMessage{ws_->got_text(), beast::buffers_to_string(buffer.data())};
  }

  asio::awaitable<void> do_write(std::string data, SteadyTime deadline, Status* out) {
    if (!ws_) co_return;
    // Closing the socket is what ends an overdue write, so a missed deadline costs the whole
    // connection and not just this message.
    write_dog_.arm(deadline, [this] {
      ignore_result(close_socket(), "the overdue write reports the timeout itself");
    });
    ws_->text(true);
    auto [ec, n] = co_await ws_->async_write(asio::buffer(data), kTuple);
    (void)n;
    const bool late = write_dog_.fired();
    write_dog_.disarm();
    // Lateness takes precedence over ec, which would only show the abort caused by the closed
    // socket. It also counts if the write itself just got through, because the socket is closed by
    // then.
    if (late) {
      *out = fail(kWebSocketIoFailed, "write deadline exceeded");
    } else if (ec) {
      *out = io_failure(ec);
    } else {
      *out = Status{};
    }
  }

  asio::awaitable<void> do_close(uint16_t code, std::string reason, SteadyTime deadline,
                                 Status* out) {
    if (!ws_) co_return;
    // async_close sends the close frame and then waits for the peer's, so the deadline also covers
    // a peer that never answers.
    write_dog_.arm(deadline, [this] {
      ignore_result(close_socket(), "the overdue write reports the timeout itself");
    });
    websocket::close_reason cr;
    cr.code = code;
    cr.reason = reason;
    auto [ec] = co_await ws_->async_close(cr, kTuple);
    const bool late = write_dog_.fired();
    write_dog_.disarm();
    if (late) {
      *out = fail(kWebSocketIoFailed, "close deadline exceeded");
    } else if (ec) {
      *out = io_failure(ec);
    } else {
      *out = Status{};
    }
  }

  asio::io_context ioc_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  // Declared before ws_ and so destroyed after it, as the TLS stream keeps a reference to the
  // context. It is null for a "ws" URL, and dial_steps() takes that as the sign to stay on plain
  // TCP.
  std::unique_ptr<ssl::context> tls_;
  tcp::resolver resolver_;
  tcp::socket socket_;
  std::optional<Ws> ws_;
  Watchdog dial_dog_;
  Watchdog write_dog_;
  // I/O thread only.
  bool dialing_ = true;
  bool dial_cancelled_ = false;
  bool dial_timed_out_ = false;

  Mutex read_mu_;
  Mutex write_mu_;
  Mutex close_mu_;
  std::optional<Status> close_result_ GUARDED_BY(close_mu_);
  TaskGroup thread_;
};

Result<std::shared_ptr<WebSocketConn>> dial_with(const Context& ctx, const Url& url,
                                                 const WebSocketDialOptions& options,
                                                 std::unique_ptr<ssl::context> tls) {
  // Asio times the socket: every bound is on the real clock.
  SteadyTime deadline = real_steady_clock().now() + options.handshake_timeout;
  // With a handshake timeout of 10 seconds and 4 left in the context, the dial gets 4.
  if (auto d = ctx.deadline_on(real_steady_clock()); d && *d < deadline) deadline = *d;
  return guard_asio<std::shared_ptr<WebSocketConn>>(
      kWebSocketDialFailed, [&]() -> Result<std::shared_ptr<WebSocketConn>> {
        auto conn = std::make_shared<WsConn>(std::move(tls));
        // When the dial fails, conn is the only owner, so returning here destroys it and joins its
        // I/O thread.
        CADREM_TRY(conn->dial(ctx, url, options, deadline));
        return std::shared_ptr<WebSocketConn>(std::move(conn));
      });
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    // Names match without regard to case, and the first of several equal fields is returned.
    if (ascii_equal_fold(h.name, name)) return h.value;
  }
  return std::nullopt;
}

std::shared_ptr<HttpTransport> default_http_transport() {
  // Created on first use and kept for the life of the process, which is why http_exchange() may
  // hold on to the bare pointer.
  static const std::shared_ptr<HttpTransport> transport =
      std::make_shared<BeastHttpTransport>(HttpTransportOptions{});
  return transport;
}

std::shared_ptr<HttpTransport> new_http_transport(HttpTransportOptions options) {
  return std::make_shared<BeastHttpTransport>(std::move(options));
}

Result<HttpResponse> http_exchange(const Context& ctx, HttpTransport* transport,
                                   const HttpRequest& request, size_t body_limit,
                                   std::string_view redirect_code) {
  if (transport == nullptr) transport = default_http_transport().get();
  CADREM_ASSIGN(HttpResponse response, transport->round_trip(ctx, request, body_limit));
  switch (response.status) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      // Redirects are refused and not followed, with the caller's code as the cause. One without a
      // Location field is handed back as an ordinary response.
      if (response.header("Location")) {
        return fail_wrap(kHttpRequestFailed, Error(redirect_code));
      }
      break;
    default:
      break;
  }
  return response;
}

Result<std::shared_ptr<WebSocketConn>> dial_websocket(const Context& ctx, const Url& url,
                                                      const WebSocketDialOptions& options) {
  // An ended context is turned away before a connection object and its thread are created.
  if (auto e = ctx.err()) return fail_wrap(kWebSocketDialFailed, *e);
  if (url.scheme == "ws") return dial_with(ctx, url, options, nullptr);
  if (url.scheme != "wss") return fail(kWebSocketDialFailed, "unsupported scheme");
  CADREM_ASSIGN(auto tls, client_tls_context(options.extra_ca_file));
  return dial_with(ctx, url, options, std::move(tls));
}

}  // namespace cadrem::rendezvous
