// The payload channel as file transfer sees it: data frames and control records go out as
// single messages; incoming messages are split by their first byte ("F" = 0x46 is a data frame)
// into a frame queue and a control queue.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>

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

  // The next data frame, waiting for it or for the context's end ("QUEUE_CLOSED" once the
  // transport has ended and the frame queue is drained). Frames the demultiplexer has queued
  // come first; past them the caller takes messages from the channel itself, delivering the
  // control records it meets to the control queue, so a frame reaches its reader without a
  // hand-off between tasks.
  Result<SecretBytes> next_frame(const Context& ctx);
  // A frame is waiting: in the frame queue or, while a reader takes them itself, in the channel
  // (asked by that reader only).
  bool frame_waiting();

  // While one of these lives, the demultiplexer leaves the channel to the frame reader (a
  // transfer's worker, which reads through next_frame); control records then reach their queue
  // whenever the reader next waits for a frame.
  class DirectReader {
   public:
    explicit DirectReader(ChannelTransport& t);
    ~DirectReader();
    DirectReader(const DirectReader&) = delete;
    DirectReader& operator=(const DirectReader&) = delete;

   private:
    ChannelTransport& t_;
  };

  Status send_control(const Context& ctx, const ControlEnvelope& record);
  // Incoming control records (raw messages; the reader decodes them). Closed when the
  // demultiplexer ends.
  Queue<SecretBytes>& controls() { return controls_; }
  MessageChannel& channel() { return *channel_; }

 private:
  void demux();
  // With the pump token held: delivers `message` to its queue, waiting for room (a full queue
  // stalls both kinds) until `ctx` or the transport ends. A record left waiting by the context's
  // end is kept for the next pump; one left by the transport's end is dropped (and wiped).
  // False when the message was not delivered.
  bool deliver(const Context& ctx, SecretBytes message);
  // With the pump token held: delivers a record an earlier pump could not; false while it still
  // waits.
  bool deliver_carried(const Context& ctx);
  // The channel's incoming queue ended: so do both queues.
  void end_queues();

  std::shared_ptr<MessageChannel> channel_;
  Queue<SecretBytes> frames_{kFrameQueueCapacity};
  Queue<SecretBytes> controls_{kControlQueueCapacity};
  Event done_;
  // Who may take messages from the channel: the demultiplexer or a frame reader (one token).
  Queue<bool> pump_{1};
  std::optional<SecretBytes> carried_;  // with the pump token held
  // Set on every pop of either queue: room for a waiting delivery.
  Queue<bool> frame_room_{1};
  Queue<bool> control_room_{1};
  std::atomic<int> direct_readers_{0};
  Queue<bool> readers_changed_{1};
  // Ends the demultiplexer's waits when the transport closes.
  Context run_ctx_;
  Canceler stop_run_;
  std::once_flag close_once_;
  Status close_result_;
  TaskGroup tasks_;
};

}  // namespace cadrem::filetransfer
