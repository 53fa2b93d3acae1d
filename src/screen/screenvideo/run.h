// The entry point both ends of a screen stream run, one as provider and one as viewer.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/steady_clock.h"
#include "screen/screenvideo/channel.h"
#include "screen/screenvideo/options.h"
#include "screen/screenvideo/protocol.h"

namespace cadrem::screenvideo {

inline constexpr auto kEncodeWatchdog = std::chrono::seconds(3);

struct RunParams {
  // Receive limits and pacing on `steady`, statistics time stamps on `wall_clock`; both outlive
  // the run.
  RunParams(const SteadyClock& steady, const Clock& wall_clock)
      : clock(&steady), wall(&wall_clock) {}

  const SteadyClock* clock;
  const Clock* wall;
  bool provider = false;
  std::string source;                // the capture source; provider only
  std::function<Options()> options;  // current options; cheap and safe from several tasks
  std::function<void()> active;      // once, after the hello and the set-up, before any frame
  std::function<void(const Frame&)> frame;
  std::function<void(const Stats&)> stats;
  bool remote = false;                                         // the remote-control hello label
  std::chrono::nanoseconds encode_watchdog = kEncodeWatchdog;  // one frame through the VP8 program
};

// Returns only when the stream has ended, always with the reason.
Error run(const Context& ctx, Channel& c, const RunParams& p);

}  // namespace cadrem::screenvideo
