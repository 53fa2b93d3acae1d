// Shared playback as this side receives it: the peer controls the media item and sends sealed
// operations; the stream applies them to its replica and offers the state after each. The
// session never asks for playback nor seals operations itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

#include "core/bytes.h"
#include "core/steady_clock.h"
#include "core/token_bucket.h"
#include "records/playback/playback.h"

namespace cadrem::peersession {

inline constexpr std::chrono::seconds kPlaybackIdle{30};
inline constexpr int kPlaybackMaxFrame = 1024;
inline constexpr int kPlaybackQueuedFrames = 8;
inline constexpr double kPlaybackRate = 60;
// Twice the sender's burst, for bunched arrivals from a compliant peer.
inline constexpr uint64_t kPlaybackReceiveBurst = 2 * 60;

// The replica right after an operation was applied.
struct PlaybackEvent {
  Bytes stream_id;
  playback::StateSnapshot state;
};

// The playback part of a stream record; every field under the session lock.
struct PlaybackEnds {
  explicit PlaybackEnds(const SteadyClock& clock)
      : rate(kPlaybackRate, kPlaybackReceiveBurst, clock) {}

  std::unique_ptr<playback::Sender> sender;  // only where this side controls: never used
  std::unique_ptr<playback::Receiver> receiver;
  playback::ReceiverContext context;
  TokenBucket rate;  // one token per received frame
  SteadyTime activity;
};

}  // namespace cadrem::peersession
