/*
 * Loads, checks and saves three small JSON records in one base folder (preferences, settings and
 * connection defaults) and gathers them into the page-state record. A load starts from a default
 * object, lets the decoder overwrite the members the file gives, then validates the whole; on an
 * error that object is dropped and fresh defaults go back with the error. A save validates first
 * and then replaces the file, so a refused value does not touch what is stored. The free functions
 * take no lock: SettingsFiles wraps them with one mutex, which callers that share a folder need.
 */
#include "desktop/desktopcontrol/settings.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstdlib>

#include "desktop/desktopcontrol/errors.h"
#include "peer/rendezvous/url.h"
#include "platform/files/directory.h"

namespace cadrem::desktopcontrol {

namespace {

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Accepts "address:port" with a numeric IPv4 address, or "[address]:port" for IPv6. inet_pton
// resolves no names, so "localhost:22" is refused. A malformed host gives the endpoint error and a
// bad port the port error, and the host is checked first.
Status validate_endpoint(std::string_view endpoint) {
  std::string_view host;
  std::string_view port;
  if (!endpoint.empty() && endpoint.front() == '[') {
    size_t close = endpoint.find(']');
    // The size check comes before the index, so "[::1]" with nothing after the bracket is refused
    // instead of read past its end. For "[::1]:8080" the bracket closes at 4, which makes the host
    // the three characters from 1 and the port everything from 6.
    if (close == std::string_view::npos || close + 1 >= endpoint.size() ||
        endpoint[close + 1] != ':') {
      return fail(kEndpointInvalid);
    }
    host = endpoint.substr(1, close - 1);
    port = endpoint.substr(close + 2);
  } else {
    size_t colon = endpoint.find(':');
    // A second colon means an unbracketed IPv6 address, where the port cannot be told from the
    // last group: "::1:22" is refused here.
    if (colon == std::string_view::npos ||
        endpoint.find(':', colon + 1) != std::string_view::npos) {
      return fail(kEndpointInvalid);
    }
    host = endpoint.substr(0, colon);
    port = endpoint.substr(colon + 1);
  }
  // inet_pton wants a terminated string, which a view into the endpoint does not give.
  std::string h(host);
  // Large enough for the result of either family; the address itself is not used, just whether it
  // parsed.
  in6_addr addr{};
  if (::inet_pton(AF_INET, h.c_str(), &addr) != 1 && ::inet_pton(AF_INET6, h.c_str(), &addr) != 1) {
    return fail(kEndpointInvalid);
  }
  // Five digits at most keep the sum below 100,000, so the int cannot overflow. Leading zeros
  // pass: "00022" counts as 22.
  if (port.empty() || port.size() > 5) return fail(kPortInvalid);
  int value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return fail(kPortInvalid);
    value = value * 10 + (c - '0');
  }
  // The length check alone would let through "0" and "65536".
  if (value < 1 || value > 65535) return fail(kPortInvalid);
  return ok();
}

// Reads a small file of the base folder; a missing folder or file is no error and no bytes. The
// user may edit or restore these by hand, so any mode is read (the next save narrows it); only
// another user's file, a link or a special file is refused.
Result<std::optional<std::string>> read_small(const std::string& base, std::string_view name,
                                              std::string_view too_large) {
  auto dir = platform::Directory::open(base);
  if (!dir) {
    if (dir.error().is(platform::kNotFound)) return std::optional<std::string>();
    return std::unexpected(dir.error());
  }
  auto data = dir->read_user_file(name, kMaxSettingsFile);
  if (!data) {
    if (data.error().is(platform::kNotFound)) return std::optional<std::string>();
    // The caller's own code replaces the platform's, so the error tells which of the records was
    // too large.
    if (data.error().is(platform::kTooLarge)) return fail(too_large);
    return std::unexpected(data.error());
  }
  return std::optional<std::string>(std::string(data->begin(), data->end()));
}

// Members missing from the text leave p as the caller set it up. That is why a load passes
// defaults and decode_preferences passes empty strings. The final true lets unknown members
// through unread.
Status read_preferences(std::string_view text, Preferences& p) {
  return json::decode_strict(as_bytes(text), [&](json::Reader& r) {
    return json::read_object(r,
                             {{"theme", [&](json::Reader& x) { return json::read(x, p.theme); }},
                              {"locale", [&](json::Reader& x) { return json::read(x, p.locale); }},
                              {"motion", [&](json::Reader& x) { return json::read(x, p.motion); }}},
                             true);
  });
}

Status read_settings(std::string_view text, Settings& s) {
  // Builds the reader for one string member. The inner lambda refers to the member of s itself,
  // which outlives this helper's call.
  auto str = [](std::string& out) {
    return [&out](json::Reader& x) { return json::read(x, out); };
  };
  return json::decode_strict(as_bytes(text), [&](json::Reader& r) {
    return json::read_object(r,
                             {{"terminalShell", str(s.terminal_shell)},
                              {"origin", str(s.origin)},
                              {"sshTarget", str(s.ssh_target)},
                              {"tcpTarget", str(s.tcp_target)},
                              {"listenPort", str(s.listen_port)}},
                             true);
  });
}

// A stored file is read with allow_unknown true, so extra members do not make it fail; a change
// from the page is read with false and refused if it names one. Extra members in the file are lost
// at the next save, which writes the six known ones.
Status read_consent_defaults(std::string_view text, ConsentDefaults& d, bool allow_unknown) {
  auto num = [](int64_t& out) { return [&out](json::Reader& x) { return json::read(x, out); }; };
  auto flag = [](bool& out) { return [&out](json::Reader& x) { return json::read(x, out); }; };
  return json::decode_strict(as_bytes(text), [&](json::Reader& r) {
    return json::read_object(r,
                             {{"screenMinutes", num(d.screen_minutes)},
                              {"terminalMinutes", num(d.terminal_minutes)},
                              {"chatMinutes", num(d.chat_minutes)},
                              {"networkMinutes", num(d.network_minutes)},
                              {"allowRemoteConfig", flag(d.allow_remote_config)},
                              {"saveConnections", flag(d.save_connections)}},
                             allow_unknown);
  });
}

Status write_file(const std::string& base, std::string_view name, std::string_view prefix,
                  const std::string& text) {
  // Creating the folder first lets the first save succeed where a load found no folder at all.
  CADREM_TRY(platform::create_private_dirs(base));
  CADREM_ASSIGN(auto dir, platform::Directory::open(base));
  return dir.replace_file(name, as_bytes(text), prefix, ".tmp");
}

}  // namespace

