/*
 * Checks the start-up rules from the inside out: version and kernel parsing on tables of text, the
 * install loop through a scripted owner, the report's exact JSON, then prepare as a whole. Script
 * replaces detection, install and wait with counters, so the loop runs without sleeping. The
 * prepare tests use real clocks, a temporary home and the host's own kernel and machine, so they
 * need a host that passes check_platform.
 */
#include "screen/desktopdeps/prerequisites.h"

#include <gtest/gtest.h>

#include "core/testing.h"
#include "platform/files/testing/home.h"
#include "screen/desktopdeps/errors.h"

namespace cadrem::desktopdeps {
namespace {

using platform::testing::read_text;
using platform::testing::TempHome;
using test_support::code_of;

// The edges are 2.39.99 against 2.40, and 3 against a bare 2, which lacks the minor it needs.
// "2.40abc" fails because only a dot or the end may follow the minor, and " 2.40.0" because the
// parser skips no leading space.
TEST(SupportedVersion, WebKitGtkFromTwoFortyOn) {
  struct Case {
    const char* version;
    bool ok;
  } cases[] = {{"2.40.0", true},   {"2.50.6", true},  {"2.40", true},     {"3.0", true},
               {"3", true},        {"2.38.6", false}, {"2.39.99", false}, {"1.99.0", false},
               {"", false},        {"abc", false},    {"2", false},       {"2.x", false},
               {"2.40abc", false}, {" 2.40.0", false}};
  for (const Case& c : cases) EXPECT_EQ(supported_version(c.version), c.ok) << c.version;
}

// Each row breaks at most one rule. "garbage" has no leading digits, so its kernel number is 0 and
// it is refused as too old.
TEST(CheckPlatform, MachineAndKernel) {
  struct Case {
    const char* machine;
    const char* release;
    std::string_view code;
  } cases[] = {
      {"x86_64", "6.1.0-18-amd64", "ok"},
      {"x86_64", "5.10.0", "ok"},
      {"x86_64", "5.9.16", kVersionUnsupported},
      {"x86_64", "4.19.0-21-amd64", kVersionUnsupported},
      {"x86_64", "garbage", kVersionUnsupported},
      {"aarch64", "6.1.0", kArchitectureUnsupported},
      {"i686", "6.1.0", kArchitectureUnsupported},
      {"", "6.1.0", kArchitectureUnverified},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(code_of(check_platform(c.machine, c.release)), c.code) << c.machine << c.release;
  }
  EXPECT_EQ(kernel_build("6.1.76-1"), 6'001'076u);
  EXPECT_EQ(kernel_build("5.10"), 5'010'000u);
  EXPECT_EQ(kernel_build("x"), 0u);
  EXPECT_TRUE(check_platform());  // the machine the tests run on
}

// The steps capture this, so an owner must not outlive its Script. versions needs at least one
// entry, because the index is held to size() - 1.
struct Script {
  std::vector<std::string> versions;  // what detect answers, one per call; the last repeats
  int detects = 0, installs = 0, waits = 0;
  Status install_result = ok();

