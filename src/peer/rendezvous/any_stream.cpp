/*
 * Puts a plain TCP socket and a TLS stream behind one set of virtual calls, so that AnyStream can
 * pass on reads, writes, handshakes and teardown without knowing which it holds. The factories
 * plain() and tls() take over a connected socket and choose the implementation. Each operation
 * binds its erased handler to the socket's executor before it reaches Asio or Beast. A TLS client
 * has to call prepare_client() before the handshake, since the name sent and the name checked are
 * both fixed there.
 */
#include "peer/rendezvous/any_stream.h"

#include <openssl/ssl.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace cadrem::rendezvous::net {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

// The erased handler's own executor cannot be asked for non-blocking execution, which the layers
// below need; everything runs on the socket's executor anyway.
template <class Socket, class Handler>
auto on(Socket& s, Handler h) {
  return asio::bind_executor(s.get_executor(), std::move(h));
}

class PlainImpl final : public AnyStream::Impl {
 public:
  explicit PlainImpl(tcp::socket s) : s_(std::move(s)) {}
  void read_some(const BufferList<asio::mutable_buffer>& b, IoHandler h) override {
    s_.async_read_some(b, on(s_, std::move(h)));
  }
  void write_some(const BufferList<asio::const_buffer>& b, IoHandler h) override {
    s_.async_write_some(b, on(s_, std::move(h)));
  }
  void handshake(bool, DoneHandler h) override {
    // There is nothing to negotiate, but the handler is still posted and not called from inside
    // handshake(), so callers see the same asynchronous completion as with TLS.
    asio::post(s_.get_executor(), [h = std::move(h)]() mutable { std::move(h)(error_code{}); });
  }
  void teardown(boost::beast::role_type role, error_code& ec) override {
    boost::beast::websocket::teardown(role, s_, ec);
  }
  void async_teardown(boost::beast::role_type role, DoneHandler h) override {
    boost::beast::websocket::async_teardown(role, s_, on(s_, std::move(h)));
  }
  tcp::socket& socket() override { return s_; }
  bool prepare_client(const std::string&) override { return true; }

 private:
  tcp::socket s_;
};

class TlsImpl final : public AnyStream::Impl {
 public:
  TlsImpl(tcp::socket s, ssl::context& ctx) : s_(std::move(s), ctx) {}
  void read_some(const BufferList<asio::mutable_buffer>& b, IoHandler h) override {
    s_.async_read_some(b, on(s_, std::move(h)));
  }
  void write_some(const BufferList<asio::const_buffer>& b, IoHandler h) override {
    s_.async_write_some(b, on(s_, std::move(h)));
  }
  void handshake(bool server, DoneHandler h) override {
    s_.async_handshake(server ? ssl::stream_base::server : ssl::stream_base::client,
                       on(s_, std::move(h)));
  }
  void teardown(boost::beast::role_type role, error_code& ec) override {
    // This is Beast's overload for ssl::stream, which shuts down the TLS session as well as the
    // TCP socket beneath it.
    boost::beast::teardown(role, s_, ec);
  }
  void async_teardown(boost::beast::role_type role, DoneHandler h) override {
    boost::beast::async_teardown(role, s_, on(s_, std::move(h)));
  }
  tcp::socket& socket() override { return s_.next_layer(); }

  // Returns false if any step fails, and the caller must then give up the connection before the
  // handshake.
  bool prepare_client(const std::string& host) override {
    error_code ec;
    // Parsing serves only as a test: a host that parses as an address skips SNI, while "localhost"
    // fails to parse and is sent as the server name.
    asio::ip::make_address(host, ec);
    const bool address = !ec;
    if (!address && SSL_set_tlsext_host_name(s_.native_handle(), host.c_str()) != 1) {
      return false;
    }
    ec = {};
    s_.set_verify_mode(ssl::verify_peer, ec);
    // The callback compares the certificate with the host, for names and addresses alike;
    // verify_peer alone would accept a valid certificate issued for another host.
    if (!ec) s_.set_verify_callback(ssl::host_name_verification(host), ec);
    return !ec;
  }

 private:
  ssl::stream<tcp::socket> s_;
};

}  // namespace

AnyStream AnyStream::plain(tcp::socket socket) {
  auto ex = socket.get_executor();
  return AnyStream(std::make_unique<PlainImpl>(std::move(socket)), ex);
}

AnyStream AnyStream::tls(tcp::socket socket, ssl::context& context) {
  auto ex = socket.get_executor();
  return AnyStream(std::make_unique<TlsImpl>(std::move(socket), context), ex);
}

error_code AnyStream::close() {
  error_code ec;
  if (!impl_) return ec;  // moved from
  auto& s = impl_->socket();
  // A second close finds the socket no longer open and reports success.
  if (s.is_open()) s.close(ec);
  return ec;
}

}  // namespace cadrem::rendezvous::net
