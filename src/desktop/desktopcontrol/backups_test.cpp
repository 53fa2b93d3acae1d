/*
 * Pins the exact results of the backup helpers and of FileConsents: where a long host name is cut,
 * which settings files and page requests are accepted, what a backup file is called and which ones
 * pruning removes, and when a chosen path may be used. Files live in a temporary home, and time is
 * a fixed value or a clock moved by hand, so no test has to wait.
 */
#include "desktop/desktopcontrol/backups.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "desktop/desktopcontrol/files.h"
#include "platform/files/testing/home.h"

namespace cadrem::desktopcontrol {
namespace {

namespace fs = std::filesystem;
using platform::testing::write_private;

TEST(DeviceName, CutAtACharacterBoundaryWithinEightyBytes) {
  const std::string ascii(100, 'h');
  EXPECT_EQ(device_name_from_host(ascii), std::string(80, 'h'));
  EXPECT_EQ(device_name_from_host("desk-01"), "desk-01");
  EXPECT_EQ(device_name_from_host(std::string(80, 'x')), std::string(80, 'x'));
  // 79 ASCII bytes, then a three-byte character whose bytes are 80 to 82: it goes whole.
  const std::string split = std::string(79, 'a') + "\xE6\x9C\xAC" + "tail";
  // The cut starts at offset 80, the character's second byte, and steps back to its lead byte at
  // 79.
  EXPECT_EQ(device_name_from_host(split), std::string(79, 'a'));
  // 27 three-byte characters are 81 bytes: 26 of them are kept.
  std::string cjk;
  for (int i = 0; i < 27; ++i) cjk += "\xE6\x9C\xAC";
  EXPECT_EQ(device_name_from_host(cjk), cjk.substr(0, 78));
  // A four-byte character ending exactly at byte 80 stays.
  const std::string fits = std::string(76, 'b') + "\xF0\x9F\x98\x80" + "z";
  // Offset 80 holds the z, not a continuation byte, so the cut does not move.
  EXPECT_EQ(device_name_from_host(fits), fits.substr(0, 80));
}

TEST(BackupSettingsFile, DefaultsRulesAndWrite) {
  platform::testing::TempHome home;
  const std::string base = home.path("Cadrem/Desktop");
  BackupSettings s;
  // No folder, then no file: the defaults.
  ASSERT_TRUE(load_backup_settings(base, s));
  EXPECT_EQ(s, (BackupSettings{true, 24, 7, base + "/Backups", "", ""}));
  fs::create_directories(base);
  ASSERT_TRUE(load_backup_settings(base, s));

  // Missing keys keep their defaults, unknown ones are ignored.
  write_private(base + "/backup-settings.json", R"({"keep":3,"other":[1]})");
  ASSERT_TRUE(load_backup_settings(base, s));
  EXPECT_EQ(s.keep, 3);
  EXPECT_EQ(s.hours, 24);

  struct Case {
    const char* text;
    const char* code;
  };
  // Each text breaks one rule; the keys it leaves out have valid defaults, so nothing else can
  // cause the refusal.
  const Case bad[] = {
      {R"({"directory":"Backups"})", "BACKUP_SETTINGS_INVALID"},
      {R"({"hours":12})", "BACKUP_SETTINGS_INVALID"},
      {R"({"keep":0})", "BACKUP_SETTINGS_INVALID"},
      {R"({"keep":31})", "BACKUP_SETTINGS_INVALID"},
      {R"({"enabled":"yes"})", "BACKUP_SETTINGS_INVALID"},
      {R"([])", "BACKUP_SETTINGS_INVALID"},
  };
  for (const auto& c : bad) {
    write_private(base + "/backup-settings.json", c.text);
    auto r = load_backup_settings(base, s);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().code(), c.code) << c.text;
  }
  write_private(base + "/backup-settings.json", "{");
  // Only the failure is checked, since the code here comes from the JSON parser and not from the
  // settings rules.
  EXPECT_FALSE(load_backup_settings(base, s));

  // Every field differs from its default, so one that the writer or the reader dropped would show
  // in the comparison below.
  BackupSettings w{false, 168, 30, "/srv/b", "2026-01-02T03:04:05Z", "BACKUP_FAILED"};
  ASSERT_TRUE(write_backup_settings(base, w));
  std::ifstream in(base + "/backup-settings.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
            R"({"enabled":false,"hours":168,"keep":30,"directory":"/srv/b",)"
            R"("last":"2026-01-02T03:04:05Z","error":"BACKUP_FAILED"})");
  ASSERT_TRUE(load_backup_settings(base, s));
  EXPECT_EQ(s, w);
  for (const auto& e : fs::directory_iterator(base)) {
    EXPECT_FALSE(e.path().filename().string().ends_with(".tmp"));
  }
}

TEST(BackupSettingsRequest, OnlyTheThreeChoicesWithinTheRules) {
  auto good = parse_backup_request(R"({"enabled":true,"hours":6,"keep":30,"directory":"/x"})");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->hours, 6);
  EXPECT_EQ(good->keep, 30);
  EXPECT_TRUE(good->enabled);
  // `enabled` missing counts as false.
  EXPECT_FALSE(parse_backup_request(R"({"hours":1,"keep":1})")->enabled);

