// The consoles a pipe-driven connection runs: the tunnel console for "ssh" and "tunnel", the
// share console for "collaboration", each on a peer connection of its own built from the same
// base as the pairing links' peers (engine, ICE servers).
#pragma once

#include <memory>
#include <string>

#include "core/clock.h"
#include "core/random.h"
#include "core/steady_clock.h"
#include "orchestration/desktopconnection/manager.h"
#include "peer/webrtcpeer/peer.h"

namespace cadrem::desktopconnection {

struct ConsoleOptions {
  webrtcpeer::Options peer_base;
  std::string connect_url;  // the share console's; the built-in connect page when empty
  const SteadyClock& steady;
  const Clock& wall;
  EntropySource& entropy;
};

std::shared_ptr<ConsoleRunner> make_console_runner(ConsoleOptions options);

}  // namespace cadrem::desktopconnection
