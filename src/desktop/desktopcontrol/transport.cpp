// Beast and Asio stay in this one translation unit.
#include "desktop/desktopcontrol/transport.h"

#include <openssl/crypto.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <mutex>
#include <set>

#include "core/encoding.h"
#include "core/ignore.h"
#include "core/task_group.h"
#include "desktop/desktopcontrol/service.h"
#include "platform/files/directory.h"
#include "webassets/webassets.h"

namespace cadrem::desktopcontrol {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr int kReadTimeoutSeconds = 10;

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

std::string header(const http::request<http::string_body>& req, std::string_view name) {
  auto it = req.find(beast::string_view(name.data(), name.size()));
  return it == req.end() ? std::string() : std::string(it->value().data(), it->value().size());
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

struct LoopbackTransport::Impl {
  DesktopService& service;
  VideoHook video;
  std::string token;
  asio::io_context io;
  tcp::acceptor acceptor{io};
  uint16_t port = 0;
  std::string host;
  std::string origin;
  std::mutex mu;
  std::set<int> open;  // the connections' descriptors, for stop
  bool stopped = false;
  std::atomic<size_t> active{0};
  TaskGroup tasks;

  explicit Impl(DesktopService& s) : service(s) {}

  void accept() {
    acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
      if (ec) return;
      if (active.load() >= kMaxConnections) {
        beast::error_code ignored;
        socket.close(ignored);
      } else {
        serve(std::move(socket));
      }
      accept();
    });
  }

  void serve(tcp::socket socket) {
    int fd = socket.native_handle();
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      open.insert(fd);
    }
    ++active;
    timeval tv{kReadTimeoutSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    tasks.spawn([this, s = std::make_shared<tcp::socket>(std::move(socket)), fd]() mutable {
      try {
        handle(*s);
      } catch (const std::exception&) {
        // A broken connection ends here; nothing else depends on it.
      }
      {
        std::lock_guard lock(mu);
        open.erase(fd);
      }
      beast::error_code ignored;
      s->close(ignored);
      --active;
    });
  }

  void handle(tcp::socket& socket) {
    beast::flat_buffer buffer(8 * 1024);
    http::request_parser<http::string_body> parser;
    parser.header_limit(8 * 1024);
    parser.body_limit(kMaxCallBody);
    beast::error_code ec;
    http::read(socket, buffer, parser, ec);
    if (ec) return;
    auto& req = parser.get();
    http::response<http::string_body> res;
    res.version(11);
    res.keep_alive(false);
    res.set(http::field::cache_control, "no-store");
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    answer(req, res);
    res.prepare_payload();
    OPENSSL_cleanse(req.body().data(), req.body().size());
    http::write(socket, res, ec);
    OPENSSL_cleanse(res.body().data(), res.body().size());
  }

  void answer(const http::request<http::string_body>& req, http::response<http::string_body>& res) {
    auto forbid = [&] {
      res.result(http::status::forbidden);
      res.body() = "403 forbidden";
    };
    std::string_view target(req.target().data(), req.target().size());
    auto h = req.find(http::field::host);
    bool own_host =
        h != req.end() && std::string_view(h->value().data(), h->value().size()) == host;
    // The page itself: the files compiled into the program, to our own host name only.
    if (req.method() == http::verb::get && !target.starts_with("/rpc/")) {
      if (!own_host) return forbid();
      size_t cut = target.find_first_of("?#");
      std::string_view path = target.substr(0, cut);
      if (auto asset = webassets::find(path)) {
        res.result(http::status::ok);
        res.set(http::field::content_type,
                std::string(asset->content_type.data(), asset->content_type.size()));
        res.body().assign(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
        return;
      }
      PageRequest pr;
      pr.method = "GET";
      pr.path = std::string(path);
      if (cut != std::string_view::npos && target[cut] == '?') {
        std::string_view q = target.substr(cut + 1);
        pr.query = std::string(q.substr(0, q.find('#')));
      }
      pr.token = header(req, kTokenHeader);
      pr.video_header = header(req, "X-Cadrem-Video");
      pr.fetch_site = header(req, "Sec-Fetch-Site");
      // Video is the user's screen: only the page that holds the token reads it.
      if (video && is_video_path(path) && !equal_secret(pr.token, token)) return forbid();
      PageReply reply = page_fallback(pr, video);
      res.result(static_cast<http::status>(reply.status));
      if (!reply.content_type.empty()) res.set(http::field::content_type, reply.content_type);
      for (const auto& [name, value] : reply.headers) res.set(name, value);
      res.set(http::field::cache_control, "no-store");
      res.body() = std::move(reply.body);
      return;
    }
    if (req.method() != http::verb::post || !target.starts_with("/rpc/")) return forbid();
    std::string_view method = target.substr(5);
    if (!method_name(method)) return forbid();
    if (!own_host) return forbid();
    auto o = req.find(http::field::origin);
    if (o != req.end() && std::string_view(o->value().data(), o->value().size()) != origin) {
      return forbid();
    }
    auto t = req.find(kTokenHeader);
    if (t == req.end() ||
        !equal_secret(std::string_view(t->value().data(), t->value().size()), token)) {
      return forbid();
    }
    auto reply = service.call(method, req.body());
    if (reply) {
      res.result(http::status::ok);
      res.set(http::field::content_type, "application/json");
      res.body() = std::move(*reply);
    } else {
      res.result(http::status::bad_request);
      res.body() = reply.error().text();
    }
  }

  void stop() {
    {
      std::lock_guard lock(mu);
      if (stopped) return;
      stopped = true;
      for (int fd : open) ::shutdown(fd, SHUT_RDWR);
    }
    asio::post(io, [this] {
      beast::error_code ignored;
      acceptor.close(ignored);
    });
    tasks.join();
  }
};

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
  impl->accept();
  Impl* p = impl.get();
  impl->tasks.spawn([p] {
    try {
      p->io.run();
    } catch (const std::exception&) {
      // The acceptor has failed; calls in flight finish on their own tasks.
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
