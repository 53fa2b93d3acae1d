// One terminal session over an encrypted message channel, from either side: hellos with fresh
// Ed25519 keys, both users' consent, the provider's time lease, then the SSH byte stream between
// the viewer's client and the provider's loopback server relayed in small records with
// keep-alives and a closing handshake.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/clock.h"
#include "core/context.h"
#include "core/error.h"
#include "core/frame_transport.h"
#include "core/steady_clock.h"
#include "terminal/sshterminal/backend.h"
#include "terminal/sshterminal/io.h"
#include "terminal/terminalsession/records.h"

namespace cadrem::terminalsession {

// The protocol's time limits on its steady clock; tests drive them with a manual clock. Both
// clocks are required.
struct Timings {
  const SteadyClock* clock = nullptr;
  const Clock* wall = nullptr;
  std::chrono::milliseconds approach{120000};  // hello, consent and lease
  std::chrono::milliseconds keep_alive{5000};
  std::chrono::milliseconds silence{15000};  // nothing heard from the peer
  std::chrono::milliseconds keep_alive_send{3000};
};

struct Config {
  int port = 0;      // provider: the SSH server's port (0: chosen by the system)
  int minutes = 0;   // 0 means 60; else 5, 15, 30, 60, 1440, 4320 or -1
  std::string note;  // provider: shown to the viewer
  // Called with the session's consent once the lease is agreed, and again by the provider when
  // its server listens.
  std::function<void(const Consent&)> updated;
  bool provider = false;
  std::shared_ptr<sshterminal::Backend> backend;  // provider
  sshterminal::Reader* input = nullptr;           // viewer: keystrokes, maybe a TerminalView
  sshterminal::Writer* output = nullptr;          // viewer: remote output and error output
  std::function<void(ByteView)> output_observer;  // provider: a copy of the shell's output
  std::function<void(size_t)> input_observer;     // provider: the size of each input chunk
  // Asks the local user: ok for approved, "TERMINAL_CONSENT_DENIED" for refused. Must return
  // when its context ends.
  std::function<Status(const Context&, const Consent&)> approve;
  std::function<void()> ready;  // the terminal is usable
  Timings timings;
};

// Runs the session to its end. A provider always ends with an error (the end of input after a
// normal close); a viewer ends without one when the remote shell exited with status 0.
Status run(const Context& ctx, MessageChannel& channel, const Config& config);

}  // namespace cadrem::terminalsession
