// A network sharing session over the payload channel. Both sides exchange roles, the provider
// sends its targets and the joiner approves them; then the channel carries a stream multiplexer.
// Every local connection to one of the joiner's loopback listeners becomes one stream, which the
// provider answers by connecting to that target and copying bytes both ways.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/frame_transport.h"
#include "core/steady_clock.h"
#include "terminal/networksession/control.h"
#include "terminal/networksession/monitor.h"
#include "terminal/yamux/session.h"

namespace cadrem::networksession {

inline constexpr std::string_view kRolePrefix = "cadrem.desktop.network.v1/";
inline constexpr std::string_view kApproved = "NETWORK_APPROVED";
inline constexpr size_t kBridgeSlots = 32;
inline constexpr size_t kMaxOpenStreams = 128;
inline constexpr uint16_t kControlHeader = 0xFFFF;

// Acknowledgement byte of a target stream.
inline constexpr uint8_t kAckFailed = 0;
inline constexpr uint8_t kAckConnected = 1;
inline constexpr uint8_t kAckRefused = 2;

struct Mapping {
  std::string target;
  std::string local;   // the joiner's "127.0.0.1:<port>"; empty on the provider
  std::string status;  // "ready", "connected" or "unreachable"
  friend bool operator==(const Mapping&, const Mapping&) = default;
};

struct Callbacks {
  // The provider user's approval of the targets (the joiner's, when it has no setup).
  std::function<Status(const std::vector<Mapping>&)> approve;
  using Configure = std::function<Result<std::vector<Mapping>>(const std::vector<uint16_t>&)>;
  // Joiner, optional: shows the mappings and may rebind the listeners through `configure`
  // (one port per target, 0 keeping it).
  std::function<Status(const std::vector<Mapping>&, const Configure&)> setup;
  // Once, when the multiplexer runs.
  std::function<void(const std::vector<Mapping>&)> active;
  // A target's status changed.
  std::function<void(size_t, const std::string&)> update;
};

// The session's time limits; tests shorten them.
struct Settings {
  std::chrono::nanoseconds send_timeout = std::chrono::seconds(10);  // one adapter message
  std::chrono::nanoseconds header_timeout = std::chrono::seconds(5);
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(3);
  std::chrono::nanoseconds drain_timeout = std::chrono::seconds(30);
  yamux::Config mux;  // backlog 32, keep-alive 30 s, write 10 s, open 10 s, close 30 s
};

// How long the closing go-away may take before the byte stream is cut.
inline constexpr std::chrono::milliseconds kCloseGrace{1000};

// Runs one side until the context ends or the session fails; "NETWORK_END_OF_STREAM" when the
// peer ended it in order (its go-away came before its byte stream closed). `feature` ("ssh" or
// "tunnel") only labels the session; the joiner passes no targets. Control and monitor may be null.
// The session's sends, connections and drain are timed on `clock`, which outlives the run.
Status run_managed(const Context& ctx, MessageChannel& channel, std::string_view feature,
                   bool provider, std::vector<std::string> targets, const Callbacks& callbacks,
                   Control* control, Monitor* monitor, const SteadyClock& clock,
                   const Settings& settings = {});

}  // namespace cadrem::networksession
