/*
 * Checks the embedded catalogue itself as well as the code that reads it. The first test fixes the
 * set of locales and keys, the others cover fallback, strict parsing, start-up messages and the
 * saved locale. Tests that depend on preferences work in a temporary home, so the machine's own
 * settings don't decide the expected text.
 */
#include "desktop/desktopcontrol/copy.h"

#include <gtest/gtest.h>

#include <set>

#include "core/context.h"
#include "desktop/desktopcontrol/settings.h"
#include "platform/files/testing/home.h"

namespace cadrem::desktopcontrol {
namespace {

TEST(DesktopCopy, SevenLocalesWithTheSame46Keys) {
  const auto& copy = desktop_copy();
  ASSERT_TRUE(copy) << copy.error().text();
  ASSERT_EQ(copy->size(), 7u);
  std::set<int> expected;
  // The groups add up to 11 + 6 + 5 + 9 + 10 + 5 = 46 keys.
  for (int k : {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12}) expected.insert(k);
  for (int k = 20; k <= 25; ++k) expected.insert(k);
  for (int k = 101; k <= 105; ++k) expected.insert(k);
  for (int first : {301, 401, 411}) {
    for (int k = first; k < first + 3; ++k) expected.insert(k);
  }
  for (int k = 901; k <= 910; ++k) expected.insert(k);
  for (int k = 922; k <= 926; ++k) expected.insert(k);
  // Guards the list above: an overlapping range would collapse in the set and lower the count.
  ASSERT_EQ(expected.size(), 46u);
  for (std::string_view locale : kLocales) {
    auto it = copy->find(locale);
    ASSERT_NE(it, copy->end()) << locale;
    std::set<int> keys;
    for (const auto& [k, text] : it->second) {
      keys.insert(k);
      EXPECT_FALSE(text.empty()) << locale << " " << k;
    }
    EXPECT_EQ(keys, expected) << locale;
    for (int k : {922, 923, 924}) {
      const std::string& t = it->second.at(k);
      EXPECT_NE(t.find("%s"), std::string::npos) << locale << " " << k;
      // First and last match at the same place means exactly one "%s"; format_text would leave a
      // second one visible.
      EXPECT_EQ(t.find("%s"), t.rfind("%s")) << locale << " " << k;
    }
  }
}

TEST(DesktopCopy, LookupFallsBackToEnglishThenEmpty) {
  EXPECT_EQ(desktop_text("fr", 905), "Paramètres enregistrés sur cet appareil.");
  EXPECT_EQ(desktop_text("xx", 905), "Settings saved on this device.");
  EXPECT_EQ(desktop_text("fr", 4242), "");
  // A repeated locale must fail to parse, not merge or overwrite.
  EXPECT_FALSE(parse_catalogue(R"({"en":{"1":"a"},"en":{}})"));
  EXPECT_FALSE(parse_catalogue(R"({"en":{"one":"a"}})"));
  EXPECT_EQ(format_text("a %s b %s", "%s"), "a %s b %s");
}

TEST(DesktopCopy, StartupErrorMessages) {
  platform::testing::TempHome home;  // no preferences: the system locale
  ::setenv("LC_ALL", "en_US.UTF-8", 1);
  // Matches the fixed table, whose messages are Chinese whatever the locale, hence no English here
  // despite LC_ALL.
  EXPECT_EQ(startup_error_message(Error(kContextCanceled)),
            "兼容性修复已取消，可以稍后重新启动 Cadrem。");
  EXPECT_EQ(startup_error_message(Error("WEBVIEW_RECHECK_FAILED")),
            "安装后仍未检测到可用的界面组件。请重启电脑后再打开 Cadrem。");
  // A wrapped known code is not the whole text.
  EXPECT_EQ(startup_error_message(Error::wrap("X", Error(kContextCanceled))),
            "Connection failed or stopped. Return to the page to retry.\n\nX: context canceled");
  ::unsetenv("LC_ALL");
}

TEST(DesktopCopy, LocalTextFollowsThePreferences) {
  platform::testing::TempHome home;
  Preferences p;
  p.locale = "ru";
  ASSERT_TRUE(save_preferences(home.path("Cadrem/Desktop"), p));
  // Passes only because the preferences are read on each call; the catalogue may already have been
  // parsed by an earlier test.
  EXPECT_EQ(desktop_local_text(925), "Остановить подключение");
}

}  // namespace
}  // namespace cadrem::desktopcontrol
