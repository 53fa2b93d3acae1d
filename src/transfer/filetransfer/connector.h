// How a transfer session reaches its peer: a direct link from the invitation secret and the
// encrypted payload channel on it. The manager takes the connector as a hook, so that two
// managers can also be paired over an in-memory channel pair.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/frame_transport.h"
#include "peer/nativepairing/link.h"

namespace cadrem::filetransfer {

// Buffering of the peer's control channel for a file-transfer link.
inline constexpr size_t kControlHighWaterBytes = 524'288;
inline constexpr size_t kControlLowWaterBytes = 65'536;

// The connected link as a session uses it.
class SessionLink {
 public:
  virtual ~SessionLink() = default;
  // Stops the link; any number of calls.
  virtual void close() = 0;
  // "loopback", "private", "internet" or "direct" for the selected candidate pair; empty when it
  // cannot be told.
  virtual std::string connection_path() const = 0;
};

struct SessionConnection {
  std::unique_ptr<SessionLink> link;
  std::shared_ptr<MessageChannel> channel;
};

// The two steps of a session's connection. Each step's error is returned unchanged; a failed
// open leaves nothing open.
struct Connector {
  std::function<Result<std::unique_ptr<SessionLink>>(const Context&, const nativepairing::Config&,
                                                     ByteView secret, bool creator)>
      link;
  // Opens the payload channel over the link with the role "initiator" (creator) or "joiner".
  std::function<Result<std::shared_ptr<MessageChannel>>(const Context&, SessionLink&,
                                                        ByteView secret, bool creator)>
      channel;
};

// A session link through the rendezvous service with the control channel buffered at 512 KiB /
// 64 KiB, and the payload channel over its peer.
Connector default_connector();

}  // namespace cadrem::filetransfer
