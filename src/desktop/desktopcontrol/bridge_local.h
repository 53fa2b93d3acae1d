// The local-client bridge: a page of the service's web origin, open in the user's browser,
// drives this computer's mouse and keyboard for one attended session.
//
// One run: a loopback WebSocket endpoint (bridge_socket.h) with a one-time token, the page
// opened with "<origin>/remote#local.<port>.<token>", exactly one page admitted, the local user's
// approval, the attended-session indicator, then the page's input events into the process's
// input custody for at most the lease. The link is single-use: the session's end ends the run.
//
// Tasks: the server's (accept and the claimed connection's session); in the session, a closer on
// the run's end and a watcher that finalizes the input owner when the lease ends. The claim is
// one compare-and-swap; the result queue holds one value and is never waited on by a sender.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/line_reader.h"
#include "core/steady_clock.h"
#include "screen/remoteinput/custody.h"
#include "screen/remoteinput/event.h"

namespace cadrem::desktopcontrol {

inline constexpr std::string_view kErrRemoteArguments = "REMOTE_ARGUMENTS_INVALID";
inline constexpr std::string_view kErrRemoteOrigin = "REMOTE_ORIGIN_INVALID";
inline constexpr std::string_view kErrConsentDenied = "REMOTE_LOCAL_CONSENT_DENIED";
inline constexpr std::string_view kErrStopUnavailable = "REMOTE_LOCAL_STOP_UNAVAILABLE";
inline constexpr std::string_view kErrMessageInvalid = "REMOTE_MESSAGE_INVALID";
inline constexpr std::string_view kErrMessageTrailing = "REMOTE_MESSAGE_TRAILING";

inline constexpr std::string_view kLocalSubprotocol = "cadrem.remote.local.v1";
inline constexpr std::string_view kHeartbeat = R"({"type":"heartbeat"})";
inline constexpr size_t kMaxLocalMessage = 512;
inline constexpr size_t kMaxApprovalLine = 1024;
inline constexpr auto kLocalRunLimit = std::chrono::seconds(600);
inline constexpr auto kLocalLeaseLimit = std::chrono::seconds(300);

// Shows the attended-session indicator until `lease` ends; calls `stop` when the user ends the
// session from it. Returns once it is up, or why it could not offer a stop.
using ShowIndicator = std::function<Status(const Context& lease, std::function<void()> stop)>;

struct ScreenSize {
  int64_t width = 0;
  int64_t height = 0;
};

// What the desktop gives every run besides its arguments.
struct LocalBridgeEnv {
  // The run's limits are on `steady`, which outlives the run.
  explicit LocalBridgeEnv(const SteadyClock& steady) : clock(&steady) {}

  const SteadyClock* clock;
  std::string web_origin;  // the service's web origin: its host and the default connect URL
  ShowIndicator show_indicator;
  std::shared_ptr<remoteinput::Custody> custody = remoteinput::process_custody();
  std::chrono::nanoseconds run_limit = kLocalRunLimit;
  std::chrono::nanoseconds lease_limit = kLocalLeaseLimit;
  // The primary monitor's size for the ready message; the X server's when empty.
  std::function<Result<ScreenSize>()> screen_size;
};

// The page origin a connect URL allows: scheme "://" host[:port] of an https URL on exactly the
// web origin's host (no port), or of an http URL on "localhost" or "127.0.0.1" (any port); no
// user, query or fragment; the path is ignored. Empty: the web origin's "/connect".
Result<std::string> local_allowed_origin(std::string_view connect_url, std::string_view web_origin);

// No arguments are taken. Without a driver the X11 driver of the primary display is made;
// without an approval callback the console asks for a typed "ALLOW". Returns the session's end.
Status run_with_ui(const Context& ctx, const std::vector<std::string>& args, ByteInput* input,
                   ByteOutput* output, std::string_view connect_url,
                   std::shared_ptr<remoteinput::Driver> driver,
                   const std::function<Status(std::string_view link)>& opener,
                   const std::function<bool(std::string_view origin)>& approve,
                   const LocalBridgeEnv& env);

}  // namespace cadrem::desktopcontrol
