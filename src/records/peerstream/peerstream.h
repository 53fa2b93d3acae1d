// Stream control: opening, accepting, refusing and ending one reliable feature stream of a grant.
// The records travel inside encrypted control records; identifiers are 16 bytes chosen by the
// side that opens.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "records/featurecap/profiles.h"
#include "records/featurecap/records.h"

namespace cadrem::peerstream {

inline constexpr uint32_t kKindOpen = 101;
inline constexpr uint32_t kKindAccept = 102;
inline constexpr uint32_t kKindRefuse = 103;
inline constexpr uint32_t kKindEnd = 104;  // no reason
// 105 and 106 both end a stream with a reason; a receiver treats them alike.
inline constexpr uint32_t kKindEndWithReason = 105;
inline constexpr uint32_t kKindEndWithReasonAlt = 106;

inline constexpr size_t kIdSize = 16;
inline constexpr uint32_t kMaxReasonCode = 65535;

inline constexpr std::string_view kErrStreamIdInvalid = "PEER_SESSION_V2_STREAM_ID_INVALID";
inline constexpr std::string_view kErrGrantIdInvalid = "PEER_SESSION_V2_GRANT_ID_INVALID";
inline constexpr std::string_view kErrFeatureInvalid = "PEER_SESSION_V2_FEATURE_INVALID";
inline constexpr std::string_view kErrFeatureProfileUnavailable =
    "PEER_SESSION_V2_FEATURE_PROFILE_UNAVAILABLE";
inline constexpr std::string_view kErrStreamFeatureLaneInvalid =
    "PEER_SESSION_V2_STREAM_FEATURE_LANE_INVALID";
inline constexpr std::string_view kErrReasonCodeInvalid = "PEER_SESSION_V2_REASON_CODE_INVALID";
inline constexpr std::string_view kErrKindUnknown = "PEER_SESSION_V2_CONTROL_KIND_UNKNOWN";
inline constexpr std::string_view kErrFrameInvalid = "PEER_SESSION_V2_CONTROL_FRAME_INVALID";
inline constexpr std::string_view kErrVersionMismatch = "PEER_SESSION_V2_CONTROL_VERSION_MISMATCH";
inline constexpr std::string_view kErrGenerationInvalid = "PEER_SESSION_V2_GENERATION_INVALID";
inline constexpr std::string_view kErrNonCanonical = "PEER_SESSION_V2_CONTROL_NON_CANONICAL";
inline constexpr std::string_view kErrKindMismatch = "PEER_SESSION_V2_CONTROL_KIND_MISMATCH";
inline constexpr std::string_view kErrGenerationMismatch = "PEER_SESSION_V2_GENERATION_MISMATCH";
inline constexpr std::string_view kErrGrantBindingMismatch =
    "PEER_SESSION_V2_GRANT_BINDING_MISMATCH";
inline constexpr std::string_view kErrFeatureMismatch = "PEER_SESSION_V2_FEATURE_MISMATCH";
inline constexpr std::string_view kErrStreamBindingMismatch =
    "PEER_SESSION_V2_STREAM_BINDING_MISMATCH";

// A field the kind does not carry is empty or 0 when decoded and ignored when encoding.
struct Control {
  uint32_t kind = 0;
  uint32_t generation = 0;          // compared with the session's by the caller
  Bytes grant_id;                   // 101, 102
  Bytes stream_id;                  // every kind
  featurecap::Feature feature = 0;  // 101
  uint32_t reason_code = 0;         // 103, 105, 106
  friend bool operator==(const Control&, const Control&) = default;
};

Status validate(const Control& c);
Result<Bytes> marshal(const Control& c);
Result<Control> unmarshal(ByteView frame);

// Whether a received open belongs to the grant (the grant itself is not checked again).
Status validate_open_within_grant(const Control& open, const featurecap::Grant& grant);
// Whether an accept answers this open.
Status validate_accepted_matches_open(const Control& accepted, const Control& open);

}  // namespace cadrem::peerstream
