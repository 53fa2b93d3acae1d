// The catalogue of peer-session features: one fixed policy row per requestable feature. It is the
// program's single vocabulary of features; records, key derivations and engines look limits,
// lanes and key labels up here. The table never changes once built, and every lookup returns a
// copy, so any task may read it without locking.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace cadrem::featurecap {

// Families by high byte: 0x00 messages and files, 0x01 media, 0x02 TCP and SSH forwarding,
// 0x03 remote input, 0x05 diagnostics, 0x06 collaboration.
using Feature = uint32_t;

// Known (recognised wherever a feature is only named) but without a profile.
inline constexpr Feature kFeatureWithoutProfile = 769;

inline constexpr std::string_view kErrUnknown = "FEATURE_CAPABILITY_UNKNOWN";
inline constexpr std::string_view kErrProfileUnavailable = "FEATURE_CAPABILITY_PROFILE_UNAVAILABLE";

// Plain text values of the profile.
using RiskTier = std::string;    // "R0" .. "R4"
using LanePolicy = std::string;  // one of the kLane* values
using PathPolicy = std::string;  // kPathDirectOnly or kPathDirectOrBoundedPeerRelay
using RateUnit = std::string;    // kRateBytesPerSecond or kRateEventsPerSecond

inline constexpr std::string_view kLaneStreamReliableOrdered = "STREAM_RELIABLE_ORDERED";
inline constexpr std::string_view kLaneBulkReliableOrdered = "BULK_RELIABLE_ORDERED";
inline constexpr std::string_view kLaneStateReplication = "STATE_REPLICATION";
inline constexpr std::string_view kLaneEventReliableOrdered = "EVENT_RELIABLE_ORDERED";
inline constexpr std::string_view kLaneDatagramUnorderedLatest = "DATAGRAM_UNORDERED_LATEST";
inline constexpr std::string_view kLaneMediaRtp = "MEDIA_RTP";

inline constexpr std::string_view kPathDirectOnly = "DIRECT_ONLY";
inline constexpr std::string_view kPathDirectOrBoundedPeerRelay = "DIRECT_OR_BOUNDED_PEER_RELAY";

inline constexpr std::string_view kRateBytesPerSecond = "bytes-per-second";
inline constexpr std::string_view kRateEventsPerSecond = "events-per-second";

inline constexpr std::string_view kFeatureKeyLabelPrefix = "CadremFeature/";

struct Maturity {
  bool design = false;
  bool source_implemented = false;
  bool runtime_wired = false;
  bool execution_verified = false;
  bool security_reviewed = false;
  bool product_enabled = false;
  friend bool operator==(const Maturity&, const Maturity&) = default;
};

struct Profile {
  Feature feature = 0;
  std::string name;  // versioned, e.g. "message.v1"
  uint32_t version = 0;
  std::vector<std::string> endpoint_classes;  // "browser", "native"
  RiskTier risk_tier;
  LanePolicy lane_policy;
  PathPolicy path_policy;
  std::vector<std::string> consent_policy;
  std::string persistence_policy;
  std::string resource_descriptor_profile;
  std::string feature_key_label;  // kFeatureKeyLabelPrefix + name
  uint32_t maximum_concurrent_operations = 0;
  uint32_t maximum_streams = 0;
  uint32_t maximum_frame_or_datagram_bytes = 0;
  uint32_t maximum_buffered_bytes = 0;
  uint32_t maximum_bytes = 0;
  uint32_t maximum_rate = 0;
  RateUnit maximum_rate_unit;
  uint32_t maximum_duration_ms = 0;
  uint32_t idle_timeout_ms = 0;
  std::vector<std::string> teardown_contract;
  std::string local_indicator_requirement;
  std::string logging_redaction_profile;
  std::vector<std::string> qualification_gate_set;
  Maturity maturity;
  friend bool operator==(const Profile&, const Profile&) = default;
};

// A copy of the feature's profile: "FEATURE_CAPABILITY_PROFILE_UNAVAILABLE" for 769,
// "FEATURE_CAPABILITY_UNKNOWN" for a number in no row.
Result<Profile> require_profile(Feature feature);
// The same copy, or nothing when no row exists.
std::optional<Profile> profile_for(Feature feature);
// 769 and every feature with a row.
bool is_known_feature(Feature feature);
// Exactly the features with a row.
bool is_requestable_feature(Feature feature);

}  // namespace cadrem::featurecap
