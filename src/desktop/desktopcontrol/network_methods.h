// Choosing local network services to share: the listeners offered for a feature, and the check
// that a provider's selection still names only those.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "core/steady_clock.h"
#include "terminal/portcheck/portcheck.h"

namespace cadrem::desktopcontrol {

struct NetworkContext;

inline constexpr std::string_view kNetworkFeatureInvalid = "NETWORK_FEATURE_INVALID";
inline constexpr std::string_view kNetworkServiceChanged = "NETWORK_SERVICE_CHANGED_REFRESH";
inline constexpr std::string_view kSshServiceUnavailable = "SSH_SERVICE_UNAVAILABLE";
inline constexpr int kBannerProbeTasks = 12;
inline constexpr auto kBannerConnectLimit = std::chrono::milliseconds(250);
inline constexpr auto kBannerReadLimit = std::chrono::milliseconds(350);
inline constexpr size_t kBannerMaxBytes = 1024;

struct NetworkService {
  std::string target;  // "127.0.0.1:22", "[::1]:22"
  uint16_t port = 0;
  std::string process;
  uint32_t pid = 0;
  friend bool operator==(const NetworkService&, const NetworkService&) = default;
};

// The listening TCP rows of an inventory as shareable targets: the unspecified addresses as
// loopback, each target once, only loopback and private ones; sorted by port, then target.
std::vector<NetworkService> network_candidates(const std::vector<portcheck::Port>& rows);
// True when the target answers with an "SSH-2.0-" line in time.
bool ssh_banner(const Context& ctx, const SteadyClock& clock, const std::string& target);
// The services offered for "ssh" (those that greet as SSH servers) or "tunnel" (every one).
Result<std::vector<NetworkService>> network_services(const Context& ctx, const Clock& wall,
                                                     const SteadyClock& clock,
                                                     std::string_view feature);

// NetworkServices of the page, behind the gate.
Result<std::vector<NetworkService>> offered_network_services(NetworkContext& c,
                                                             std::string_view feature);
// For a provider's "network.v1:" endpoint: every selected target must be offered now.
Status validate_network_selection(NetworkContext& c, std::string_view feature,
                                  std::string_view action, std::string_view endpoint);

}  // namespace cadrem::desktopcontrol
