// The payload channel as file transfer sees it: data frames and control records go out as
// single messages; incoming messages are split by their first byte ("F" = 0x46 is a data frame)
// into a frame queue and a control queue.
#pragma once

#include <memory>
#include <mutex>

#include "core/context.h"
#include "core/frame_transport.h"
#include "core/queue.h"
#include "core/secret_bytes.h"
#include "core/task_group.h"
#include "transfer/filetransfer/control.h"

namespace cadrem::filetransfer {

inline constexpr size_t kFrameQueueCapacity = 32;
inline constexpr size_t kControlQueueCapacity = 16;

// Writes one control record as one message (the encoded bytes are wiped afterwards).
// "FILE_TRANSFER_PROTOCOL_INVALID" for a record over 12,288 bytes (nothing sent); otherwise the
// channel's own result.
Status send_control_payload(const Context& ctx, MessageChannel& channel,
                            const ControlEnvelope& record);

class ChannelTransport final : public FrameTransport {
 public:
  // Starts the demultiplexer.
  explicit ChannelTransport(std::shared_ptr<MessageChannel> channel);
  ~ChannelTransport() override;
  ChannelTransport(const ChannelTransport&) = delete;
  ChannelTransport& operator=(const ChannelTransport&) = delete;

  // One message; the frame is not kept after the call, so the caller may reuse its buffer.
  Status send_frame(const Context& ctx, ByteView frame) override;
  Queue<SecretBytes>& incoming_frames() override { return frames_; }
  // Ends the demultiplexer (waiting for it) and closes the channel; every call gives the
  // channel's first result.
  Status close() override;
  // Set once the transport closes or its demultiplexer ends.
  const Waitable* done_signal() const override { return &done_; }
  const Event& done() const { return done_; }

  Status send_control(const Context& ctx, const ControlEnvelope& record);
  // Incoming control records (raw messages; the reader decodes them). Closed when the
  // demultiplexer ends.
  Queue<SecretBytes>& controls() { return controls_; }
  MessageChannel& channel() { return *channel_; }

 private:
  void demux();

  std::shared_ptr<MessageChannel> channel_;
  Queue<SecretBytes> frames_{kFrameQueueCapacity};
  Queue<SecretBytes> controls_{kControlQueueCapacity};
  Event done_;
  // Ends the demultiplexer's waits when the transport closes.
  Context run_ctx_;
  Canceler stop_run_;
  std::once_flag close_once_;
  Status close_result_;
  TaskGroup tasks_;
};

}  // namespace cadrem::filetransfer
