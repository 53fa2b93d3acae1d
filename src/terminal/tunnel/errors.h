// The tunnel's error codes, one list for every file of the package.
#pragma once

#include <string_view>

namespace cadrem::tunnel {

// Options, endpoints and tokens.
inline constexpr std::string_view kErrArgumentsInvalid = "TUNNEL_ARGUMENTS_INVALID";
inline constexpr std::string_view kErrInvitationSecretInvalid = "TUNNEL_INVITATION_SECRET_INVALID";
inline constexpr std::string_view kErrInvitationInvalid = "TUNNEL_INVITATION_INVALID";
inline constexpr std::string_view kErrInvitationTooLarge = "TUNNEL_INVITATION_TOO_LARGE";
inline constexpr std::string_view kErrInvitationNotYetValid = "TUNNEL_INVITATION_NOT_YET_VALID";
inline constexpr std::string_view kErrInvitationExpired = "TUNNEL_INVITATION_EXPIRED";
inline constexpr std::string_view kErrAnswerInvalid = "TUNNEL_ANSWER_INVALID";
inline constexpr std::string_view kErrSignalEnvelopeInvalid = "TUNNEL_SIGNAL_ENVELOPE_INVALID";
inline constexpr std::string_view kErrBase64Invalid = "TUNNEL_BASE64_INVALID";
inline constexpr std::string_view kErrJsonTrailingData = "TUNNEL_JSON_TRAILING_DATA";
// The joiner loop returns this for options without a clock or an entropy source; it does not mean
// that a context has ended.
inline constexpr std::string_view kErrContextInvalid = "TUNNEL_CONTEXT_INVALID";
inline constexpr std::string_view kErrTargetFeatureInvalid = "TUNNEL_TARGET_FEATURE_INVALID";
inline constexpr std::string_view kErrTargetInvalid = "TUNNEL_TARGET_INVALID";
inline constexpr std::string_view kErrEndpointInvalid = "TUNNEL_ENDPOINT_INVALID";
inline constexpr std::string_view kErrTcpConnectionInvalid = "TUNNEL_TCP_CONNECTION_INVALID";
inline constexpr std::string_view kErrListenerRequiresLoopback =
    "TUNNEL_LISTENER_REQUIRES_LOOPBACK";
inline constexpr std::string_view kErrListenerInvalid = "TUNNEL_LISTENER_INVALID";

// Grants, the ledger and the control channel.
inline constexpr std::string_view kErrPolicyInvalid = "TUNNEL_POLICY_INVALID";
// Covers both a descriptor that does not decode and one that decodes but does not suit the
// feature; the code does not tell them apart.
inline constexpr std::string_view kErrResourceInvalid = "TUNNEL_RESOURCE_INVALID";
// A null entropy source passed to the grant functions, as opposed to one that is present but fails
// to deliver.
inline constexpr std::string_view kErrEntropyInvalid = "TUNNEL_ENTROPY_INVALID";
// The source could not fill an id. In the joiner loop this ends the whole tunnel, not just the one
// connection.
inline constexpr std::string_view kErrEntropyFailed = "TUNNEL_ENTROPY_FAILED";
// Wider than the limits: a different generation, feature or resource gives this code too, and so
// does a requested duration under 1000 ms.
inline constexpr std::string_view kErrRequestOutsidePolicy = "TUNNEL_REQUEST_OUTSIDE_POLICY";
// Used at both ends of decoding: for received bytes that are not a request, and for a request that
// authorize_request finds it cannot encode.
inline constexpr std::string_view kErrRequestInvalid = "TUNNEL_REQUEST_INVALID";
// Less than one second of the policy is left, for example 999 ms. A policy already past its expiry
// fails earlier with the policy code.
inline constexpr std::string_view kErrGrantExpired = "TUNNEL_GRANT_EXPIRED";
// The joiner's verdict on a grant that answers its request but differs from the invitation's
// feature or resource, or exceeds its limits.
inline constexpr std::string_view kErrGrantOutsidePolicy = "TUNNEL_GRANT_OUTSIDE_POLICY";
// Received bytes that do not decode as a grant, or joiner streams started without a ledger.
inline constexpr std::string_view kErrGrantInvalid = "TUNNEL_GRANT_INVALID";
inline constexpr std::string_view kErrGrantRevoked = "TUNNEL_GRANT_REVOKED";
inline constexpr std::string_view kErrStreamIdInvalid = "TUNNEL_STREAM_ID_INVALID";
inline constexpr std::string_view kErrStreamIdReused = "TUNNEL_STREAM_ID_REUSED";
inline constexpr std::string_view kErrStreamIdBudget = "TUNNEL_STREAM_ID_BUDGET";
inline constexpr std::string_view kErrStreamLimit = "TUNNEL_STREAM_LIMIT";
inline constexpr std::string_view kErrByteAccountingInvalid = "TUNNEL_BYTE_ACCOUNTING_INVALID";
inline constexpr std::string_view kErrStreamNotActive = "TUNNEL_STREAM_NOT_ACTIVE";
inline constexpr std::string_view kErrByteLimit = "TUNNEL_BYTE_LIMIT";
inline constexpr std::string_view kErrRateAccountingInvalid = "TUNNEL_RATE_ACCOUNTING_INVALID";
inline constexpr std::string_view kErrControlContextInvalid = "TUNNEL_CONTROL_CONTEXT_INVALID";
// The channel's queue has ended. A context that ends during the wait keeps its own error instead.
inline constexpr std::string_view kErrControlClosed = "TUNNEL_CONTROL_CLOSED";
inline constexpr std::string_view kErrControlInvalid = "TUNNEL_CONTROL_INVALID";

// The stream bridge.
inline constexpr std::string_view kErrBridgeInvalid = "TUNNEL_BRIDGE_INVALID";
inline constexpr std::string_view kErrBridgeAlreadyStarted = "TUNNEL_BRIDGE_ALREADY_STARTED";
inline constexpr std::string_view kErrStreamIdleTimeout = "TUNNEL_STREAM_IDLE_TIMEOUT";
inline constexpr std::string_view kErrSocketReadCountInvalid = "TUNNEL_SOCKET_READ_COUNT_INVALID";
inline constexpr std::string_view kErrSocketWriteCountInvalid = "TUNNEL_SOCKET_WRITE_COUNT_INVALID";
inline constexpr std::string_view kErrNoProgress = "TUNNEL_SOCKET_NO_PROGRESS";
inline constexpr std::string_view kErrEncryptedStreamClosed = "TUNNEL_ENCRYPTED_STREAM_CLOSED";
inline constexpr std::string_view kErrStreamRecordInvalid = "TUNNEL_STREAM_RECORD_INVALID";
inline constexpr std::string_view kErrDataAfterHalfClose = "TUNNEL_DATA_AFTER_HALF_CLOSE";
inline constexpr std::string_view kErrDuplicateHalfClose = "TUNNEL_DUPLICATE_HALF_CLOSE";
inline constexpr std::string_view kErrPrematureStreamClose = "TUNNEL_PREMATURE_STREAM_CLOSE";
inline constexpr std::string_view kErrStreamResetByPeer = "TUNNEL_STREAM_RESET_BY_PEER";

// The stream loops.
inline constexpr std::string_view kErrGrantRevokedByPeer = "TUNNEL_GRANT_REVOKED_BY_PEER";
inline constexpr std::string_view kErrRevokeBindingMismatch = "TUNNEL_REVOKE_BINDING_MISMATCH";
inline constexpr std::string_view kErrPeerTerminated = "TUNNEL_PEER_TERMINATED";
inline constexpr std::string_view kErrStreamTransportClosed = "TUNNEL_STREAM_TRANSPORT_CLOSED";
inline constexpr std::string_view kErrStreamOpenInvalid = "TUNNEL_STREAM_OPEN_INVALID";
// The joiner takes accept and refuse answers on this path; any other kind of stream control gives
// this code.
inline constexpr std::string_view kErrControlUnexpected = "TUNNEL_CONTROL_UNEXPECTED";
// A stream id must be 16 bytes; the joiner checks this before it compares the generation.
inline constexpr std::string_view kErrControlStreamIdInvalid = "TUNNEL_CONTROL_STREAM_ID_INVALID";
inline constexpr std::string_view kErrControlGenerationMismatch =
    "TUNNEL_CONTROL_GENERATION_MISMATCH";
inline constexpr std::string_view kErrControlGrantIdInvalid = "TUNNEL_CONTROL_GRANT_ID_INVALID";
// Checked for accept answers only: the grant id has the right length but is not the one this loop
// runs under.
inline constexpr std::string_view kErrControlGrantBindingMismatch =
    "TUNNEL_CONTROL_GRANT_BINDING_MISMATCH";
// A second answer for a stream still pending, even if the worker has already taken the first.
inline constexpr std::string_view kErrControlDuplicateResponse =
    "TUNNEL_CONTROL_DUPLICATE_RESPONSE";
// The answer names a stream that is neither pending nor remembered as ended.
inline constexpr std::string_view kErrControlStreamUnknown = "TUNNEL_CONTROL_STREAM_UNKNOWN";
// The normal end of accepting still yields an error, so a closed listener is not mistaken for
// success.
inline constexpr std::string_view kErrListenerClosed = "TUNNEL_LISTENER_CLOSED";
inline constexpr std::string_view kErrStreamRejected = "TUNNEL_STREAM_REJECTED";
// No answer came within the open timeout; it concerns one stream and is reported in that stream's
// completion.
inline constexpr std::string_view kErrStreamOpenTimeout = "TUNNEL_STREAM_OPEN_TIMEOUT";

// The console sessions.
inline constexpr std::string_view kErrOutputFailed = "TUNNEL_OUTPUT_FAILED";
inline constexpr std::string_view kErrConsentDenied = "TUNNEL_CONSENT_DENIED";
inline constexpr std::string_view kErrSignalSequenceInvalid = "TUNNEL_SIGNAL_SEQUENCE_INVALID";
inline constexpr std::string_view kErrOfferMissing = "TUNNEL_OFFER_MISSING";
inline constexpr std::string_view kErrInvitationFeatureMismatch =
    "TUNNEL_INVITATION_FEATURE_MISMATCH";
inline constexpr std::string_view kErrOfferInvalid = "TUNNEL_OFFER_INVALID";
inline constexpr std::string_view kErrAnswerMissing = "TUNNEL_ANSWER_MISSING";
// Shared by the plain end of input and by failures of eventfd, poll and read, which add the
// system's error text.
inline constexpr std::string_view kErrEndOfInput = "TUNNEL_END_OF_INPUT";
inline constexpr std::string_view kErrLineTooLong = "TUNNEL_INPUT_LINE_TOO_LONG";

}  // namespace cadrem::tunnel
