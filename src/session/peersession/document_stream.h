// The shared document as the session carries it: the writer named by the grant edits a UTF-8
// text and the other end follows. Both ends keep one replica; the writer applies its own sealed
// operations to it and sends a snapshot whenever the cadence asks for one before the next edit.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/bytes.h"
#include "core/steady_clock.h"
#include "core/token_bucket.h"
#include "records/document/document.h"

namespace cadrem::peersession {

inline constexpr std::string_view kErrDocumentConsumerTimeout = "V2_DOCUMENT_CONSUMER_TIMEOUT";

inline constexpr uint32_t kDocumentBudget = 65'536;
inline constexpr uint32_t kDocumentSnapshotInterval = 32;
inline constexpr double kDocumentRate = 60;
inline constexpr uint64_t kDocumentBurst = 60;
// The reader admits twice the writer's burst, for bunched arrivals from a compliant peer.
inline constexpr uint64_t kDocumentReceiveBurst = 2 * kDocumentBurst;

// This side's replica right after an operation was applied to it.
struct DocumentEvent {
  Bytes stream_id;
  document::StateSnapshot state;
};

// The document part of a stream record; built under the session lock, then only read.
struct DocumentEnds {
  DocumentEnds(const SteadyClock& clock, bool writer)
      : rate(kDocumentRate, writer ? kDocumentBurst : kDocumentReceiveBurst, clock) {}

  document::ReceiverContext context;
  std::unique_ptr<document::Sender> sender;  // only on the writer
  std::unique_ptr<document::Receiver> receiver;
  TokenBucket rate;  // the writer's sends, or the reader's admissions
};

}  // namespace cadrem::peersession
