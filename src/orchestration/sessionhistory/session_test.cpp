/*
 * Exercises the record rules, the merge, the trimming and the JSON document. The two tables start
 * from one valid record and apply small edits to it, so a failing row points to a single rule and
 * is named in the message. The trim and document tests instead build whole lists and compare
 * order, ids and exact text. Records are built afresh in each test, so the tests do not depend on
 * each other.
 */
#include "orchestration/sessionhistory/session.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/testing.h"
#include "orchestration/sessionhistory/errors.h"
#include "orchestration/sessionhistory/testing/times.h"

namespace cadrem::sessionhistory {
namespace {

using test_support::code_of;
using testing::at;

// The smallest valid open record: no start, end, reason or counters. The edits below rely on its
// attempt time of 10:00:00Z and on "connecting" not being a terminal phase.
Session base() {
  Session s;
  s.session_id = "conn-1";
  s.feature = "screen";
  s.action = "provide";
  s.attempt_started_at = "2026-01-02T10:00:00Z";
  s.phase = "connecting";
  return s;
}

// Each row edits an otherwise valid record, so the expected code can only come from that edit.
TEST(SessionRules, ValidationTable) {
  struct Case {
    const char* name;
    std::function<void(Session&)> edit;
    std::string_view want;
  };
  // Size limits are tried on both sides, such as 128 and 129 bytes for the id. The NUL row passes
  // the length 3 explicitly, because a plain literal would end at the NUL and leave the valid id
  // "a". The DEL escape stands last in its literal, since a hex escape would swallow a following
  // hex digit.
  const std::vector<Case> cases = {
      {"plain", [](Session&) {}, "ok"},
      {"id with a space", [](Session& s) { s.session_id = "conn 1"; }, kErrSession},
      {"id with a no-break space", [](Session& s) { s.session_id = "conn\u00a01"; }, kErrSession},
      {"id with an ideographic space", [](Session& s) { s.session_id = "a\u3000b"; }, kErrSession},
      {"id with a C1 control", [](Session& s) { s.session_id = "a\u0085b"; }, kErrSession},
      {"id with DEL", [](Session& s) { s.session_id = "a\x7f"; }, kErrSession},
      {"id with a NUL", [](Session& s) { s.session_id = std::string("a\0b", 3); }, kErrSession},
      {"id not UTF-8", [](Session& s) { s.session_id = "a\xc3"; }, kErrSession},
      {"id non-ASCII letters", [](Session& s) { s.session_id = "sitzung-\u00fc"; }, "ok"},
      {"id of 128 bytes", [](Session& s) { s.session_id = std::string(128, 'x'); }, "ok"},
      {"id of 129 bytes", [](Session& s) { s.session_id = std::string(129, 'x'); }, kErrSession},
      {"empty id", [](Session& s) { s.session_id.clear(); }, kErrSession},
      {"feature of 32 bytes", [](Session& s) { s.feature = std::string(32, 'f'); }, "ok"},
      {"feature of 33 bytes", [](Session& s) { s.feature = std::string(33, 'f'); }, kErrSession},
      {"empty action", [](Session& s) { s.action.clear(); }, kErrSession},
      {"phase of 49 bytes", [](Session& s) { s.phase = std::string(49, 'p'); }, kErrSession},
      {"end reason of 96 bytes", [](Session& s) { s.end_reason = std::string(96, 'R'); }, "ok"},
      {"end reason of 97 bytes", [](Session& s) { s.end_reason = std::string(97, 'R'); },
       kErrSession},
      {"no attempt time", [](Session& s) { s.attempt_started_at.clear(); }, kErrSession},
      {"zero attempt time", [](Session& s) { s.attempt_started_at = "0001-01-01T00:00:00Z"; },
       kErrSession},
      {"zero instant in another zone",
       [](Session& s) { s.attempt_started_at = "0001-01-01T01:00:00+01:00"; }, kErrSession},
      {"nine fraction digits",
       [](Session& s) { s.attempt_started_at = "2026-01-02T10:00:00.123456789Z"; }, "ok"},
      {"ten fraction digits",
       [](Session& s) { s.attempt_started_at = "2026-01-02T10:00:00.1234567891Z"; }, kErrSession},
      {"no zone", [](Session& s) { s.attempt_started_at = "2026-01-02T10:00:00"; }, kErrSession},
      {"start before attempt", [](Session& s) { s.started_at = "2026-01-02T09:59:59Z"; },
       kErrSession},
      // 10:30+01:00 is 09:30Z: compared as instants, not as text.
      {"start earlier in another zone",
       [](Session& s) { s.started_at = "2026-01-02T10:30:00+01:00"; }, kErrSession},
      {"start later in another zone",
       [](Session& s) { s.started_at = "2026-01-02T09:30:00-01:00"; }, "ok"},
      {"end before attempt", [](Session& s) { s.ended_at = "2026-01-02T09:00:00Z"; }, kErrSession},
      {"end before start",
       [](Session& s) {
         // Both times lie after the attempt at 10:00, so only their order to each other can fail.
         s.started_at = "2026-01-02T10:05:00Z";
         s.ended_at = "2026-01-02T10:04:00Z";
       },
       kErrSession},
      {"end equal to start",
       [](Session& s) {
         // Guards the strict comparison: a connection that ends at the instant it starts is valid.
         s.started_at = "2026-01-02T10:05:00Z";
         s.ended_at = "2026-01-02T10:05:00Z";
       },
       "ok"},
  };
  for (const Case& c : cases) {
    Session s = base();
    c.edit(s);
    EXPECT_EQ(code_of(validate_session(s)), c.want) << c.name;
  }
}

// Each row gives a stored record, an observation and the expected result. The observation is built
// from base() too, so unless edited it brings the phase "connecting" and the attempt time
// 10:00:00Z, not empty fields.
TEST(SessionMerge, Table) {
  struct Case {
    const char* name;
    std::function<void(Session&)> stored;
    std::function<void(Session&)> next;
    std::function<void(Session&)> want;  // applied to the stored record
  };
  // A final record shared by several rows. Its end reason is one of the upgradable ones, which the
  // release-failure row needs in order to take effect.
  auto closed = [](Session& s) {
    s.started_at = "2026-01-02T10:01:00Z";
    s.ended_at = "2026-01-02T10:09:00Z";
    s.phase = "closed";
    s.end_reason = "CONNECTION_CLOSED";
  };
  const std::vector<Case> cases = {
      {"active then closed", [](Session& s) { s.phase = "active"; },
       [](Session& s) {
         // The stored phase is open, so phase, end time and end reason are all taken over.
         s.phase = "closed";
         s.ended_at = "2026-01-02T10:09:00Z";
         s.end_reason = "CONNECTION_CLOSED";
       },
       [](Session& s) {
         s.phase = "closed";
         s.ended_at = "2026-01-02T10:09:00Z";
         s.end_reason = "CONNECTION_CLOSED";
       }},
      {"closed is not reopened", closed, [](Session& s) { s.phase = "active"; }, [](Session&) {}},
      {"closed is not failed later", closed,
       [](Session& s) {
         // A failed phase alone is not enough to overrule a final record; the reason must be the
         // release failure, so even the later end time is ignored.
         s.phase = "failed";
         s.end_reason = "CONNECTION_FAILED";
         s.ended_at = "2026-01-02T10:10:00Z";
       },
       [](Session&) {}},
      {"release failure upgrades a closed record", closed,
       [](Session& s) {
         s.phase = "failed";
         s.end_reason = "REMOTE_INPUT_RELEASE_FAILED";
         // One minute later than the stored end, so the row would show it if the upgrade also
         // moved the end time.
         s.ended_at = "2026-01-02T10:10:00Z";
       },
       [](Session& s) {
         s.phase = "failed";
         s.end_reason = "REMOTE_INPUT_RELEASE_FAILED";  // the end time stays
       }},
      {"release failure upgrades an end without reason", [](Session& s) { s.phase = "stopped"; },
       [](Session& s) {
         // The stored record is "stopped" without an end reason, and an empty reason may be
         // upgraded just like a listed one.
         s.phase = "failed";
         s.end_reason = "REMOTE_INPUT_RELEASE_FAILED";
       },
       [](Session& s) {
         s.phase = "failed";
         s.end_reason = "REMOTE_INPUT_RELEASE_FAILED";
       }},
      {"release failure leaves another reason",
       [](Session& s) {
         // Already final with a reason outside the upgradable list, so the release failure must
         // not replace it.
         s.phase = "failed";
         s.end_reason = "SAVED_RECONNECT_FAILED";
       },
       [](Session& s) {
         s.phase = "failed";
         s.end_reason = "REMOTE_INPUT_RELEASE_FAILED";
       },
       [](Session&) {}},
      {"counters keep the maximum",
       [](Session& s) {
         // The counters move in opposite directions, 500 against 300 and 7 against 9, which shows
         // that each one is merged on its own rather than taken from one record.
         s.sent_bytes = 500;
         s.received_bytes = 7;
       },
       [](Session& s) {
         s.sent_bytes = 300;
         s.received_bytes = 9;
       },
       [](Session& s) { s.received_bytes = 9; }},
      {"absent counters keep the stored ones", [](Session& s) { s.sent_bytes = 500; },
       [](Session&) {}, [](Session&) {}},
      {"counters arrive", [](Session&) {}, [](Session& s) { s.sent_bytes = 0; },
       [](Session& s) { s.sent_bytes = 0; }},
      {"earlier attempt moves back", [](Session&) {},
       [](Session& s) { s.attempt_started_at = "2026-01-02T09:00:00Z"; },
       [](Session& s) { s.attempt_started_at = "2026-01-02T09:00:00Z"; }},
      {"later attempt does not move forward", [](Session&) {},
       [](Session& s) { s.attempt_started_at = "2026-01-02T11:00:00Z"; }, [](Session&) {}},
      {"earlier start moves back", [](Session& s) { s.started_at = "2026-01-02T10:05:00Z"; },
       [](Session& s) { s.started_at = "2026-01-02T10:02:00Z"; },
       [](Session& s) { s.started_at = "2026-01-02T10:02:00Z"; }},
      {"an empty end reason keeps the stored one", [](Session& s) { s.end_reason = "X"; },
       [](Session&) {}, [](Session&) {}},
      {"open record drops an end before its start",
       [](Session& s) {
         // A valid stored record although it is open with an end time: the rules tie the end to
         // the other times, not to the phase.
         s.phase = "active";
         s.ended_at = "2026-01-02T10:03:00Z";
       },
       [](Session& s) { s.started_at = "2026-01-02T10:04:00Z"; },
       [](Session& s) {
         // Comes from base() in the observation, as an open record takes the latest phase even
         // when that steps back from "active".
         s.phase = "connecting";
         s.started_at = "2026-01-02T10:04:00Z";
         // The stored end of 10:03 lies before the new start of 10:04, and an open record gives up
         // the end.
         s.ended_at.clear();
       }},
      {"final record keeps its start against an end before it",
       [](Session& s) {
         // Final, with an end but no start. The start of 10:02 offered next fits before the end at
         // 10:03, so it is filled in even now.
         s.phase = "closed";
         s.ended_at = "2026-01-02T10:03:00Z";
       },
       [](Session& s) { s.started_at = "2026-01-02T10:02:00Z"; },
       [](Session& s) { s.started_at = "2026-01-02T10:02:00Z"; }},
      {"final record without start refuses a later one",
       [](Session& s) {
         // The same record, but the offered start of 10:04 lies after the end. The start falls
         // back to the stored one, which is empty, so nothing changes.
         s.phase = "closed";
         s.ended_at = "2026-01-02T10:03:00Z";
       },
       [](Session& s) { s.started_at = "2026-01-02T10:04:00Z"; }, [](Session&) {}},
  };
  for (const Case& c : cases) {
    Session stored = base();
    c.stored(stored);
    Session next = base();
    c.next(next);
    // Copied after the stored edits, so an empty want edit means that the merge must leave the
    // stored record as it was.
    Session want = stored;
    c.want(want);
    // merge_session expects valid inputs. Asserting this stops at a badly written row instead of
    // blaming the merge for it.
    ASSERT_TRUE(validate_session(stored)) << c.name;
    ASSERT_TRUE(validate_session(next)) << c.name;
    const Session got = merge_session(stored, next);
    // Compares every field, with times as text and an absent counter unequal to 0.
    EXPECT_EQ(got, want) << c.name;
    // The merge does not check its own result, so the rules are checked here for each row.
    EXPECT_TRUE(validate_session(got)) << c.name;
  }
}

// Builds a list exactly at the bound, then adds one record at a time and looks at which one is
// dropped and how the rest are ordered.
TEST(SessionTrim, OldestAttemptsGoPastTheBoundAndOrderIsStable) {
  std::vector<Session> list;
  for (size_t i = 0; i < kMaxSessions; ++i) {
    Session s = base();
    s.session_id = "s" + std::to_string(i);
    // Records i and i + 128 share a time, so a sort that is not stable shows.
    s.attempt_started_at = at(static_cast<int64_t>(i % 128));
    list.push_back(s);
  }
  std::vector<Session> untouched = list;
  trim_sessions(list);
  // s0 and s128 share a time but stand 128 places apart, so a sort at the bound would change the
  // list and fail here.
  EXPECT_EQ(list, untouched);  // at the bound: insertion order, nothing dropped

  // Added last but with the earliest attempt, so it must be dropped by its time and not by its
  // place in the list.
  Session oldest = base();
  oldest.session_id = "oldest";
  oldest.attempt_started_at = at(-1);
  list.push_back(oldest);
  trim_sessions(list);
  ASSERT_EQ(list.size(), kMaxSessions);
  for (const Session& s : list) EXPECT_NE(s.session_id, "oldest");
  std::vector<std::string> ids;
  for (const Session& s : list) ids.push_back(s.session_id);
  // Sorting brings the pairs with equal times together: places 0 and 1 hold s0 and s128, places 2
  // and 3 hold s1 and s129, and place 255 holds s255 (127 + 128).
  for (size_t i = 0; i < kMaxSessions; ++i)
    ASSERT_EQ(ids[i], "s" + std::to_string(i / 2 + (i % 2) * 128)) << i;

  Session newest = base();
  newest.session_id = "newest";
  newest.attempt_started_at = at(1000);
  list.push_back(newest);
  trim_sessions(list);
  ASSERT_EQ(list.size(), kMaxSessions);
  EXPECT_EQ(list.back().session_id, "newest");
  EXPECT_EQ(list[0].session_id, "s128");  // "s0" went first, inserted before its twin
  // Only s128 is left of the first pair, so the next pair moves up by one place.
  EXPECT_EQ(list[1].session_id, "s1");
}

TEST(SessionDocument, EncodesCompactInKeyOrderAndRoundTrips) {
  Session a = base();
  Session b = base();
  b.session_id = "conn-2";
  // This is 10:00:01.5Z, between the attempt at 10:00:00Z and the end at 10:00:02Z, though its
  // text reads two hours later. The offset and the fraction must survive in the output.
  b.started_at = "2026-01-02T12:00:01.5+02:00";
  b.ended_at = "2026-01-02T10:00:02Z";
  b.phase = "closed";
  b.end_reason = "CONNECTION_CLOSED";
  // The largest 64-bit unsigned value, which a detour through a signed integer or a double would
  // not preserve.
  b.sent_bytes = 18446744073709551615ull;
  // Zero is a known count and must appear in the text, while the first record has no counters and
  // shows neither key.
  b.received_bytes = 0;
  auto doc = encode_document({a, b});
  ASSERT_TRUE(doc);
  EXPECT_EQ(
      *doc,
      R"({"version":1,"sessions":[{"sessionId":"conn-1","feature":"screen","action":"provide",)"
      R"("attemptStartedAt":"2026-01-02T10:00:00Z","phase":"connecting"},)"
      R"({"sessionId":"conn-2","feature":"screen","action":"provide",)"
      R"("attemptStartedAt":"2026-01-02T10:00:00Z","startedAt":"2026-01-02T12:00:01.5+02:00",)"
      R"("endedAt":"2026-01-02T10:00:02Z","phase":"closed","endReason":"CONNECTION_CLOSED",)"
      R"("sentBytes":18446744073709551615,"receivedBytes":0}]})");
  auto back = decode_document(as_bytes(*doc));
  ASSERT_TRUE(back);
  // Times are compared as text here, so a rewritten but equal instant would fail.
  EXPECT_EQ(*back, (std::vector<Session>{a, b}));

  // Each record is valid by itself; only the repeated id is wrong, hence the document code and not
  // the record code.
  EXPECT_EQ(code_of(encode_document({a, a})), kErrInvalid);
  Session bad = base();
  // The space breaks the token rule, and encode_document passes on the record's own code.
  bad.phase = "bad phase";
  EXPECT_EQ(code_of(encode_document({bad})), kErrSession);
}

}  // namespace
}  // namespace cadrem::sessionhistory
