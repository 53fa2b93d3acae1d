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
  bool provider = false;
  std::string source;                // the capture source; provider only
  std::function<Options()> options;  // current options; cheap and safe from several tasks
  std::function<void()> active;      // once, after the hello and the set-up, before any frame
  std::function<void(const Frame&)> frame;
  std::function<void(const Stats&)> stats;
  bool remote = false;                 // the remote-control hello label
  const SteadyClock* clock = nullptr;  // receive limits; the steady clock when none
  const Clock* wall = nullptr;         // statistics time stamps; the system clock when none
  std::chrono::nanoseconds encode_watchdog = kEncodeWatchdog;  // one frame through the VP8 program
};

// Returns only when the stream has ended, always with the reason.
Error run(const Context& ctx, Channel& c, const RunParams& p);

}  // namespace cadrem::screenvideo
