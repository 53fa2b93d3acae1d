// The channel a providing side's stream runs on: its option channel, with the connection's
// key-frame binding beside it, so that the local page can force a key frame.
#pragma once

#include <functional>
#include <optional>
#include <utility>

#include "core/error.h"
#include "core/ignore.h"
#include "core/queue.h"
#include "screen/screenvideo/channel.h"
#include "screen/screenvideo/option_channel.h"

namespace cadrem::screenvideo {

// Registers a key-frame function with the connection and returns its release.
using KeyframeBind = std::function<std::function<void()>(std::function<void()>)>;

class ProviderVideoChannel final : public Channel,
                                   public VideoConfigurationCapability,
                                   public HdrReadyCapability,
                                   public HdrReceiveReadyCapability,
                                   public IncomingFaultCapability,
                                   public KeyframeRequesterBinding,
                                   public KeyframeRequesterSetter {
 public:
  // Without `bind`, a binding does nothing.
  ProviderVideoChannel(OptionChannel& options, KeyframeBind bind)
      : options_(options), bind_(std::move(bind)) {}

  Queue<SecretBytes>& incoming() override { return options_.incoming(); }
  Status send(const Context& ctx, ByteView message) override { return options_.send(ctx, message); }
  Status close() override { return options_.close(); }
  std::optional<Options> video_configuration() const override {
    return options_.video_configuration();
  }
  bool hdr_ready() const override { return options_.hdr_ready(); }
  bool hdr_receive_ready() const override { return options_.hdr_receive_ready(); }
  std::optional<Error> incoming_fault() const override { return options_.incoming_fault(); }

  std::function<void()> bind_video_keyframe_requester(std::function<void()> request) override {
    if (!bind_) return [] {};
    return bind_(std::move(request));
  }
  void set_video_keyframe_requester(std::function<void()> request) override {
    ignore_result(bind_video_keyframe_requester(std::move(request)),
                  "the older form keeps no release");
  }

 private:
  OptionChannel& options_;
  const KeyframeBind bind_;
};

}  // namespace cadrem::screenvideo
