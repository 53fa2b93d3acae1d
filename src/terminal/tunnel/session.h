// One tunnel end, run on the caller's task: the console dialogue of the provider or the joiner,
// consent on each side, the peer set up from the invitation and answer tokens alone (no
// rendezvous, no trickle ICE, a direct path only), the request and grant exchange over the
// authenticated control channel, and then the stream loops until the tunnel ends.
//
// The console texts are an interface: callers recognise the consent prompt, the tokens and the
// active state by them, so each message is written in one single write.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/random.h"
#include "peer/webrtcpeer/peer.h"
#include "terminal/tunnel/console.h"
#include "terminal/tunnel/loops.h"
#include "terminal/tunnel/options.h"

namespace cadrem::tunnel {

enum class EventKind : uint8_t {
  kConsentPrompt = 1,  // the whole prompt as written
  kInvitation = 2,     // provider: the invitation token
  kAnswer = 3,         // joiner: the answer token
  kActive = 4,         // "Grant active:" or "Listening:" written
};

struct Event {
  EventKind kind;
  std::string value;
};

// Called on the run's own task; it must return promptly.
using Observer = std::function<void(const Event&)>;

inline constexpr std::chrono::seconds kIceDisconnectedTimeout{5};
inline constexpr std::chrono::seconds kIceFailedTimeout{10};
inline constexpr std::chrono::seconds kIceKeepAlive{2};

// What a test may replace; everything else is fixed by the tunnel.
struct RunOptions {
  // The options each peer starts from, made once per peer. Empty: the tunnel's ICE time-outs
  // and the peer's default ICE servers. The tunnel then sets its role, trickle, channels and
  // stream options on top.
  std::function<Result<webrtcpeer::Options>()> peer_options;
  LoopOptions loops;
  EntropySource* entropy = &system_entropy();
  const Clock* wall = &system_clock();
};

// `args` is "provide" and the provider's options, or "join" and "--listen"; `feature` is 513 or
// 515. Returns why the tunnel ended.
Status run_with_events(const Context& ctx, const std::vector<std::string>& args,
                       ConsoleInput* input, ConsoleOutput* output, Feature feature,
                       const Observer& observer, const RunOptions& options = {});
Status run(const Context& ctx, const std::vector<std::string>& args, ConsoleInput* input,
           ConsoleOutput* output, Feature feature);

// "y", "Y" and "yes" in any letter case.
bool is_consent(std::string_view line);

}  // namespace cadrem::tunnel
