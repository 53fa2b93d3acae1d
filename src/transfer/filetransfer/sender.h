// The windowed sender: streams one accepted file in data frames with at most `window` frames
// unacknowledged, after proving that the receiver's resumed prefix matches the source.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/frame_transport.h"
#include "core/steady_clock.h"
#include "transfer/filetransfer/offer.h"
#include "transfer/filetransfer/progress.h"

namespace cadrem::filetransfer {

inline constexpr int kSendWindow = 32;

// Receives "verifying" progress while the prefix is hashed and one "source-ready" record before
// the first data frame (id and name empty); an error it returns ends the transfer.
using PhaseFn = std::function<Status(const Progress&)>;

// Sends `offer` from `source_path`, resuming after the receiver's `resume_offset` bytes whose
// SHA-256 is `prefix_digest` (lower-case hex; not looked at for offset 0). Reports "verifying",
// "sending" and "complete" progress. Every failure of its own is told to the peer with an abort
// frame before it returns; an abort from the peer, a cancellation and a closed transport are not.
// "FILE_TRANSFER_PEER_UNCONFIRMED" when the receiver committed but the final confirmation could
// not be sent. `clock` bounds the abort notice.
Status send_with_window_progress(const Context& ctx, FrameTransport& transport,
                                 std::string_view source_path, const Offer& offer,
                                 uint64_t resume_offset, std::string_view prefix_digest,
                                 const ProgressFn& report, const PhaseFn& phase, int window,
                                 const SteadyClock& clock);

// Wraps a report function so that every record carries the offer's id, name and size and the
// resumed byte count.
ProgressFn resume_reporter(const ProgressFn& report, const Offer& offer, uint64_t resumed);

}  // namespace cadrem::filetransfer
