/*
 * Tests the module check through a DesktopService whose probes and hooks are replaced, then the
 * help pages, the update check and the build data. HealthFixture owns a temporary home, the values
 * the hooks return and the service itself. A test sets those values, starts a run, polls until it
 * is no longer busy and looks items up by id. The order matters: the hooks read the plain fields
 * on the run's task, so they are set before start(), and environment variables the service takes
 * over are set before the fixture is built.
 */
#include "desktop/desktopcontrol/health.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/encoding.h"
#include "core/json.h"
#include "core/queue.h"
#include "crypto/crypto.h"
#include "desktop/buildinfo/buildinfo.h"
#include "desktop/desktopcontrol/errors.h"
#include "desktop/desktopcontrol/help.h"
#include "desktop/desktopcontrol/install.h"
#include "desktop/desktopcontrol/service.h"
#include "desktop/updates/updates.h"
#include "platform/files/testing/home.h"
#include "terminal/sshterminal/account.h"
#include "terminal/sshterminal/testing/test_user.h"

namespace cadrem::desktopcontrol {
namespace {

namespace fs = std::filesystem;

// The expected report order; it must match the rows of kItems in health.cpp.
const std::vector<std::string> kOrder = {"build", "webview", "startup",  "terminal",
                                         "ports", "storage", "component"};

// A service whose slow checks are stand-ins: the inventory waits for `release` when `hold` is set,
// the capture module is a small file, the web view reports `webview`.
struct HealthFixture {
  // Declared first because base and module are built from it; it is also destroyed last, after the
  // service that works in its folders.
  platform::testing::TempHome home;
  std::string base = home.path("Cadrem/Desktop");
  std::string module = home.path("module.so");
  Event release;
  // Atomic because the test changes it while the run's task may read it; webview and decoder are
  // plain and set only between runs.
  std::atomic<bool> hold{false};
  std::atomic<int> inventories{0};
  std::string webview = "2.42.1";
  bool decoder = true;
  std::vector<std::string> opened;
  // Declared last, so it is destroyed first, while the fields its hooks refer to still exist.
  std::unique_ptr<DesktopService> service;

  explicit HealthFixture(bool record_browser = true, bool browser_mode = false,
                         bool real_desktop_probes = false) {
    // The storage probe refuses a folder that does not exist, so base is made before the first
    // run.
    fs::create_directories(base);
    std::ofstream(module) << "module bytes";
    ServiceConfig c{real_steady_clock(), system_clock(), system_entropy()};
    c.base = base;
    // The environment is read here, once per fixture. A test that needs a variable set or absent
    // must arrange it before constructing the fixture.
    c.values = service_values_from_environment();
    if (record_browser) {
      c.open_browser = [this](std::string_view url) {
        opened.emplace_back(url);
        return ok();
      };
    } else {
      c.open_browser = &open_browser;
    }
    // Fixed answers keep the startup item independent of the display and network of the machine
    // running the tests.
    c.probes.screen = [] { return true; };
    c.probes.input = [] { return true; };
    c.probes.network = [] { return true; };
    // Takes over the real screen and input probes with their reasons; the network probe keeps its
    // fixed answer.
    if (real_desktop_probes) {
      Probes real = real_probes(real_steady_clock());
      c.probes.screen = real.screen;
      c.probes.input = real.input;
      c.probes.desktop_reason = real.desktop_reason;
    }
    c.health.webview_version = [this]() -> Result<std::string> {
      // An empty version plays the failed lookup, which the report must turn into its own sentence
      // and not this code.
      if (webview.empty()) return fail("WEBVIEW_GONE");
      return webview;
    };
    c.health.decoder_ready = [this] { return decoder; };
    c.health.browser_mode = browser_mode;
    c.health.inventory = [this](const Context&) -> Result<portcheck::Report> {
      ++inventories;
      // Ignores its context: the run must still wait for it.
      if (hold) release.wait();
      portcheck::Report r;
      // Two empty entries are enough, since the report shows only their number.
      r.ports.resize(2);
      return r;
    };
    c.health.capture_library = [this]() -> Result<std::string> { return module; };
    auto s = DesktopService::create(std::move(c));
    // A constructor cannot use the ASSERT macros, which return from the function, so a service
    // that cannot be made ends the process.
    if (!s) std::abort();
    service = std::move(*s);
  }
  // Lets a held inventory go before the members are destroyed. Without it, a test that stops early
  // would hang, because the run's task is waited for.
  ~HealthFixture() { release.set(); }

