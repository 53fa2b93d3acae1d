// The loopback call transport of browser mode: POST /rpc/<Method> with the JSON array of
// arguments, on 127.0.0.1. The port is kept per base folder (browser-port there) and reused while
// it is free, since the page's local storage belongs to its origin, port included.
//
// Every call carries the per-run token (32 random bytes, in hex) in the X-Cadrem-Token header;
// the page learns it once, from the fragment of the address printed at start. Host must be
// exactly 127.0.0.1:<port>, an Origin other than that address is refused, no CORS header is ever
// sent and every answer is "Cache-Control: no-store". Anything else gets 403; two Host or two
// Origin fields get 400 "DESKTOP_REQUEST_INVALID". A reply is 200 with the JSON result, or 400
// with the error's text; a body over kMaxCallBody is 413 "DESKTOP_REQUEST_TOO_LARGE". GET serves
// the embedded page to the same host; a path the page lacks goes to the fallback (page_fallback
// below), and a "/video/" request also needs the token. One request per connection.
//
// Slots: a connection that has not shown the token is pending; it must send its header within
// kPendingHeaderTime, and once kMaxPendingConnections are pending a new one drops the oldest.
// A request with the token takes one of kMaxConnections slots that nobody can take from it; with
// none free it is answered 503 "DESKTOP_TRANSPORT_BUSY". Header and body of one request must
// arrive within kRequestTime, an answer must be taken within kAnswerTime.
//
// Tasks: one network task (every socket operation); one task per call with the token (the
// service's method or the video hook). stop() closes the listener and every connection and
// joins them all.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/random.h"
#include "desktop/desktopcontrol/method_table.h"
#include "desktop/desktopcontrol/video_route.h"

namespace cadrem::desktopcontrol {

class DesktopService;

inline constexpr size_t kMaxConnections = 16;
inline constexpr size_t kMaxPendingConnections = 64;
inline constexpr size_t kMaxCallBody = kMaxCallArguments;
inline constexpr auto kPendingHeaderTime = std::chrono::seconds(3);
inline constexpr auto kRequestTime = std::chrono::seconds(10);
inline constexpr auto kAnswerTime = std::chrono::seconds(10);
inline constexpr std::string_view kErrTransportBusy = "DESKTOP_TRANSPORT_BUSY";
inline constexpr std::string_view kTokenHeader = "X-Cadrem-Token";
inline constexpr std::string_view kPortFile = "browser-port";
inline constexpr std::string_view kNotFoundBody = "404 page not found";

// A page request that no embedded file answers, as the video route sees it (the window's scheme
// handler builds the same from the web view's request).
using PageRequest = VideoRequest;
using PageReply = VideoReply;
using VideoHook = std::function<PageReply(const PageRequest&)>;

// A path that begins with "/video/" (anything after it is the video route's to judge).
bool is_video_path(std::string_view path);
// The fallback: a video path to the hook, when there is one; anything else 404 with the plain
// body "404 page not found".
PageReply page_fallback(const PageRequest& r, const VideoHook& video);

struct TransportOptions {
  // The base folder, where the port is kept; empty: a port the system picks, not kept.
  std::string base;
  VideoHook video;
};

class LoopbackTransport {
 public:
  static Result<std::unique_ptr<LoopbackTransport>> start(DesktopService& service,
                                                          EntropySource& entropy,
                                                          TransportOptions options = {});
  ~LoopbackTransport();
  LoopbackTransport(const LoopbackTransport&) = delete;
  LoopbackTransport& operator=(const LoopbackTransport&) = delete;

  uint16_t port() const;
  // The page's exact origin, "http://127.0.0.1:<port>".
  std::string page_origin() const;
  // "http://127.0.0.1:<port>/#<hex>".
  std::string page_url() const;
  // The token in hex (for tests).
  const std::string& token() const;
  void stop();

  struct Impl;

 private:
  explicit LoopbackTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace cadrem::desktopcontrol
