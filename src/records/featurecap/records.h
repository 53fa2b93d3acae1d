// Capability records: what a side offers (advertisement), asks for (request), allows (grant) and
// withdraws (revoke). Each is one canonical record checked against the feature's profile by the
// encoder and again by the decoder, which also requires the bytes to be the canonical encoding.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "records/featurecap/profiles.h"

namespace cadrem::featurecap {

inline constexpr uint32_t kKindAdvertisement = 97;
inline constexpr uint32_t kKindRequest = 98;
inline constexpr uint32_t kKindGrant = 99;
inline constexpr uint32_t kKindRevoke = 100;

inline constexpr size_t kIdSize = 16;
inline constexpr size_t kMaxAdvertisedFeatures = 25;
inline constexpr size_t kMaxResourceDescriptorBytes = 512;
inline constexpr uint32_t kMinDurationMs = 1000;

inline constexpr std::string_view kErrSetInvalid = "FEATURE_CAPABILITY_SET_INVALID";
inline constexpr std::string_view kErrNonCanonical = "FEATURE_CAPABILITY_NON_CANONICAL";
inline constexpr std::string_view kErrFrameInvalid = "FEATURE_CAPABILITY_FRAME_INVALID";
inline constexpr std::string_view kErrVersionMismatch = "FEATURE_CAPABILITY_VERSION_MISMATCH";
inline constexpr std::string_view kErrGenerationInvalid = "FEATURE_CAPABILITY_GENERATION_INVALID";
inline constexpr std::string_view kErrRequestIdInvalid = "FEATURE_CAPABILITY_REQUEST_ID_INVALID";
inline constexpr std::string_view kErrGrantIdInvalid = "FEATURE_CAPABILITY_GRANT_ID_INVALID";
inline constexpr std::string_view kErrResourceInvalid = "FEATURE_CAPABILITY_RESOURCE_INVALID";
inline constexpr std::string_view kErrDurationInvalid = "FEATURE_CAPABILITY_DURATION_INVALID";
inline constexpr std::string_view kErrStreamLimitInvalid =
    "FEATURE_CAPABILITY_STREAM_LIMIT_INVALID";
inline constexpr std::string_view kErrByteLimitInvalid = "FEATURE_CAPABILITY_BYTE_LIMIT_INVALID";
inline constexpr std::string_view kErrRevokeReasonInvalid =
    "FEATURE_CAPABILITY_REVOKE_REASON_INVALID";
inline constexpr std::string_view kErrGenerationMismatch = "FEATURE_CAPABILITY_GENERATION_MISMATCH";
inline constexpr std::string_view kErrRequestBindingMismatch =
    "FEATURE_CAPABILITY_REQUEST_BINDING_MISMATCH";
inline constexpr std::string_view kErrFeatureMismatch = "FEATURE_CAPABILITY_FEATURE_MISMATCH";
inline constexpr std::string_view kErrResourceMismatch = "FEATURE_CAPABILITY_RESOURCE_MISMATCH";
inline constexpr std::string_view kErrGrantWidened = "FEATURE_CAPABILITY_GRANT_WIDENED";

struct Advertisement {
  uint32_t generation = 0;
  std::vector<Feature> features;  // 0 to 25, strictly ascending, each requestable
  friend bool operator==(const Advertisement&, const Advertisement&) = default;
};

struct Request {
  uint32_t generation = 0;
  Bytes request_id;  // 16 bytes
  Feature feature = 0;
  Bytes resource_descriptor;  // 0 to 512 bytes, in the profile's descriptor format
  uint32_t requested_duration_ms = 0;
  uint32_t max_streams = 0;
  uint32_t max_bytes = 0;
  friend bool operator==(const Request&, const Request&) = default;
};

struct Grant {
  uint32_t generation = 0;
  Bytes request_id;  // 16 bytes: the request answered
  Bytes grant_id;    // 16 bytes
  Feature feature = 0;
  Bytes resource_descriptor;
  uint32_t valid_for_ms = 0;
  uint32_t max_streams = 0;
  uint32_t max_bytes = 0;
  friend bool operator==(const Grant&, const Grant&) = default;
};

struct Revoke {
  uint32_t generation = 0;
  Bytes grant_id;  // 16 bytes
  uint32_t reason_code = 0;
  friend bool operator==(const Revoke&, const Revoke&) = default;
};

// The checks every encoder applies before writing, first failure winning.
Status validate_advertisement(const Advertisement& a);
Status validate_request(const Request& r);
Status validate_grant(const Grant& g);
Status validate_revoke(const Revoke& r);

Result<Bytes> marshal_advertisement(const Advertisement& a);
Result<Bytes> marshal_request(const Request& r);
Result<Bytes> marshal_grant(const Grant& g);
Result<Bytes> marshal_revoke(const Revoke& r);

Result<Advertisement> unmarshal_advertisement(ByteView frame);
Result<Request> unmarshal_request(ByteView frame);
Result<Grant> unmarshal_grant(ByteView frame);
Result<Revoke> unmarshal_revoke(ByteView frame);

// Whether the grant answers the request without widening any of its limits.
Status validate_grant_within_request(const Request& request, const Grant& grant);

}  // namespace cadrem::featurecap
