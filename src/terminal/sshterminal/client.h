// The viewer's SSH client of a terminal: one session against the provider's loopback server
// over any byte stream, with the server's host key pinned, a pseudo terminal and a shell (or one
// command), the Ctrl-] cut, and the remote exit status.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
#include "core/steady_clock.h"
#include "terminal/sshterminal/fd.h"
#include "terminal/sshterminal/io.h"
#include "terminal/sshterminal/keys.h"

namespace cadrem::sshterminal {

inline constexpr uint8_t kCutByte = 0x1D;  // Ctrl-]

struct ClientConfig {
  // Supplies the connection (a socket descriptor); when absent, TCP to `address` ("host:port").
  std::function<Result<UniqueFd>(const Context&)> dial;
  std::string address;
  std::shared_ptr<const KeyPair> identity;
  std::optional<PublicKey> host_key;
  // Empty: an interactive shell on a pseudo terminal; otherwise this command.
  std::string command;
  // What is sent; may also be a TerminalView.
  Reader* input = nullptr;
  Writer* output = nullptr;
  Writer* error_output = nullptr;
  // The handshake's time limit, on `clock` (required; it outlives the session); tests shorten
  // the limit.
  std::chrono::milliseconds handshake_timeout{10000};
  const SteadyClock* clock = nullptr;
};

// Runs the session to its end: the remote exit status, whatever it is, else the first failure
// ("TERMINAL_EXIT_STATUS_MISSING" when the session ended without one).
Result<uint32_t> run_session(const Context& ctx, const ClientConfig& config);

// run_session with the status as an error value, as the consoles show it: no error for exit
// status 0, "TERMINAL_REMOTE_EXIT_<n>" for any other.
Status connect(const Context& ctx, const ClientConfig& config);

}  // namespace cadrem::sshterminal
