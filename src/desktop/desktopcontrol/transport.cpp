// Beast and Asio stay in this one translation unit.
#include "desktop/desktopcontrol/transport.h"

#include <openssl/crypto.h>

#include <array>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "core/encoding.h"
#include "core/ignore.h"
#include "core/task_group.h"
#include "core/thread_annotations.h"
#include "desktop/desktopcontrol/service.h"
#include "platform/files/directory.h"
#include "webassets/webassets.h"

namespace cadrem::desktopcontrol {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

bool method_name(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool equal_secret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The kept port, when the file holds one; anything else reads as none.
uint16_t kept_port(const std::string& base) {
  if (base.empty()) return 0;
  auto dir = platform::Directory::open(base);
  if (!dir) return 0;
  auto bytes = dir->read_private_file(kPortFile, 16);
  if (!bytes) return 0;
  std::string_view text(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  uint32_t port = 0;
  if (text.empty() || text.size() > 5) return 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    port = port * 10 + static_cast<uint32_t>(c - '0');
  }
  return port > 0 && port <= 65535 ? static_cast<uint16_t>(port) : 0;
}

// A port that cannot be kept costs the page its stored state on the next start, nothing more.
void keep_port(const std::string& base, uint16_t port) {
  if (base.empty()) return;
  auto dir = platform::Directory::open(base);
  if (!dir) return;
  std::string text = std::to_string(port);
  ignore_result(dir->replace_file(
                    kPortFile, ByteView(reinterpret_cast<const uint8_t*>(text.data()), text.size()),
                    ".browser-port-", ".tmp"),
                "the port file is a hint for the launcher; the service runs without it");
}

bool listen_on(tcp::acceptor& acceptor, uint16_t port) {
  beast::error_code ec;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  if (acceptor.is_open()) acceptor.close(ec);
  acceptor.open(ep.protocol(), ec);
  if (ec) return false;
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  return !ec;
}

}  // namespace

bool is_video_path(std::string_view path) { return path.starts_with("/video/"); }

PageReply page_fallback(const PageRequest& r, const VideoHook& video) {
  if (video && is_video_path(r.path)) return video(r);
  PageReply out;
  out.status = 404;
  out.content_type = "text/plain; charset=utf-8";
  out.body = std::string(kNotFoundBody);
  return out;
}

struct Conn;

struct LoopbackTransport::Impl {
  DesktopService& service;
  VideoHook video;
  std::string token;
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
  tcp::acceptor acceptor{io};
  asio::steady_timer retry{io};
  uint16_t port = 0;
  std::string host;
  std::string origin;
  // The network task's alone: the pending connections by age, and those holding a slot.
  uint64_t next_seq = 0;
  std::map<uint64_t, std::shared_ptr<Conn>> pending;
  std::set<std::shared_ptr<Conn>> trusted;
  Mutex mu;
  bool stopped GUARDED_BY(mu) = false;
  TaskGroup calls;
  TaskGroup net;

  explicit Impl(DesktopService& s) : service(s) {}

  void accept();
  // Starts `fn` on a task of its own; false once stopping.
  bool spawn_call(UniqueFunction<void()> fn) {
    MutexLock lock(mu);
    if (stopped) return false;
    calls.spawn(std::move(fn));
    return true;
  }
  bool stopping() {
    MutexLock lock(mu);
    return stopped;
  }
  void stop();
};

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;
using Clock = std::chrono::steady_clock;  // real clock: Beast's stream deadlines run on it

// What an answer waits for once written before a request's unread rest: the peer then sees the
// answer rather than a reset.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr auto kAcceptRetry = std::chrono::milliseconds(50);
constexpr size_t kHeaderBytes = 8 * 1024;

size_t count(const Request& req, http::field f) {
  auto [first, last] = req.equal_range(f);
  return static_cast<size_t>(std::distance(first, last));
}

std::string_view view(beast::string_view s) { return {s.data(), s.size()}; }

// The value of a field given exactly once; empty otherwise.
std::string single(const Request& req, std::string_view name) {
  auto [first, last] = req.equal_range(beast::string_view(name.data(), name.size()));
  if (first == last || std::next(first) != last) return {};
  return std::string(view(first->value()));
}

void plain(Response& res, http::status status, std::string_view body) {
  res.result(status);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = std::string(body);
}

}  // namespace

// One connection, one request. Every step but the call itself runs on the network task.
struct Conn : std::enable_shared_from_this<Conn> {
  enum class Route { kAnswer, kCall, kVideo };

  LoopbackTransport::Impl& srv;
  beast::tcp_stream stream;
  beast::flat_buffer buffer;
  http::request_parser<http::string_body> parser;
  Response res;
  PageRequest page;  // for kVideo
  const Clock::time_point started = Clock::now();  // real clock: the request deadline's start
  const uint64_t seq;
  bool has_slot = false;
  bool done = false;
  std::array<char, 4096> drained{};

