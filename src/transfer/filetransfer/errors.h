// The error codes of file transfer. Every error a session, a progress record or an operation
// shows is first reduced to one of these (safe_transfer_error); callers test them with Error::is,
// which also finds them inside wrapped and joined errors.
#pragma once

#include <string_view>

#include "core/context.h"
#include "core/error.h"

namespace cadrem::filetransfer {

inline constexpr std::string_view kErrInvalid = "FILE_TRANSFER_INVALID";
inline constexpr std::string_view kErrTooLarge = "FILE_TRANSFER_TOO_LARGE";
inline constexpr std::string_view kErrFrameBudgetExhausted = "FILE_TRANSFER_FRAME_BUDGET_EXHAUSTED";
inline constexpr std::string_view kErrDigestMismatch = "FILE_TRANSFER_DIGEST_MISMATCH";
inline constexpr std::string_view kErrTargetExists = "FILE_TRANSFER_TARGET_EXISTS";
inline constexpr std::string_view kErrTransportClosed = "FILE_TRANSFER_TRANSPORT_CLOSED";
inline constexpr std::string_view kErrPathInvalid = "FILE_TRANSFER_PATH_INVALID";
inline constexpr std::string_view kErrSourceChanged = "FILE_TRANSFER_SOURCE_CHANGED";
inline constexpr std::string_view kErrOffsetInvalid = "FILE_TRANSFER_OFFSET_INVALID";
inline constexpr std::string_view kErrFrameInvalid = "FILE_TRANSFER_FRAME_INVALID";
inline constexpr std::string_view kErrStateInvalid = "FILE_TRANSFER_STATE_INVALID";
inline constexpr std::string_view kErrNameInvalid = "FILE_TRANSFER_NAME_INVALID";
inline constexpr std::string_view kErrOfferInvalid = "FILE_TRANSFER_OFFER_INVALID";
inline constexpr std::string_view kErrSessionClosed = "FILE_TRANSFER_SESSION_CLOSED";
inline constexpr std::string_view kErrSessionUnknown = "FILE_TRANSFER_SESSION_UNKNOWN";
inline constexpr std::string_view kErrSessionBusy = "FILE_TRANSFER_SESSION_BUSY";
inline constexpr std::string_view kErrSessionRoleInvalid = "FILE_TRANSFER_SESSION_ROLE_INVALID";
inline constexpr std::string_view kErrProtocolInvalid = "FILE_TRANSFER_PROTOCOL_INVALID";
inline constexpr std::string_view kErrConsentRequired = "FILE_TRANSFER_CONSENT_REQUIRED";
inline constexpr std::string_view kErrDiscardUnavailable = "FILE_TRANSFER_DISCARD_UNAVAILABLE";
inline constexpr std::string_view kErrInvitationExpired = "FILE_TRANSFER_INVITATION_EXPIRED";
inline constexpr std::string_view kErrInvitationInvalid = "FILE_TRANSFER_INVITATION_INVALID";
inline constexpr std::string_view kErrTimeout = "FILE_TRANSFER_TIMEOUT";
// The file is committed, but the peer never confirmed it.
inline constexpr std::string_view kErrPeerUnconfirmed = "FILE_TRANSFER_PEER_UNCONFIRMED";
inline constexpr std::string_view kErrCheckpointInvalid = "FILE_TRANSFER_CHECKPOINT_INVALID";
inline constexpr std::string_view kErrTargetBusy = "FILE_TRANSFER_TARGET_BUSY";
inline constexpr std::string_view kErrPeerFailed = "FILE_TRANSFER_PEER_FAILED";
inline constexpr std::string_view kErrPeerSourceChanged = "FILE_TRANSFER_PEER_SOURCE_CHANGED";
inline constexpr std::string_view kErrConnectionFailed = "FILE_TRANSFER_CONNECTION_FAILED";
// Nothing on Linux produces it: fsync either succeeds or the commit fails with its own error.
inline constexpr std::string_view kErrCommitDurabilityFailed =
    "FILE_TRANSFER_COMMIT_DURABILITY_FAILED";
// The file is committed, but its journal could not be removed.
inline constexpr std::string_view kErrCommitCleanupPending = "FILE_TRANSFER_COMMIT_CLEANUP_PENDING";
inline constexpr std::string_view kErrCancelled = "FILE_TRANSFER_CANCELLED";

// A cancel: the transfer's own, or its caller's context's.
inline bool is_cancellation(const Error& e) {
  return e.is(kErrCancelled) || e.is(kContextCanceled);
}

}  // namespace cadrem::filetransfer
