// Lane control: opening, accepting, refusing and ending one datagram lane of a grant, the
// unordered channel for latest-value data. The records travel inside encrypted control records.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "records/featurecap/profiles.h"

namespace cadrem::peerdatagram {

inline constexpr uint32_t kKindOpen = 112;
inline constexpr uint32_t kKindAccept = 113;
inline constexpr uint32_t kKindRefuse = 114;
inline constexpr uint32_t kKindEnd = 115;  // with a reason

inline constexpr size_t kIdSize = 16;
inline constexpr uint32_t kMaxReasonCode = 65535;

inline constexpr std::string_view kErrGrantIdInvalid = "PEER_SESSION_V2_DATAGRAM_GRANT_ID_INVALID";
inline constexpr std::string_view kErrLaneIdInvalid = "PEER_SESSION_V2_DATAGRAM_LANE_ID_INVALID";
inline constexpr std::string_view kErrFeatureLaneInvalid =
    "PEER_SESSION_V2_DATAGRAM_FEATURE_LANE_INVALID";
inline constexpr std::string_view kErrReasonInvalid = "PEER_SESSION_V2_DATAGRAM_REASON_INVALID";
inline constexpr std::string_view kErrKindUnknown = "PEER_SESSION_V2_DATAGRAM_CONTROL_KIND_UNKNOWN";
inline constexpr std::string_view kErrControlInvalid = "PEER_SESSION_V2_DATAGRAM_CONTROL_INVALID";
inline constexpr std::string_view kErrVersionMismatch =
    "PEER_SESSION_V2_DATAGRAM_CONTROL_VERSION_MISMATCH";
inline constexpr std::string_view kErrGenerationInvalid =
    "PEER_SESSION_V2_DATAGRAM_GENERATION_INVALID";
inline constexpr std::string_view kErrFeatureInvalid = "PEER_SESSION_V2_DATAGRAM_FEATURE_INVALID";
inline constexpr std::string_view kErrNonCanonical =
    "PEER_SESSION_V2_DATAGRAM_CONTROL_NON_CANONICAL";

// A field the kind does not carry is empty or 0 when decoded and ignored when encoding.
struct Control {
  uint32_t kind = 0;
  uint32_t generation = 0;
  Bytes grant_id;                   // 112, 113
  Bytes lane_id;                    // every kind
  featurecap::Feature feature = 0;  // 112
  uint32_t reason_code = 0;         // 114, 115
  friend bool operator==(const Control&, const Control&) = default;
};

Status validate(const Control& c);
Result<Bytes> marshal(const Control& c);
Result<Control> unmarshal(ByteView frame);

}  // namespace cadrem::peerdatagram
