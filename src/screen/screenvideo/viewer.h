// The receiving side of a screen stream: reassembles, checks, hands over and acknowledges frames.
#pragma once

#include <functional>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/steady_clock.h"
#include "screen/screenvideo/channel.h"
#include "screen/screenvideo/protocol.h"

namespace cadrem::screenvideo {

inline constexpr auto kFirstFrameLimit = std::chrono::seconds(15);
inline constexpr auto kEncodedFrameLimit = std::chrono::seconds(4);  // after VP8, H.264, HEVC
inline constexpr auto kStillFrameLimit = std::chrono::seconds(10);   // after raw, JPEG, PNG

struct ViewerParams {
  // Receive limits on `steady`, the records' sampledAt on `wall_clock`; both outlive the run.
  ViewerParams(const SteadyClock& steady, const Clock& wall_clock)
      : clock(&steady), wall(&wall_clock) {}

  const SteadyClock* clock;
  const Clock* wall;
  std::function<void(const Frame&)> frame;
  std::function<void(const Stats&)> stats;
  uint32_t first_sequence = 1;  // a stream starts at 1; tests start later to reach the wrap
};

// Runs until the stream ends and returns why: the context's error, an end message, a closed
// channel, a receive limit ("context deadline exceeded"), a failed acknowledgement, or a
// protocol or codec error.
Error view_with_stats(const Context& ctx, Channel& c, const ViewerParams& p);

// The checks of one complete frame for its codec. `fresh` marks the first frame of a stream or
// one whose size or codec differs from the last accepted frame.
Status check_frame(Channel& c, const Frame& f, bool fresh);

}  // namespace cadrem::screenvideo
