/*
 * Runs ConnectionLogFile against a real file in a temporary home, with a fake clock that makes
 * time texts and file names predictable. All cases but the last use a LogFixture, which either
 * lets record create the folder or seeds the file first. Results are checked through list and
 * confirmed, and where the bytes, the mode or the neighbouring files matter, on the disk itself.
 */
#include "desktop/desktopcontrol/connection_log.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/clock.h"
#include "platform/files/testing/home.h"

namespace cadrem::desktopcontrol {
namespace {

namespace fs = std::filesystem;
using platform::testing::mode_of;
using platform::testing::read_text;
using platform::testing::write_text;

// The order of the members matters: base and file are derived from home, and log keeps a reference
// to clock, so clock is built before it and destroyed after it.
struct LogFixture {
  platform::testing::TempHome home;
  std::string base = home.path("Desktop");
  std::string file = base + "/connection-log.json";
  // This is 2023-11-14T22:13:20Z, the time in the expected rows below.
  FakeClock clock{1'700'000'000};
  ConnectionLogFile log{base, clock};

  std::vector<ConnectionLog> rows() {
    auto r = log.list();
    EXPECT_TRUE(r) << r.error().text();
    return r.value_or(std::vector<ConnectionLog>{});
  }
  // Creates the folder itself because it runs before record has had a chance to.
  void seed(const std::string& text) {
    fs::create_directories(base);
    write_text(file, text);
  }
};

// The numeric "extra" member differs from row to row and has a name the parser does not look up,
// so the rows stay valid.
std::string rows_json(size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ",";
    out += R"({"time":"2023-11-14T22:13:20Z","feature":"ssh","status":"idle","extra":)" +
           std::to_string(i) + "}";
  }
  return out + "]";
}

TEST(ConnectionLog, RowsAreNormalisedAndRepeatsDropped) {
  LogFixture f;
  EXPECT_TRUE(f.rows().empty());  // no file yet
  f.log.record("a", "ssh", "starting", "");
  f.log.record("a", "ssh", "starting", "");  // a poll that saw nothing new
  // Matching is exact, so "SSH" is written as "connection"; "connecting" is outside the vocabulary
  // and becomes "changed".
  f.log.record("a", "SSH", "connecting", "");
  // The empty status is "changed" as well. The row is still written because the state went from
  // "changed:" to "changed:PAIRING_EXPIRED".
  f.log.record("a", "screen", "", "PAIRING_EXPIRED");
  f.log.record("", "tunnel", "stopped", "");
  f.log.record("", "tunnel", "stopped", "");  // no id: always written
  EXPECT_EQ(read_text(f.file),
            R"([{"time":"2023-11-14T22:13:20Z","feature":"ssh","status":"starting"},)"
            R"({"time":"2023-11-14T22:13:20Z","feature":"connection","status":"changed"},)"
            R"({"time":"2023-11-14T22:13:20Z","feature":"screen","status":"changed",)"
            R"("code":"PAIRING_EXPIRED"},)"
            R"({"time":"2023-11-14T22:13:20Z","feature":"tunnel","status":"stopped"},)"
            R"({"time":"2023-11-14T22:13:20Z","feature":"tunnel","status":"stopped"}])");
  EXPECT_EQ(mode_of(f.file), 0600u);
  EXPECT_TRUE(f.log.confirmed("a", "changed", "PAIRING_EXPIRED"));
  EXPECT_FALSE(f.log.confirmed("a", "failed", "PAIRING_EXPIRED"));
  // The temporary name used for replacing the file must not outlive the write.
  for (const auto& e : fs::directory_iterator(f.base)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".connection-log-"));
  }
  f.clock.set_unix(1'700'000'001);
  f.clock.advance(std::chrono::milliseconds(250));
  f.log.record("", "collaboration", "confirming", "");
  EXPECT_EQ(f.rows().back().time, "2023-11-14T22:13:21.25Z");
}

TEST(ConnectionLog, KeepsTheLast500Rows) {
  LogFixture f;
  // 500 rows is the most that still reads, so the next record makes 501 and drops the front one.
  f.seed(rows_json(500));
  f.log.record("", "remote", "active", "");
  auto rows = f.rows();
  ASSERT_EQ(rows.size(), 500u);
  EXPECT_EQ(rows.front().feature, "ssh");
  EXPECT_EQ(rows.back().feature, "remote");
}

TEST(ConnectionLog, DamagedLogIsMovedAsideByTheNextRow) {
  struct Case {
    const char* name;
    std::string content;
    std::string_view read_code;
  };
  // The first two contents sit one past a limit: 501 rows against 500, and 262'145 bytes against
  // 262'144.
  const Case cases[] = {
      {"501 rows", rows_json(501), kLogInvalid},
      {"over 256 KiB", std::string(262'145, ' '), kLogTooLarge},
      {"not JSON", "[{", kLogInvalid},
      {"not an array", R"({"rows":[]})", kLogInvalid},
      {"a row that is not an object", R"([1])", kLogInvalid},
      {"a field of the wrong type", R"([{"time":1}])", kLogInvalid},
      {"a repeated member", R"([{"time":"a","time":"b"}])", kLogInvalid},
  };
  for (const auto& c : cases) {
    LogFixture f;
    f.seed(c.content);
    // Reading alone reports the damage and moves nothing; the file is set aside only by the record
    // call below.
    auto before = f.log.list();
    ASSERT_FALSE(before) << c.name;
    EXPECT_EQ(before.error().code(), c.read_code) << c.name;

    f.log.record("id", "ssh", "failed", "SCREEN_WINDOW_GONE");
    auto rows = f.rows();
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].code, "SCREEN_WINDOW_GONE");
    std::vector<fs::path> aside;
    for (const auto& e : fs::directory_iterator(f.base)) {
      if (e.path().filename().string().starts_with("connection-log.damaged-")) {
        aside.push_back(e.path());
      }
    }
    ASSERT_EQ(aside.size(), 1u) << c.name;
    EXPECT_EQ(aside[0].filename(), "connection-log.damaged-20231114T221320Z.json");
    EXPECT_EQ(read_text(aside[0].string()), c.content) << c.name;
    EXPECT_EQ(mode_of(aside[0].string()), 0600u);
  }
}

TEST(ConnectionLog, AFailedWriteIsReportedUntilOneCompletes) {
  LogFixture f;
  f.seed("[]");
  ::chmod(f.file.c_str(), 0644);  // not owner-only: read refuses it and it is no damage
  f.log.record("a", "ssh", "failed", "REMOTE_INPUT_RELEASE_FAILED");
  auto r = f.log.list();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), kLogWriteFailed);
  EXPECT_FALSE(f.log.confirmed("a", "failed", "REMOTE_INPUT_RELEASE_FAILED"));
  // The refused file is neither rewritten nor moved, unlike a damaged one.
  EXPECT_EQ(read_text(f.file), "[]");

  ::chmod(f.file.c_str(), 0600);
  f.log.record("a", "ssh", "failed", "REMOTE_INPUT_RELEASE_FAILED");  // not a repeat: not stored
  EXPECT_EQ(f.rows().size(), 1u);
  EXPECT_TRUE(f.log.confirmed("a", "failed", "REMOTE_INPUT_RELEASE_FAILED"));
}

TEST(ConnectionLog, TheMemoryOfLastRowsStartsAgainPast512Ids) {
  LogFixture f;
  // Records 514 ids. When 513 arrives the map holds 513 entries, more than 512, so it is emptied
  // before that id goes in.
  for (int i = 0; i <= 513; ++i) f.log.record(std::to_string(i), "ssh", "active", "");
  f.log.record("513", "ssh", "active", "");  // remembered
  EXPECT_EQ(f.rows().size(), 500u);
  EXPECT_EQ(read_connection_logs(f.base)->size(), 500u);
  ASSERT_TRUE(f.log.confirmed("513", "active", ""));
  EXPECT_FALSE(f.log.confirmed("0", "active", ""));  // forgotten: its next row is written
}

TEST(ConnectionLog, WithoutABaseFolderNothingIsWritten) {
  FakeClock clock;
  ConnectionLogFile log("", clock);
  log.record("a", "ssh", "active", "");
  auto r = log.list();
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace cadrem::desktopcontrol
