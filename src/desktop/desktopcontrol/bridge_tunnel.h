// The tunnel bridge: a page of the service's web origin sets up an SSH or TCP tunnel on this
// computer without a console. The tunnel console runs in provide or join role; its output is
// scanned for its tokens and states (terminal/tunnel/texts.h) and sent to the page as records
// {"type","value"}; the page's one token goes into the console's input; the grant question is
// asked in a yes/no box; the attended-session indicator offers a local stop for the whole run.
//
// Tasks: the server's (accept and the claimed connection's reader); in the session, a closer on
// the run's end, the tunnel command, and the grant answer's writer (the box blocks the command's
// output write, the answer goes into the pipe from its own task). One lock serialises sends.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/line_reader.h"
#include "core/pipe.h"
#include "core/steady_clock.h"
#include "core/task_group.h"
#include "desktop/desktopcontrol/bridge_local.h"
#include "terminal/tunnel/run.h"

namespace cadrem::desktopcontrol {

inline constexpr std::string_view kErrOutputLimit = "DESKTOP_OUTPUT_LIMIT";
inline constexpr std::string_view kErrTunnelRecord = "DESKTOP_TUNNEL_RECORD_INVALID";

inline constexpr std::string_view kNativeSubprotocol = "cadrem.native.local.v1";
inline constexpr size_t kMaxNativeMessage = 70000;
inline constexpr size_t kMaxTunnelValue = 65536;
inline constexpr size_t kMaxOutputWrite = 131072;
inline constexpr auto kTunnelRunLimit = std::chrono::seconds(600);

struct TunnelBridgeEnv {
  // The run's limit is on `steady`, which outlives the run.
  explicit TunnelBridgeEnv(const SteadyClock& steady) : clock(&steady) {}

  const SteadyClock* clock;
  ShowIndicator show_indicator;
  // The yes/no box; true for Yes.
  std::function<bool(std::string_view text)> ask;
  std::function<Status(std::string_view url)> open_browser;
  // The tunnel's clocks, entropy and peer options.
  tunnel::RunOptions run_options;
  std::chrono::nanoseconds run_limit = kTunnelRunLimit;
};

// Sends one record to the page.
using RecordSender = std::function<Status(std::string_view type, std::string_view value)>;

// {"type":…,"value":…}, keys in that order.
std::string tunnel_record(std::string_view type, std::string_view value);

// The tunnel command's output: each write is one console message.
class TunnelDesktopOutput final : public ByteOutput {
 public:
  TunnelDesktopOutput(std::shared_ptr<Pipe::WriteEnd> pipe, RecordSender send, Canceler cancel,
                      std::function<bool(std::string_view)> ask)
      : pipe_(std::move(pipe)),
        send_(std::move(send)),
        cancel_(std::move(cancel)),
        ask_(std::move(ask)) {}
  ~TunnelDesktopOutput() override { answers_.join(); }
  Status write(std::string_view text) override;

 private:
  std::shared_ptr<Pipe::WriteEnd> pipe_;
  RecordSender send_;
  Canceler cancel_;
  std::function<bool(std::string_view)> ask_;
  TaskGroup answers_;
};

// Checks the command's arguments first (their refusal is returned before anything opens), then
// opens the page and waits for the run's end: no error once the browser was opened.
Status run_tunnel_desktop(const Context& ctx, std::string_view origin, std::string_view feature,
                          std::string_view action, std::string_view endpoint,
                          std::string_view request, const TunnelBridgeEnv& env);

}  // namespace cadrem::desktopcontrol
