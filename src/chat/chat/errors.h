// The error codes of chat. Callers test them with Error::is, which also finds them inside wrapped
// and joined errors.
#pragma once

#include <string_view>

#include "core/error.h"

namespace cadrem::chat {

// The three shared values: malformed or unverifiable data (also bad user input), a party or
// action that the local rules refuse, and a database that refused a read or a write.
inline constexpr std::string_view kErrInvalid = "CHAT_INVALID_DATA";
inline constexpr std::string_view kErrDenied = "CHAT_ACCESS_DENIED";
inline constexpr std::string_view kErrStorage = "CHAT_STORAGE_FAILED";

// The identity file and its protection.
inline constexpr std::string_view kErrKeyMissing = "CHAT_KEY_MISSING";
inline constexpr std::string_view kErrKeyInvalid = "CHAT_KEY_INVALID";
inline constexpr std::string_view kErrKeyUnavailable = "CHAT_KEY_UNAVAILABLE";

// The database.
inline constexpr std::string_view kErrDatabaseVersion = "CHAT_DATABASE_VERSION";
// What SQLite itself reports (its message is the detail), and a query that found no row.
inline constexpr std::string_view kErrDatabase = "CHAT_DATABASE_FAILED";
inline constexpr std::string_view kErrNoRow = "CHAT_DATABASE_NO_ROW";

// Membership chains.
inline constexpr std::string_view kErrMembershipConflict = "CHAT_MEMBERSHIP_CONFLICT";
inline constexpr std::string_view kErrMembershipGap = "CHAT_MEMBERSHIP_GAP";
inline constexpr std::string_view kErrConversationLimit = "CHAT_CONVERSATION_LIMIT";
// A member's messages in one conversation past what this device stores from it in a period.
inline constexpr std::string_view kErrQuota = "CHAT_QUOTA_EXCEEDED";

// Backups.
inline constexpr std::string_view kErrBackupPasswordLength = "CHAT_BACKUP_PASSWORD_LENGTH";
inline constexpr std::string_view kErrBackupTooLarge = "CHAT_BACKUP_TOO_LARGE";
inline constexpr std::string_view kErrBackupPasswordOrData = "CHAT_BACKUP_PASSWORD_OR_DATA";
inline constexpr std::string_view kErrLocalBackupInvalid = "CHAT_LOCAL_BACKUP_INVALID";
inline constexpr std::string_view kErrLocalBackupAccount = "CHAT_LOCAL_BACKUP_ACCOUNT";

// Transports and the wire.
inline constexpr std::string_view kErrProtocolVersion = "CHAT_PROTOCOL_VERSION";
inline constexpr std::string_view kErrQueueLimit = "CHAT_QUEUE_LIMIT";
// A byte stream that reached its end, was closed, or whose deadline passed.
inline constexpr std::string_view kErrEndOfStream = "CHAT_STREAM_ENDED";
inline constexpr std::string_view kErrStreamClosed = "CHAT_STREAM_CLOSED";
inline constexpr std::string_view kErrStreamTimeout = "CHAT_STREAM_TIMEOUT";

}  // namespace cadrem::chat