  std::string padded = R"({"hours":24,"keep":7})";
  // Spaces after the object are valid JSON, so the text can be brought to exactly 8192 bytes; the
  // one with a further space, in the list below, is refused for its size alone.
  padded += std::string(8192 - padded.size(), ' ');
  EXPECT_TRUE(parse_backup_request(padded));
  // Bad values, a missing key, an unclosed object and an oversized text must all give the same
  // code, even where it was the JSON parser that refused.
  for (const std::string& text :
       {std::string(R"({"hours":12,"keep":7})"), std::string(R"({"keep":7})"),
        std::string(R"({"hours":24,"keep":0})"), std::string(R"({"hours":24,"keep":31})"),
        std::string(R"({"hours":24,"keep":7)"), padded + " "}) {
    auto r = parse_backup_request(text);
    ASSERT_FALSE(r) << text.size();
    EXPECT_EQ(r.error().code(), kBackupSettingsInvalid);
  }
}

TEST(LocalBackups, NamesAndPruningByPrefix) {
  const std::string prefix = local_backup_prefix("/home/u/.config/Cadrem/Desktop");
  ASSERT_EQ(prefix.size(), std::string("cadrem-local-").size() + 64 + 1);
  EXPECT_TRUE(prefix.starts_with("cadrem-local-"));
  WallTime t = WallTime(std::chrono::seconds(1767323045)) + std::chrono::nanoseconds(6);
  // Six nanoseconds must come out as nine digits, 000000006: without the padding the names would
  // not sort by time.
  EXPECT_EQ(local_backup_name(prefix, t, "abc"), prefix + "20260102T030405.000000006Z-abc.backup");

  platform::testing::TempHome home;
  const std::string folder = home.path("Backups");
  fs::create_directories(folder);
  std::vector<std::string> ours;
  // Written oldest first, one hour apart, so ours[2] to ours[4] are the ones that keep 3 must
  // leave.
  for (int i = 1; i <= 5; ++i) {
    ours.push_back(local_backup_name(prefix, t + std::chrono::hours(i), "r"));
    write_private(folder + "/" + ours.back(), "x");
  }
  // This name and the next carry a 2020 time, older than all five, so only the prefix and suffix
  // tests save them from pruning.
  const std::string other =
      local_backup_prefix("/elsewhere") + "20200101T000000.000000000Z-r.backup";
  const std::string not_backup = prefix + "20200101T000000.000000000Z-r.txt";
  write_private(folder + "/" + other, "x");
  write_private(folder + "/" + not_backup, "x");
  // A folder whose name passes both tests and sorts as the oldest: it stays because it is not a
  // regular file.
  fs::create_directory(folder + "/" + prefix + "00000000T000000.000000000Z-d.backup");

  EXPECT_EQ(prune_local_backups(folder, prefix, 0).error().code(), kBackupRetentionInvalid);
  ASSERT_TRUE(prune_local_backups(folder, prefix, 3));
  std::set<std::string> left;
  for (const auto& e : fs::directory_iterator(folder)) left.insert(e.path().filename());
  EXPECT_EQ(left, (std::set<std::string>{ours[2], ours[3], ours[4], other, not_backup,
                                         prefix + "00000000T000000.000000000Z-d.backup"}));
}

TEST(FileConsents, OneChoiceOneAttemptExactPathWithinFiveMinutes) {
  ManualClock clock;
  FileConsents c(clock);
  struct Case {
    const char* what;
    std::string accepted;
    std::chrono::seconds after;
    bool ok;
  };
  const std::string chosen = "/home/u/Downloads/Report.pdf";
  const Case cases[] = {
      {"the chosen path at once", chosen, std::chrono::seconds(0), true},
      {"at the end of the five minutes", chosen, std::chrono::seconds(300), true},
      {"a second later", chosen, std::chrono::seconds(301), false},
      {"another letter case", "/home/u/Downloads/report.pdf", std::chrono::seconds(0), false},
      {"a trailing separator", chosen + "/", std::chrono::seconds(0), false},
      {"a prefix", "/home/u/Downloads/Report.pd", std::chrono::seconds(0), false},
  };
  for (const auto& k : cases) {
    // The clock keeps moving from case to case, so each record starts its own five minutes.
    c.record("s1", "t1", chosen);
    clock.advance(k.after);
    EXPECT_EQ(c.take("s1", "t1", k.accepted), k.ok) << k.what;
    // Used up whatever the outcome.
    EXPECT_FALSE(c.take("s1", "t1", chosen)) << k.what;
  }
  EXPECT_FALSE(c.take("s1", "t2", chosen));  // never chosen

  // A session's stop leaves the sessions whose ids it begins; the NUL separates them.
  c.record("s1", "t1", chosen);
  c.record("s10", "t1", chosen);
  // Joined without a separator, s1 and 0 would read s10, just like the id of the other session.
  c.record("s1", "0", chosen);
  c.drop_session("s1");
  EXPECT_EQ(c.size(), 1u);
  EXPECT_TRUE(c.take("s10", "t1", chosen));

  // A second choice replaces the first; a rejection drops it; expired ones go at the next record.
  c.record("a", "t", "/one");
  c.record("a", "t", "/two");
  EXPECT_FALSE(c.take("a", "t", "/one"));
  c.record("a", "t", "/two");
  c.drop("a", "t");
  EXPECT_FALSE(c.take("a", "t", "/two"));
  c.record("old", "t", "/x");
  clock.advance(std::chrono::seconds(301));
  c.record("new", "t", "/x");
  // Only the new entry is counted: the earlier ones were taken or dropped, and the old one is 301
  // seconds old when the new one is recorded.
  EXPECT_EQ(c.size(), 1u);
}

}  // namespace
}  // namespace cadrem::desktopcontrol
