// The service's options, and the command line that sets them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "issuer.h"

namespace cadrem::service {

inline constexpr uint16_t kDefaultPort = 39180;

struct ServiceOptions {
  std::string listen_address = "127.0.0.1";  // an IP address; plain HTTP only on loopback
  uint16_t port = kDefaultPort;              // 0: any free port
  std::string tls_cert_file;                 // PEM chain; with tls_key_file, serve TLS
  std::string tls_key_file;
  std::string issuer_key_file;  // read, or created owner-only on first start
  size_t max_rooms = 1024;
  // Cut to what the descriptor limit allows (its soft limit is raised to the hard one at start).
  size_t max_connections = 2048;
  // Connections one client address may hold; 0: a quarter of the limit on a listener that is not
  // loopback, no share on loopback.
  size_t max_connections_per_address = 0;
  size_t max_message_bytes = 65536;
  size_t member_queue = 256;  // messages waiting for one member before it is dropped
  // And the bytes they may hold: at least max_message_bytes (the command line makes it four).
  size_t member_queue_bytes = 256 * 1024;
  std::chrono::seconds idle_timeout{600};  // a member that sends nothing this long is closed
  uint32_t credential_lifetime_sec = kDefaultCredentialLifetimeSec;
  size_t replay_capacity = 131072;
  size_t replay_share = kDefaultReplayShare;  // live nonces of one client key and room
  // Admissions of one client address (of an IPv6 client, its /64): fresh credentials are free
  // for the asking, an address is not. Many clients may share one address (loopback, a LAN
  // behind NAT), so the rate is well above what people pairing make; a flood from one address
  // is slowed by it. 0: no limit.
  double admission_rate_per_address = 256;
  uint32_t admission_burst_per_address = 512;
  // Live nonces of one client address; 0: what its admission rate lets it hold (no bound
  // without a rate), so that the share cannot fill before its entries expire.
  size_t replay_address_share = 0;
  // One line per event, never holding a secret, called on a thread of its own (lines that do not
  // fit while it is slow are dropped and counted). Default: standard error.
  std::function<void(const std::string&)> log;
  const Clock* clock = nullptr;  // default: the system clock
};

inline constexpr std::string_view kUsageInvalid = "SERVICE_USAGE_INVALID";

struct CommandLine {
  ServiceOptions options;
  bool help = false;
};

// --listen ADDRESS, --port N (0: any), --tls-cert FILE, --tls-key FILE, --issuer-key FILE,
// --max-rooms N, --max-message-bytes N, --member-queue N, --idle-timeout SECONDS,
// --credential-lifetime SECONDS, --help. "SERVICE_USAGE_INVALID" with the offending option.
Result<CommandLine> parse_command_line(const std::vector<std::string>& args);
std::string usage();
// ${XDG_DATA_HOME:-$HOME/.local/share}/cadrem-service/issuer-key.json
Result<std::string> default_issuer_key_path();

}  // namespace cadrem::service
