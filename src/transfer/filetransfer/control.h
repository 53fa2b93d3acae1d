// The JSON control records of "file.transfer.v2" that share the payload channel with the data
// frames: one compact object, members in this order, each written only when it is set:
//   offset, prefixSHA256, protocol, kind, role, transferId, reason, offer
// "protocol" and "kind" are always written; "offer" is {transferId, name, size, sha256,
// chunkBytes}.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret_bytes.h"
#include "transfer/filetransfer/offer.h"

namespace cadrem::filetransfer {

inline constexpr std::string_view kProtocol = "file.transfer.v2";
inline constexpr size_t kMaxControlRecord = 12'288;

inline constexpr std::string_view kKindHello = "hello";
inline constexpr std::string_view kKindOffer = "offer";
inline constexpr std::string_view kKindAccepting = "accepting";
inline constexpr std::string_view kKindVerifyProgress = "verify-progress";
inline constexpr std::string_view kKindAccept = "accept";
inline constexpr std::string_view kKindReject = "reject";
inline constexpr std::string_view kKindCancel = "cancel";
inline constexpr std::string_view kKindSourceProgress = "source-progress";
inline constexpr std::string_view kKindSourceReady = "source-ready";
inline constexpr std::string_view kKindSessionEnd = "session-end";
inline constexpr std::string_view kKindSessionEndAck = "session-end-ack";

inline constexpr std::string_view kRoleSender = "sender";
inline constexpr std::string_view kRoleReceiver = "receiver";

inline constexpr std::string_view kCapSessionEndAck = "supports-session-end-ack-v1";
inline constexpr std::string_view kCapCumulativeAck = "supports-cumulative-ack-v1";
inline constexpr std::string_view kCapPrefixPhase = "supports-prefix-phase-v1";
// The reason of every offer this side sends.
inline constexpr std::string_view kOfferCapabilities =
    "supports-cumulative-ack-v1,supports-prefix-phase-v1";

inline constexpr std::string_view kReasonUserRejected = "USER_REJECTED";
inline constexpr std::string_view kReasonCheckpointUnavailable = "CHECKPOINT_UNAVAILABLE";
inline constexpr std::string_view kReasonUserCancelled = "USER_CANCELLED";

struct ControlEnvelope {
  uint64_t offset = 0;
  std::string prefix_sha256;
  std::string protocol;
  std::string kind;
  std::string role;
  std::string transfer_id;
  std::string reason;
  std::optional<Offer> offer;  // its capability flags are never written
};

// Fills an empty protocol; "FILE_TRANSFER_PROTOCOL_INVALID" when the record would exceed
// 12,288 bytes.
Result<SecretBytes> encode_control(const ControlEnvelope& record);
// Exactly one object and only white space after it, at most 12,288 bytes. Member names match
// without regard to letter case and a repeated member takes its last value (peers rely on both);
// null leaves a member as it was (an "offer" of null is no offer); any member outside the schema,
// also inside "offer", and any value of the wrong type are refused. "protocol" must be
// "file.transfer.v2" and "kind" non-empty; any kind passes, the handlers judge it. Every fault is
// "FILE_TRANSFER_PROTOCOL_INVALID".
Result<ControlEnvelope> decode_control(ByteView message);

// True when the reason is the token or one of its comma-separated items is, exactly.
bool has_capability(std::string_view reason, std::string_view token);

}  // namespace cadrem::filetransfer
