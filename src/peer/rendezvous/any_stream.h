// A connected byte stream that is plain TCP or TLS over TCP behind one type. Beast's HTTP and
// WebSocket templates are then instantiated once for both kinds; the per-kind work (the TLS
// engine above all) is compiled once, in any_stream.cpp, for a type-erased handler. Include only
// from the few translation units that use Asio and Beast.
#pragma once

#include <array>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/role.hpp>
#include <memory>
#include <string>
#include <utility>

namespace cadrem::rendezvous::net {

using error_code = boost::system::error_code;
using IoHandler = boost::asio::any_completion_handler<void(error_code, std::size_t)>;
using DoneHandler = boost::asio::any_completion_handler<void(error_code)>;
using tcp = boost::asio::ip::tcp;

// Up to eight buffers of a sequence per call; a *_some operation may move fewer bytes.
template <class Buffer>
struct BufferList {
  std::array<Buffer, 8> items{};
  size_t count = 0;
  const Buffer* begin() const { return items.data(); }
  const Buffer* end() const { return items.data() + count; }
};

template <class Buffer, class Sequence>
BufferList<Buffer> gather(const Sequence& seq) {
  BufferList<Buffer> out;
  auto it = boost::asio::buffer_sequence_begin(seq);
  auto end = boost::asio::buffer_sequence_end(seq);
  for (; it != end && out.count < out.items.size(); ++it) {
    Buffer b(*it);
    if (b.size() != 0) out.items[out.count++] = b;
  }
  return out;
}

class AnyStream {
 public:
  struct Impl {
    virtual ~Impl() = default;
    virtual void read_some(const BufferList<boost::asio::mutable_buffer>& b, IoHandler h) = 0;
    virtual void write_some(const BufferList<boost::asio::const_buffer>& b, IoHandler h) = 0;
    virtual void handshake(bool server, DoneHandler h) = 0;  // plain: completes at once
    virtual void teardown(boost::beast::role_type role, error_code& ec) = 0;
    virtual void async_teardown(boost::beast::role_type role, DoneHandler h) = 0;
    virtual tcp::socket& socket() = 0;
    virtual bool prepare_client(const std::string& host) = 0;
  };

  using executor_type = boost::asio::any_io_executor;

  static AnyStream plain(tcp::socket socket);
  // `context` must outlive the stream.
  static AnyStream tls(tcp::socket socket, boost::asio::ssl::context& context);

  AnyStream(AnyStream&&) noexcept = default;
  AnyStream& operator=(AnyStream&&) noexcept = default;

  executor_type get_executor() noexcept { return executor_; }
  tcp::socket& socket() { return impl_->socket(); }
  // Closes the socket; pending operations end with operation_aborted.
  error_code close();
  // A TLS client's SNI (never for an address, RFC 6066 §3) and RFC 6125 host-name check on top
  // of peer verification. True for a plain stream.
  bool prepare_client(const std::string& host) { return impl_->prepare_client(host); }

  template <class MutableBufferSequence, class Token>
  auto async_read_some(const MutableBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [impl = impl_.get()](auto handler, BufferList<boost::asio::mutable_buffer> list) {
          impl->read_some(list, IoHandler(std::move(handler)));
        },
        token, gather<boost::asio::mutable_buffer>(buffers));
  }

  template <class ConstBufferSequence, class Token>
  auto async_write_some(const ConstBufferSequence& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code, std::size_t)>(
        [impl = impl_.get()](auto handler, BufferList<boost::asio::const_buffer> list) {
          impl->write_some(list, IoHandler(std::move(handler)));
        },
        token, gather<boost::asio::const_buffer>(buffers));
  }

  // The TLS handshake (client or server side); a plain stream completes at once.
  template <class Token>
  auto async_handshake(bool server, Token&& token) {
    return boost::asio::async_initiate<Token, void(error_code)>(
        [impl = impl_.get()](auto handler, bool as_server) {
          impl->handshake(as_server, DoneHandler(std::move(handler)));
        },
        token, server);
  }

  Impl& impl() { return *impl_; }

 private:
  AnyStream(std::unique_ptr<Impl> impl, executor_type ex)
      : impl_(std::move(impl)), executor_(std::move(ex)) {}
  std::unique_ptr<Impl> impl_;
  executor_type executor_;
};

// Beast's customisation points for the stream (found by argument-dependent lookup).
inline void beast_close_socket(AnyStream& s) { s.close(); }
inline void teardown(boost::beast::role_type role, AnyStream& s, error_code& ec) {
  s.impl().teardown(role, ec);
}
template <class TeardownHandler>
void async_teardown(boost::beast::role_type role, AnyStream& s, TeardownHandler&& handler) {
  s.impl().async_teardown(role, DoneHandler(std::forward<TeardownHandler>(handler)));
}

}  // namespace cadrem::rendezvous::net
