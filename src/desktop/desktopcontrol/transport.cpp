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
#include "core/task_group.h"
#include "desktop/desktopcontrol/service.h"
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

}  // namespace

struct LoopbackTransport::Impl {
  DesktopService& service;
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
      std::string_view path = target.substr(0, target.find_first_of("?#"));
      auto asset = webassets::find(path);
      if (!asset) {
        res.result(http::status::not_found);
        res.body() = "404 page not found";
        return;
      }
      res.result(http::status::ok);
      res.set(http::field::content_type,
              std::string(asset->content_type.data(), asset->content_type.size()));
      res.body().assign(reinterpret_cast<const char*>(asset->bytes.data()), asset->bytes.size());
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
                                                                    EntropySource& entropy) {
  auto impl = std::make_unique<Impl>(service);
  std::array<uint8_t, 32> raw{};
  CADREM_TRY(entropy.read(raw));
  impl->token = hex_encode(ByteView(raw.data(), raw.size()));
  OPENSSL_cleanse(raw.data(), raw.size());
  try {
    tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), 0);
    impl->acceptor.open(ep.protocol());
    impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl->acceptor.bind(ep);
    impl->acceptor.listen();
    impl->port = impl->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    return fail("DESKTOP_TRANSPORT_UNAVAILABLE", e.what());
  }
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

std::string LoopbackTransport::page_url() const {
  return "http://" + impl_->host + "/#" + impl_->token;
}

const std::string& LoopbackTransport::token() const { return impl_->token; }

void LoopbackTransport::stop() { impl_->stop(); }

}  // namespace cadrem::desktopcontrol
