// The viewer's SSH client of a terminal: one session against the provider's loopback server
// over any byte stream, with the server's host key pinned, a pseudo terminal and a shell (or one
// command), the Ctrl-] cut, and the remote exit status as an error value.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/error.h"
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
  // The handshake's time limit; tests shorten it.
  std::chrono::milliseconds handshake_timeout{10000};
};

// Runs the session to its end: no error for exit status 0, "TERMINAL_REMOTE_EXIT_<n>" for any
// other, else the first failure.
Status connect(const Context& ctx, const ClientConfig& config);

// The status of a "TERMINAL_REMOTE_EXIT_<n>" error.
std::optional<uint32_t> remote_exit_status(const Error& e);

}  // namespace cadrem::sshterminal