// An empty string matches no choice, so a key that decode_preferences left empty is refused here.
// With several bad values the error is that of the first check, in the order theme, motion,
// locale.
Status Preferences::validate() const {
  if (!one_of(theme, {"system", "light", "dark"})) return fail(kThemeInvalid);
  if (!one_of(motion, {"system", "full", "reduced"})) return fail(kMotionInvalid);
  if (locale != "system" && std::find(kLocales.begin(), kLocales.end(), locale) == kLocales.end()) {
    return fail(kLocaleInvalid);
  }
  return ok();
}

// "system" stays stored as written and is resolved at each call, so the result follows the
// environment and not the moment of saving.
std::string Preferences::resolved_locale() const {
  return locale == "system" ? system_locale() : locale;
}

std::string Preferences::resolved_theme() const {
  if (theme != "system") return theme;
  return system_appearance().dark ? "dark" : "light";
}

bool Preferences::animate() const {
  if (motion == "reduced") return false;
  if (motion == "full") return true;
  return system_appearance().animations;
}

// Text that does not parse as a URL, or whose query does not parse, comes back as it was given.
std::string Preferences::apply_url(std::string_view url) const {
  auto u = rendezvous::parse_url(url);
  if (!u) return std::string(url);
  auto pairs = rendezvous::parse_query(u->query.value_or(""));
  if (!pairs) return std::string(url);
  // Old values go first, so each key ends up in the query once. With theme "light" and a French
  // system, "?lang=zh&port=2222&theme=dark" becomes "?lang=fr&port=2222&theme=light".
  std::erase_if(*pairs,
                [](const rendezvous::QueryPair& p) { return p.key == "lang" || p.key == "theme"; });
  pairs->push_back({"lang", resolved_locale()});
  pairs->push_back({"theme", resolved_theme()});
  u->query = rendezvous::encode_query(std::move(*pairs));
  return u->text();
}

