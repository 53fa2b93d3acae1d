// The loopback SSH server of a terminal: 127.0.0.1 only, one pinned Ed25519 client key and the
// user "cadrem", at most one terminal session at a time whose process comes from a Backend, with
// bounds on connections, channels, requests, the start of the shell and an optional byte budget.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/steady_clock.h"
#include "core/waitable.h"
#include "terminal/sshterminal/backend.h"
#include "terminal/sshterminal/keys.h"

namespace cadrem::sshterminal {

inline constexpr int64_t kMaxServerBytes = 64 * 1024 * 1024;
inline constexpr int kMaxConnections = 4;
// Process output that may wait in memory for a client that does not read, whatever its window.
inline constexpr size_t kMaxUnsentOutput = 4 * 1024 * 1024;

// The server's time limits, on `clock` (required; it outlives the server); tests shorten them.
struct ServerTimings {
  std::chrono::milliseconds handshake{10000};  // SSH handshake and authentication
  std::chrono::milliseconds start{10000};      // a channel's shell or command must start
  // The process's last output after its exit: how long it may wait while the client could take
  // more.
  std::chrono::milliseconds drain{2000};
  const SteadyClock* clock = nullptr;
};

struct ServerConfig {
  bool unlimited_bytes = false;  // no byte budget (max_bytes is then ignored)
  bool unbounded = false;        // the context may have no deadline
  int port = 0;                  // 0: chosen by the system
  std::shared_ptr<const KeyPair> host_key;
  std::optional<PublicKey> authorized_key;
  std::shared_ptr<Backend> backend;
  // Gets a copy of every chunk of process output after it was sent to the client.
  std::function<void(ByteView)> output_observer;
  // Told the size of every chunk of client input taken (never its bytes: they are keystrokes).
  std::function<void(size_t)> input_observer;
  int64_t max_bytes = 0;  // 1 to 64 MiB, both directions and every session together
  ServerTimings timings;
};

class Server {
 public:
  // Validates the configuration, listens and starts accepting; the server runs until `ctx`
  // ends or close() is called.
  static Result<std::shared_ptr<Server>> start(const Context& ctx, ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "127.0.0.1:" and the port.
  std::string addr() const;
  // Set once the server has stopped completely.
  const Waitable& done() const;
  // Stops the server and waits for it; the first recorded error, or none. Any number of calls.
  Status close();

  struct Impl;

 private:
  explicit Server(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace cadrem::sshterminal
