// The stream loops that run a tunnel once its grant is active, one at each end. Every TCP
// connection accepted on the joiner's loopback listener becomes one stream: the joiner opens a
// stream lane with a fresh identifier and asks for it on the control channel, the provider pairs
// lane and request, dials the granted target and accepts, and both ends bridge the connection
// through stream encryption. Each loop also watches the peer's revocation, the ledger, the tunnel
// context and the peer; the first of them ends the tunnel, and the loop returns why.
//
// The loop task owns every stream map; workers reach it only through the completion queue, and
// the joiner's loop reaches a worker only through its response queue and its stream context. No
// worker outlives the loop's return.
#pragma once

#include <chrono>
#include <memory>

#include "core/context.h"
#include "core/error.h"
#include "core/frame_transport.h"
#include "core/random.h"
#include "core/steady_clock.h"
#include "peer/webrtcpeer/peer.h"
#include "records/featurecap/records.h"
#include "terminal/tunnel/bridge.h"
#include "terminal/tunnel/ledger.h"
#include "terminal/tunnel/socket.h"

namespace cadrem::tunnel {

inline constexpr std::chrono::milliseconds kPendingScanInterval{500};
inline constexpr std::chrono::seconds kPendingStreamTimeout{10};
inline constexpr std::chrono::seconds kOpenResponseTimeout{10};
inline constexpr size_t kTombstoneLimit = 1024;
inline constexpr std::chrono::seconds kBestEffortTimeout{1};
inline constexpr std::chrono::milliseconds kDeadlineMargin{250};

// Reject reasons the provider sends.
inline constexpr uint32_t kRejectIdUsed = 1;
inline constexpr uint32_t kRejectCapacity = 2;
inline constexpr uint32_t kRejectDialFailed = 3;
inline constexpr uint32_t kRejectIncomplete = 4;

// The clock and the entropy source are required ("TUNNEL_CONTEXT_INVALID" without them).
struct LoopOptions {
  // Paces the provider's scan of pending streams and the joiner's wait for an answer.
  const SteadyClock* clock = nullptr;
  std::chrono::nanoseconds bridge_idle = kBridgeIdle;
  DialFn dial;  // the provider's dial of the target; empty: a real TCP connect
  EntropySource* entropy = nullptr;
};

// `control` is the authenticated control channel and `secret` the 32-byte tunnel secret; the
// ledger is the grant's. Every result is an error: the reason the tunnel ended.
Status run_provider_streams(const Context& ctx, webrtcpeer::Peer& peer, MessageChannel& control,
                            ByteView secret, const featurecap::Grant& grant,
                            const Descriptor& target, std::shared_ptr<GrantLedger> ledger,
                            const LoopOptions& options = {});
Status run_joiner_streams(const Context& ctx, TcpListener& listener, webrtcpeer::Peer& peer,
                          MessageChannel& control, ByteView secret, const featurecap::Grant& grant,
                          std::shared_ptr<GrantLedger> ledger, const LoopOptions& options = {});

}  // namespace cadrem::tunnel
