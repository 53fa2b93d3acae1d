// The share console's error codes.
#pragma once

#include <string_view>

namespace cadrem::share {

inline constexpr std::string_view kErrArgumentsInvalid = "SHARE_ARGUMENTS_INVALID";
// The joining side returns this when the line read after its approval prompt is not consent.
inline constexpr std::string_view kErrConsentDenied = "SHARE_CONSENT_DENIED";
// This is for the writer's own connect URL; a bad URL inside a pasted link gives
// kErrV2InvitationInvalid instead.
inline constexpr std::string_view kErrConnectUrlInvalid = "SHARE_CONNECT_URL_INVALID";
inline constexpr std::string_view kErrContextInvalid = "SHARE_CONTEXT_INVALID";
inline constexpr std::string_view kErrOutputFailed = "SHARE_OUTPUT_FAILED";
inline constexpr std::string_view kErrEntropyFailed = "SHARE_ENTROPY_FAILED";
// AnswerWriter returns it for a second answer and for a signal of another type.
inline constexpr std::string_view kErrSignalSequence = "SHARE_SIGNAL_SEQUENCE_INVALID";
inline constexpr std::string_view kErrOfferMissing = "SHARE_OFFER_MISSING";
// Covers both an offer that the codec cannot open and one that opens to a signal of another type.
inline constexpr std::string_view kErrOfferInvalid = "SHARE_OFFER_INVALID";
// Has no SHARE_ prefix; the writer test compares this exact text for a 31-byte secret.
inline constexpr std::string_view kErrInvitationLength = "INVALID_INVITATION_LENGTH";
inline constexpr std::string_view kErrInvitationInvalid = "SHARE_INVITATION_INVALID";
inline constexpr std::string_view kErrInvitationTooLarge = "SHARE_INVITATION_TOO_LARGE";
inline constexpr std::string_view kErrAnswerInvalid = "SHARE_ANSWER_INVALID";
inline constexpr std::string_view kErrV2InvitationInvalid = "SHARE_V2_INVITATION_INVALID";
inline constexpr std::string_view kErrInputInvalid = "SHARE_INPUT_INVALID";
inline constexpr std::string_view kErrInputClosed = "SHARE_INPUT_CLOSED";
inline constexpr std::string_view kErrMessageInvalid = "SHARE_MESSAGE_INVALID";
inline constexpr std::string_view kErrTrailingJson = "TRAILING_JSON";
inline constexpr std::string_view kErrCommandBusy = "V2_COMMAND_BUSY";
inline constexpr std::string_view kErrCommandTableInvalid = "SHARE_COMMAND_TABLE_INVALID";

}  // namespace cadrem::share
