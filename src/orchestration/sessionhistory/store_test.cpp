/*
 * Runs the session history store against real files in a temporary home folder, with a fake clock.
 * Tests build sessions at offsets from one fixed instant, record them in a store, then compare the
 * file with the encoder's output or read it back through a newly opened store, so memory and disk
 * are checked apart. Changes stay in memory until a flush, except for recovery, which writes by
 * itself. The later tests cover the record cap, interval-based flushing, failed writes and
 * concurrent use.
 */
#include "orchestration/sessionhistory/store.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/task_group.h"
#include "core/testing.h"
#include "orchestration/sessionhistory/errors.h"
#include "orchestration/sessionhistory/testing/times.h"
#include "platform/files/testing/home.h"

namespace cadrem::sessionhistory {
namespace {

namespace fs = std::filesystem;
using platform::testing::read_text;
using platform::testing::write_text;
using test_support::code_of;
using testing::at;
using testing::kT0;

// Leaves the start, the end and the counters at their defaults, so a test adds just the fields it
// is about. `attempt` counts seconds from kT0: 60 gives 2026-01-02T10:01:00Z.
Session session(std::string id, int64_t attempt, std::string phase = "active") {
  Session s;
  s.session_id = std::move(id);
  s.feature = "screen";
  s.action = "provide";
  s.attempt_started_at = at(attempt);
  s.phase = std::move(phase);
  return s;
}

std::string document_of(const std::vector<Session>& list) { return *encode_document(list); }

class StoreTest : public ::testing::Test {
 protected:
  std::string folder() const { return home_.path(kFolderName); }
  std::string file() const { return folder() + "/" + kFileName; }
  Store open() { return *Store::open(folder(), clock_); }
  void put_file(const std::string& text) {
    fs::create_directories(folder());
    write_text(file(), text);
  }
  std::vector<std::string> temps() const {
    std::vector<std::string> out;
    // directory_iterator throws when the folder is absent, so temps() may be called only after a
    // store or put_file has created it.
    for (const auto& e : fs::directory_iterator(folder()))
      if (e.path().filename().string().starts_with(".connection-history-"))
        out.push_back(e.path().filename().string());
    return out;
  }
  // The file as a new store reads it.
  std::vector<Session> on_disk() {
    // A failed load is reported here and then becomes an empty list, so callers can compare the
    // result without dereferencing an error.
    auto listed = open().list();
    EXPECT_TRUE(listed) << listed.error().text();
    return listed ? *listed : std::vector<Session>{};
  }

  platform::testing::TempHome home_;
  // One hour after kT0, so sessions at small offsets lie in the past of this clock.
  FakeClock clock_{kT0 + 3600};
};

TEST_F(StoreTest, OpenRefusesBlankAndRootFolders) {
  // U+3000 is the ideographic space, so blank means more than ASCII blanks. "//" and "/.." also
  // name the root, which a plain comparison with "/" would miss.
  for (const char* bad : {"", "   ", "\t\u3000", "/", "//", "/.."})
    EXPECT_EQ(code_of(Store::open(bad, clock_)), kErrInvalid) << "'" << bad << "'";
  auto rel = Store::open("relative/history", clock_);
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->dir(), (fs::current_path() / "relative/history").string());

