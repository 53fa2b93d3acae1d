// How a connection ends a screen stream after run() has returned: it tells the peer whether
// the stream stopped or failed, waits a little for the peer's own word, and closes the channel.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/steady_clock.h"
#include "screen/screenvideo/channel.h"

namespace cadrem::screenvideo {

inline constexpr auto kEndOfStream = std::chrono::milliseconds(750);
// The input custody's code for keys or buttons it could not release; the peer must hear of it
// even after a local stop.
inline constexpr std::string_view kErrInputRelease = "REMOTE_INPUT_RELEASE_FAILED";

// The end message for a run's `result`: "CSF1" for a failed input release and any failure,
// "CSE1" for an orderly end (no error, the peer's own end, or a cancel once `ended` is done).
std::string_view end_message(const Error* result, bool ended);

struct StreamEnd {
  std::string_view sent;            // "CSE1" or "CSF1"
  std::optional<std::string> peer;  // the peer's, when it came in time
};

// Sends `message` and reads until the peer's "CSE1"/"CSF1", the channel's end or 750 ms, on a
// context of its own; then closes the channel.
StreamEnd end_screen_stream(Channel& c, std::string_view message, const SteadyClock& clock);
// The same with the message chosen by end_message(); `ended` is the connection's run or
// screen context.
StreamEnd end_screen_stream(const Context& ended, Channel& c, const Error& result,
                            const SteadyClock& clock);

}  // namespace cadrem::screenvideo
