#include "session/share/options.h"

#include <gtest/gtest.h>

#include "core/testing.h"
#include "session/share/console.h"
#include "session/share/testing/string_io.h"

namespace cadrem::share {
namespace {

using test_support::code_of;

TEST(ParseOptions, Defaults) {
  // An empty URL selects the built-in page, which passes through the same validation as a given
  // one.
  auto o = parse_options({}, "");
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_FALSE(o->v2);
  EXPECT_EQ(o->duration, std::chrono::seconds(600));
  EXPECT_EQ(o->connect_url, "https://cadrem.invalid/connect");
  EXPECT_FALSE(o->log_catalog);
  EXPECT_EQ(duration_text(o->duration), "10m0s");
  EXPECT_EQ(duration_text(std::chrono::seconds(90)), "1m30s");
}

TEST(ParseOptions, Table) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // "ok" or the code
    // Compared only in rows that parse; rows without "--expires" rely on this matching the default
    // duration.
    int seconds = 600;
  };
  const Case cases[] = {
      {{"--expires", "30m"}, "ok", 1800},
      {{"--expires", "10m", "--expires", "2m"}, "ok", 120},
      {{"--expires", "1m0s"}, "ok", 60},
      {{"--expires", "59s"}, "SHARE_ARGUMENTS_INVALID"},
      {{"--expires", "1801s"}, "SHARE_ARGUMENTS_INVALID"},
      {{"--expires", "90.5s"}, "SHARE_ARGUMENTS_INVALID"},
      {{"--expires", "ten"}, "SHARE_ARGUMENTS_INVALID"},
      {{"--expires"}, "SHARE_ARGUMENTS_INVALID"},
      {{"--allow", "message"}, "ok"},
      {{"--allow", "message.v1"}, "ok"},
      {{"--allow", "file"}, "SHARE_ARGUMENTS_INVALID"},
      {{"--v2"}, "ok"},
      {{"--v2", "--v2"}, "SHARE_ARGUMENTS_INVALID"},
      {{"--v2", "--diagnostic-log", "/var/log/cadrem.log"}, "ok"},
      {{"--diagnostic-log", "/var/log/cadrem.log"}, "SHARE_ARGUMENTS_INVALID"},
      {{"--v2", "--diagnostic-log", "cadrem.log"}, "SHARE_ARGUMENTS_INVALID"},
      {{"--v2", "--diagnostic-log", "/a", "--diagnostic-log", "/b"}, "SHARE_ARGUMENTS_INVALID"},
      {{"join"}, "SHARE_ARGUMENTS_INVALID"},
      {{"--verbose"}, "SHARE_ARGUMENTS_INVALID"},
  };
  for (const auto& c : cases) {
    auto o = parse_options(c.args, "");
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    // An assertion, so the first wrong row ends this test, whereas the URL table goes on and
    // reports every wrong row.
    ASSERT_EQ(code_of(o), c.want) << label;
    if (o) {
      EXPECT_EQ(o->duration.count(), c.seconds) << label;
    }
  }
  // The catalog keeps the path with its dot segments resolved: "/var/log/../log/x.log" becomes
  // "/var/log/x.log".
  auto with_log = parse_options({"--v2", "--diagnostic-log", "/var/log/../log/x.log"}, "");
  ASSERT_TRUE(with_log);
  EXPECT_EQ(with_log->log_catalog->path(1), "/var/log/x.log");
}

TEST(ConnectUrl, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"https://cadrem.invalid/connect", true},
      {"https://CADREM.invalid/connect", true},
      {"HTTPS://cadrem.invalid/connect", true},
      {"http://localhost:8080/connect", true},
      {"http://LocalHost/connect", true},
      {"http://127.0.0.1/connect", true},
      {"http://127.9.9.9:1/connect", true},
      {"http://[::1]:8443/connect", true},
      {"https://cadrem.invalid:443/connect", false},
      {"https://localhost/connect", false},
      {"http://cadrem.invalid/connect", false},
      {"https://cadrem.invalid/connect/", false},
      {"https://cadrem.invalid/Connect", false},
      {"https://cadrem.invalid/connect?x=1", false},
      {"https://cadrem.invalid/connect#frag", false},
      {"https://user@cadrem.invalid/connect", false},
      {"http://user:pw@localhost/connect", false},
      {"https://evil.cadrem.invalid/connect", false},
      {"http://10.0.0.1/connect", false},
      {"http://[::2]/connect", false},
      {"ftp://localhost/connect", false},
      {"cadrem.invalid/connect", false},
      {"", false},
  };
  for (const auto& [url, want] : cases) {
    EXPECT_EQ(static_cast<bool>(validate_connect_url(url)), want) << url;
  }
  // The table sees only pass or fail; this shows that parse_options hands on the URL's own error
  // code.
  EXPECT_EQ(code_of(parse_options({}, "https://cadrem.invalid/connect?q")),
            "SHARE_CONNECT_URL_INVALID");
}

TEST(Run, InputAndOutputRequiredAfterTheArguments) {
  testing::StringOutput out;
  testing::StringInput in("");
  ManualClock steady;
  FakeClock wall;
  const Environment env{steady, wall, system_entropy()};
  EXPECT_EQ(code_of(run(Context(), env, {}, nullptr, &out, "")), "SHARE_CONTEXT_INVALID");
  // run() accepts "join" ahead of the options, so the missing output is what fails here;
  // parse_options itself refuses that word.
  EXPECT_EQ(code_of(run(Context(), env, {"join", "--v2"}, &in, nullptr, "")),
            "SHARE_CONTEXT_INVALID");
  // Both streams are missing as well, so this code proves that the arguments are judged first.
  EXPECT_EQ(code_of(run(Context(), env, {"--v3"}, nullptr, nullptr, "")),
            "SHARE_ARGUMENTS_INVALID");
  // None of the three refusals may print anything, even when an output was given.
  EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace cadrem::share
