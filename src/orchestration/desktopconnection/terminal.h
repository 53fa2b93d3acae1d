// The terminal half of the network run: the run of a terminal-mode connection, the page's
// terminal input and output, and the joiner's choice of mode. Private to the package.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/frame_transport.h"
#include "core/queue.h"
#include "orchestration/desktopconnection/connection.h"
#include "orchestration/desktopconnection/feature_run.h"
#include "orchestration/desktopconnection/network.h"
#include "orchestration/desktopconnection/terminal_view.h"
#include "terminal/terminalsession/records.h"

namespace cadrem::desktopconnection {

inline constexpr size_t kMaxTerminalInputValue = 8192;
inline constexpr size_t kMaxTerminalChunk = 4096;

inline constexpr std::string_view kErrTerminalNotAvailable = "TERMINAL_NOT_AVAILABLE";
inline constexpr std::string_view kErrTerminalNotActive = "TERMINAL_NOT_ACTIVE";
inline constexpr std::string_view kErrTerminalInputTooLarge = "TERMINAL_INPUT_TOO_LARGE";
inline constexpr std::string_view kErrTerminalInputInvalid = "TERMINAL_INPUT_INVALID";
inline constexpr std::string_view kErrTerminalSizeInvalid = "TERMINAL_SIZE_INVALID";
inline constexpr std::string_view kErrTerminalSessionInvalid = "TERMINAL_SESSION_INVALID";
inline constexpr std::string_view kErrSshProfileInvalid = "SSH_PROFILE_INVALID";

// The terminal half of a network run, under the record's lock; the view has locks of its own.
struct TerminalState {
  std::shared_ptr<TerminalView> view;
  terminalsession::Options options;  // its credential serves one run and is then cleared
  std::string shell;                 // the provider's, or "auto" on the joiner
  std::shared_ptr<Event> reject = std::make_shared<Event>();
  bool run_started = false;
};

}  // namespace cadrem::desktopconnection
