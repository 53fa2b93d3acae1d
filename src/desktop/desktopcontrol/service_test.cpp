/*
 * Exercises the desktop service as its page would, by passing a method name and a JSON array of
 * arguments to call and checking the reply or the error code. ServiceFixture builds a service on a
 * temporary home and records what its callbacks receive. The gate tests start a virtual X server
 * first, then the fixture, pass or fail CompleteStartupAccess, and afterwards remove the consent
 * marker or lock the session to see access withdrawn. Environment variables belong to the whole
 * process, so tests that change them clear or restore them before they end.
 */
#include "desktop/desktopcontrol/service.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "core/json.h"
#include "desktop/desktopcontrol/errors.h"
#include "desktop/desktopcontrol/install.h"
#include "desktop/desktopcontrol/terminal.h"
#include "platform/display/testing/xvfb.h"
#include "platform/files/testing/home.h"
#include "platform/session/testing/lock_bus.h"
#include "terminal/sshterminal/testing/test_user.h"

namespace cadrem::desktopcontrol {
namespace {

namespace fs = std::filesystem;

using platform::testing::read_text;

// A service on a temporary base folder; `browser` records what it was asked to open.
struct ServiceFixture {
  // Members are initialised in this order, and base is computed from home, so home has to come
  // first.
  platform::testing::TempHome home;
  std::string base = home.path("Cadrem/Desktop");
  std::vector<std::string> opened;
  int actions = 0;
  // Declared last so that it is destroyed first, while opened and actions, which its callbacks
  // write to, still exist.
  std::unique_ptr<DesktopService> service;

  // A test that passes a ManualClock declares it before the fixture, so the clock outlives the
  // service that reads it.
  explicit ServiceFixture(const SteadyClock& clock = real_steady_clock()) {
    ServiceConfig c{clock, system_clock(), system_entropy()};
    c.base = base;
    c.values = service_values_from_environment();
    // Both callbacks capture this, so a fixture must stay at one address for as long as its
    // service lives.
    c.open_browser = [this](std::string_view url) {
      opened.emplace_back(url);
      return ok();
    };
    c.startup_action = [this](const Context&) { ++actions; };
    auto s = DesktopService::create(std::move(c));
    // The fatal ASSERT macros return from the function and cannot be used in a constructor, so a
    // failed create ends the whole test program.
    if (!s) std::abort();
    service = std::move(*s);
  }
  Result<std::string> call(std::string_view m, std::string_view args = "[]") {
    return service->call(m, args);
  }
  // A failed call is recorded as a test failure but does not stop the test: the text "null" is
  // parsed in place of the reply, and the caller gets a null value.
  json::Value value(std::string_view m, std::string_view args = "[]") {
    auto r = call(m, args);
    EXPECT_TRUE(r) << m << ": " << r.error().text();
    auto v = json::parse(r.value_or("null"));
    EXPECT_TRUE(v);
    return v.value_or(json::Value{});
  }
};

TEST(MethodTable, DuplicateNamesFailAndRowsDecodeStrictly) {
  MethodTable t;
  // The unary plus turns the lambda into a plain function pointer, so method receives a type that
  // spells out the parameter and the return value.
  auto fn = +[](std::string) -> Status { return ok(); };
  t.add(method("B", fn));
  t.add(method("A", fn));
  ASSERT_TRUE(t.finish());
  // B was added before A, so this order shows that finish sorts the rows by name.
  EXPECT_EQ(t.names(), (std::vector<std::string_view>{"A", "B"}));
  // A table can be extended and finished again. The second A is noticed only by finish, which
  // names it in the error.
  t.add(method("A", fn));
  auto dup = t.finish();
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "DESKTOP_METHOD_DUPLICATE: A");

