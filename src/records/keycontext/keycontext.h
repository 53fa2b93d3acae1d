// The key-context record binds a derived key to where it may be used: session generation, feature
// and its key label, and as the scope narrows the grant, the stream or media track, the direction
// and the key epoch. It is never sent and has no decoder; it is the info input of key derivations,
// so any difference in a bound field yields an unrelated key.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "records/featurecap/profiles.h"

namespace cadrem::keycontext {

inline constexpr uint32_t kKind = 128;

inline constexpr uint32_t kScopeSession = 1;
inline constexpr uint32_t kScopeGrant = 2;
inline constexpr uint32_t kScopeStream = 3;
inline constexpr uint32_t kScopeTrack = 4;

inline constexpr uint32_t kDirectionInitiator = 1;
inline constexpr uint32_t kDirectionJoiner = 2;

inline constexpr std::string_view kErrScopeInvalid = "PEER_SESSION_V2_KEY_SCOPE_INVALID";
inline constexpr std::string_view kErrFeatureLabelInvalid =
    "PEER_SESSION_V2_KEY_FEATURE_LABEL_INVALID";
inline constexpr std::string_view kErrStreamFeatureLaneInvalid =
    "PEER_SESSION_V2_KEY_STREAM_FEATURE_LANE_INVALID";
inline constexpr std::string_view kErrMediaFeatureLaneInvalid =
    "PEER_SESSION_V2_KEY_MEDIA_FEATURE_LANE_INVALID";
inline constexpr std::string_view kErrGrantIdInvalid = "PEER_SESSION_V2_KEY_GRANT_ID_INVALID";
inline constexpr std::string_view kErrStreamIdInvalid = "PEER_SESSION_V2_KEY_STREAM_ID_INVALID";
inline constexpr std::string_view kErrTrackIdInvalid = "PEER_SESSION_V2_KEY_TRACK_ID_INVALID";
inline constexpr std::string_view kErrDirectionInvalid = "PEER_SESSION_V2_KEY_DIRECTION_INVALID";
inline constexpr std::string_view kErrEpochInvalid = "PEER_SESSION_V2_KEY_EPOCH_INVALID";

// Fields a scope does not use are neither checked nor encoded.
struct Context {
  uint32_t scope = 0;       // 1 session, 2 grant, 3 stream, 4 track
  uint32_t generation = 0;  // encoded as given
  featurecap::Feature feature = 0;
  Bytes grant_id;          // scopes 2-4: 16 bytes
  Bytes stream_id;         // scope 3: 16 bytes
  Bytes track_id;          // scope 4: 16 bytes
  uint32_t direction = 0;  // scopes 3-4: 1 or 2
  uint32_t key_epoch = 0;  // scope 4: 1 or more
};

// Validates, then encodes. The bytes are not secret, but callers wipe them after deriving since
// they name exactly what the key is for.
Result<Bytes> marshal(const Context& context);

}  // namespace cadrem::keycontext
