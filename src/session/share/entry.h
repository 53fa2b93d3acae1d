// The share session's typed entry: what the console runs once it has read its arguments. The
// caller gives the clocks, the parsed options, the byte input and output, and a sink for the
// session's events; the console (console.h) is a thin adapter over it.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/random.h"
#include "core/steady_clock.h"
#include "peer/webrtcpeer/peer.h"
#include "session/share/lines.h"
#include "session/share/options.h"

namespace cadrem::share {

// Every time the run reads: deadlines and ticks on `steady`, the invitation's expiry and message
// times on `wall`; the payload channel's nonces and salts come from `entropy`. All three outlive
// the run.
struct Environment {
  const SteadyClock& steady;
  const Clock& wall;
  EntropySource& entropy;
};

enum class EventKind { kApproval, kInvitation, kAnswer, kActive, kAuthority, kRecord };
// The observer's text of each kind (texts.h).
std::string_view event_kind_text(EventKind kind);

// kApproval: the consent text (`value`); kInvitation: the link; kAnswer: the answer token;
// kActive: the version 2 loop has started; kAuthority: the session's authority (`data`, JSON);
// kRecord: one record as written (`data`).
struct ShareEvent {
  EventKind kind;
  std::string value;
  std::string data;
};
// Called synchronously on the task that emits; the task waits for it. May be empty.
using EventSink = std::function<void(const ShareEvent&)>;

enum class Side { kInitiator, kJoiner };

struct Params {
  Side side = Side::kInitiator;
  // The joining side reads only `v2` (always on) and `log_catalog`.
  Options options;
  // The base of the peer's options (engine, ICE servers); the run sets the rest.
  webrtcpeer::Options peer_base;
  Input* input = nullptr;
  Output* output = nullptr;
};

// Runs one share session to its end: none after an orderly end, else the error.
// "SHARE_CONTEXT_INVALID" without an input or an output.
Status run(const Context& ctx, const Environment& env, Params params, EventSink sink);

}  // namespace cadrem::share
