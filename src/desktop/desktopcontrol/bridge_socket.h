// The loopback WebSocket endpoint the browser bridges share: an HTTP server on 127.0.0.1 at a
// port the system picks that routes only /control, admits a request only with exactly the
// expected Origin and exactly the subprotocol pair (name, then the one-time token, both compared
// in constant time), and hands the one claimed connection to the bridge as a blocking socket.
//
// Tasks: one accept task and one task per connection (at most kMaxBridgeConnections at once).
// A connection that is not upgraded must send its request within kBridgeHeaderTime and
// kBridgeHeaderBytes. stop() closes the listener and every connection and joins the tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/error.h"

namespace cadrem::desktopcontrol {

inline constexpr auto kBridgeHeaderTime = std::chrono::seconds(3);
inline constexpr size_t kBridgeHeaderBytes = 4096;
inline constexpr auto kBridgeIoTime = std::chrono::seconds(3);
inline constexpr size_t kMaxBridgeConnections = 16;
inline constexpr std::string_view kBridgeRefusal = "unavailable";

inline constexpr std::string_view kErrBridgeListen = "DESKTOP_BRIDGE_LISTEN_FAILED";
// The page closed the socket with 1000, 1001 or no status: an ordinary end.
inline constexpr std::string_view kErrSocketClosed = "DESKTOP_BRIDGE_SOCKET_CLOSED";
// No whole message within the read time.
inline constexpr std::string_view kErrSocketTimeout = "DESKTOP_BRIDGE_SOCKET_TIMEOUT";
inline constexpr std::string_view kErrSocketMessageSize = "DESKTOP_BRIDGE_MESSAGE_TOO_LARGE";
inline constexpr std::string_view kErrSocketFailed = "DESKTOP_BRIDGE_SOCKET_FAILED";

// One accepted WebSocket. read and write may run on two tasks at once; close from any task.
class BridgeSocket {
 public:
  virtual ~BridgeSocket() = default;
  struct Message {
    bool text = true;
    std::string data;
  };
  // One whole message within kBridgeIoTime.
  virtual Result<Message> read() = 0;
  // One text message within kBridgeIoTime.
  virtual Status write_text(std::string_view text) = 0;
  // Unblocks a read or write in progress; later calls fail.
  virtual void close() = 0;
};

struct BridgeEndpoint {
  std::string origin;       // the one Origin admitted
  std::string subprotocol;  // the first entry, also the one answered
  std::string token;        // the second entry
  size_t max_message = 0;
};

class BridgeServer {
 public:
  static Result<std::unique_ptr<BridgeServer>> listen();
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  uint16_t port() const;

  // Serves until stop(). A request that passes the endpoint's checks and then `claim` is
  // upgraded and given to `session` on its connection's task; every other request gets 403
  // "unavailable" (or 404 off /control). `stopped` runs once, when serving ends for a reason
  // other than stop().
  void start(BridgeEndpoint endpoint, std::function<bool()> claim,
             std::function<void(Result<BridgeSocket*>)> session,
             std::function<void(Error)> stopped);
  void stop();

  struct Impl;

 private:
  explicit BridgeServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace cadrem::desktopcontrol