  ServiceFixture f;
  // In turn: no text, an unclosed array, an object instead of an array, a number where a string is
  // due, one argument too many, a second array after the first, and a trailing NUL. The explicit
  // length 6 counts the five characters of the array plus the NUL, which a plain literal would
  // lose.
  for (const std::string& args : std::vector<std::string>{"", "[", "{}", "[1]", "[\"a\",\"b\"]",
                                                          "[] []", std::string("[\"a\"]\0", 6)}) {
    auto r = f.call("SavePreferences", args);
    ASSERT_FALSE(r) << args;
    EXPECT_EQ(r.error().code(), kArgumentsDecode) << args;
  }
  EXPECT_EQ(f.call("NoSuchMethod").error().code(), kMethodUnknown);
  // Blanks around the JSON text inside the string argument are accepted, unlike extra text after
  // the argument array.
  EXPECT_TRUE(f.call("SavePreferences",
                     R"([" {\"theme\":\"dark\",\"locale\":\"en\",\"motion\":\"full\"} "])"));
  // The array itself is well formed and holds one string of 4097 blanks, so the refusal is about
  // size and carries its own code.
  EXPECT_EQ(f.call("SavePreferences", "[\"" + std::string(4097, ' ') + "\"]").error().code(),
            kRequestTooLarge);
}

TEST(Service, ServiceValuesFromTheEnvironment) {
  const char* names[] = {"CADREM_SERVICE_ORIGIN", "CADREM_STUN_SERVER", "CADREM_UPDATE_FEED",
                         "CADREM_STATUS_PAGE"};
  for (const char* n : names) ::unsetenv(n);
  // Built in: nothing on a name this installation does not control.
  ServiceValues builtin = service_values_from_environment();
  // With nothing set, the service origin is on loopback, while invitations use the reserved
  // top-level name "invalid", which never resolves.
  EXPECT_EQ(builtin.service_origin, "http://127.0.0.1:39180");
  EXPECT_EQ(builtin.invitation_origin, "https://cadrem.invalid");
  EXPECT_EQ(builtin.stun_server, "");
  EXPECT_EQ(builtin.update_feed, "");
  EXPECT_EQ(builtin.status_page, "");
  ::setenv("CADREM_SERVICE_ORIGIN", "http://192.168.1.5:39180", 1);
  ::setenv("CADREM_STUN_SERVER", "192.168.1.5:3478", 1);
  ::setenv("CADREM_UPDATE_FEED", "https://feed.example/latest", 1);
  ::setenv("CADREM_STATUS_PAGE", "https://status.example/", 1);
  // CADREM_SERVICE_ORIGIN alone sets both origins: the invitation origin follows it instead of
  // keeping its built-in value.
  ServiceValues lan = service_values_from_environment();
  EXPECT_EQ(lan.service_origin, "http://192.168.1.5:39180");
  EXPECT_EQ(lan.invitation_origin, "http://192.168.1.5:39180");
  EXPECT_EQ(lan.stun_server, "192.168.1.5:3478");
  EXPECT_EQ(lan.update_feed, "https://feed.example/latest");
  EXPECT_EQ(lan.status_page, "https://status.example/");
  for (const char* n : names) ::unsetenv(n);
}

TEST(Service, StateAnswersBeforeTheGateAndGatedMethodsRefuse) {
  ServiceFixture f;
  auto state = f.value("State");
  ASSERT_EQ(state.type, json::Type::kObject);
  // find returns null for a key that is absent, so this checks that the reply has no "launch"
  // member at all, not that it is empty.
  EXPECT_EQ(state.find("launch"), nullptr);
  EXPECT_EQ(state.find("token")->text, "");
  EXPECT_EQ(state.find("settings")->find("origin")->text, "https://cadrem.invalid");
  EXPECT_FALSE(state.find("warning")->boolean);

  EXPECT_FALSE(f.value("StartupAccessReady").boolean);
  // The arguments have the right count and types for each method, so the refusal comes from the
  // gate and not from decoding.
  for (auto [m, args] : {std::pair<const char*, const char*>{"SaveSettings", "[\"{}\"]"},
                         {"Launch", "[\"ssh\"]"},
                         {"PickTerminalDirectory", "[]"},
                         {"VerifyTerminalAccount", "[\"\",\"1000\",\"pw\"]"}}) {
    auto r = f.call(m, args);
    ASSERT_FALSE(r) << m;
    EXPECT_EQ(r.error().text(), kAccessRequired) << m;
  }
  EXPECT_TRUE(f.opened.empty());
  // "camera" passes the check of the kind and fails at the opening step, while "location" is
  // refused as a kind. The fixture's open_browser returns ok, so this failure does not come from
  // that callback.
  EXPECT_EQ(f.call("OpenPermissionSettings", "[\"camera\"]").error().code(), kBrowserOpenFailed);
  EXPECT_EQ(f.call("OpenPermissionSettings", "[\"location\"]").error().code(),
            kPermissionKindInvalid);
}

// A base folder made by hand or by an older version may be open to others: the program makes it
// owner-only when it starts, but only when it is the user's own.
TEST(Service, TheBaseFolderBecomesOwnerOnlyAtStartWhenItIsTheUsers) {
  platform::testing::TempHome home;
  fs::create_directories(home.path("target"));
  ::chmod(home.path("target").c_str(), 0755);
  // The text in what serves both as the failure message and as a subfolder of the home, so each
  // case gets a base folder of its own. make changes that folder after it has been set to 0755,
  // and after is the mode expected once the service exists.
  struct Case {
    std::string what;
    std::function<void(const std::string&)> make;
    mode_t after;
  };
  std::vector<Case> cases = {
      {"the user's own", [](const std::string&) {}, 0700},
      {"a link in its place",
       [&](const std::string& base) {
         // The folder has to go before a link can take its name. Linux reports 0777 for a symbolic
         // link itself, so that expected value means the link was examined, not its target.
         fs::remove(base);
         fs::create_directory_symlink(home.path("target"), base);
       },
       0777},
  };
  // Added only when there is another user to give the folder to. Its mode then has to stay at
  // 0755, since the program must not alter a folder it does not own.
  if (auto other = platform::testing::foreign_user()) {
    cases.push_back({"another user's",
                     [other](const std::string& base) { (void)::chown(base.c_str(), *other, 0); },
                     0755});
  }
  for (const Case& c : cases) {
    const std::string base = home.path(c.what + "/Cadrem/Desktop");
    fs::create_directories(base);
    ::chmod(base.c_str(), 0755);
    c.make(base);
    ServiceConfig config{real_steady_clock(), system_clock(), system_entropy()};
    config.base = base;
    config.values = service_values_from_environment();
    auto s = DesktopService::create(std::move(config));
    // Creation succeeds in every case: a folder that is not the user's own is left alone, not
    // treated as an error.
    ASSERT_TRUE(s) << c.what;
    EXPECT_EQ(platform::testing::mode_of(base), c.after) << c.what;
  }
  // chmod follows links, so tightening the linked base would have turned the target's 0755 into
  // 0700.
  EXPECT_EQ(platform::testing::mode_of(home.path("target")), 0755u);
}

TEST(Gate, UnderRootTheInputProbeFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root";
  auto x = platform::testing::Xvfb::start();
  ASSERT_TRUE(x) << x.error().text();
  ServiceFixture f;
  auto access = f.value("CheckStartupAccess");
  const auto& items = access.find("items")->items;
  // The page gets five items in a fixed order, with "screen" at 0 and "input" at 1. input_ready
  // below depends on that position.
  ASSERT_EQ(items.size(), 5u);
  EXPECT_EQ(items[0].find("id")->text, "screen");
  EXPECT_TRUE(items[0].find("ready")->boolean);
  EXPECT_EQ(items[1].find("id")->text, "input");
  EXPECT_FALSE(items[1].find("ready")->boolean);
  // Consent is given here, but one probe fails, so the call is refused before a marker is written
  // or the startup action runs.
  EXPECT_EQ(f.call("CompleteStartupAccess", "[true]").error().text(), kAccessIncomplete);
  EXPECT_FALSE(fs::exists(f.base + "/startup-consent.txt"));
  EXPECT_EQ(f.actions, 0);
}

TEST(Gate, ConsentPassRevocationAndSecondPass) {
  CADREM_AS_ORDINARY_USER();
  auto x = platform::testing::Xvfb::start();
  ASSERT_TRUE(x) << x.error().text();
  ManualClock clock;
  ServiceFixture f(clock);
  auto [app, close_window] = Context::with_cancel(Context::background());
  // Hands the service the application's context before the gate is passed. Tests that call the
  // rechecks directly pass the gate without this step.
  f.service->on_startup(app);

  auto first = f.value("CheckStartupAccess");
  for (const auto& item : first.find("items")->items) {
    EXPECT_TRUE(item.find("ready")->boolean) << item.find("id")->text;
  }
  EXPECT_FALSE(first.find("consented")->boolean);
  // All probes are ready, so the missing consent is the only reason left to refuse.
  EXPECT_EQ(f.call("CompleteStartupAccess", "[false]").error().text(), kConsentRequired);
  EXPECT_FALSE(f.value("StartupAccessReady").boolean);

  // A marker with a line end is no consent.
  fs::create_directories(f.base);
  // The marker must match exactly. The file gets mode 0600, the same as one the service writes,
  // which leaves the line end as the only difference.
  std::ofstream(f.base + "/startup-consent.txt") << kConsentMarker << "\n";
  ::chmod((f.base + "/startup-consent.txt").c_str(), 0600);
  EXPECT_FALSE(f.value("CheckStartupAccess").find("consented")->boolean);
  fs::remove(f.base + "/startup-consent.txt");

  ASSERT_TRUE(f.call("CompleteStartupAccess", "[true]"));
  EXPECT_EQ(read_text(f.base + "/startup-consent.txt"), kConsentMarker);
  struct stat st {};
  ASSERT_EQ(::stat((f.base + "/startup-consent.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(f.value("StartupAccessReady").boolean);
  EXPECT_EQ(f.service->startup_generation(), 1u);
  // Taken during the first pass and kept, so that the test can later see this very context end
  // when access is revoked.
  Context startup = f.service->startup_operation_context();
  ASSERT_TRUE(f.call("CompleteStartupAccess", "[false]"));  // passed: nothing new
  EXPECT_EQ(f.service->startup_generation(), 1u);
  EXPECT_TRUE(f.service->recheck_startup_access());

  // Gated methods work now.
  EXPECT_TRUE(f.call("Launch", "[\"ssh\"]"));
  ASSERT_EQ(f.opened.size(), 1u);
  // Launch joins the invitation origin, the kind as path and a language parameter, and gives the
  // result to open_browser.
  EXPECT_TRUE(f.opened[0].starts_with("https://cadrem.invalid/ssh?lang="));

  // Deleting the marker revokes at the next tick, 15 s on.
  fs::remove(f.base + "/startup-consent.txt");
  // The marker is already gone, yet the gate still reads as passed at 14 s: StartupAccessReady
  // reports the held state and does not look at the file.
  clock.advance(std::chrono::seconds(14));
  EXPECT_TRUE(f.value("StartupAccessReady").boolean);
  // 14 s plus 1 s reaches the 15 s tick. The wait below uses the real clock because the manual one
  // moves only by advance. Its sleeps add up to at most 200 times 25 ms, or 5 s, and it stops as
  // soon as access is gone.
  clock.advance(std::chrono::seconds(1));
  // The tick's probe run takes real time on the monitor's task.
  for (int i = 0; i < 200 && f.value("StartupAccessReady").boolean; ++i) {
    (void)real_steady_clock().sleep_for(Context::background(), std::chrono::milliseconds(25));
  }
  EXPECT_FALSE(f.value("StartupAccessReady").boolean);
  EXPECT_TRUE(startup.done());
  EXPECT_EQ(f.call("Launch", "[\"ssh\"]").error().text(), kAccessRequired);

  ASSERT_TRUE(f.call("CompleteStartupAccess", "[true]"));
  EXPECT_EQ(f.service->startup_generation(), 2u);
  // The second pass has a fresh context; the one from the first pass stays ended.
  EXPECT_FALSE(f.service->startup_operation_context().done());
  f.service.reset();  // joins the action's task
  // Two passes but one action: it runs once for a service, not once for each pass. The counter is
  // a plain int, so it is read only after reset has joined the task that may write it.
  EXPECT_EQ(f.actions, 1);
  close_window();
}

// Startup access as the page reads it: is "input" ready?
bool input_ready(ServiceFixture& f) {
  // Copies the list, because value returns a temporary and a reference into it would dangle after
  // this line.
  auto items = f.value("CheckStartupAccess").find("items")->items;
  // The size is tested first, so a list of another length counts as not ready and is never
  // indexed.
  return items.size() == 5 && items[1].find("ready")->boolean;
}

// Whatever holds the keyboard or blanks the screen is no lock, and two instances probing at
// once do not disturb each other; a locked session fails "input" and the monitor revokes.
TEST(Gate, OnlyALockedSessionFailsTheInputProbe) {
  CADREM_AS_ORDINARY_USER();
  auto x = platform::testing::Xvfb::start();
  ASSERT_TRUE(x) << x.error().text();
  auto bus = platform::testing::LockBus::start();
  ASSERT_TRUE(bus) << bus.error().text();
  ManualClock clock;
  ServiceFixture f(clock);
  // A second service with its own home, on the real clock. It never passes the gate and serves
  // only to probe alongside the first.
  ServiceFixture other;
  auto [app, close_window] = Context::with_cancel(Context::background());
  f.service->on_startup(app);
  ASSERT_TRUE(f.call("CompleteStartupAccess", "[true]"));

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  // An active keyboard grab lasts until the connection closes, so it is in force for all the
  // probes up to xcb_disconnect.
  auto* grab = xcb_grab_keyboard_reply(
      c, xcb_grab_keyboard(c, 0, root, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
      nullptr);
  ASSERT_TRUE(grab && grab->status == XCB_GRAB_STATUS_SUCCESS);
  free(grab);
  xcb_force_screen_saver(c, XCB_SCREEN_SAVER_ACTIVE);
  // xcb buffers requests. Waiting for this reply sends the screen saver request and makes sure
  // that the server has handled it before the probes begin.
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  // Atomic because both threads add to it. Ten probes on each side make twenty, and not one may
  // report "input" as not ready.
  std::atomic<int> not_ready{0};
  std::thread second([&] {
    for (int i = 0; i < 10; ++i) not_ready += input_ready(other) ? 0 : 1;
  });
  for (int i = 0; i < 10; ++i) not_ready += input_ready(f) ? 0 : 1;
  second.join();
  EXPECT_EQ(not_ready.load(), 0);
  EXPECT_TRUE(f.value("StartupAccessReady").boolean);
  xcb_disconnect(c);

  // Locked: the next tick of the monitor revokes.
  Context startup = f.service->startup_operation_context();
  (*bus)->locked = true;
  // Advances by exactly one monitor interval, so a single tick is due, and the loop below gives
  // its probe real time to finish.
  clock.advance(kMonitorInterval);
  for (int i = 0; i < 200 && f.value("StartupAccessReady").boolean; ++i) {
    (void)real_steady_clock().sleep_for(Context::background(), std::chrono::milliseconds(25));
  }
  EXPECT_FALSE(f.value("StartupAccessReady").boolean);
  EXPECT_TRUE(startup.done());
  EXPECT_EQ(f.call("Launch", "[\"ssh\"]").error().text(), kAccessRequired);
  EXPECT_FALSE(input_ready(f));
  // The marker is still there and consent is given again, but the locked session keeps the "input"
  // probe failing, so no new pass is possible.
  EXPECT_EQ(f.call("CompleteStartupAccess", "[true]").error().text(), kAccessIncomplete);

  (*bus)->locked = false;
  EXPECT_TRUE(input_ready(f));
  // Unlocking makes the probe ready; this call then makes a new pass, which counts as generation
  // 2.
  ASSERT_TRUE(f.call("CompleteStartupAccess", "[true]"));
  EXPECT_EQ(f.service->startup_generation(), 2u);
  // The service goes before its application context is cancelled, so the monitor is not running
  // when close_window is called.
  f.service.reset();
  close_window();
}

TEST(Gate, RecheckWithTheMarkerGoneRevokes) {
  CADREM_AS_ORDINARY_USER();
  auto x = platform::testing::Xvfb::start();
  ASSERT_TRUE(x) << x.error().text();
  ServiceFixture f;
  ASSERT_TRUE(f.call("CompleteStartupAccess", "[true]"));
  fs::remove(f.base + "/startup-consent.txt");
  // The recheck looks at the marker itself and revokes at once, without waiting for a monitor
  // tick. The gated call that follows is refused for the same reason.
  EXPECT_EQ(f.service->recheck_startup_access().error().text(), kAccessRequired);
  EXPECT_EQ(f.call("SaveSettings", "[\"{}\"]").error().text(), kAccessRequired);
}

TEST(Gate, AFailedResponderRecheckRevokesOnItsOwnTask) {
  CADREM_AS_ORDINARY_USER();
  auto x = platform::testing::Xvfb::start();
  ASSERT_TRUE(x) << x.error().text();
  ServiceFixture f;
  ASSERT_TRUE(f.call("CompleteStartupAccess", "[true]"));
  EXPECT_TRUE(f.service->recheck_saved_responder_access());
  fs::remove(f.base + "/startup-consent.txt");
  // The same missing marker gives kAccessIncomplete here, where recheck_startup_access gives
  // kAccessRequired. The two checks below have no wait loop, so they rely on the revocation being
  // visible by the time they run.
  EXPECT_EQ(f.service->recheck_saved_responder_access().error().text(), kAccessIncomplete);
  EXPECT_FALSE(f.value("StartupAccessReady").boolean);
  EXPECT_TRUE(f.service->startup_operation_context().done());
}

TEST(Terminal, VerifiedAccountsAreRevokedWhenTheApplicationEnds) {
  CADREM_AS_ORDINARY_USER();
  auto users = sshterminal::testing::test_users();
  ASSERT_GE(users.size(), 2u);
  ASSERT_FALSE(users[1].password.empty());
  const passwd* pw = ::getpwnam(users[1].name.c_str());
  ASSERT_NE(pw, nullptr);
  // getpwnam returns storage that later lookups may overwrite, so the uid is copied into a string
  // straight away.
  std::string uid = std::to_string(pw->pw_uid);
  auto x = platform::testing::Xvfb::start();
  ASSERT_TRUE(x) << x.error().text();
  ServiceFixture f;
  auto [app, close_window] = Context::with_cancel(Context::background());
  f.service->on_startup(app);
  ASSERT_TRUE(f.call("CompleteStartupAccess", "[true]"));

  auto wrong = f.call("VerifyTerminalAccount", "[\"\",\"" + uid + "\",\"not-the-password\"]");
  ASSERT_FALSE(wrong);
  // The error text must not repeat the password that was tried.
  EXPECT_EQ(wrong.error().text().find("not-the-password"), std::string::npos);

  // The password is put into the JSON as it is, so a test user's password must not contain a quote
  // or a backslash.
  auto v = f.value("VerifyTerminalAccount", "[\"\",\"" + uid + "\",\"" + users[1].password + "\"]");
  ASSERT_NE(v.find("credential"), nullptr);
  std::string credential = v.find("credential")->text;
  EXPECT_EQ(credential.size(), 48u);
  EXPECT_EQ(v.find("account")->text, users[1].name);
  // Asks the sshterminal module directly, without the service, which shows that the verified
  // account is known outside the object that verified it.
  EXPECT_TRUE(sshterminal::verified_account(credential, "bash", "", false));
  // The options are a JSON object inside a JSON string, hence the double escaping. The credential
  // goes with the uid it was issued for.
  auto check =
      f.value("CheckTerminal", "[\"{\\\"accountID\\\":\\\"" + uid + "\\\",\\\"credential\\\":\\\"" +
                                   credential + "\\\"}\"]");
  EXPECT_TRUE(check.find("ready")->boolean) << check.find("code")->text;
  EXPECT_EQ(check.find("account")->text, users[1].name);

  close_window();
  // The fixture is still alive here, so it is the end of the application, not the destruction of
  // the service, that makes the credential useless.
  f.service->on_shutdown();
  EXPECT_FALSE(sshterminal::verified_account(credential, "bash", "", false));
}

TEST(Terminal, CheckTerminalCases) {
  CADREM_AS_ORDINARY_USER();
  ServiceFixture f;
  // CheckTerminal answers although this test never passes the gate. An empty options string
  // selects the defaults, with the current user as the account.
  auto ready = f.value("CheckTerminal", "[\"\"]");
  EXPECT_TRUE(ready.find("ready")->boolean) << ready.find("code")->text;
  EXPECT_EQ(ready.find("code")->text, "");
  EXPECT_FALSE(ready.find("accounts")->items.empty());
  EXPECT_EQ(ready.find("accountID")->text, std::to_string(::geteuid()));
  EXPECT_FALSE(ready.find("account")->text.empty());
  EXPECT_FALSE(ready.find("directory")->text.empty());
  EXPECT_FALSE(ready.find("checkedAt")->text.empty());

  // Broken JSON, a bare unknown word and an unknown shell in valid JSON. Each gets an ordinary
  // reply with a code, not a failed call, and the accounts are still listed for the page to show.
  for (const char* bad : {R"(["{bad"])", R"(["powershell"])", R"(["{\"shell\":\"cmd\"}"])"}) {
    auto v = f.value("CheckTerminal", bad);
    EXPECT_FALSE(v.find("ready")->boolean) << bad;
    EXPECT_EQ(v.find("code")->text, "TERMINAL_OPTIONS_INVALID") << bad;
    EXPECT_FALSE(v.find("accounts")->items.empty()) << bad;
  }
  // The test runs as an ordinary user, so uid 0 is someone else's account and needs a verified
  // credential, which is not given.
  auto other = f.value("CheckTerminal", R"(["{\"accountID\":\"0\"}"])");
  EXPECT_EQ(other.find("code")->text, "TERMINAL_ACCOUNT_VERIFY_REQUIRED");

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  // The port stays zero, so bind picks a free one and getsockname reads it back. The socket is
  // kept listening until the checks on the busy port are over.
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  auto busy = f.value("CheckTerminal", "[\"{\\\"port\\\":" + std::to_string(port) + "}\"]");
  EXPECT_FALSE(busy.find("ready")->boolean);
  EXPECT_EQ(busy.find("code")->text, kTerminalPortUnavailable);
  EXPECT_FALSE(
      f.value("CheckTerminalPort", "[" + std::to_string(port) + "]").find("available")->boolean);
  // The values just outside the valid range of 1 to 65535. They are answered as not available
  // instead of failing the call.
  for (const char* p : {"0", "65536"}) {
    EXPECT_FALSE(
        f.value("CheckTerminalPort", std::string("[") + p + "]").find("available")->boolean);
  }
  // The busy port again, this time as an error from the resolver instead of a code in a reply.
  EXPECT_EQ(resolve_terminal_endpoint(f.service->settings(),
                                      "terminal.v1:{\"port\":" + std::to_string(port) + "}")
                .error()
                .code(),
            kTerminalPortUnavailable);
  ::close(fd);

  // A bare shell name is expanded to the full form with 60 minutes and empty texts. The comparison
  // is on the whole string, so key order matters, and no port appears when none was given.
  EXPECT_EQ(*resolve_terminal_endpoint(f.service->settings(), "sh"),
            R"(terminal.v1:{"shell":"sh","directory":"","minutes":60,"note":""})");
  EXPECT_EQ(
      *resolve_terminal_endpoint(f.service->settings(), "terminal.v1:{\"shell\":\"default\"}"),
      R"(terminal.v1:{"shell":"bash","directory":"","minutes":60,"note":""})");
}

// A fake xdg-open on PATH that records its arguments.
TEST(Browser, OpenBrowserSpawnsXdgOpenWithOneArgument) {
  platform::testing::TempHome home;
  std::string bin = home.path("bin");
  fs::create_directories(bin);
  std::string log = home.path("args");
  {
    std::ofstream s(bin + "/xdg-open");
    // Each argument is appended on its own line, so a split or added argument would show as an
    // extra line in the log. A first argument of "fail" exits with 3. The log path is not quoted
    // in the script, so it must not contain blanks.
    s << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " << log
      << "; done\n[ \"$1\" = fail ] && exit 3\nexit 0\n";
  }
  ::chmod((bin + "/xdg-open").c_str(), 0755);
  // Copied before setenv, which may invalidate the pointer that getenv returned.
  std::string old_path = std::getenv("PATH");
  ::setenv("PATH", (bin + ":" + old_path).c_str(), 1);
  EXPECT_TRUE(open_browser("https://cadrem.invalid/ssh?a=1&b=$(touch x);echo"));
  // The substitution and the semicolon arrive unchanged in one line, which shows that no shell
  // interpreted the address.
  EXPECT_EQ(read_text(log), "https://cadrem.invalid/ssh?a=1&b=$(touch x);echo\n");
  EXPECT_EQ(open_browser("fail").error().code(), kBrowserOpenFailed);
  // The fake would exit with 0 for "a" and for "--help", so these two failures come from
  // open_browser itself. The length 3 keeps the NUL in the string.
  EXPECT_EQ(open_browser(std::string("a\0b", 3)).error().code(), kBrowserOpenFailed);
  EXPECT_EQ(open_browser("--help").error().code(), kBrowserOpenFailed);
  ::setenv("PATH", bin.c_str(), 1);
  // PATH now holds only this folder, so removing the fake leaves no xdg-open to find, even where
  // the system has one.
  fs::remove(bin + "/xdg-open");
  EXPECT_EQ(open_browser("https://cadrem.invalid").error().code(), kBrowserOpenFailed);
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace cadrem::desktopcontrol
