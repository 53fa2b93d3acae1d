// The HTTP and WebSocket clients this package speaks through. Every TLS connection verifies the
// server against the system trust store (peer verification, SNI, host-name check); a host named
// "localhost" is only ever reached on a loopback address. The Beast/Asio implementation lives in
// one translation unit behind this header.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "peer/rendezvous/url.h"

namespace cadrem::rendezvous {

// Transport failures; the detail is the network layer's text, the cause a context's error.
inline constexpr std::string_view kHttpRequestFailed = "HTTP_REQUEST_FAILED";
inline constexpr std::string_view kWebSocketDialFailed = "WEBSOCKET_DIAL_FAILED";
inline constexpr std::string_view kWebSocketHandshakeRefused = "WEBSOCKET_HANDSHAKE_REFUSED";
inline constexpr std::string_view kWebSocketIoFailed = "WEBSOCKET_IO_FAILED";
inline constexpr std::string_view kWebSocketMessageTooLarge = "WEBSOCKET_MESSAGE_TOO_LARGE";
inline constexpr std::string_view kWebSocketClosed = "WEBSOCKET_CLOSED";
// "localhost" resolved to no loopback address.
inline constexpr std::string_view kLocalhostNotLoopback = "LOCALHOST_NOT_LOOPBACK";

struct HttpHeader {
  std::string name;
  std::string value;
};

struct HttpRequest {
  std::string method;  // "GET", "POST"
  Url url;
  std::vector<HttpHeader> headers;
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;
  std::string body;        // at most the limit the exchange was given
  bool truncated = false;  // the body went on past the limit and was not read
  // Reading the body failed after the header had arrived; `body` holds what came before.
  std::optional<Error> body_error;

  // The first header of that name (case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

class HttpTransport {
 public:
  virtual ~HttpTransport() = default;
  // One request and its answer, bounded by the context (its deadline and its cancellation).
  // Reads at most `body_limit` bytes of the body and never follows a redirect.
  virtual Result<HttpResponse> round_trip(const Context& ctx, const HttpRequest& request,
                                          size_t body_limit) = 0;
};

struct HttpTransportOptions {
  // A PEM file of further trust anchors, beside the system store (never instead of it).
  std::string extra_ca_file;
};

// The platform's default transport (shared, stateless).
std::shared_ptr<HttpTransport> default_http_transport();
std::shared_ptr<HttpTransport> new_http_transport(HttpTransportOptions options);

// One exchange under a policy that refuses every redirect: a 301, 302, 303, 307 or 308 answer
// with a Location fails with "HTTP_REQUEST_FAILED: <redirect_code>". A null transport is the
// default one.
Result<HttpResponse> http_exchange(const Context& ctx, HttpTransport* transport,
                                   const HttpRequest& request, size_t body_limit,
                                   std::string_view redirect_code);

struct WebSocketMessage {
  bool text = false;
  std::string data;
};

struct WebSocketDialOptions {
  std::vector<HttpHeader> headers;  // extra handshake headers; no Origin, no subprotocol
  std::chrono::nanoseconds handshake_timeout = std::chrono::seconds(10);
  size_t read_limit = 65536;  // per message; a longer one fails the read and the connection
  // A PEM file of further trust anchors for wss, beside the system store.
  std::string extra_ca_file;
};

// One client WebSocket, without compression. At most one read and one write (a text message or
// the close frame) run at a time; a read and a write may run together, from different tasks.
class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;
  // Waits for the next data message. A failure ends the connection.
  virtual Result<WebSocketMessage> read() = 0;
  // Writes one text message by `deadline`; a missed deadline ends the connection.
  virtual Status write_text(std::string_view data, SteadyTime deadline) = 0;
  // Sends the close frame and waits until `deadline` for the peer's answer.
  virtual Status write_close(uint16_t code, std::string_view reason, SteadyTime deadline) = 0;
  // Closes the socket at once; a pending read or write ends. The first call's result counts.
  virtual Status close() = 0;
};

// Dials a ws or wss URL. The context bounds the dial only, as does the handshake time-out.
Result<std::shared_ptr<WebSocketConn>> dial_websocket(const Context& ctx, const Url& url,
                                                      const WebSocketDialOptions& options);

}  // namespace cadrem::rendezvous
