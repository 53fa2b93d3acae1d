// One history record per connection attempt, its rules, the merge of repeated observations and
// the file's document {"version":1,"sessions":[...]}.
//
// Phases, feature, action and end reasons are open tokens in the stored format (the file keeps
// whatever the program that wrote it knew), so they stay text here; only the terminal phases are
// known to the store. Times are RFC 3339 texts kept as written and compared as instants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/json.h"

namespace cadrem::sessionhistory {

inline constexpr size_t kMaxSessions = 256;
inline constexpr size_t kMaxFileSize = 262'144;
inline constexpr size_t kMaxSessionIdSize = 128;
inline constexpr size_t kMaxFeatureSize = 32;
inline constexpr size_t kMaxActionSize = 32;
inline constexpr size_t kMaxPhaseSize = 48;
inline constexpr size_t kMaxEndReasonSize = 96;

inline constexpr std::string_view kPhaseInterrupted = "interrupted";
inline constexpr std::string_view kPhaseFailed = "failed";
inline constexpr std::string_view kReasonInterrupted = "APPLICATION_INTERRUPTED";
inline constexpr std::string_view kReasonReleaseFailed = "REMOTE_INPUT_RELEASE_FAILED";

struct Session {
  std::string session_id;
  std::string feature;
  std::string action;
  std::string attempt_started_at;
  std::string started_at;  // empty: not started
  std::string ended_at;    // empty: not ended
  std::string phase;
  std::string end_reason;  // empty: none
  std::optional<uint64_t> sent_bytes;
  std::optional<uint64_t> received_bytes;

  friend bool operator==(const Session&, const Session&) = default;
};

// One record as the file and the page both show it: its members in the file's order, the empty
// optional ones left out.
void write_json(json::Writer& w, const Session& s);

// "closed", "failed", "expired", "stopped", "cancelled" and "interrupted": the outcome is final.
bool is_terminal_phase(std::string_view phase);

// 1 to max_size bytes of valid UTF-8 without white space and without C0 or C1 controls.
bool is_token(std::string_view s, size_t max_size);
// An RFC 3339 date-time with at most nine fraction digits, other than the zero time (year 1,
// January 1, 00:00:00 UTC, as an instant in any zone).
bool is_time_stamp(std::string_view s);

// kErrSession unless every field follows its rule and the times are in order.
Status validate_session(const Session& s);

// The stored record after a new observation: terminal outcomes stay (except the release-failure
// upgrade), the attempt and start times only move back, counters only grow. Both must be valid;
// the result still has to be validated.
Session merge_session(const Session& stored, const Session& next);

// Past kMaxSessions the list is sorted by attempt time (stable) and the oldest are dropped.
void trim_sessions(std::vector<Session>& sessions);

// The whole document, compact, keys in their order; kErrSession for a bad record, kErrInvalid for
// too many records, a repeated id or a result over kMaxFileSize.
Result<std::string> encode_document(const std::vector<Session>& sessions);
// Exactly one document with no unknown key, then only white space; version 1, at most
// kMaxSessions records with distinct ids (kErrInvalid), each valid (kErrSession).
Result<std::vector<Session>> decode_document(ByteView data);

}  // namespace cadrem::sessionhistory
