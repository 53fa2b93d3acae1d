// Stream channels of a peer: ordered, reliable data channels named by a 16-byte identifier, each
// with its own frame limit, receive queue, flow control by buffered amount and close reason. A
// stream lives no longer than the direct path it was opened on.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/frame_transport.h"
#include "core/queue.h"
#include "core/secret_bytes.h"
#include "core/thread_annotations.h"
#include "peer/rtc/rtc.h"

namespace cadrem::webrtcpeer {

inline constexpr size_t kStreamIdSize = 16;
inline constexpr int kMaxStreamsActive = 8;
inline constexpr int kMaxStreamIncomingFrames = 128;
inline constexpr int kMaxStreamFrameBytes = 16384;
inline constexpr uint64_t kDefaultStreamHighWater = 262144;
inline constexpr uint64_t kDefaultStreamLowWater = 65536;
inline constexpr uint64_t kMaxStreamHighWater = 524288;
// What the stack holds for a stream whose reader stopped (its receive queue full), apart from
// what holds the connection's reading back: a stalled stream does not stop the others. A stream
// sent more than this while it is stalled is closed with "STREAM_RECEIVE_HOLD_LIMIT" (its sender
// cannot be held back alone); with at most kMaxStreamsActive streams a peer holds at most 64 MiB
// this way. Above the 12 MiB that a download's reader pausing for seconds leaves in flight.
inline constexpr uint64_t kStreamPausedHold = 8 * 1024 * 1024;

inline constexpr std::string_view kErrStreamActiveLimitInvalid =
    "STREAM_OPTIONS_ACTIVE_LIMIT_INVALID";
inline constexpr std::string_view kErrStreamIncomingQueueInvalid =
    "STREAM_OPTIONS_INCOMING_QUEUE_INVALID";
inline constexpr std::string_view kErrStreamFrameSizeOptionInvalid =
    "STREAM_OPTIONS_FRAME_SIZE_INVALID";
inline constexpr std::string_view kErrStreamHighWaterInvalid = "STREAM_OPTIONS_HIGH_WATER_INVALID";
inline constexpr std::string_view kErrStreamLowWaterInvalid = "STREAM_OPTIONS_LOW_WATER_INVALID";
inline constexpr std::string_view kErrStreamIdInvalid = "STREAM_ID_INVALID";
inline constexpr std::string_view kErrStreamChannelsDisabled = "STREAM_CHANNELS_DISABLED";
inline constexpr std::string_view kErrStreamPathNotDirect = "STREAM_PATH_NOT_DIRECT";
inline constexpr std::string_view kErrStreamDuplicate = "STREAM_DUPLICATE";
inline constexpr std::string_view kErrStreamActiveLimit = "STREAM_ACTIVE_LIMIT";
inline constexpr std::string_view kErrStreamCreateFailed = "STREAM_CHANNEL_CREATE_FAILED";
inline constexpr std::string_view kErrStreamBoundInvalid = "STREAM_FRAME_BOUND_INVALID";
inline constexpr std::string_view kErrStreamBoundTooLate = "STREAM_FRAME_BOUND_TOO_LATE";
inline constexpr std::string_view kErrStreamBoundDuplicate = "STREAM_FRAME_BOUND_DUPLICATE";
inline constexpr std::string_view kErrStreamBoundLimit = "STREAM_FRAME_BOUND_LIMIT";
inline constexpr std::string_view kErrStreamAuthorityRequired = "STREAM_AUTHORITY_REQUIRED";
inline constexpr std::string_view kErrStreamFrameSizeInvalid = "STREAM_FRAME_SIZE_INVALID";
inline constexpr std::string_view kErrStreamNotOpen = "STREAM_CHANNEL_NOT_OPEN";
inline constexpr std::string_view kErrStreamClosed = "STREAM_CHANNEL_CLOSED";
// Close reasons.
inline constexpr std::string_view kReasonStreamOpenAborted = "STREAM_OPEN_ABORTED";
inline constexpr std::string_view kReasonStreamError = "STREAM_CHANNEL_ERROR";
inline constexpr std::string_view kReasonStreamFrameInvalid = "STREAM_FRAME_INVALID";
inline constexpr std::string_view kReasonStreamQueueLimit = "STREAM_RECEIVE_QUEUE_LIMIT";
inline constexpr std::string_view kReasonStreamHoldLimit = "STREAM_RECEIVE_HOLD_LIMIT";
inline constexpr std::string_view kReasonStreamBeforeDirect = "STREAM_BEFORE_DIRECT";
inline constexpr std::string_view kReasonStreamAcceptQueueLimit = "STREAM_ACCEPT_QUEUE_LIMIT";

// Zero fields take their defaults; a negative one counts as given (and is refused).
struct StreamChannelOptions {
  int max_active = 0;             // 1 to 8, both directions together
  int max_incoming_frames = 0;    // 1 to 128: a stream's receive queue
  int max_frame_bytes = 0;        // 1 to 16384, either direction
  uint64_t high_water_bytes = 0;  // max_frame_bytes to 524288
  uint64_t low_water_bytes = 0;   // 1 to high_water_bytes
};

// 8, 128, 16384, 262144, 65536.
StreamChannelOptions default_stream_channel_options();
// Fills in the defaults and checks the ranges.
Result<StreamChannelOptions> resolve_stream_channel_options(const StreamChannelOptions& o);

// "cadrem-stream-v1/" and the identifier in canonical unpadded base64url (39 characters).
std::string stream_channel_label(ByteView id);
// The identifier of a stream label, or nothing for any other text.
std::optional<Bytes> parse_stream_channel_label(std::string_view label);

class Peer;

class StreamChannel final : public FrameTransport,
                            public std::enable_shared_from_this<StreamChannel> {
 public:
  // The caller's standing permission test, and the charge made right before the hand-over.
  using Authorize = std::function<Status()>;
  using SendAction = std::function<Status()>;
  // Runs the send action inside the caller's own critical section (or refuses without it).
  using Guard = std::function<Status(const SendAction&)>;
  // What a send must pass besides the stream's own state: the caller's standing permission,
  // checked before and after any wait for room (required); optionally a guard that runs the
  // hand-over inside the caller's critical section, and, with a guard, a charge made right
  // before the hand-over. A gate without what it needs is refused with
  // "STREAM_AUTHORITY_REQUIRED".
  struct SendGate {
    Authorize authorize;
    Guard guard;
    Authorize charge;
  };

  struct Private {};
  StreamChannel(Private, std::weak_ptr<Peer> peer, std::shared_ptr<const Event> peer_done,
                std::shared_ptr<rtc::DataChannel> channel, Bytes id, std::string label,
                bool accepted, const StreamChannelOptions& options);
  ~StreamChannel() override;

  Bytes stream_id() const { return id_; }
  const std::string& label() const { return label_; }
  bool accepted() const { return accepted_; }

  // One frame of 1 to the stream's frame limit; waits for buffer room.
  Status send_frame(const Context& ctx, ByteView frame) override;
  Status send_frame(const Context& ctx, ByteView frame, const SendGate& gate);

  // Ends when the stream closes; frames queued by then stay readable.
  Queue<SecretBytes>& incoming_frames() override { return incoming_; }
  // Closes with "STREAM_CHANNEL_CLOSED"; every caller gets the first close's result.
  Status close() override;
  // Both steps below, with the reason that the stream's err() reports.
  Status close_with_reason(const Error& reason);
  // Closing in two steps, for a caller holding a lock that a guard of a send may take. The first
  // marks the stream closed with the reason at once: sends are refused (a hand-over whose send
  // step has not run yet is not written), both queues end and the peer forgets the stream. It
  // never waits for the send lock. True for the call that closed the stream.
  bool mark_closed(const Error& reason);
  // The second closes the data channel, after a hand-over in progress; call it with no such lock
  // held. It marks the stream closed first if nothing has; every caller gets the first result.
  Status finish_close();
  const Waitable* done_signal() const override { return &done_; }
  const Event& done() const { return done_; }
  // The close reason; none while the stream is open or opening.
  std::optional<Error> err() const;

  // ---- for its peer ----
  // Installs the callbacks and catches up with an open that came first.
  void attach_callbacks();
  // The open's outcome: none once open, the close reason, "WEBRTC_CLOSED" or the context's end.
  Status wait_open(const Context& ctx);

 private:
  void handle_open();
  void on_message(rtc::Message m);
  void on_remote_close();
  // The reader took a frame: delivery paused at a full queue goes on once half of it is free.
  void on_frame_taken();
  void notify_buffered_low();
  void signal_open(std::optional<Error> e);
  bool is_direct() const;
  Status send_state() const;
  bool fits(size_t n) const;
  // What a refused hand-over reports: the stream's close if the stream or its data channel has
  // closed meanwhile, else the stack's own refusal.
  Error closed_under_send(Error refused) const;
  Status send(const Context& ctx, ByteView frame, const SendGate* gate);

  const std::weak_ptr<Peer> peer_;
  const std::shared_ptr<const Event> peer_done_;
  const std::shared_ptr<rtc::DataChannel> channel_;
  const Bytes id_;
  const std::string label_;
  const bool accepted_;
  const size_t max_frame_;
  const uint64_t high_water_;
  const uint64_t low_water_;

  Mutex send_mu_;
  Mutex buffered_mu_;
  std::shared_ptr<Event> buffered_sign_ GUARDED_BY(buffered_mu_) = std::make_shared<Event>();
  Event done_;
  Event open_ready_;
  Event close_ready_;
  std::once_flag open_once_;
  std::atomic<bool> open_handled_{false};
  std::atomic<bool> close_begun_{false};
  std::atomic<bool> finish_begun_{false};

  Mutex incoming_mu_;
  Queue<SecretBytes> incoming_;
  bool incoming_done_ GUARDED_BY(incoming_mu_) = false;
  bool delivery_paused_ GUARDED_BY(incoming_mu_) = false;

  mutable Mutex state_mu_;
  std::optional<Error> open_err_ GUARDED_BY(state_mu_);
  std::optional<Error> terminal_err_ GUARDED_BY(state_mu_);
  Status close_err_ GUARDED_BY(state_mu_);
  bool closed_ GUARDED_BY(state_mu_) = false;
  bool open_ GUARDED_BY(state_mu_) = false;
};

}  // namespace cadrem::webrtcpeer
