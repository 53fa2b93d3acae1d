// The message channel a screen stream runs on, and the optional capabilities it may also offer.
// The payload channel is one; the stream asks for the others with dynamic_cast.
#pragma once

#include <functional>
#include <optional>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/frame_transport.h"
#include "core/queue.h"
#include "screen/screenvideo/options.h"

namespace cadrem::screenvideo {

using Channel = MessageChannel;

// The options now requested for the stream (on the provider, those the viewer's requests set).
class VideoConfigurationCapability {
 public:
  virtual ~VideoConfigurationCapability() = default;
  virtual std::optional<Options> video_configuration() const = 0;
};

// Both ends agreed on HDR.
class HdrReadyCapability {
 public:
  virtual ~HdrReadyCapability() = default;
  virtual bool hdr_ready() const = 0;
};

// This side may receive HDR frames.
class HdrReceiveReadyCapability {
 public:
  virtual ~HdrReceiveReadyCapability() = default;
  virtual bool hdr_receive_ready() const = 0;
};

// Registers the function that forces a key frame; the returned release is called on every way
// out of the stream.
class KeyframeRequesterBinding {
 public:
  virtual ~KeyframeRequesterBinding() = default;
  virtual std::function<void()> bind_video_keyframe_requester(std::function<void()> request) = 0;
};

// The older form, used only without the binding: an empty function uninstalls.
class KeyframeRequesterSetter {
 public:
  virtual ~KeyframeRequesterSetter() = default;
  virtual void set_video_keyframe_requester(std::function<void()> request) = 0;
};

// Why a wrapping channel closed its incoming queue, when it was a fault of the peer's messages
// rather than the end of the channel. The stream reports that error instead of a peer close.
class IncomingFaultCapability {
 public:
  virtual ~IncomingFaultCapability() = default;
  virtual std::optional<Error> incoming_fault() const = 0;
};

}  // namespace cadrem::screenvideo
