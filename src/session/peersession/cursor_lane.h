// The shared cursor's datagram lane: one unordered, no-retransmit channel per grant carrying one
// sealed pointer sample per datagram. Newer samples make older ones worthless at every stage, so
// nothing on the lane waits: the channel keeps the newest unread datagram, the Receiver only
// increasing sequences, and the session's cursor queue one sample.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/bytes.h"
#include "core/steady_clock.h"
#include "core/token_bucket.h"
#include "peer/webrtcpeer/datagram_channel.h"
#include "records/sharedcursor/sharedcursor.h"

namespace cadrem::peersession {

inline constexpr std::string_view kErrCursorEventRate = "CURSOR_EVENT_RATE_EXCEEDED";
inline constexpr std::string_view kErrCursorReceiveRate = "CURSOR_RECEIVE_RATE_EXCEEDED";

inline constexpr std::chrono::seconds kCursorOpenBudget{2};
inline constexpr std::chrono::seconds kCursorIdle{15};
inline constexpr double kCursorRate = 120;
inline constexpr uint64_t kCursorBurst = 120;
// As with the session's receive bucket, a compliant peer's datagrams may arrive bunched: the
// receiving side allows twice the sender's burst, and as many datagrams between two it applies.
inline constexpr uint64_t kCursorReceiveBurst = 2 * kCursorBurst;
inline constexpr uint64_t kCursorMaxStepBytes = 65'536;

// One accepted sample of the peer's pointer.
struct CursorEvent {
  Bytes stream_id;  // the lane
  sharedcursor::Payload payload;
};

// The lane part of a stream record; every field under the session lock.
struct CursorLane {
  explicit CursorLane(const SteadyClock& clock)
      : send_rate(kCursorRate, kCursorBurst, clock),
        receive_rate(kCursorRate, kCursorReceiveBurst, clock) {}

  std::shared_ptr<webrtcpeer::DatagramChannel> channel;  // none until opened or accepted
  std::unique_ptr<sharedcursor::Sender> sender;
  std::unique_ptr<sharedcursor::Receiver> receiver;
  sharedcursor::ReceiverContext context;  // this side's binding
  TokenBucket send_rate;
  TokenBucket receive_rate;
  uint32_t next_sequence = 1;  // equal to the Sender's own
  // The channel's running totals at the last applied datagram.
  uint64_t received_bytes = 0;
  uint64_t received_frames = 0;
  SteadyTime activity;
};

}  // namespace cadrem::peersession
