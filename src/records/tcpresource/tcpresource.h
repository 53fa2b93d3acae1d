// The TCP endpoint descriptor: one exact numeric address and port (never a host name) that a TCP
// forwarding feature acts on, as a canonical record. It is the resource descriptor of a TCP
// capability request, and the tunnel checks its own target and listener against it.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "records/featurecap/profiles.h"

namespace cadrem::tcpresource {

inline constexpr uint32_t kKind = 129;
inline constexpr uint32_t kFamilyIpv4 = 4;
inline constexpr uint32_t kFamilyIpv6 = 6;

inline constexpr featurecap::Feature kFeatureConnect = 513;
inline constexpr featurecap::Feature kFeatureListenLoopback = 514;
inline constexpr featurecap::Feature kFeatureSshForward = 515;

inline constexpr std::string_view kErrDescriptorInvalid = "TCP_ENDPOINT_DESCRIPTOR_INVALID";
inline constexpr std::string_view kErrVersionMismatch = "TCP_ENDPOINT_DESCRIPTOR_VERSION_MISMATCH";
inline constexpr std::string_view kErrNonCanonical = "TCP_ENDPOINT_DESCRIPTOR_NON_CANONICAL";
inline constexpr std::string_view kErrFamilyInvalid = "TCP_ADDRESS_FAMILY_INVALID";
inline constexpr std::string_view kErrAddressInvalid = "TCP_ADDRESS_INVALID";
inline constexpr std::string_view kErrPortInvalid = "TCP_PORT_INVALID";
inline constexpr std::string_view kErrUnspecified = "TCP_ADDRESS_UNSPECIFIED";
inline constexpr std::string_view kErrBroadcast = "TCP_ADDRESS_BROADCAST";
inline constexpr std::string_view kErrMulticast = "TCP_ADDRESS_MULTICAST";
inline constexpr std::string_view kErrLinkLocalScope = "TCP_IPV6_LINK_LOCAL_REQUIRES_SCOPE";
inline constexpr std::string_view kErrMappedForbidden = "TCP_IPV4_MAPPED_IPV6_FORBIDDEN";
inline constexpr std::string_view kErrListenerRequiresLoopback = "TCP_LISTENER_REQUIRES_LOOPBACK";
inline constexpr std::string_view kErrFeatureMismatch = "TCP_ENDPOINT_FEATURE_MISMATCH";

struct Descriptor {
  uint32_t address_family = 0;  // 4 or 6
  Bytes address;                // 4 or 16 bytes, network order
  uint32_t port = 0;            // 1 to 65535
  friend bool operator==(const Descriptor&, const Descriptor&) = default;
};

Status validate(const Descriptor& d);
Result<Bytes> marshal(const Descriptor& d);
Result<Descriptor> unmarshal(ByteView frame);

// Whether the endpoint suits the feature: 514 only on loopback; 513 and 515 any valid endpoint.
Status validate_for_feature(featurecap::Feature feature, const Descriptor& d);
// A valid descriptor on 127.0.0.0/8 or exactly ::1.
bool is_loopback(const Descriptor& d);

}  // namespace cadrem::tcpresource
