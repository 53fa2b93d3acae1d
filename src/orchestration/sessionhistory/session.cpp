/*
 * Checks, merges, trims and converts session records, working only on its arguments and sharing no
 * state between calls. Encoding and decoding both pass the whole list through validate_document,
 * so a list that breaks the rules is neither written out nor handed back. merge_session combines
 * two observations but leaves the check of its result to the caller. Time order is decided by
 * parsing the texts on each comparison, while the texts themselves stay as they were written.
 */
#include "orchestration/sessionhistory/session.h"

#include <algorithm>
#include <array>
#include <compare>
#include <unordered_set>
#include <utility>

#include "core/json.h"
#include "core/rfc3339.h"
#include "core/utf8.h"
#include "core/white_space.h"
#include "orchestration/sessionhistory/errors.h"

namespace cadrem::sessionhistory {
namespace {

// 0001-01-01T00:00:00Z in Unix seconds.
constexpr int64_t kZeroTimeUnix = -62'135'596'800;

// A stored phase in this list makes merge_session hold on to the phase, end reason and end time.
// Any other token, known or not, counts as open.
constexpr std::array<std::string_view, 6> kTerminalPhases = {"closed",  "failed",    "expired",
                                                             "stopped", "cancelled", "interrupted"};

// End reasons of an ordinary end, which a later release failure may still overrule.
constexpr std::array<std::string_view, 7> kUpgradableReasons = {
    "CONNECTION_ENDED",   "OPERATION_FAILED",    "CONNECTION_CLOSED",           "CONNECTION_FAILED",
    "CONNECTION_STOPPED", "CONNECTION_CANCELED", "REMOTE_INPUT_RELEASE_PENDING"};

// The defaulted comparison goes member by member in declaration order, so seconds must stay
// declared before nanos.
struct Instant {
  int64_t seconds = 0;
  uint32_t nanos = 0;
  friend auto operator<=>(const Instant&, const Instant&) = default;
};

// Only for texts that passed is_time_stamp.
Instant instant(std::string_view text) {
  // A text that does not parse becomes second 0 of Unix time, which would compare as a real
  // instant. Callers therefore test optional times for emptiness before comparing them.
  auto t = parse_rfc3339(text);
  if (!t) return {};
  return {t->unix_seconds, t->nanoseconds};
}

// Strict: two equal instants are not earlier either way round, so an end equal to its start passes
// validation.
bool earlier(std::string_view a, std::string_view b) { return instant(a) < instant(b); }

// Counts on the text, because the parsed nanoseconds do not tell how many digits were written. For
// "2026-01-02T12:00:01.5+02:00" byte 19 is the dot, byte 20 a digit and byte 21 the plus sign,
// giving 1.
size_t fraction_digits(std::string_view s) {
  // "YYYY-MM-DDTHH:MM:SS" is 19 bytes; a fraction follows as ".d+".
  if (s.size() <= 19 || s[19] != '.') return 0;
  size_t n = 0;
  while (20 + n < s.size() && s[20 + n] >= '0' && s[20 + n] <= '9') ++n;
  return n;
}

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// A member missing from the JSON leaves its field at the default. Mandatory ones are then caught
// as empty by validate_document, and a missing counter stays distinct from a counter of 0.
Status read_session(json::Reader& r, Session& s) {
  return json::read_object(
      r, {
             {"sessionId", [&](json::Reader& x) { return json::read(x, s.session_id); }},
             {"feature", [&](json::Reader& x) { return json::read(x, s.feature); }},
             {"action", [&](json::Reader& x) { return json::read(x, s.action); }},
             {"attemptStartedAt",
              [&](json::Reader& x) { return json::read(x, s.attempt_started_at); }},
             {"startedAt", [&](json::Reader& x) { return json::read(x, s.started_at); }},
             {"endedAt", [&](json::Reader& x) { return json::read(x, s.ended_at); }},
             {"phase", [&](json::Reader& x) { return json::read(x, s.phase); }},
             {"endReason", [&](json::Reader& x) { return json::read(x, s.end_reason); }},
             {"sentBytes", [&](json::Reader& x) { return json::read(x, s.sent_bytes); }},
             {"receivedBytes", [&](json::Reader& x) { return json::read(x, s.received_bytes); }},
         });
}

// Count, record rules and distinct ids, in that order of checks.
Status validate_document(const std::vector<Session>& sessions) {
  if (sessions.size() > kMaxSessions) return fail(kErrInvalid, "too many sessions");
  // The set holds views into the records, which is sound because the list is const here and
  // outlives the set.
  std::unordered_set<std::string_view> ids;
  for (const Session& s : sessions) {
    CADREM_TRY(validate_session(s));
    if (!ids.insert(s.session_id).second) return fail(kErrInvalid, "repeated session id");
  }
  return {};
}

}  // namespace

void write_json(json::Writer& w, const Session& s) {
  w.begin_object();
  w.member("sessionId", s.session_id);
  w.member("feature", s.feature);
  w.member("action", s.action);
  w.member("attemptStartedAt", s.attempt_started_at);
  if (!s.started_at.empty()) w.member("startedAt", s.started_at);
  if (!s.ended_at.empty()) w.member("endedAt", s.ended_at);
  w.member("phase", s.phase);
  if (!s.end_reason.empty()) w.member("endReason", s.end_reason);
  // Tests for presence, not for value, so a counter of 0 is still written.
  if (s.sent_bytes) w.member("sentBytes", *s.sent_bytes);
  if (s.received_bytes) w.member("receivedBytes", *s.received_bytes);
  w.end_object();
}

bool is_terminal_phase(std::string_view phase) { return contains(kTerminalPhases, phase); }

// The limit counts bytes, not characters: a letter that takes two bytes in UTF-8 uses up two of
// max_size.
bool is_token(std::string_view s, size_t max_size) {
  if (s.empty() || s.size() > max_size) return false;
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp = 0;
    const size_t n = utf8_decode(s.substr(i), cp);
    // A decoded length of 0 means malformed UTF-8; going on would also leave i unmoved and loop
    // forever.
    if (n == 0) return false;
    if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || is_white_space(cp)) return false;
    i += n;
  }
  return true;
}