  Conn(LoopbackTransport::Impl& s, tcp::socket socket, uint64_t n)
      : srv(s), stream(std::move(socket)), seq(n) {}

  void start() {
    parser.header_limit(kHeaderBytes);
    // The body's limit depends on who asks: set once the header is read.
    parser.body_limit(boost::none);
    stream.expires_after(kPendingHeaderTime);
    http::async_read_header(stream, buffer, parser,
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (ec) return self->finish();
                              self->on_header();
                            });
  }

  void finish() {
    if (done) return;
    done = true;
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.close();
    if (has_slot) {
      srv.trusted.erase(shared_from_this());
    } else {
      srv.pending.erase(seq);
    }
  }

  // Moves this connection from the pending ones to a slot; false when every slot is taken.
  bool take_slot() {
    if (srv.trusted.size() >= kMaxConnections) return false;
    srv.pending.erase(seq);
    srv.trusted.insert(shared_from_this());
    has_slot = true;
    return true;
  }

  void on_header() {
    res.version(11);
    res.keep_alive(false);
    res.set(http::field::cache_control, "no-store");
    plain(res, http::status::forbidden, "403 forbidden");
    Route route = judge(parser.get());
    if (route == Route::kAnswer) return write();
    if (!take_slot()) {
      plain(res, http::status::service_unavailable, kErrTransportBusy);
      return write();
    }
    auto length = parser.content_length();
    if (length && *length > kMaxCallBody) return too_large();
    parser.body_limit(kMaxCallBody);
    stream.expires_at(started + kRequestTime);
    http::async_read(stream, buffer, parser,
                     [self = shared_from_this(), route](beast::error_code ec, size_t) {
                       if (ec == http::error::body_limit) return self->too_large();
                       if (ec) return self->finish();
                       self->call(route);
                     });
  }

  void too_large() {
    auto& body = parser.get().body();
    OPENSSL_cleanse(body.data(), body.size());
    body.clear();
    plain(res, http::status::payload_too_large, kRequestTooLarge);
    write();
  }

  // The answer for a request without the token, or the route of one with it.
  Route judge(const Request& req) {
    if (count(req, http::field::host) > 1 || count(req, http::field::origin) > 1) {
      plain(res, http::status::bad_request, kRequestInvalid);
      return Route::kAnswer;
    }
    std::string_view target = view(req.target());
    const bool own_host = single(req, "Host") == srv.host;
    const std::string offered = single(req, kTokenHeader);
    const bool with_token = equal_secret(offered, srv.token);
    // The page itself: the files compiled into the program, to our own host name only.
    if (req.method() == http::verb::get && !target.starts_with("/rpc/")) {
      if (!own_host) return Route::kAnswer;
      size_t cut = target.find_first_of("?#");
      std::string_view path = target.substr(0, cut);
      if (auto asset = webassets::find(path)) {
        res.result(http::status::ok);
        res.set(http::field::content_type,
                std::string(asset->content_type.data(), asset->content_type.size()));
        res.body().assign(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
        return Route::kAnswer;
      }
      page.method = "GET";
      page.path = std::string(path);
      if (cut != std::string_view::npos && target[cut] == '?') {
        std::string_view q = target.substr(cut + 1);
        page.query = std::string(q.substr(0, q.find('#')));
      }
      page.token = offered;
      page.video_header = single(req, kVideoHeader);
      page.fetch_site = single(req, "Sec-Fetch-Site");
      if (srv.video && is_video_path(path)) {
        // Video is the user's screen: only the page that holds the token reads it.
        return with_token ? Route::kVideo : Route::kAnswer;
      }
      fill(page_fallback(page, srv.video));
      return Route::kAnswer;
    }
    if (req.method() != http::verb::post || !target.starts_with("/rpc/")) return Route::kAnswer;
    if (!method_name(target.substr(5)) || !own_host) return Route::kAnswer;
    auto o = req.find(http::field::origin);
    if (o != req.end() && view(o->value()) != srv.origin) return Route::kAnswer;
    return with_token ? Route::kCall : Route::kAnswer;
  }

  void fill(PageReply reply) {
    res.result(static_cast<http::status>(reply.status));
    if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
    for (const auto& [name, value] : reply.headers) res.set(name, value);
    res.set(http::field::cache_control, "no-store");
    res.body() = std::move(reply.body);
  }

  // The service's method or the video hook, on a task of its own; the answer goes back to the
  // network task.
  void call(Route route) {
    auto self = shared_from_this();
    bool started_call = srv.spawn_call([self, route] {
      try {
        if (route == Route::kVideo) {
          self->fill(page_fallback(self->page, self->srv.video));
        } else {
          auto& req = self->parser.get();
          std::string_view method = view(req.target()).substr(5);
          auto reply = self->srv.service.call(method, req.body());
          OPENSSL_cleanse(req.body().data(), req.body().size());
          if (reply) {
            self->res.result(http::status::ok);
            self->res.set(http::field::content_type, "application/json");
            self->res.body() = std::move(*reply);
          } else {
            plain(self->res, http::status::bad_request, reply.error().text());
          }
        }
      } catch (const std::exception&) {
        // A call that threw loses its own connection only.
        asio::post(self->srv.io, [self] { self->finish(); });
        return;
      }
      asio::post(self->srv.io, [self] { self->write(); });
    });
    if (!started_call) finish();
  }

  void write() {
    if (done) return;
    res.prepare_payload();
    stream.expires_after(kAnswerTime);
    http::async_write(stream, res, [self = shared_from_this()](beast::error_code ec, size_t) {
      OPENSSL_cleanse(self->res.body().data(), self->res.body().size());
      if (ec || self->parser.is_done()) return self->finish();
      self->linger();
    });
  }

  void linger() {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream.expires_after(kLingerTime);
    drain();
  }

  void drain() {
    stream.async_read_some(asio::buffer(drained),
                           [self = shared_from_this()](beast::error_code ec, size_t) {
                             if (ec) return self->finish();
                             self->drain();
                           });
  }
};