  // Calls a method by name as the page does and parses its JSON. A failed call is recorded and
  // becomes a null value, so the test goes on.
  json::Value value(std::string_view m, std::string_view args = "[]") {
    auto r = service->call(m, args);
    EXPECT_TRUE(r) << m << ": " << r.error().text();
    auto v = json::parse(r.value_or("null"));
    return v.value_or(json::Value{});
  }
  HealthCheckReport wait(const std::function<bool(const HealthCheckReport&)>& until) {
    // 2000 polls of 10 ms give about 20 s before the wait is counted as failed; the last state is
    // then returned so the caller's checks can still run.
    for (int i = 0; i < 2000; ++i) {
      auto r = service->health().state();
      if (until(r)) return r;
      (void)real_steady_clock().sleep_for(Context::background(), std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "the health state did not arrive";
    return service->health().state();
  }
  HealthCheckReport finished() {
    // Looks at busy and not at the status, because a cancelled run says "canceled" while its task
    // is still working. start() sets busy before it returns, so an older report cannot end this
    // wait.
    return wait([](const HealthCheckReport& r) { return !r.busy; });
  }
};

// The reference points into the report passed in, so callers keep that report in a variable. A
// missing id records a failure and yields a static empty item.
const HealthCheckItem& item(const HealthCheckReport& r, std::string_view id) {
  for (const auto& i : r.items) {
    if (i.id == id) return i;
  }
  static HealthCheckItem none;
  ADD_FAILURE() << "no item " << id;
  return none;
}

std::vector<std::string> ids(const HealthCheckReport& r) {
  std::vector<std::string> out;
  for (const auto& i : r.items) out.push_back(i.id);
  return out;
}

// Finds probe files left in the folder; the probe must remove its own.
std::vector<std::string> leftovers(const std::string& base) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(base)) {
    if (e.path().filename().string().starts_with(".health-check-")) out.push_back(e.path());
  }
  return out;
}

// Follows the service through idle, a run held inside the port inventory, its cancellation, and
// then two complete runs.
TEST(Health, RunsShareAnIdWhileBusyAndACancelDuringPortsStopsThere) {
  HealthFixture f;
  auto idle = f.value("HealthCheckState");
  EXPECT_EQ(idle.find("runId")->text, "");
  EXPECT_EQ(idle.find("status")->text, "idle");
  EXPECT_EQ(idle.find("startedAt"), nullptr);
  ASSERT_EQ(idle.find("items")->items.size(), 7u);
  // Cancelling with no run is accepted and changes nothing; the next line still finds "idle".
  EXPECT_EQ(f.service->call("CancelHealthCheck", "[]").value_or(""), "null");
  EXPECT_EQ(f.value("HealthCheckState").find("status")->text, "idle");

  // Set before the start, so the run is certain to stop inside the inventory and the states
  // checked below cannot slip by.
  f.hold = true;
  auto first = f.value("StartHealthCheck");
  // The run number counts for the whole process, so this literal holds only if no test before it
  // in the same process started a run.
  EXPECT_EQ(first.find("runId")->text, "health-1");
  EXPECT_EQ(first.find("status")->text, "running");
  EXPECT_TRUE(first.find("busy")->boolean);
  // The second start returns the busy run's report with the same id; the inventory count further
  // down confirms that no second run was made.
  EXPECT_EQ(f.value("StartHealthCheck").find("runId")->text, "health-1");

  auto at_ports = f.wait([](const HealthCheckReport& r) {
    return item(r, "ports").status == HealthItemStatus::kRunning;
  });
  EXPECT_EQ(ids(at_ports), kOrder);
  // Items run one at a time, so with ports running the earlier ones already have their verdicts.
  EXPECT_EQ(item(at_ports, "build").status, HealthItemStatus::kPass);
  EXPECT_EQ(item(at_ports, "build").version, buildinfo::build_info().version);

  ASSERT_TRUE(f.service->call("CancelHealthCheck", "[]"));
  auto canceled = f.service->health().state();
  EXPECT_EQ(canceled.status, HealthRunStatus::kCanceled);
  // The status changes at once, but the inventory is still waiting, so the run counts as busy.
  EXPECT_TRUE(canceled.busy);
  ASSERT_TRUE(canceled.finished_at);
  const auto& ports = item(canceled, "ports");
  EXPECT_EQ(ports.status, HealthItemStatus::kNotRun);
  EXPECT_EQ(ports.reason, kReasonCanceled);
  // Equal because cancel() uses one clock reading for the run and its interrupted item.
  EXPECT_EQ(ports.checked_at, canceled.finished_at);
  // These were not reached: unlike ports they get neither a time nor a reason.
  for (const char* later : {"storage", "component"}) {
    const auto& i = item(canceled, later);
    EXPECT_EQ(i.status, HealthItemStatus::kNotRun) << later;
    EXPECT_FALSE(i.checked_at) << later;
    EXPECT_EQ(i.reason, "") << later;
  }
  // The cancelled run still owns the state until its task has ended.
  EXPECT_EQ(f.value("StartHealthCheck").find("status")->text, "canceled");

  f.release.set();
  auto ended = f.finished();
  EXPECT_EQ(ended.run_id, "health-1");
  EXPECT_EQ(ended.status, HealthRunStatus::kCanceled);
  // The inventory did return two entries after the release, but its late result must not replace
  // the cancelled item.
  EXPECT_EQ(item(ended, "ports").status, HealthItemStatus::kNotRun);
  EXPECT_EQ(item(ended, "storage").status, HealthItemStatus::kNotRun);
  EXPECT_EQ(f.inventories, 1);

  // Cleared so that the inventory of the next runs returns without waiting.
  f.hold = false;
  EXPECT_EQ(f.service->health().start().run_id, "health-2");
  auto second = f.finished();
  EXPECT_EQ(second.status, HealthRunStatus::kComplete);
  EXPECT_EQ(item(second, "ports").reason, "已读取本机端口清单（2 个条目）");
  EXPECT_EQ(item(second, "ports").version, "proc-net-inventory-v1");
  EXPECT_EQ(item(second, "storage").status, HealthItemStatus::kPass);
  const auto& component = item(second, "component");
  EXPECT_EQ(component.status, HealthItemStatus::kPass);
  // The digest is computed here from the bytes the fixture wrote, independently of the file
  // reading under test.
  auto digest = crypto::sha256(as_bytes(std::string_view("module bytes")));
  EXPECT_EQ(component.fingerprint, hex_encode(ByteView(digest.data(), digest.size())));
  EXPECT_EQ(component.evidence, HealthEvidence::kTrustedExpectedComparison);
  EXPECT_EQ(item(second, "webview").status, HealthItemStatus::kPass);
  EXPECT_EQ(item(second, "webview").version, "2.42.1");
  EXPECT_TRUE(leftovers(f.base).empty());

  EXPECT_EQ(f.service->health().start().run_id, "health-3");
  f.finished();
  auto text = f.service->call("HealthCheckState", "[]").value_or("");
  // Compares the raw text and not parsed values, so the order of the members is tested too.
  EXPECT_TRUE(text.starts_with(R"({"runId":"health-3","status":"complete","busy":false,)"
                               R"("startedAt":")"))
      << text;
  EXPECT_NE(text.find(R"({"id":"build","name":"Desktop build","category":"runtime",)"
                      R"("status":"pass","version":")"),
            std::string::npos)
      << text;
  auto v = json::parse(text);
  ASSERT_TRUE(v);
  EXPECT_TRUE(v->find("finishedAt")->text.ends_with("Z"));
}

TEST(Health, WebviewVerdicts) {
  struct Case {
    std::string version;
    bool decoder;
    bool browser;
    HealthItemStatus status;
    std::string reason;
  };
  // 2.40.0 is the lowest accepted version and 2.38.6 lies below it. The two 2.44.0 rows differ
  // only in browser mode, where the missing decoder no longer matters.
  const std::vector<Case> cases = {
      {"2.40.0", true, false, HealthItemStatus::kPass, "运行时版本满足桌面端最低要求"},
      {"2.38.6", true, false, HealthItemStatus::kFail, "WebKitGTK 版本低于要求的 2.40"},
      {"2.44.0", false, false, HealthItemStatus::kFail, "WebKitGTK 缺少页面所需的视频解码器"},
      {"2.44.0", false, true, HealthItemStatus::kPass,
       "页面在浏览器中运行；此处报告程序链接的 WebKitGTK 库"},
      {"", true, false, HealthItemStatus::kFail, "无法读取 WebKitGTK 运行时版本"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version + (c.browser ? " browser" : ""));
    // Browser mode goes through the constructor because the configuration is moved into the
    // service there. The two fields set next are read later, through the hooks.
    HealthFixture f(true, c.browser);
    f.webview = c.version;
    f.decoder = c.decoder;
    f.service->health().start();
    auto r = f.finished();
    const auto& w = item(r, "webview");
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.reason, c.reason);
    EXPECT_EQ(w.name, "WebKitGTK runtime");
    // The version found is reported for failures as well; for the failed lookup it stays empty.
    EXPECT_EQ(w.version, c.version);
  }
}

TEST(Health, StartupPassesWithTheFirstUseSentenceWithoutConsent) {
  CADREM_AS_ORDINARY_USER();
  HealthFixture f;
  f.service->health().start();
  auto r = f.finished();
  const auto& startup = item(r, "startup");
  EXPECT_EQ(startup.status, HealthItemStatus::kPass);
  EXPECT_EQ(startup.reason, "本机探针通过；首次使用仍需你确认本地访问");
  EXPECT_EQ(startup.version, "probe-v1");
  EXPECT_EQ(item(r, "terminal").status, HealthItemStatus::kPass);
  EXPECT_EQ(item(r, "terminal").reason, "默认终端后端可用，未启动终端会话");
  // The check revoked nothing and passed no gate.
  EXPECT_FALSE(f.value("StartupAccessReady").boolean);
  EXPECT_TRUE(leftovers(f.base).empty());
}

// A Wayland session whose compositor is not mutter (no mutter on its bus): the gate and the
// module check say why the screen and input probes fail.
TEST(Health, AWaylandCompositorOtherThanMutterIsNamed) {
  CADREM_AS_ORDINARY_USER();
  // The optional keeps an unset variable apart from an empty one, so each can be put back as it
  // was.
  struct Saved {
    const char* name;
    std::optional<std::string> value;
  } saved[] = {{"XDG_SESSION_TYPE", {}}, {"DBUS_SESSION_BUS_ADDRESS", {}}};
  for (auto& s : saved) {
    if (const char* v = std::getenv(s.name)) s.value = v;
  }
  ::setenv("XDG_SESSION_TYPE", "wayland", 1);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/cadrem-bus", 1);
  {
    // The fixture lives in this inner block, so the service is gone before the variables are
    // restored.
    HealthFixture f(true, false, true);
    auto access = f.value("CheckStartupAccess");
    for (const auto& i : access.find("items")->items) {
      const std::string id = i.find("id")->text;
      const json::Value* reason = i.find("reason");
      if (id == "screen" || id == "input") {
        EXPECT_FALSE(i.find("ready")->boolean) << id;
        ASSERT_NE(reason, nullptr) << id;
        EXPECT_EQ(reason->text, "DISPLAY_WAYLAND_UNSUPPORTED") << id;
      } else {
        // The other items carry no reason, so the member is missing from the JSON and not merely
        // empty.
        EXPECT_EQ(reason, nullptr) << id;
      }
    }
    f.service->health().start();
    auto r = f.finished();
    EXPECT_EQ(item(r, "startup").status, HealthItemStatus::kFail);
    // Both ids are listed, but the reason they share appears once, because only the first one is
    // kept.
    EXPECT_EQ(item(r, "startup").reason, "未通过：screen, input（DISPLAY_WAYLAND_UNSUPPORTED）");
  }
  for (auto& s : saved) {
    if (s.value) {
      ::setenv(s.name, s.value->c_str(), 1);
    } else {
      ::unsetenv(s.name);
    }
  }
}

TEST(Health, StorageProbe) {
  platform::testing::TempHome home;
  EXPECT_TRUE(health_storage(home.root()));
  EXPECT_TRUE(leftovers(home.root()).empty());
  // Three kinds of unusable base give the same code: a missing folder, a relative path, and below
  // an ordinary file.
  EXPECT_EQ(health_storage(home.path("missing")).error().code(), "STORAGE_PROFILE_UNAVAILABLE");
  EXPECT_EQ(health_storage("relative/dir").error().code(), "STORAGE_PROFILE_UNAVAILABLE");
  std::ofstream(home.path("file")) << "x";
  EXPECT_EQ(health_storage(home.path("file")).error().code(), "STORAGE_PROFILE_UNAVAILABLE");
  // The two context errors win over the fallback; another code gets the fallback text unchanged.
  EXPECT_EQ(health_error_reason(Error(kContextCanceled), "x"), kReasonCanceled);
  EXPECT_EQ(health_error_reason(Error(kContextDeadlineExceeded), "x"), kReasonTimedOut);
  EXPECT_EQ(health_error_reason(Error("OTHER"), "fallback"), "fallback");
}

TEST(Help, PagesOnTheInstallationsOriginWithTheResolvedLocale) {
  Preferences p;
  p.locale = "es";
  p.theme = "dark";
  // The second member is the status page's address; left empty, no status page is configured.
  const HelpSites builtin{"https://cadrem.invalid", ""};
  const HelpSites configured{"http://127.0.0.1:39180", "https://status.example/now"};
  struct Case {
    const HelpSites* sites;
    const char* page;
    const char* url;
  };
  // The other pages are appended to the origin, while "status" uses its own full address. Language
  // and theme are added to both kinds.
  for (auto [sites, page, url] : std::vector<Case>{
           {&builtin, "privacy", "https://cadrem.invalid/privacy?lang=es&theme=dark"},
           {&builtin, "download", "https://cadrem.invalid/download?lang=es&theme=dark"},
           {&builtin, "docs/ssh", "https://cadrem.invalid/docs/ssh?lang=es&theme=dark"},
           {&builtin, "data-practices", "https://cadrem.invalid/data-practices?lang=es&theme=dark"},
           {&configured, "status", "https://status.example/now?lang=es&theme=dark"},
           {&configured, "download", "http://127.0.0.1:39180/download?lang=es&theme=dark"}}) {
    EXPECT_EQ(desktop_help_url(page, p, *sites).value_or(""), url) << page;
  }
  // Only exact page names are accepted: "docs" fails although "docs/ssh" works, and so do a
  // trailing slash and a path that climbs up.
  for (const char* bad : {"nope", "", "docs", "status/", "../privacy"}) {
    EXPECT_EQ(desktop_help_url(bad, p, configured).error().code(), kHelpPageInvalid) << bad;
  }
  // No status page by default, and none that is not a web address.
  EXPECT_EQ(desktop_help_url("status", p, builtin).error().code(), kStatusPageNotConfigured);
  EXPECT_EQ(desktop_help_url("status", p, {"https://cadrem.invalid", "file:///etc/passwd"})
                .error()
                .code(),
            kStatusPageNotConfigured);

  ::unsetenv("CADREM_STATUS_PAGE");
  ::unsetenv("CADREM_UPDATE_FEED");
  HealthFixture f;
  EXPECT_EQ(f.service->call("OpenHelpPage", R"(["nope"])").error().code(), kHelpPageInvalid);
  EXPECT_EQ(f.service->call("OpenHelpPage", R"(["status"])").error().code(),
            kStatusPageNotConfigured);
  // A refused page must be turned down before the browser is called.
  EXPECT_TRUE(f.opened.empty());
  // Without a configured feed the check contacts nothing and says why.
  auto check = f.service->call("CheckUpdates", "[]");
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().code(), updates::kErrFeedNotConfigured);
  // The method's answer is JSON, so the expected text includes the quotes around the version.
  EXPECT_EQ(f.service->call("AppVersion", "[]").value_or(""),
            "\"" + std::string(buildinfo::build_info().version) + "\"");
  auto meta = f.value("BuildMetadata");
  // 40 characters is the length of a full Git commit id in SHA-1 hexadecimal.
  EXPECT_EQ(meta.find("commit")->text.size(), 40u);
  EXPECT_EQ(meta.find("buildDate")->text, buildinfo::build_info().build_date);
}

// A fake xdg-open records the page, on the configured service origin; the system locale decides
// "lang".
TEST(Help, OpenHelpPageOpensTheDocsInTheSystemLanguage) {
  ::setenv("CADREM_SERVICE_ORIGIN", "http://127.0.0.1:39180", 1);
  // Passing false selects the real open_browser, which is what finds the fake program. The origin
  // is already taken over by then, so the variable can be removed right after.
  HealthFixture f(false);
  ::unsetenv("CADREM_SERVICE_ORIGIN");
  std::string bin = f.home.path("bin");
  fs::create_directories(bin);
  std::string log = f.home.path("args");
  {
    std::ofstream s(bin + "/xdg-open");
    // The script appends its first argument to the log, one per line, so the test can read back
    // the address it was given.
    s << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> " << log << "\n";
  }
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  ::unsetenv("LC_ALL");
  ::unsetenv("LC_MESSAGES");
  ::setenv("LANG", "fr_FR.UTF-8", 1);
  // LC_ALL and LC_MESSAGES take precedence over LANG, so with both removed LANG decides, and
  // "fr_FR.UTF-8" becomes "fr".
  auto r = f.service->call("OpenHelpPage", R"(["docs/ssh"])");
  ::setenv("PATH", old_path.c_str(), 1);
  // Checked only after PATH is restored, so a failure here does not leave the changed path to
  // later tests.
  ASSERT_TRUE(r) << r.error().text();
  std::ifstream in(log);
  std::string line;
  std::getline(in, line);
  // The theme follows the machine running the test, so either value is accepted; the language and
  // the rest of the address are fixed.
  EXPECT_TRUE(line == "http://127.0.0.1:39180/docs/ssh?lang=fr&theme=light" ||
              line == "http://127.0.0.1:39180/docs/ssh?lang=fr&theme=dark")
      << line;
}

}  // namespace
}  // namespace cadrem::desktopcontrol