  // A default-constructed store has no folder; its calls must return an error instead of acting
  // like an empty history.
  Store none;
  EXPECT_EQ(code_of(none.list()), kErrInvalid);
  EXPECT_EQ(code_of(none.record(session("a", 0))), kErrInvalid);
  EXPECT_EQ(code_of(none.flush()), kErrInvalid);
}

TEST_F(StoreTest, MissingFileIsAnEmptyHistoryAndWritesOnFlush) {
  Store s = open();
  auto listed = s.list();
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  ASSERT_TRUE(s.flush());
  EXPECT_FALSE(fs::exists(folder()));  // nothing changed, nothing written

  Session a = session("a", 0);
  a.sent_bytes = 12;
  ASSERT_TRUE(s.record(a));
  EXPECT_FALSE(fs::exists(file()));  // record changes memory only
  ASSERT_TRUE(s.flush());
  EXPECT_EQ(read_text(file()), document_of({a}));
  EXPECT_EQ(fs::status(folder()).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(file()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(temps().empty());
  EXPECT_EQ(on_disk(), std::vector<Session>{a});
}

TEST_F(StoreTest, DamagedFileFailsEveryCallAndIsNeverOverwritten) {
  const std::string valid = document_of({session("a", 0)});
  std::string too_many = R"({"version":1,"sessions":[)";
  // Counts 0 to 256 inclusive, so 257 records, one above the cap. The closing brackets are added
  // in the table row.
  for (int i = 0; i <= 256; ++i) {
    if (i) too_many += ",";
    too_many +=
        R"({"sessionId":"s)" + std::to_string(i) +
        R"(","feature":"f","action":"a","attemptStartedAt":"2026-01-02T10:00:00Z","phase":"p"})";
  }
  // `want` separates two kinds of damage: kErrInvalid for the document's size, syntax, keys,
  // version, counters or record set, and kErrSession for a well-formed record whose values break
  // the session rules. The oversized row pads a valid document with spaces to kMaxFileSize + 1
  // bytes, so its length is its sole fault.
  struct Case {
    const char* name;
    std::string content;
    std::string_view want;
  };
  const std::vector<Case> cases = {
      {"empty file", "", kErrInvalid},
      {"a JSON list", "[]", kErrInvalid},
      {"two documents", valid + valid, kErrInvalid},
      {"trailing NUL", valid + std::string(1, '\0'), kErrInvalid},
      {"unknown key in the document", R"({"version":1,"sessions":[],"extra":0})", kErrInvalid},
      {"unknown key in a record",
       R"({"version":1,"sessions":[{"sessionId":"a","feature":"f","action":"a",)"
       R"("attemptStartedAt":"2026-01-02T10:00:00Z","phase":"p","note":"x"}]})",
       kErrInvalid},
      {"version 2", R"({"version":2,"sessions":[]})", kErrInvalid},
      {"no version", R"({"sessions":[]})", kErrInvalid},
      {"repeated id",
       R"({"version":1,"sessions":[{"sessionId":"a","feature":"f","action":"a",)"
       R"("attemptStartedAt":"2026-01-02T10:00:00Z","phase":"p"},{"sessionId":"a",)"
       R"("feature":"f","action":"a","attemptStartedAt":"2026-01-02T10:00:00Z","phase":"p"}]})",
       kErrInvalid},
      {"257 records", too_many + "]}", kErrInvalid},
      {"counter that is negative",
       R"({"version":1,"sessions":[{"sessionId":"a","feature":"f","action":"a",)"
       R"("attemptStartedAt":"2026-01-02T10:00:00Z","phase":"p","sentBytes":-1}]})",
       kErrInvalid},
      {"record with a space in its id",
       R"({"version":1,"sessions":[{"sessionId":"a b","feature":"f","action":"a",)"
       R"("attemptStartedAt":"2026-01-02T10:00:00Z","phase":"p"}]})",
       kErrSession},
      {"record ending before its attempt",
       R"({"version":1,"sessions":[{"sessionId":"a","feature":"f","action":"a",)"
       R"("attemptStartedAt":"2026-01-02T10:00:00Z","endedAt":"2026-01-02T09:00:00Z","phase":"p"}]})",
       kErrSession},
      {"over the size bound", valid + std::string(kMaxFileSize + 1 - valid.size(), ' '),
       kErrInvalid},
  };
  for (const Case& c : cases) {
    put_file(c.content);
    Store s = open();
    // The second round shows that a failed load is not forgotten: a store that fell back to an
    // empty list after the first error could overwrite the file on flush.
    for (int round = 0; round < 2; ++round) {
      EXPECT_EQ(code_of(s.list()), c.want) << c.name;
      EXPECT_EQ(code_of(s.record(session("new", 0))), c.want) << c.name;
      EXPECT_EQ(code_of(s.recover_interrupted()), c.want) << c.name;
      EXPECT_EQ(code_of(s.flush()), c.want) << c.name;
      EXPECT_EQ(code_of(s.flush_if_due(WallTime{}, std::chrono::seconds(0))), c.want) << c.name;
    }
    EXPECT_EQ(read_text(file()), c.content) << c.name;
    EXPECT_TRUE(temps().empty()) << c.name;
  }

  // Not a regular file: a folder, and a link to a good file.
  fs::remove(file());
  fs::create_directories(file());
  EXPECT_EQ(code_of(open().list()), kErrInvalid);
  fs::remove(file());
  // The link's target holds a valid document, so the refusal can come only from the link itself,
  // not from its content.
  write_text(home_.path("elsewhere.json"), valid);
  fs::create_symlink(home_.path("elsewhere.json"), file());
  Store linked = open();
  EXPECT_EQ(code_of(linked.list()), kErrInvalid);
  EXPECT_EQ(code_of(linked.flush()), kErrInvalid);
  EXPECT_TRUE(fs::is_symlink(file()));
}

