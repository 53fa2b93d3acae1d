// Annotation as the session carries it: both ends draw on one surface over one stream. Each side
// seals its own events, keeps them in a local view (its own frames opened again) and keeps the
// peer's strokes in a remote view; only the remote view is offered to the reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/bytes.h"
#include "core/steady_clock.h"
#include "core/token_bucket.h"
#include "records/annotation/annotation.h"

namespace cadrem::peersession {

inline constexpr std::string_view kErrAnnotationConsumerTimeout = "V2_ANNOTATION_CONSUMER_TIMEOUT";

inline constexpr uint32_t kAnnotationMaxBudget = 65'536;
inline constexpr size_t kAnnotationMaxFrame = 512;
inline constexpr double kAnnotationRate = 60;
inline constexpr uint64_t kAnnotationBurst = 60;
// Twice the sender's burst, for bunched arrivals from a compliant peer.
inline constexpr uint64_t kAnnotationReceiveBurst = 2 * kAnnotationBurst;

// The peer's strokes right after one of its events was applied.
struct AnnotationEvent {
  Bytes stream_id;
  annotation::Snapshot state;
};

// The annotation part of a stream record; built under the session lock, then only read.
struct AnnotationEnds {
  explicit AnnotationEnds(const SteadyClock& clock)
      : send_rate(kAnnotationRate, kAnnotationBurst, clock),
        receive_rate(kAnnotationRate, kAnnotationReceiveBurst, clock) {}

  annotation::ReceiverContext context;  // this side's binding
  std::unique_ptr<annotation::Sender> sender;
  std::unique_ptr<annotation::Receiver> local;   // this side's own frames
  std::unique_ptr<annotation::Receiver> remote;  // the peer's
  TokenBucket send_rate;
  TokenBucket receive_rate;
};

}  // namespace cadrem::peersession
