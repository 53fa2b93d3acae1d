// One tunnel end as a typed entry: the provider or the joiner, from parsed options to the end of
// the tunnel. Consent on each side, the peer set up from the invitation and answer tokens alone
// (no rendezvous, no trickle ICE, a direct path only), the request and grant exchange over the
// authenticated control channel, then the stream loops until the tunnel ends.
//
// What the run needs from its caller (consent, the tokens relayed by hand) and what it reports
// go through an EventSink, on the run's own task and in the dialogue's order. The console
// (session.h) is one such sink; it turns the calls into the texts of texts.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <variant>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/random.h"
#include "core/steady_clock.h"
#include "peer/webrtcpeer/peer.h"
#include "terminal/tunnel/loops.h"
#include "terminal/tunnel/options.h"

namespace cadrem::tunnel {

inline constexpr std::chrono::seconds kIceDisconnectedTimeout{5};
inline constexpr std::chrono::seconds kIceFailedTimeout{10};
inline constexpr std::chrono::seconds kIceKeepAlive{2};

// The joiner's options and the feature it was started for; an invitation for another feature
// is refused.
struct JoinParams {
  JoinOptions options;
  Feature feature = 0;
};

using Params = std::variant<ProvideOptions, JoinParams>;

// The grant a user is asked to approve.
struct ProviderGrantView {
  std::string profile;  // the feature's profile name
  std::string target;   // as format_endpoint writes it
  std::chrono::nanoseconds duration{};
  uint32_t max_streams = 0;
  uint32_t max_bytes = 0;
};

struct JoinerGrantView {
  std::string profile;
  std::string target;
  std::string listener;  // the loopback endpoint asked for
  std::chrono::nanoseconds duration{};
  uint32_t max_streams = 0;
  uint32_t max_bytes = 0;
};

// The grant once it is active.
struct ProviderActive {
  std::string profile;
  std::string target;
  uint32_t max_streams = 0;
  uint32_t max_bytes = 0;
};

struct JoinerActive {
  std::string listener;  // the address actually bound
  std::string target;
};

// Every call may fail (an output that cannot be written, an input that ended): the run then
// ends with that error. A consent call returns ok() to go on; a refusal is
// "TUNNEL_CONSENT_DENIED".
class EventSink {
 public:
  virtual ~EventSink() = default;

  // Provider: consent before anything reaches the network, then the invitation token to hand
  // over and the answer token handed back (read under the tunnel's deadline).
  virtual Status approve_provide(const Context& ctx, const ProviderGrantView& grant) = 0;
  virtual Status show_invitation(const std::string& token) = 0;
  virtual Result<std::string> read_answer(const Context& ctx) = 0;

  // Joiner: the invitation token, consent, then the answer token to hand back.
  virtual Result<std::string> read_invitation(const Context& ctx) = 0;
  virtual Status approve_join(const Context& ctx, const JoinerGrantView& grant) = 0;
  virtual Status show_answer(const std::string& token) = 0;

  // Both: the direct path is up (the candidate types of both ends), then the grant is active.
  virtual Status connected(std::string_view local_type, std::string_view remote_type) = 0;
  virtual Status provider_active(const ProviderActive& active) = 0;
  virtual Status joiner_active(const JoinerActive& active) = 0;
};

// What a run is given; every pointer is required. `loops.clock` is the tunnel's steady clock:
// its deadline, the ledger and the loops run on it.
struct RunOptions {
  // The options each peer starts from, made once per peer. Empty: the tunnel's ICE time-outs
  // and the peer's default ICE servers. The tunnel then sets its role, trickle, channels and
  // stream options on top.
  std::function<Result<webrtcpeer::Options>()> peer_options;
  LoopOptions loops;
  EntropySource* entropy = nullptr;
  const Clock* wall = nullptr;
};

// "TUNNEL_CONTEXT_INVALID" when an option is missing, "TUNNEL_ARGUMENTS_INVALID" for a feature
// other than 513 or 515. Returns why the tunnel ended.
Status run(const Context& ctx, const Params& params, EventSink& sink, const RunOptions& options);

}  // namespace cadrem::tunnel