void LoopbackTransport::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (stopping() || !acceptor.is_open()) {
      beast::error_code ignored;
      socket.close(ignored);
      return;
    }
    if (ec) {
      // Out of descriptors, say: try again shortly rather than stop listening.
      retry.expires_after(kAcceptRetry);
      retry.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    // A client that holds no slot cannot keep one: the oldest pending connection makes room.
    if (pending.size() >= kMaxPendingConnections) {
      auto oldest = pending.begin()->second;
      oldest->finish();
    }
    auto c = std::make_shared<Conn>(*this, std::move(socket), ++next_seq);
    pending.emplace(c->seq, c);
    c->start();
    accept();
  });
}

void LoopbackTransport::Impl::stop() {
  {
    MutexLock lock(mu);
    if (stopped) return;
    stopped = true;
  }
  asio::post(io, [this] {
    beast::error_code ignored;
    acceptor.close(ignored);
    retry.cancel();
    std::vector<std::shared_ptr<Conn>> all;
    for (auto& [seq, c] : pending) all.push_back(c);
    all.insert(all.end(), trusted.begin(), trusted.end());
    for (auto& c : all) c->finish();
  });
  // Calls post their answers to the network task, so they end before it does.
  calls.join();
  work.reset();
  net.join();
  io.stop();
}

LoopbackTransport::LoopbackTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<LoopbackTransport>> LoopbackTransport::start(DesktopService& service,
                                                                    EntropySource& entropy,
                                                                    TransportOptions options) {
  auto impl = std::make_unique<Impl>(service);
  impl->video = std::move(options.video);
  std::array<uint8_t, 32> raw{};
  CADREM_TRY(entropy.read(raw));
  impl->token = hex_encode(ByteView(raw.data(), raw.size()));
  OPENSSL_cleanse(raw.data(), raw.size());
  uint16_t kept = kept_port(options.base);
  try {
    if (kept == 0 || !listen_on(impl->acceptor, kept)) {
      if (!listen_on(impl->acceptor, 0)) return fail("DESKTOP_TRANSPORT_UNAVAILABLE", "listen");
    }
    impl->port = impl->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return fail("DESKTOP_TRANSPORT_UNAVAILABLE", e.what());
  }
  if (impl->port != kept) keep_port(options.base, impl->port);
  impl->host = "127.0.0.1:" + std::to_string(impl->port);
  impl->origin = "http://" + impl->host;
  Impl* p = impl.get();
  asio::post(p->io, [p] { p->accept(); });
  p->net.spawn([p] {
    for (;;) {
      try {
        p->io.run();
        return;
      } catch (const std::exception&) {
        // A handler that threw loses its own operation only; the loop goes on.
      }
    }
  });
  return std::unique_ptr<LoopbackTransport>(new LoopbackTransport(std::move(impl)));
}

LoopbackTransport::~LoopbackTransport() { stop(); }

uint16_t LoopbackTransport::port() const { return impl_->port; }

std::string LoopbackTransport::page_origin() const { return impl_->origin; }

std::string LoopbackTransport::page_url() const {
  return "http://" + impl_->host + "/#" + impl_->token;
}

const std::string& LoopbackTransport::token() const { return impl_->token; }

void LoopbackTransport::stop() { impl_->stop(); }

}  // namespace cadrem::desktopcontrol