bool is_time_stamp(std::string_view s) {
  auto t = parse_rfc3339(s);
  if (!t || fraction_digits(s) > 9) return false;
  // Compares the instant, so "0001-01-01T01:00:00+01:00" is refused as well, while one nanosecond
  // later is accepted.
  return !(t->unix_seconds == kZeroTimeUnix && t->nanoseconds == 0);
}

// Returns at the first broken rule. The form of each time is checked before any order, since
// earlier() gives meaningful answers only for texts that parse.
Status validate_session(const Session& s) {
  auto bad = [](const char* what) { return fail(kErrSession, what); };
  if (!is_token(s.session_id, kMaxSessionIdSize)) return bad("sessionId");
  if (!is_token(s.feature, kMaxFeatureSize)) return bad("feature");
  if (!is_token(s.action, kMaxActionSize)) return bad("action");
  if (!is_token(s.phase, kMaxPhaseSize)) return bad("phase");
  if (!is_time_stamp(s.attempt_started_at)) return bad("attemptStartedAt");
  if (!s.started_at.empty() && !is_time_stamp(s.started_at)) return bad("startedAt");
  if (!s.ended_at.empty() && !is_time_stamp(s.ended_at)) return bad("endedAt");
  if (!s.end_reason.empty() && !is_token(s.end_reason, kMaxEndReasonSize)) return bad("endReason");
  if (!s.started_at.empty() && earlier(s.started_at, s.attempt_started_at))
    return bad("startedAt before attemptStartedAt");
  if (!s.ended_at.empty()) {
    // Compared with the attempt even when a start exists or is missing, because an attempt may end
    // without ever having started.
    if (earlier(s.ended_at, s.attempt_started_at)) return bad("endedAt before attemptStartedAt");
    if (!s.started_at.empty() && earlier(s.ended_at, s.started_at))
      return bad("endedAt before startedAt");
  }
  return {};
}