  RuntimeOwner owner() {
    return RuntimeOwner{[this]() -> Result<std::string> {
                          const std::string& v =
                              versions[std::min<size_t>(size_t(detects), versions.size() - 1)];
                          ++detects;
                          // The word "error" in the list stands for a query that fails, not for a
                          // version text.
                          if (v == "error") return fail("DETECT_FAILED");
                          return v;
                        },
                        [this](const Context&) {
                          ++installs;
                          return install_result;
                        },
                        [this](const Context&) {
                          ++waits;
                          return ok();
                        }};
  }
};

TEST(RuntimeOwner, InstallsOnlyWhenNeededAndRechecksFifteenTimes) {
  {
    Script s{{"2.40.0"}};
    EXPECT_TRUE(s.owner().ensure(Context()));
    EXPECT_EQ(s.installs, 0);
  }
  {
    // The first answer triggers the install. The rechecks then see an error, 2.38.6 and 2.42.1:
    // two misses with a wait after each, and a third that succeeds.
    Script s{{"2.38.6", "error", "2.38.6", "2.42.1"}};
    EXPECT_TRUE(s.owner().ensure(Context()));
    EXPECT_EQ(s.installs, 1);
    EXPECT_EQ(s.waits, 2);
  }
  {
    Script s{{"2.38.6"}};
    auto r = s.owner().ensure(Context());
    EXPECT_EQ(code_of(r), kRecheckFailed);
    // One detection before the install and fifteen rechecks, each followed by a wait, the last one
    // included.
    EXPECT_EQ(s.detects, 16);
    EXPECT_EQ(s.waits, 15);
  }
  {
    // An empty version is unsupported, so install runs, and its error comes back without any
    // recheck.
    Script s{{""}};
    s.install_result = fail(kInstallFailed);
    EXPECT_EQ(code_of(s.owner().ensure(Context())), kInstallFailed);
  }
  {
    Script s{{"2.40.0"}};
    auto [ctx, cancel] = Context::with_cancel(Context());
    cancel();
    EXPECT_EQ(s.owner().ensure(ctx).error().text(), kContextCanceled);
    // The context is checked before the first detection, so a cancelled start asks nothing.
    EXPECT_EQ(s.detects, 0);
  }
}

TEST(Report, MembersInTheirOrderIndentedByTwo) {
  Report r;
  r.capture_component = "verified";
  r.checked_at = "2026-12-17T04:00:00.5Z";
  r.status = "ready";
  r.webview_after = "2.40.5";
  r.webview_before = "2.40.5";
  r.windows_build = 6001076;
  EXPECT_EQ(report_json(r),
            "{\n"
            "  \"captureComponent\": \"verified\",\n"
            "  \"checkedAt\": \"2026-12-17T04:00:00.5Z\",\n"
            "  \"status\": \"ready\",\n"
            "  \"webviewAfter\": \"2.40.5\",\n"
            "  \"webviewBefore\": \"2.40.5\",\n"
            "  \"windowsBuild\": 6001076\n"
            "}");
  // Unset optional members are left out, while webviewBefore and windowsBuild appear even when
  // empty or 0.
  Report checking;
  checking.checked_at = "t";
  checking.status = "checking";
  EXPECT_EQ(report_json(checking),
            "{\n  \"checkedAt\": \"t\",\n  \"status\": \"checking\",\n  \"webviewBefore\": \"\",\n"
            "  \"windowsBuild\": 0\n}");
}

TEST(Prepare, ReadyWithASupportedRuntime) {
  TempHome home;
  int calls = 0;
  Detect detect = [&]() -> Result<std::string> {
    ++calls;
    return std::string("2.40.5");
  };
  ASSERT_TRUE(prepare(Context(), detect, system_clock(), real_steady_clock()));
  EXPECT_EQ(calls, 3);  // before, in the runtime step, after
  std::string text = read_text(home.path("Cadrem/Desktop/compatibility.json"));
  // The time of the check: UTC, seconds, then at most nine fraction digits without trailing zeros.
  const size_t at = text.find("\"checkedAt\": \"") + 14;
  // The search starts 14 characters past the match, just after the value's opening quote, so the
  // next quote closes it.
  const size_t end = text.find('"', at);
  const std::string when = text.substr(at, end - at);
  // A time without a fraction, such as 2026-12-17T04:00:00Z, has 20 characters; a dot and nine
  // digits bring it to 30.
  ASSERT_GE(when.size(), 20u) << when;
  EXPECT_EQ(when[10], 'T');
  EXPECT_EQ(when.back(), 'Z');
  if (when.size() > 20) {
    EXPECT_EQ(when[19], '.');
    EXPECT_LE(when.size(), 30u);
    // The character before the Z is the last fraction digit.
    EXPECT_NE(when[when.size() - 2], '0');
  }
  // With the changing time replaced by a fixed letter, the rest of the file can be compared
  // exactly.
  text.replace(at, end - at, "T");
  EXPECT_EQ(text,
            "{\n  \"captureComponent\": \"verified\",\n  \"checkedAt\": \"T\",\n"
            "  \"status\": \"ready\",\n  \"webviewAfter\": \"2.40.5\",\n"
            "  \"webviewBefore\": \"2.40.5\",\n  \"windowsBuild\": " +
                std::to_string(kernel_build()) + "\n}");
}

// The install step fails at once, so the rechecks and their two-second waits are never reached,
// even on the real clock.
TEST(Prepare, FailuresAreRecorded) {
  TempHome home;
  // An old runtime: this build cannot install one and says which package to install.
  auto r = prepare(
      Context(), [] { return Result<std::string>("2.38.6"); }, system_clock(), real_steady_clock());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "WEBVIEW_INSTALL_FAILED: install the Debian package "
            "libwebkit2gtk-4.1-0");
  const std::string text = read_text(home.path("Cadrem/Desktop/compatibility.json"));
  EXPECT_NE(text.find("\"error\": \"WEBVIEW_INSTALL_FAILED: install the Debian package "
                      "libwebkit2gtk-4.1-0\",\n  \"status\": \"failed\""),
            std::string::npos)
      << text;
  // The module is not laid down after a failed runtime step, so its member stays unset.
  EXPECT_EQ(text.find("captureComponent"), std::string::npos);

  // No detector: nothing is written.
  TempHome other;
  EXPECT_EQ(code_of(prepare(Context(), Detect(), system_clock(), real_steady_clock())),
            kDetectorUnavailable);
  EXPECT_FALSE(std::filesystem::exists(other.path("Cadrem/Desktop/compatibility.json")));
}

// With a relative base the module store gives an error, which prepare turns into kRepairFailed,
// and write_report returns before it creates anything.
TEST(Prepare, RelativeBaseFailsTheModuleAndWritesNoReport) {
  TempHome home;
  const auto cwd = std::filesystem::current_path();
  // A folder made by mistake from the relative path would land in the temporary home, where the
  // last check looks for it.
  std::filesystem::current_path(home.root());
  ::setenv("LOCALAPPDATA", "relative", 1);
  auto r = prepare(
      Context(), [] { return Result<std::string>("2.44.0"); }, system_clock(), real_steady_clock());
  // Put back before the checks, so later tests do not run inside a temporary folder.
  std::filesystem::current_path(cwd);
  EXPECT_EQ(code_of(r), kRepairFailed);
  EXPECT_FALSE(std::filesystem::exists(home.path("relative")));
}

}  // namespace
}  // namespace cadrem::desktopdeps