// The origin is the one member without an initialiser in the struct; the others keep theirs.
Settings default_settings(std::string_view builtin) {
  Settings s;
  s.origin = std::string(builtin);
  return s;
}

Status Settings::validate(std::string_view builtin) const {
  if (!one_of(terminal_shell, {"", "bash", "sh"})) return fail(kTerminalShellInvalid);
  CADREM_TRY(validate_page_origin(origin, builtin));
  CADREM_TRY(validate_endpoint(ssh_target));
  CADREM_TRY(validate_endpoint(tcp_target));
  return validate_endpoint("127.0.0.1:" + listen_port);
}

Result<std::string> Settings::feature_url(std::string_view feature,
                                          std::string_view builtin) const {
  // The whole record must be valid, even for "screen", which uses neither target nor port.
  CADREM_TRY(validate(builtin));
  if (!one_of(feature, {"screen", "remote", "ssh", "tunnel"})) return fail(kFeatureInvalid);
  CADREM_ASSIGN(auto u, rendezvous::parse_url(origin + "/" + std::string(feature)));
  // Starting values for language and theme; Preferences::apply_url replaces both when the page is
  // launched.
  std::vector<rendezvous::QueryPair> q = {{"lang", "zh"}, {"theme", "dark"}};
  if (feature == "ssh") {
    q.push_back({"target", ssh_target});
    q.push_back({"port", listen_port});
  } else if (feature == "tunnel") {
    q.push_back({"target", tcp_target});
    q.push_back({"port", listen_port});
  }
  u.query = rendezvous::encode_query(std::move(q));
  u.fragment.reset();
  return u.text();
}

// All four durations share one set of allowed values, and -1 stands for no limit. The error
// carries the first refused number, for example "duration 25".
Status ConsentDefaults::validate() const {
  for (int64_t m : {screen_minutes, terminal_minutes, chat_minutes, network_minutes}) {
    if (m != 60 && m != 1440 && m != 4320 && m != -1) {
      return fail(kConsentDefaultsInvalid, "duration " + std::to_string(m));
    }
  }
  return ok();
}

void write_json(json::Writer& w, const ConsentDefaults& d) {
  w.begin_object()
      .member("screenMinutes", d.screen_minutes)
      .member("terminalMinutes", d.terminal_minutes)
      .member("chatMinutes", d.chat_minutes)
      .member("networkMinutes", d.network_minutes)
      .member("allowRemoteConfig", d.allow_remote_config)
      .member("saveConnections", d.save_connections)
      .end_object();
}

// The error pointer may be null when the caller needs just the values. A missing file leaves
// *error untouched, so an empty optional afterwards means "loaded or absent".
ConsentDefaults load_consent_defaults(const std::string& base, std::optional<Error>* error) {
  auto failed = [&](Error e) {
    if (error) *error = std::move(e);
    return ConsentDefaults{};
  };
  auto text = read_small(base, kConsentDefaultsFile, kConsentDefaultsTooLarge);
  if (!text) return failed(text.error());
  if (!*text) return ConsentDefaults{};
  // Decoding can fill some members before a later check fails. For
  // {"saveConnections":true,"screenMinutes":7} the flag is already true when validate refuses the
  // 7, so d is dropped and the result has the flag false.
  ConsentDefaults d;
  if (auto r = read_consent_defaults(**text, d, true); !r) return failed(r.error());
  if (auto v = d.validate(); !v) return failed(v.error());
  return d;
}

