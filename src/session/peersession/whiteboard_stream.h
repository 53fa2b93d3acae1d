// The shared whiteboard: the side that asks for it writes, the other side watches. Both keep the
// board in a whiteboard Receiver; the writer applies each operation it seals to its own before
// sending it, so the two boards stay in step revision by revision, and both offer the board's
// state after every applied operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/bytes.h"
#include "core/steady_clock.h"
#include "core/token_bucket.h"
#include "records/whiteboard/whiteboard.h"

namespace cadrem::peersession {

inline constexpr std::string_view kErrWhiteboardConsumerTimeout = "V2_WHITEBOARD_CONSUMER_TIMEOUT";

inline constexpr uint32_t kWhiteboardBudget = 65'536;
inline constexpr uint32_t kWhiteboardSnapshotInterval = 32;
inline constexpr double kWhiteboardRate = 60;
inline constexpr uint64_t kWhiteboardBurst = 60;
// Twice the writer's burst, for bunched arrivals from a compliant writer.
inline constexpr uint64_t kWhiteboardReceiveBurst = 2 * kWhiteboardBurst;
inline constexpr size_t kWhiteboardQueue = 8;

// The board right after an operation was applied, on either side.
struct WhiteboardEvent {
  Bytes stream_id;
  whiteboard::StateSnapshot state;
};

// The whiteboard part of a stream record. The Sender and Receiver lock themselves; on the
// writer's side only the one running local operation touches them, on the reader's side only
// the stream's receive task.
struct WhiteboardEnds {
  WhiteboardEnds(const SteadyClock& clock, bool writer)
      : rate(kWhiteboardRate, writer ? kWhiteboardBurst : kWhiteboardReceiveBurst, clock) {}

  whiteboard::ReceiverContext context;
  std::unique_ptr<whiteboard::Sender> sender;  // only where this side writes
  std::unique_ptr<whiteboard::Receiver> receiver;
  TokenBucket rate;  // one token per operation sent (writer) or received (reader)
};

}  // namespace cadrem::peersession
