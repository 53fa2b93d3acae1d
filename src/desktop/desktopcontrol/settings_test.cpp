/*
 * Exercises the settings records both directly, through the load and save functions, and as the
 * page sees them, through a DesktopService built on a temporary home. Most refusals are tables
 * that pair an input with the exact error code, followed by a check that the stored file did not
 * change. Some tests alter process-wide state (environment variables, the settings backend, the
 * file-size limit), so they rely on running one after another within a process.
 */
#include "desktop/desktopcontrol/settings.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "core/clock.h"
#include "core/steady_clock.h"
#include "desktop/desktopcontrol/errors.h"
#include "desktop/desktopcontrol/service.h"
#include "platform/files/directory.h"
#include "platform/files/testing/home.h"

namespace cadrem::desktopcontrol {
namespace {

// Serves as the builtin origin throughout, and so is the one https origin that validation accepts
// here.
constexpr std::string_view kBuiltin = "https://cadrem.app";

// GSettings in memory, chosen before anything in the process reads a setting.
const bool kMemorySettings = [] {
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  // The value just gives the constant something to hold; the work is in the two environment calls,
  // made during static initialisation.
  return true;
}();
namespace fs = std::filesystem;
using platform::testing::write_private;

// Sets a variable for the length of a scope, or unsets it when v is null, and puts the earlier
// state back at the end. The name is kept as a pointer, so it must outlive the object; string
// literals do. Two objects for the same variable nest correctly because locals are destroyed in
// reverse order.
struct Env {
  const char* name;
  std::optional<std::string> old;
  Env(const char* n, const char* v) : name(n) {
    // The old value is copied at once, since the pointer from getenv may not survive the setenv
    // that follows.
    if (const char* o = std::getenv(n)) old = o;
    if (v) {
      ::setenv(n, v, 1);
    } else {
      ::unsetenv(n);
    }
  }
  ~Env() {
    if (old) {
      ::setenv(name, old->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
};

// A file that cannot be opened reads as an empty string, so comparing with the expected text also
// catches a missing file.
std::string read(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Settings, RefusalTable) {
  struct Case {
    std::string json;
    std::string_view code;
  };
  // Valid values for the remaining keys, so the origin or shell alone decides the outcome. The
  // bracketed IPv6 target also gets its successful save this way.
  const std::string rest =
      R"("sshTarget":"127.0.0.1:22","tcpTarget":"[::1]:8080","listenPort":"2222")";
  auto with = [&](std::string_view origin, std::string_view more = "") {
    return R"({"terminalShell":"","origin":")" + std::string(origin) + "\"," + rest +
           std::string(more) + "}";
  };
  // Many cases leave out terminalShell on purpose: it decodes as empty, which is allowed, so the
  // check reaches the value under test. "localhost:22" fails as a name, "::1:22" for its missing
  // brackets, and "65536" for being one above the highest port.
  std::vector<Case> cases = {
      {R"({"terminalShell":"powershell","origin":"https://cadrem.app",)" + rest + "}",
       kTerminalShellInvalid},
      {with("https://cadrem.app/"), kOriginInvalid},
      {with("https://cadrem.app:8443"), kOriginInvalid},
      {with("http://10.0.0.1:80"), kOriginInvalid},
      {R"({"origin":"https://cadrem.app","sshTarget":"localhost:22","tcpTarget":"127.0.0.1:1","listenPort":"1"})",
       kEndpointInvalid},
      {R"({"origin":"https://cadrem.app","sshTarget":"::1:22","tcpTarget":"127.0.0.1:1","listenPort":"1"})",
       kEndpointInvalid},
      {R"({"origin":"https://cadrem.app","sshTarget":"127.0.0.1:0","tcpTarget":"127.0.0.1:1","listenPort":"1"})",
       kPortInvalid},
      {R"({"origin":"https://cadrem.app","sshTarget":"127.0.0.1:22","tcpTarget":"127.0.0.1:1","listenPort":"0"})",
       kPortInvalid},
      {R"({"origin":"https://cadrem.app","sshTarget":"127.0.0.1:22","tcpTarget":"127.0.0.1:1","listenPort":"65536"})",
       kPortInvalid},
      {R"({"origin":"https://cadrem.app","sshTarget":"127.0.0.1:22","tcpTarget":"127.0.0.1:+1","listenPort":"1"})",
       kPortInvalid},
      // Every key but the shell must be given.
      {R"({"origin":"https://cadrem.app","sshTarget":"127.0.0.1:22","tcpTarget":"127.0.0.1:1"})",
       kPortInvalid},
      {R"({"origin":"https://cadrem.app"} x)", json::kTrailing},
      {R"({"origin":1})", json::kTypeInvalid},
  };
  platform::testing::TempHome home;
  std::string base = home.path("Cadrem/Desktop");
  for (const auto& c : cases) {
    auto s = decode_settings(c.json);
    // An input may be refused by the decoder or by the validation inside the save; joining both
    // into one status lets a single table cover the two.
    Status st = s ? save_settings(base, *s, kBuiltin) : Status(std::unexpected(s.error()));
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().code(), c.code) << c.json;
  }
  // Validation comes before the write, so after all the refusals the file does not exist.
  EXPECT_FALSE(fs::exists(base + "/settings.json"));

  // Plain http is accepted on the loopback address, while the table above refuses it for 10.0.0.1.
  auto good = decode_settings(with("http://127.0.0.1:5173"));
  ASSERT_TRUE(good);
  ASSERT_TRUE(save_settings(base, *good, kBuiltin));
  std::optional<Error> err;
  Settings loaded = load_settings(base, kBuiltin, &err);
  EXPECT_FALSE(err);
  EXPECT_EQ(loaded.terminal_shell, "bash");  // an empty shell is saved as the default
  EXPECT_EQ(loaded.origin, "http://127.0.0.1:5173");
  struct stat st {};
  ASSERT_EQ(::stat((base + "/settings.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A brace, a newline and two spaces: the four characters that show the two-space indentation.
  EXPECT_EQ(read(base + "/settings.json").substr(0, 4), "{\n  ");
}

TEST(Settings, DamagedFilesGiveDefaultsAndAWarningWithoutBeingRewritten) {
  platform::testing::TempHome home;
  std::string base = home.path("Cadrem/Desktop");
  // Nothing has been created yet, and a missing folder counts as defaults without a warning.
  auto snapshot = web_snapshot(base, kBuiltin, std::nullopt);
  EXPECT_FALSE(snapshot.warning);
  EXPECT_EQ(snapshot.settings, default_settings(kBuiltin));

  struct Case {
    std::string file;
    std::string text;
  };
  // In order: a theme in the wrong case, JSON cut short, a file one byte over the 4,096 limit, a
  // port out of range, and an otherwise valid object behind a byte order mark.
  std::vector<Case> cases = {
      {"preferences.json", R"({"theme":"Dark","locale":"fr","motion":"full"})"},
      {"preferences.json", "{\"theme\":"},
      {"preferences.json", std::string(4097, ' ')},
      {"settings.json", R"({"listenPort":"0"})"},
      {"settings.json", "\xEF\xBB\xBF{}"},
  };
  for (const auto& c : cases) {
    // Clears the previous case's file, which would otherwise raise the warning by itself.
    fs::remove_all(base);
    write_private(base + "/" + c.file, c.text);
    auto s = web_snapshot(base, kBuiltin, std::nullopt);
    EXPECT_TRUE(s.warning) << c.text.substr(0, 40);
    EXPECT_EQ(s.preferences, Preferences{});
    EXPECT_EQ(s.settings, default_settings(kBuiltin));
    // Loading does not repair the file: its bytes are still there for the user to correct.
    EXPECT_EQ(read(base + "/" + c.file), c.text);
  }

  // Unknown keys are ignored and missing ones keep their defaults.
  fs::remove_all(base);
  write_private(base + "/settings.json", R"({"origin":"http://127.0.0.1:4000","future":true})");
  auto partial = web_snapshot(base, kBuiltin, std::nullopt);
  EXPECT_FALSE(partial.warning);
  Settings expected = default_settings(kBuiltin);
  expected.origin = "http://127.0.0.1:4000";
  EXPECT_EQ(partial.settings, expected);
}

using platform::testing::mode_of;

// What the page reads: State and the connection defaults, through the service's method table.
struct PageReads {
  std::unique_ptr<DesktopService> service;
  explicit PageReads(const std::string& base) {
    ServiceConfig c{real_steady_clock(), system_clock(), system_entropy()};
    c.base = base;
    c.values.invitation_origin = std::string(kBuiltin);
    auto s = DesktopService::create(std::move(c));
    // A constructor cannot use the ASSERT macros, which return from the enclosing function, so a
    // failed start ends the process.
    if (!s) std::abort();
    service = std::move(*s);
  }
  // Calls a method with an empty argument list and parses the reply. A failed call is recorded and
  // then yields a JSON null, not a second error from reading a missing result.
  json::Value value(std::string_view m) {
    auto r = service->call(m, "[]");
    // The message is evaluated just when the check fails, so r.error() is not reached on success.
    EXPECT_TRUE(r) << m << ": " << r.error().text();
    return json::parse(r.value_or("null")).value_or(json::Value{});
  }
};

// A user who edits or restores a file gets a file of their umask's mode (0644, 0664): it is read
// as written, and the next save narrows it to owner-only.
TEST(Settings, HandWrittenFilesAreReadWhateverTheirModeAndSavedOwnerOnly) {
  platform::testing::TempHome home;
  std::string base = home.path("Cadrem/Desktop");
  fs::create_directories(base);
  const std::string prefs = base + "/preferences.json";
  const std::string sets = base + "/settings.json";
  const std::string consent = base + "/connection-defaults.json";
  // The modes are wider than the owner-only 0600 that a save leaves behind, and the last two files
  // give just some of their keys.
  platform::testing::write_text(prefs, R"({"theme":"dark","locale":"fr","motion":"full"})", 0644);
  platform::testing::write_text(sets, R"({"origin":"http://127.0.0.1:4000"})", 0664);
  platform::testing::write_text(consent, R"({"saveConnections":true,"screenMinutes":-1})", 0644);

  PageReads svc(base);
  auto state = svc.value("State");
  EXPECT_FALSE(state.find("warning")->boolean);
  // The list is left out of the reply altogether when there is nothing to warn about, so the
  // lookup finds no member.
  EXPECT_EQ(state.find("warnings"), nullptr);
  EXPECT_EQ(state.find("preferences")->find("theme")->text, "dark");
  EXPECT_EQ(state.find("locale")->text, "fr");
  EXPECT_EQ(state.find("settings")->find("origin")->text, "http://127.0.0.1:4000");
  auto defaults = svc.value("ConnectionDefaults");
  EXPECT_TRUE(defaults.find("saveConnections")->boolean);
  EXPECT_EQ(defaults.find("screenMinutes")->text, "-1");
  // The file does not name this key, so the built-in 60 shows through next to the values that were
  // read.
  EXPECT_EQ(defaults.find("networkMinutes")->text, "60");

  Preferences p;
  p.theme = "light";
  // These saves bypass the running service. The State call at the end still sees the new theme,
  // because each call reads the files again.
  ASSERT_TRUE(save_preferences(base, p));
  ASSERT_TRUE(save_settings(base, default_settings(kBuiltin), kBuiltin));
  ASSERT_TRUE(save_consent_defaults(base, R"({"chatMinutes":1440})"));
  for (const auto& path : {prefs, sets, consent}) EXPECT_EQ(mode_of(path), 0600u) << path;
  EXPECT_EQ(svc.value("State").find("preferences")->find("theme")->text, "light");
}

// Only what is not the user's to edit is refused, and the warning names the file and the reason.
TEST(Settings, AnotherUsersFileOrNoRegularFileIsRefusedByName) {
  platform::testing::TempHome home;
  std::string base = home.path("Cadrem/Desktop");
  struct Case {
    const char* file;
    std::function<void(const std::string&)> make;
    std::string_view code;
  };
  std::vector<Case> cases = {
      {"settings.json",
       [&](const std::string& path) {
         // The link's target is a readable file with valid content that the user owns, so the link
         // itself is the one reason left for refusing it.
         platform::testing::write_text(base + "/elsewhere", "{}", 0644);
         fs::create_symlink(base + "/elsewhere", path);
       },
       platform::kSymlinkRefused},
      {"preferences.json", [](const std::string& path) { fs::create_directory(path); },
       platform::kNotRegular},
      {"connection-defaults.json",
       [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); },
       platform::kNotRegular},
  };
  // Giving a file to another user takes privileges, so this case joins the table when the helper
  // offers a foreign user and is skipped otherwise.
  if (auto nobody = platform::testing::foreign_user()) {
    cases.push_back({"settings.json",
                     [nobody](const std::string& path) {
                       platform::testing::write_text(path, "{}", 0644);
                       // On failure this leaves the lambda alone, not the test; the checks on the
                       // warning then still run.
                       ASSERT_EQ(::chown(path.c_str(), *nobody, *nobody), 0);
                     },
                     platform::kOwnerMismatch});
  }
  for (const auto& c : cases) {
    fs::remove_all(base);
    fs::create_directories(base);
    const std::string path = base + "/" + c.file;
    c.make(path);
    PageReads svc(base);
    auto state = svc.value("State");
    EXPECT_TRUE(state.find("warning")->boolean) << c.code;
    const json::Value* warnings = state.find("warnings");
    ASSERT_NE(warnings, nullptr) << c.code;
    // The other two files are absent, which is no error, so exactly one warning is expected.
    ASSERT_EQ(warnings->items.size(), 1u) << c.code;
    EXPECT_EQ(warnings->items[0].find("file")->text, c.file);
    EXPECT_EQ(warnings->items[0].find("code")->text, c.code);
    // Whichever file was refused, the settings come back as defaults with the builtin origin.
    EXPECT_EQ(state.find("settings")->find("origin")->text, kBuiltin);
    EXPECT_FALSE(svc.value("ConnectionDefaults").find("saveConnections")->boolean);
  }
}

// The defaults that decide what a peer is granted: merged field by field over what is stored,
// refused whole when a value is not one the page offers; a damaged file grants nothing.
TEST(ConsentDefaults, MergedSavesRefusalsAndDamagedFiles) {
  platform::testing::TempHome home;
  std::string base = home.path("Cadrem/Desktop");
  EXPECT_EQ(load_consent_defaults(base, nullptr), ConsentDefaults{});
  ASSERT_TRUE(save_consent_defaults(base, R"({"saveConnections":true})"));
  // Names neither saveConnections nor the other durations; that the flag is still true in the
  // result shows the merge over the earlier save.
  auto merged = save_consent_defaults(base, R"({"networkMinutes":4320,"allowRemoteConfig":true})");
  ASSERT_TRUE(merged);
  ConsentDefaults want;
  want.save_connections = true;
  want.network_minutes = 4320;
  want.allow_remote_config = true;
  EXPECT_EQ(*merged, want);
  EXPECT_EQ(load_consent_defaults(base, nullptr), want);
  EXPECT_EQ(read(base + "/connection-defaults.json").substr(0, 4), "{\n  ");

  // The first two are durations outside the allowed set. The last is one byte over the limit and
  // must fail for its size, which is checked before any decoding.
  struct Case {
    std::string change;
    std::string_view code;
  } cases[] = {
      {R"({"screenMinutes":25})", kConsentDefaultsInvalid},
      {R"({"terminalMinutes":0})", kConsentDefaultsInvalid},
      {R"({"fps":30})", json::kUnknownMember},  // not the service's to keep
      {R"({"saveConnections":"yes"})", json::kTypeInvalid},
      {R"({"chatMinutes":60} {})", json::kTrailing},
      {std::string(4097, ' '), kRequestTooLarge},
  };
  for (const auto& c : cases) {
    auto r = save_consent_defaults(base, c.change);
    ASSERT_FALSE(r) << c.change.substr(0, 40);
    EXPECT_EQ(r.error().code(), c.code) << c.change.substr(0, 40);
    // A refused change is decoded into a loaded copy, so the stored record must be the same after
    // every case.
    EXPECT_EQ(load_consent_defaults(base, nullptr), want);
  }

  // The first text is well-formed and asks to save connections, but its duration of 7 is not
  // allowed; the flag must not survive. The other two are cut short and an array where an object
  // is expected.
  for (const std::string damaged :
       {R"({"saveConnections":true,"screenMinutes":7})", "{\"saveConnections\":", "[]"}) {
    write_private(base + "/connection-defaults.json", damaged);
    std::optional<Error> error;
    EXPECT_EQ(load_consent_defaults(base, &error), ConsentDefaults{}) << damaged;
    EXPECT_TRUE(error) << damaged;
    auto s = web_snapshot(base, kBuiltin, std::nullopt);
    EXPECT_TRUE(s.warning);
    ASSERT_EQ(s.warnings.size(), 1u);
    EXPECT_EQ(s.warnings[0].file, "connection-defaults.json");
    EXPECT_EQ(read(base + "/connection-defaults.json"), damaged);  // left for the user
  }
}

TEST(Settings, AFailedWriteLeavesThePreviousFileWhole) {
  platform::testing::TempHome home;
  std::string base = home.path("Cadrem/Desktop");
  Settings s = default_settings(kBuiltin);
  ASSERT_TRUE(save_settings(base, s, kBuiltin));
  std::string before = read(base + "/settings.json");
  // The write stops after a few bytes (as on a full disk): the old file must stay whole.
  ::signal(SIGXFSZ, SIG_IGN);
  // With SIGXFSZ ignored, a write beyond the limit fails with an error; the signal's default
  // action would end the test process.
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  // Sixteen bytes are fewer than the settings record needs. Just the soft limit is lowered, so it
  // can be raised again without privileges.
  small.rlim_cur = 16;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // A different port makes the new text differ from the old, so a replaced file would show in the
  // comparison.
  s.listen_port = "2200";
  Status st = save_settings(base, s, kBuiltin);
  ::setrlimit(RLIMIT_FSIZE, &old);
  // The result is checked after the limit is back, because the limit applies to the whole process,
  // including a test report written to a file.
  EXPECT_FALSE(st);
  EXPECT_EQ(read(base + "/settings.json"), before);
  EXPECT_EQ(fs::directory_iterator(base)->path().filename(), "settings.json");
}

TEST(Preferences, ValidationAndSaving) {
  platform::testing::TempHome home;
  std::string base = home.path("Cadrem/Desktop");
  struct Case {
    std::string json;
    std::string_view code;
  };
  // "de" is a real language but not one of kLocales. The missing locale decodes as empty and fails
  // in validation, while the repeated theme is refused by the decoder.
  std::vector<Case> cases = {
      {R"({"theme":"Dark","locale":"en","motion":"full"})", kThemeInvalid},
      {R"({"theme":"dark","locale":"en","motion":"slow"})", kMotionInvalid},
      {R"({"theme":"dark","locale":"de","motion":"full"})", kLocaleInvalid},
      {R"({"theme":"dark","motion":"full"})", kLocaleInvalid},
      {R"({"theme":"dark","theme":"light","locale":"en","motion":"full"})", json::kDuplicateMember},
  };
  for (const auto& c : cases) {
    auto p = decode_preferences(c.json);
    Status st = p ? save_preferences(base, *p) : Status(std::unexpected(p.error()));
    ASSERT_FALSE(st) << c.json;
    EXPECT_EQ(st.error().code(), c.code) << c.json;
  }
  auto p = decode_preferences(R"({"theme":"dark","locale":"ar","motion":"reduced"})");
  ASSERT_TRUE(p);
  ASSERT_TRUE(save_preferences(base, *p));
  auto s = web_snapshot(base, kBuiltin, std::nullopt);
  EXPECT_EQ(s.locale, "ar");
  EXPECT_EQ(s.theme, "dark");
  EXPECT_FALSE(s.animate);
  // The distance between a fresh iterator and the end iterator is the number of entries in the
  // folder.
  auto names = std::distance(fs::directory_iterator(base), fs::directory_iterator());
  EXPECT_EQ(names, 1);  // no temporary file left
}

TEST(Preferences, SystemLocale) {
  // Both variables outrank LANG, so a value from the machine running the test would hide the cases
  // below.
  Env all("LC_ALL", nullptr);
  Env messages("LC_MESSAGES", nullptr);
  struct Case {
    const char* lang;
    const char* locale;
  };
  // "de_DE" is well formed but unsupported, an empty LANG counts as unset, and "PT-br" and "ES"
  // cover the dash and the upper case.
  for (auto c : {Case{"fr_FR.UTF-8", "fr"}, Case{"de_DE.UTF-8", "en"}, Case{"ar_EG.UTF-8", "ar"},
                 Case{"zh_CN.GB18030", "zh"}, Case{"ru_RU@latin", "ru"}, Case{"C", "en"},
                 Case{"POSIX", "en"}, Case{"", "en"}, Case{"PT-br", "en"}, Case{"ES", "es"}}) {
    Env lang("LANG", c.lang);
    EXPECT_EQ(system_locale(), c.locale) << c.lang;
  }
  Env lang("LANG", "fr_FR.UTF-8");
  // Takes precedence over the French LANG, so Hindi must win. Leaving the scope unsets it again
  // before the outer object restores the original value.
  Env over("LC_MESSAGES", "hi_IN");
  EXPECT_EQ(system_locale(), "hi");
}

TEST(Preferences, SystemThemeAndAnimationFollowTheDesktop) {
  ASSERT_TRUE(kMemorySettings);
  // Needs the GNOME interface schema installed: GLib ends the process when a schema is unknown.
  GSettings* desktop = g_settings_new("org.gnome.desktop.interface");
  // Every member is "system" here, so the first four results come from the desktop settings alone.
  Preferences p;
  g_settings_set_string(desktop, "color-scheme", "prefer-dark");
  g_settings_set_boolean(desktop, "enable-animations", TRUE);
  EXPECT_EQ(p.resolved_theme(), "dark");
  EXPECT_TRUE(p.animate());
  g_settings_set_string(desktop, "color-scheme", "prefer-light");
  g_settings_set_boolean(desktop, "enable-animations", FALSE);
  EXPECT_EQ(p.resolved_theme(), "light");
  EXPECT_FALSE(p.animate());
  // Explicit choices must win while the desktop still says light and no animations.
  p.theme = "dark";
  p.motion = "full";
  EXPECT_EQ(p.resolved_theme(), "dark");
  EXPECT_TRUE(p.animate());
  g_object_unref(desktop);
}

TEST(Settings, FeatureAndAppliedUrls) {
  // LC_ALL is looked up first, so the resolved language is French whatever the machine uses.
  Env all("LC_ALL", "fr_FR.UTF-8");
  Settings s = default_settings(kBuiltin);
  auto ssh = s.feature_url("ssh", kBuiltin);
  ASSERT_TRUE(ssh);
  // The keys come out sorted rather than in the order they were added, and the colon of the target
  // is percent-encoded.
  EXPECT_EQ(*ssh, "https://cadrem.app/ssh?lang=zh&port=2222&target=127.0.0.1%3A22&theme=dark");
  Preferences p;
  p.theme = "light";
  EXPECT_EQ(p.apply_url(*ssh),
            "https://cadrem.app/ssh?lang=fr&port=2222&target=127.0.0.1%3A22&theme=light");
  EXPECT_EQ(p.apply_url("not a url"), "not a url");
  EXPECT_EQ(*s.feature_url("screen", kBuiltin), "https://cadrem.app/screen?lang=zh&theme=dark");
  EXPECT_EQ(s.feature_url("chat", kBuiltin).error().code(), kFeatureInvalid);
  // Settings are validated before a URL is built, so a bad port stops the call.
  s.listen_port = "x";
  EXPECT_EQ(s.feature_url("ssh", kBuiltin).error().code(), kPortInvalid);
}

}  // namespace
}  // namespace cadrem::desktopcontrol
