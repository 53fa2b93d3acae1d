// The console texts that whatever drives the console through its pipes, or watches its output,
// recognises: prompts, the invitation and answer lines, the observer's event kinds and the
// record kinds that mark a step. Each is defined here once and written from here, byte for byte;
// a scanner matches the same constant.
#pragma once

#include <string_view>

namespace cadrem::share {

// Every consent prompt ends with this, with no line end after it.
inline constexpr std::string_view kConsentPromptEnd = "[y/N]: ";
// The last line of the initiating side's preview, version 1 and version 2.
inline constexpr std::string_view kGrantApprovalPrompt =
    "Approve this exact temporary grant? [y/N]: ";
inline constexpr std::string_view kConnectionApprovalPrompt =
    "Allow this temporary connection (no message grant yet)? [y/N]: ";
// Printed after the version 2 preview.
inline constexpr std::string_view kV2ConsentNote =
    "Peer Session v2: connection consent only. Each message grant requires a separate /approve "
    "action after its exact preview.\n";
// The last line of the joining side's preview.
inline constexpr std::string_view kJoinApprovalPrompt =
    "No grant is approved by connecting. Allow connection? [y/N]: ";

// The initiating side: the heading above the link, the link, then the answer request.
inline constexpr std::string_view kInvitationHeading =
    "\nInvitation (share only with the intended peer):\n";
inline constexpr std::string_view kAnswerPrompt = "answer> ";
inline constexpr std::string_view kAnswerRequest =
    "\n\nThe browser will show one encrypted answer token. Paste it here:\nanswer> ";
// The joining side asks for the link on its input; its answer token is printed on a line of its
// own, between two line ends.
inline constexpr std::string_view kJoinInvitationPrompt =
    "Paste the intended peer's v2 invitation (kept out of command arguments):\n";

// "Connected: Direct (LOCAL/REMOTE). Type a message, or /stop to end.\n"
inline constexpr std::string_view kConnectedPrefix = "Connected: Direct (";
inline constexpr std::string_view kConnectedSuffix = "). Type a message, or /stop to end.\n";

// The observer's approval text: the initiating side's, then the duration, then the tail; the
// joining side's, then the expiry, then the tail.
inline constexpr std::string_view kApprovalPrefix = "Temporary peer connection \xC2\xB7 ";
inline constexpr std::string_view kJoinApprovalPrefix = "Temporary peer connection. Expires ";
inline constexpr std::string_view kApprovalSuffix = ". Each feature requires separate approval.";

// The observer's event kinds.
inline constexpr std::string_view kEventApproval = "approval";
inline constexpr std::string_view kEventInvitation = "invitation";
inline constexpr std::string_view kEventAnswer = "answer";
inline constexpr std::string_view kEventActive = "active";
inline constexpr std::string_view kEventAuthority = "authority";
inline constexpr std::string_view kEventRecord = "event";

// Record kinds that mark a step of the version 2 run, and the stop line.
inline constexpr std::string_view kRecordReady = "v2-ready";
inline constexpr std::string_view kReadyApproval =
    "local terminal action required for every request";
inline constexpr std::string_view kRecordApprovalRequired = "v2-approval-required";
inline constexpr std::string_view kRecordGrantReceived = "v2-grant-received";
inline constexpr std::string_view kRecordCommandRejected = "v2-command-rejected";
inline constexpr std::string_view kRecordBundleCanceled = "v2-bundle-canceled";
inline constexpr std::string_view kRecordShareEnded = "share-ended";
inline constexpr std::string_view kStopLine = "/stop";
inline constexpr std::string_view kBundleCancelLine = "/bundle-cancel";

}  // namespace cadrem::share