TEST_F(StoreTest, RecordMergesAndAnUnchangedObservationLeavesTheStoreClean) {
  Store s = open();
  Session a = session("a", 0);
  ASSERT_TRUE(s.record(a));
  ASSERT_TRUE(s.flush());

  // Written only when dirty: with the file gone, a clean store leaves it gone.
  fs::remove(file());
  ASSERT_TRUE(s.record(a));
  ASSERT_TRUE(s.flush());
  EXPECT_FALSE(fs::exists(file()));

  Session closed = a;
  closed.phase = "closed";
  closed.ended_at = at(60);
  closed.end_reason = "CONNECTION_CLOSED";
  ASSERT_TRUE(s.record(closed));
  ASSERT_TRUE(s.record(a));  // "active" again does not reopen it
  // A start after the stored end: the repaired merge keeps no start, and is valid.
  Session late = a;
  late.started_at = at(120);
  ASSERT_TRUE(s.record(late));
  ASSERT_TRUE(s.flush());
  EXPECT_EQ(on_disk(), std::vector<Session>{closed});

  // An end before the stored start: the open record takes the phase and drops the end.
  Session open_b = session("b", 100);
  // The end at 150 fits the attempt at 100, so ends_early is valid alone and clashes only with the
  // stored start at 200. The merge keeps that start.
  open_b.started_at = at(200);
  ASSERT_TRUE(s.record(open_b));
  Session ends_early = session("b", 100);
  ends_early.ended_at = at(150);
  ends_early.phase = "closed";
  Session merged_then = open_b;
  ASSERT_TRUE(s.record(ends_early));
  merged_then.phase = "closed";
  auto listed = s.list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[1], merged_then);

  Session bad = a;
  bad.feature = std::string(33, 'f');
  EXPECT_EQ(code_of(s.record(bad)), kErrSession);
  EXPECT_EQ(*s.list(), *listed);
}

