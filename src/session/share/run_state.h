// What every step of one run reaches: the clocks, the event sink, the output and the peer's base
// options.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "diagnostics/logtail/catalog.h"
#include "peer/payload/channel.h"
#include "session/share/entry.h"
#include "session/share/errors.h"
#include "session/share/options.h"

namespace cadrem::share {

inline constexpr int kStreamMaxActive = 8;
inline constexpr int kStreamQueuedFrames = 4;
inline constexpr int kStreamFrameBytes = 16384;
inline constexpr uint64_t kStreamHighWater = 65536;
inline constexpr uint64_t kStreamLowWater = 16384;

struct RunState {
  const Environment& env;
  EventSink sink;
  Output& output;
  webrtcpeer::Options peer_base;

  void emit(EventKind kind, std::string value, std::string data = {}) const {
    if (sink) sink(ShareEvent{kind, std::move(value), std::move(data)});
  }
  // The output's failure as "SHARE_OUTPUT_FAILED".
  Status print(std::string_view text) const;
  // The output's own error.
  Status print_raw(std::string_view text) const { return output.write(text); }
};

// Exactly "y" or "Y", or "yes" in any case.
bool is_consent(std::string_view line);
// The peer's options for version 2 (datagram channels, the second control channel and the
// stream channels) or version 1, with trickle ICE off so that one signal carries everything.
webrtcpeer::Options peer_options(const RunState& state, bool v2);

Status run_initiator(const Context& ctx, RunState& state, Input& input, Options o);
Status run_join_v2(const Context& ctx, RunState& state, Input& input,
                   std::optional<logtail::Catalog> catalog);
// The version 1 message loop.
Status run_messages(const Context& ctx, RunState& state, LineReader& lines,
                    payload::Channel& channel);
// The version 2 event loop.
Status run_v2_messages(const Context& ctx, RunState& state, LineReader& lines,
                       std::shared_ptr<webrtcpeer::Peer> peer,
                       std::shared_ptr<payload::Channel> secure, std::string_view role,
                       std::optional<logtail::Catalog> catalog);

}  // namespace cadrem::share