// Load, merge and write are three steps, and another save between them would be lost;
// SettingsFiles holds its lock across the whole call. With saveConnections stored as true, the
// change {"networkMinutes":4320} writes a record holding both.
Result<ConsentDefaults> save_consent_defaults(const std::string& base, std::string_view change) {
  if (change.size() > kMaxSettingsFile) return fail(kRequestTooLarge);
  // A file that failed to load is replaced by what the user now chose over the defaults.
  ConsentDefaults d = load_consent_defaults(base, nullptr);
  // Decodes over the stored values, so keys the page leaves out keep theirs. An error returns
  // before the write and the file stays as it was.
  CADREM_TRY(read_consent_defaults(change, d, false));
  CADREM_TRY(d.validate());
  json::Writer w(2);
  write_json(w, d);
  CADREM_TRY(write_file(base, kConsentDefaultsFile, "connection-defaults-", w.str()));
  return d;
}

void write_json(json::Writer& w, const Preferences& p) {
  w.begin_object()
      .member("theme", p.theme)
      .member("locale", p.locale)
      .member("motion", p.motion)
      .end_object();
}

void write_json(json::Writer& w, const Settings& s) {
  w.begin_object()
      .member("terminalShell", s.terminal_shell)
      .member("origin", s.origin)
      .member("sshTarget", s.ssh_target)
      .member("tcpTarget", s.tcp_target)
      .member("listenPort", s.listen_port)
      .end_object();
}

Preferences load_preferences(const std::string& base, std::optional<Error>* error) {
  auto failed = [&](Error e) {
    if (error) *error = std::move(e);
    return Preferences{};
  };
  auto text = read_small(base, kPreferencesFile, kPreferencesTooLarge);
  if (!text) return failed(text.error());
  if (!*text) return Preferences{};
  Preferences p;
  if (auto r = read_preferences(**text, p); !r) return failed(r.error());
  if (auto v = p.validate(); !v) return failed(v.error());
  return p;
}

// Works like load_preferences, but the fallback needs the builtin origin, since a plain Settings
// has an empty one.
Settings load_settings(const std::string& base, std::string_view builtin,
                       std::optional<Error>* error) {
  auto failed = [&](Error e) {
    if (error) *error = std::move(e);
    return default_settings(builtin);
  };
  auto text = read_small(base, kSettingsFile, kSettingsTooLarge);
  if (!text) return failed(text.error());
  if (!*text) return default_settings(builtin);
  // Starting from the defaults lets a partial file load: one that holds just an origin keeps the
  // default shell, targets and port.
  Settings s = default_settings(builtin);
  if (auto r = read_settings(**text, s); !r) return failed(r.error());
  if (auto v = s.validate(builtin); !v) return failed(v.error());
  return s;
}

Status save_preferences(const std::string& base, const Preferences& p) {
  CADREM_TRY(p.validate());
  json::Writer w(2);
  write_json(w, p);
  return write_file(base, kPreferencesFile, "preferences-", w.str());
}

// Takes the record by value because it fills in the shell before writing. An empty shell in a
// hand-edited file still passes validate, so load_settings can return one.
Status save_settings(const std::string& base, Settings s, std::string_view builtin) {
  if (s.terminal_shell.empty()) s.terminal_shell = "bash";
  CADREM_TRY(s.validate(builtin));
  json::Writer w(2);
  write_json(w, s);
  return write_file(base, kSettingsFile, "settings-", w.str());
}

Result<Preferences> decode_preferences(std::string_view text) {
  // The empty strings override the "system" initialisers; without them a key missing from the
  // page's text would silently become "system" instead of being refused.
  Preferences p{"", "", ""};
  CADREM_TRY(read_preferences(text, p));
  return p;
}

Result<Settings> decode_settings(std::string_view text) {
  // The values follow the member order of Settings. An empty shell is allowed and later saved as
  // "bash"; an empty origin, target or port does not pass validation.
  Settings s{"", "", "", "", ""};
  CADREM_TRY(read_settings(text, s));
  return s;
}

// Keeps the part before the first '-' or '_' and lowers ASCII letters: "PT-br" becomes "pt", which
// is not in kLocales and so gives "en". A name without a separator is used whole, as in "ES" to
// "es".
std::string normalize_locale(std::string_view name) {
  std::string s(name);
  for (char& c : s) {
    if (c == '_') c = '-';
  }
  s = s.substr(0, s.find('-'));
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (std::find(kLocales.begin(), kLocales.end(), s) != kLocales.end()) return s;
  return "en";
}