TEST_F(StoreTest, The257thRecordWithTheOldestAttemptIsDroppedAtOnce) {
  Store s = open();
  // Attempts run from 1 to 256, which fills the store exactly. "oldest" at 0 is then the lowest of
  // 257, so its record call succeeds but the record itself is the one dropped.
  for (int i = 0; i < 256; ++i) ASSERT_TRUE(s.record(session("s" + std::to_string(i), i + 1)));
  ASSERT_TRUE(s.record(session("oldest", 0)));
  auto listed = s.list();
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 256u);
  for (const Session& x : *listed) EXPECT_NE(x.session_id, "oldest");
  // This time a stored record gives way: s0, with attempt 1, is now the oldest, which leaves s1 in
  // front.
  ASSERT_TRUE(s.record(session("newest", 10'000)));
  listed = s.list();
  EXPECT_EQ(listed->front().session_id, "s1");
  EXPECT_EQ(listed->back().session_id, "newest");
  ASSERT_TRUE(s.flush());
  EXPECT_EQ(on_disk(), *listed);
}

TEST_F(StoreTest, RecoverInterruptedEndsOpenRecordsOnce) {
  Session active = session("active", 0, "active");
  // Two records must stay untouched: this one has an end although its phase is still "connecting",
  // and the next has the phase "closed" although it has no end.
  Session ended_open = session("ended", 0, "connecting");
  ended_open.ended_at = at(5);
  Session closed = session("closed", 0, "closed");
  put_file(document_of({active, ended_open, closed}));

  Store s = open();
  ASSERT_TRUE(s.recover_interrupted());
  Session interrupted = active;
  interrupted.phase = "interrupted";
  interrupted.end_reason = "APPLICATION_INTERRUPTED";
  EXPECT_EQ(on_disk(), (std::vector<Session>{interrupted, ended_open, closed}));

  fs::remove(file());
  ASSERT_TRUE(s.recover_interrupted());  // nothing open any more: nothing written
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(StoreTest, FlushIfDueHonoursTheIntervalAndTheLoadedFilesTime) {
  Store s = open();
  // The interval may run from 0 to 24 hours, both included; values outside are errors even when
  // there is nothing to write.
  EXPECT_EQ(code_of(s.flush_if_due(WallTime{}, std::chrono::hours(25))), kErrInvalid);
  EXPECT_EQ(code_of(s.flush_if_due(WallTime{}, std::chrono::seconds(-1))), kErrInvalid);
  EXPECT_TRUE(s.flush_if_due(WallTime{}, std::chrono::hours(24)));

  const WallTime now = clock_.now();
  const auto five = std::chrono::seconds(5);
  ASSERT_TRUE(s.record(session("a", 0)));
  ASSERT_TRUE(s.flush_if_due(now, five));  // no earlier write known: at once
  EXPECT_EQ(on_disk().size(), 1u);
  ASSERT_TRUE(s.record(session("b", 0)));
  // Four seconds after the write is less than the interval of five, so the call succeeds without
  // writing and "b" stays in memory. At exactly five seconds the flush is due.
  ASSERT_TRUE(s.flush_if_due(now + std::chrono::seconds(4), five));
  EXPECT_EQ(on_disk().size(), 1u);
  ASSERT_TRUE(s.flush_if_due(now + five, five));
  EXPECT_EQ(on_disk().size(), 2u);
  ASSERT_TRUE(s.record(session("c", 0)));
  ASSERT_TRUE(s.flush_if_due(now + five, std::chrono::seconds(0)));  // 0 always writes
  EXPECT_EQ(on_disk().size(), 3u);

  // A loaded file's modification time counts as the last write.
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  const WallTime written = WallTime(std::chrono::duration_cast<WallTime::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  Store again = open();
  // This store has written nothing itself, yet two seconds after the file's time it must hold back
  // "d"; six seconds after, it writes the three loaded records and the new one.
  ASSERT_TRUE(again.record(session("d", 0)));
  ASSERT_TRUE(again.flush_if_due(written + std::chrono::seconds(2), five));
  EXPECT_EQ(on_disk().size(), 3u);
  ASSERT_TRUE(again.flush_if_due(written + std::chrono::seconds(6), five));
  EXPECT_EQ(on_disk().size(), 4u);
}

TEST_F(StoreTest, AFailedWriteKeepsThePreviousFileAndTheDirtyRecords) {
  Store s = open();
  ASSERT_TRUE(s.record(session("a", 0)));
  ASSERT_TRUE(s.flush());
  const std::string before = read_text(file());

  // The temporary file cannot be written: a file size limit below the document.
  ASSERT_TRUE(s.record(session("b", 0)));
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  // Exceeding RLIMIT_FSIZE raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an error that flush can return.
  auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = old;
  // Only the soft limit is lowered, so the process may raise it again. It is restored before the
  // checks, which read files and may need to print.
  tight.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  const Status failed = s.flush();
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_FALSE(failed);
  EXPECT_EQ(read_text(file()), before);
  EXPECT_TRUE(temps().empty());

  // The rename cannot replace what now stands in the file's place.
  fs::remove(file());
  // A folder that is not empty cannot be replaced by renaming a file onto it, so this flush fails
  // after the point the size limit reached.
  fs::create_directories(file() + "/inside");
  EXPECT_FALSE(s.flush());
  EXPECT_TRUE(temps().empty());
  EXPECT_EQ(s.list()->size(), 2u);

  fs::remove_all(file());
  ASSERT_TRUE(s.flush());  // still dirty: the next flush writes both
  EXPECT_EQ(on_disk().size(), 2u);
}

TEST_F(StoreTest, ConcurrentWritersLeaveOneWholeFile) {
  Store s = open();
  // 8 tasks with 30 ids each make 240 records, below the cap of 256, so none may be dropped and
  // the final count is exact.
  constexpr int kTasks = 8;
  constexpr int kEach = 30;
  {
    TaskGroup tasks;
    for (int t = 0; t < kTasks; ++t) {
      // Each task works on its own copy of the store. The final count and the comparison with
      // s.list() hold only if copies share one set of records. `mutable` lets the captured copy be
      // changed.
      tasks.spawn([s, t]() mutable {
        for (int i = 0; i < kEach; ++i) {
          Session x = session("t" + std::to_string(t) + "-" + std::to_string(i), i);
          EXPECT_TRUE(s.record(x));
          x.sent_bytes = static_cast<uint64_t>(i);
          EXPECT_TRUE(s.record(x));
          EXPECT_TRUE(i % 3 == 0 ? s.flush() : s.flush_if_due(WallTime{}, std::chrono::seconds(0)));
        }
      });
    }
    tasks.join();
  }
  ASSERT_TRUE(s.flush());
  auto disk = on_disk();
  EXPECT_EQ(disk.size(), static_cast<size_t>(kTasks * kEach));
  EXPECT_EQ(disk, *s.list());
  EXPECT_TRUE(temps().empty());
}

}  // namespace
}  // namespace cadrem::sessionhistory
