// The error codes of file transfer. Every error a session, a progress record or an operation
// shows is first reduced to one of these (safe_transfer_error); callers test them with Error::is,
// which also finds them inside wrapped and joined errors.
#pragma once

namespace cadrem::filetransfer {

inline constexpr const char* kErrInvalid = "FILE_TRANSFER_INVALID";
inline constexpr const char* kErrTooLarge = "FILE_TRANSFER_TOO_LARGE";
inline constexpr const char* kErrFrameBudgetExhausted = "FILE_TRANSFER_FRAME_BUDGET_EXHAUSTED";
inline constexpr const char* kErrDigestMismatch = "FILE_TRANSFER_DIGEST_MISMATCH";
inline constexpr const char* kErrTargetExists = "FILE_TRANSFER_TARGET_EXISTS";
inline constexpr const char* kErrTransportClosed = "FILE_TRANSFER_TRANSPORT_CLOSED";
inline constexpr const char* kErrPathInvalid = "FILE_TRANSFER_PATH_INVALID";
inline constexpr const char* kErrSourceChanged = "FILE_TRANSFER_SOURCE_CHANGED";
inline constexpr const char* kErrOffsetInvalid = "FILE_TRANSFER_OFFSET_INVALID";
inline constexpr const char* kErrFrameInvalid = "FILE_TRANSFER_FRAME_INVALID";
inline constexpr const char* kErrStateInvalid = "FILE_TRANSFER_STATE_INVALID";
inline constexpr const char* kErrNameInvalid = "FILE_TRANSFER_NAME_INVALID";
inline constexpr const char* kErrOfferInvalid = "FILE_TRANSFER_OFFER_INVALID";
inline constexpr const char* kErrSessionClosed = "FILE_TRANSFER_SESSION_CLOSED";
inline constexpr const char* kErrSessionUnknown = "FILE_TRANSFER_SESSION_UNKNOWN";
inline constexpr const char* kErrSessionBusy = "FILE_TRANSFER_SESSION_BUSY";
inline constexpr const char* kErrSessionRoleInvalid = "FILE_TRANSFER_SESSION_ROLE_INVALID";
inline constexpr const char* kErrProtocolInvalid = "FILE_TRANSFER_PROTOCOL_INVALID";
inline constexpr const char* kErrConsentRequired = "FILE_TRANSFER_CONSENT_REQUIRED";
inline constexpr const char* kErrDiscardUnavailable = "FILE_TRANSFER_DISCARD_UNAVAILABLE";
inline constexpr const char* kErrInvitationExpired = "FILE_TRANSFER_INVITATION_EXPIRED";
inline constexpr const char* kErrInvitationInvalid = "FILE_TRANSFER_INVITATION_INVALID";
inline constexpr const char* kErrTimeout = "FILE_TRANSFER_TIMEOUT";
// The file is committed, but the peer never confirmed it.
inline constexpr const char* kErrPeerUnconfirmed = "FILE_TRANSFER_PEER_UNCONFIRMED";
inline constexpr const char* kErrCheckpointInvalid = "FILE_TRANSFER_CHECKPOINT_INVALID";
inline constexpr const char* kErrTargetBusy = "FILE_TRANSFER_TARGET_BUSY";
inline constexpr const char* kErrPeerFailed = "FILE_TRANSFER_PEER_FAILED";
inline constexpr const char* kErrPeerSourceChanged = "FILE_TRANSFER_PEER_SOURCE_CHANGED";
inline constexpr const char* kErrConnectionFailed = "FILE_TRANSFER_CONNECTION_FAILED";
// Nothing on Linux produces it: fsync either succeeds or the commit fails with its own error.
inline constexpr const char* kErrCommitDurabilityFailed = "FILE_TRANSFER_COMMIT_DURABILITY_FAILED";
// The file is committed, but its journal could not be removed.
inline constexpr const char* kErrCommitCleanupPending = "FILE_TRANSFER_COMMIT_CLEANUP_PENDING";
inline constexpr const char* kErrCancelled = "FILE_TRANSFER_CANCELLED";

}  // namespace cadrem::filetransfer