// The first variable that is set and not empty decides alone: LC_ALL=de_DE gives "en" even when
// LANG names a supported language.
std::string system_locale() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v == nullptr || *v == '\0') continue;
    std::string_view name(v);
    // normalize_locale cuts at '-' or '_' but not at these two. Without this step "fr.UTF-8" would
    // reach the lookup as "fr.utf" and come out as "en".
    name = name.substr(0, name.find_first_of(".@"));
    return normalize_locale(name);
  }
  return "en";
}

void write_json(json::Writer& w, const WebSnapshot& s) {
  w.begin_object();
  if (s.launch) {
    w.key("launch");
    write_json(w, *s.launch);
  }
  w.key("preferences");
  write_json(w, s.preferences);
  w.key("settings");
  write_json(w, s.settings);
  w.member("locale", s.locale)
      .member("theme", s.theme)
      .member("animate", s.animate)
      .member("warning", s.warning);
  if (!s.warnings.empty()) {
    w.key("warnings").begin_array();
    for (const auto& f : s.warnings) {
      w.begin_object().member("file", f.file).member("code", f.code).end_object();
    }
    w.end_array();
  }
  if (!s.install.empty()) w.member("install", s.install);
  w.member("token", "").end_object();
}

// Each file loads on its own with its own error, so one damaged file costs just its own values.
// Locale, theme and animation are resolved from whatever preferences came back, defaults included,
// and the warnings keep the order preferences, settings, connection defaults.
WebSnapshot web_snapshot(const std::string& base, std::string_view builtin,
                         const std::optional<DesktopLaunch>& launch) {
  std::optional<Error> pe;
  std::optional<Error> se;
  std::optional<Error> de;
  WebSnapshot s;
  s.launch = launch;
  s.preferences = load_preferences(base, &pe);
  s.settings = load_settings(base, builtin, &se);
  s.locale = s.preferences.resolved_locale();
  s.theme = s.preferences.resolved_theme();
  s.animate = s.preferences.animate();
  load_consent_defaults(base, &de);  // only whether it loads: the page asks for the values
  s.warning = pe.has_value() || se.has_value() || de.has_value();
  if (pe) s.warnings.push_back({std::string(kPreferencesFile), pe->code()});
  if (se) s.warnings.push_back({std::string(kSettingsFile), se->code()});
  if (de) s.warnings.push_back({std::string(kConsentDefaultsFile), de->code()});
  return s;
}

WebSnapshot SettingsFiles::snapshot() {
  MutexLock lock(mu_);
  WebSnapshot state = web_snapshot(base_, builtin_, launch_);
  // web_snapshot leaves this member empty, so the registration error kept since construction is
  // added here.
  state.install = install_error_;
  return state;
}

// Goes through the full page-state read, so it opens all three files to return one record.
Preferences SettingsFiles::preferences() {
  MutexLock lock(mu_);
  return web_snapshot(base_, builtin_, launch_).preferences;
}

std::string SettingsFiles::terminal_shell() {
  MutexLock lock(mu_);
  return load_settings(base_, builtin_, nullptr).terminal_shell;
}

Status SettingsFiles::save_preferences(const Preferences& p) {
  MutexLock lock(mu_);
  // The qualified name is needed: inside the class, save_preferences alone would find this member
  // and not the free function.
  return desktopcontrol::save_preferences(base_, p);
}

Status SettingsFiles::save_settings(Settings s) {
  MutexLock lock(mu_);
  return desktopcontrol::save_settings(base_, std::move(s), builtin_);
}

ConsentDefaults SettingsFiles::consent_defaults() {
  MutexLock lock(mu_);
  return load_consent_defaults(base_, nullptr);
}

// The lock spans both the read and the write of the merge, so two changes to different keys cannot
// each start from the same old record and undo one another.
Result<ConsentDefaults> SettingsFiles::save_consent_defaults(std::string_view change) {
  MutexLock lock(mu_);
  return desktopcontrol::save_consent_defaults(base_, change);
}

}  // namespace cadrem::desktopcontrol
