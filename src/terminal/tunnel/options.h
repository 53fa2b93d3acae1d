// The provider's and the joiner's command options, the exact numeric endpoint grammar and its
// text form. No name is ever resolved: an endpoint is an address literal and a port.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "records/featurecap/profiles.h"
#include "records/tcpresource/tcpresource.h"

namespace cadrem::tunnel {

using featurecap::Feature;
using tcpresource::Descriptor;

inline constexpr Feature kFeatureTcp = tcpresource::kFeatureConnect;            // 513
inline constexpr Feature kFeatureSsh = tcpresource::kFeatureSshForward;         // 515
inline constexpr Feature kFeatureListen = tcpresource::kFeatureListenLoopback;  // 514

inline constexpr std::chrono::seconds kDefaultDuration{600};
inline constexpr std::chrono::seconds kMinDuration{60};
inline constexpr std::chrono::seconds kMaxDuration{1800};

struct ProvideOptions {
  Feature feature = 0;
  Descriptor target;
  std::chrono::seconds duration = kDefaultDuration;
  uint32_t max_streams = 0;
  uint32_t max_bytes = 0;
};

struct JoinOptions {
  Descriptor listen;
};

// The profile of 513 or 515, provided it is a direct-only reliable ordered stream; anything
// else is "TUNNEL_ARGUMENTS_INVALID".
Result<featurecap::Profile> require_tunnel_profile(Feature feature);
// The profile's name, or "unknown-<n>".
std::string feature_name(Feature feature);

// The arguments after "provide": --target (required), --expires, --max-bytes, --max-streams,
// each at most once, in any order.
Result<ProvideOptions> parse_provide_options(const std::vector<std::string>& args, Feature feature);
// Exactly "--listen" and a loopback endpoint.
Result<JoinOptions> parse_join_options(const std::vector<std::string>& args);

// a.b.c.d:port (no leading zeros) or [ipv6]:port, no zone, not IPv4-mapped, port 1..65535,
// and a valid descriptor.
Result<Descriptor> parse_exact_endpoint(std::string_view text);
// Digits only (leading zeros allowed), no sign, at most 4294967295.
Result<uint32_t> parse_uint32_argument(const std::vector<std::string>& args, size_t index);

// a.b.c.d:port or [ipv6]:port (RFC 5952; an IPv4-mapped address in its IPv4 form), or
// "invalid" for an address of another length. The family field is not consulted.
std::string format_endpoint(const Descriptor& d);
// The address text alone, as format_endpoint writes it.
std::string format_address(const Bytes& address);

struct NumericEndpoint {
  std::string address;
  std::string network;  // "tcp4" or "tcp6"
};
// The family must match the address length and a family-6 address may not be IPv4-mapped;
// else "TUNNEL_ENDPOINT_INVALID".
Result<NumericEndpoint> numeric_endpoint(const Descriptor& d);

}  // namespace cadrem::tunnel