// Starts from a copy of the stored record, so its id is kept and the caller must have matched the
// ids. An empty field in next means that nothing new is known and never erases a stored value.
Session merge_session(const Session& stored, const Session& next) {
  Session m = stored;
  if (!next.feature.empty()) m.feature = next.feature;
  if (!next.action.empty()) m.action = next.action;
  if (!next.attempt_started_at.empty() &&
      (m.attempt_started_at.empty() || earlier(next.attempt_started_at, m.attempt_started_at)))
    m.attempt_started_at = next.attempt_started_at;
  if (!next.started_at.empty() && (m.started_at.empty() || earlier(next.started_at, m.started_at)))
    m.started_at = next.started_at;

  // Taken from the stored phase, because m.phase may change below and the repair at the end must
  // still know whether the record was final beforehand.
  const bool terminal = is_terminal_phase(stored.phase);
  if (!terminal) {
    // While the record is open the latest observation wins, even when its end time is earlier than
    // the stored one.
    if (!next.ended_at.empty()) m.ended_at = next.ended_at;
    if (!next.phase.empty()) m.phase = next.phase;
    if (!next.end_reason.empty()) m.end_reason = next.end_reason;
  } else if (next.phase == kPhaseFailed && next.end_reason == kReasonReleaseFailed &&
             (stored.end_reason.empty() || contains(kUpgradableReasons, stored.end_reason))) {
    // Input left held on the other side outweighs an ordinary end; the end time stays.
    m.phase = std::string(kPhaseFailed);
    m.end_reason = std::string(kReasonReleaseFailed);
  }

  // The maximum of the two, or whichever is present: 500 and 300 give 500, nothing and 0 give 0,
  // nothing twice stays nothing.
  auto larger = [](const std::optional<uint64_t>& a, const std::optional<uint64_t>& b) {
    if (!a) return b;
    if (!b) return a;
    return std::optional<uint64_t>(std::max(*a, *b));
  };
  m.sent_bytes = larger(stored.sent_bytes, next.sent_bytes);
  m.received_bytes = larger(stored.received_bytes, next.received_bytes);

  // Two valid inputs can still combine into an end before the start, for example a stored end of
  // 10:03 with a new start of 10:04. The attempt time needs no such repair, as the earlier of two
  // valid attempts cannot lie after either record's start or end.
  if (!m.started_at.empty() && !m.ended_at.empty() && earlier(m.ended_at, m.started_at)) {
    // An open record drops the end it cannot have had yet; a final one keeps its end and its
    // first start.
    if (!terminal)
      m.ended_at.clear();
    else
      m.started_at = stored.started_at;
  }
  return m;
}

void trim_sessions(std::vector<Session>& sessions) {
  // At or below the bound the list is not even sorted, so it keeps its insertion order.
  if (sessions.size() <= kMaxSessions) return;
  std::stable_sort(sessions.begin(), sessions.end(), [](const Session& a, const Session& b) {
    return earlier(a.attempt_started_at, b.attempt_started_at);
  });
  // Sorting has put the oldest attempts in front: with 257 records exactly one goes. Among equal
  // times the one that stood first in the list goes first.
  sessions.erase(sessions.begin(),
                 sessions.begin() + static_cast<std::ptrdiff_t>(sessions.size() - kMaxSessions));
}

Result<std::string> encode_document(const std::vector<Session>& sessions) {
  CADREM_TRY(validate_document(sessions));
  json::Writer w;
  w.begin_object();
  w.member("version", int64_t{1});
  w.key("sessions");
  w.begin_array();
  for (const Session& s : sessions) write_json(w, s);
  w.end_array();
  w.end_object();
  std::string out = w.str();
  // The record limit does not replace this check: 262,144 bytes for 256 records is 1,024 bytes
  // each on average, wrapper included.
  if (out.empty() || out.size() > kMaxFileSize) return fail(kErrInvalid, "document too large");
  return out;
}

Result<std::vector<Session>> decode_document(ByteView data) {
  // Stays 0 when the document has no version key, so the version check below refuses that too.
  int64_t version = 0;
  std::vector<Session> sessions;
  auto read_doc = [&](json::Reader& r) {
    return json::read_object(
        r, {
               {"version", [&](json::Reader& x) { return json::read(x, version); }},
               {"sessions",
                [&](json::Reader& x) {
                  return json::read_list(x, sessions, [&](json::Reader& y, Session& s) {
                    // The file is bounded in bytes, so this only stops early.
                    if (sessions.size() >= kMaxSessions) return Status(fail(kErrInvalid));
                    return read_session(y, s);
                  });
                }},
           });
  };
  if (auto st = json::decode_strict(data, read_doc); !st) {
    // The record limit in the lambda above reports this code and gets its own message; other parse
    // errors are wrapped, so callers see kErrInvalid for both.
    if (st.error().is(kErrInvalid)) return fail(kErrInvalid, "too many sessions");
    return fail_wrap(kErrInvalid, st.error());
  }
  if (version != 1) return fail(kErrInvalid, "version");
  // Runs after parsing because read_session checks no record rules; a bad record surfaces here as
  // kErrSession.
  CADREM_TRY(validate_document(sessions));
  return sessions;
}

}  // namespace cadrem::sessionhistory
