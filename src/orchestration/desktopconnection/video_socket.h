// The loopback video server of one connection manager: an HTTP server on 127.0.0.1 whose every
// path upgrades to the WebSocket that carries a screen connection's video records to the page
// and the page's key-frame requests and receiver reports back.
//
// Tasks: one runs the network loop (accepting, reading requests, the sockets' reads); each open
// socket adds a writer, which sends records, pings and the closing frame, and a reader, which
// calls the connection's hooks, so a slow hook never holds up the network or the records.
// close() ends every socket and joins them all. The server never calls back into its owner while
// the owner could hold a lock the server waits on: the lookup is made on the network task only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/steady_clock.h"

namespace cadrem::desktopconnection {

inline constexpr std::string_view kVideoSubprotocol = "cadrem-video-v3";
inline constexpr size_t kVideoViewers = 2;
inline constexpr size_t kVideoTokenLength = 64;
inline constexpr std::string_view kErrVideoListen = "DESKTOP_VIDEO_LISTEN_FAILED";

// One connection as the server sees it.
class VideoFeed {
 public:
  virtual ~VideoFeed() = default;
  // Counts one more viewer when the connection is active with its screen view, `token` equals
  // its token and fewer than two are open; false otherwise.
  virtual bool admit(std::string_view token) = 0;
  // Undoes one admit().
  virtual void leave() = 0;
  // The next record for a reader that last had `after`; an error once the connection is no
  // longer active.
  virtual Result<std::optional<Bytes>> next(uint32_t after) = 0;
  // The signal the next stored frame sets.
  virtual std::shared_ptr<Event> changed() = 0;
  // Ends with the connection.
  virtual const Context& context() const = 0;
  virtual void keyframe() = 0;
  virtual void feedback(ByteView report) = 0;
};

// The feed of a connection identifier; null for an unknown one.
using VideoFeedLookup = std::function<std::shared_ptr<VideoFeed>(std::string_view id)>;

struct VideoServerParams {
  const SteadyClock& clock;  // deadlines, pings and the spacing of the page's messages
  std::string origin;        // the only "Origin" a socket is accepted from
  VideoFeedLookup lookup;
};

class VideoServer {
 public:
  // Listens on 127.0.0.1 with a port the system chooses and starts serving;
  // "DESKTOP_VIDEO_LISTEN_FAILED" with the system's reason.
  static Result<std::unique_ptr<VideoServer>> start(VideoServerParams params);
  ~VideoServer();
  VideoServer(const VideoServer&) = delete;
  VideoServer& operator=(const VideoServer&) = delete;

  // "127.0.0.1:<port>".
  const std::string& address() const;
  // Stops accepting, ends every open socket and joins the tasks. Idempotent.
  void close();

  struct Impl;

 private:
  explicit VideoServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Equal over all bytes of two tokens of the full length, with no early exit.
bool video_token_equal(std::string_view stored, std::string_view offered);

}  // namespace cadrem::desktopconnection
