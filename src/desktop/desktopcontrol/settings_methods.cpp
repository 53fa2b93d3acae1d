// Page state, preferences, settings, the consent-deciding connection defaults and the feature
// pages.
#include "desktop/desktopcontrol/errors.h"
#include "desktop/desktopcontrol/service.h"
#include "desktop/desktopcontrol/settings.h"

namespace cadrem::desktopcontrol {

namespace {

Result<WebSnapshot> State(DesktopService& s) {
  std::lock_guard lock(s.main_lock());
  WebSnapshot state =
      web_snapshot(s.base(), s.config().values.invitation_origin, s.config().launch);
  state.install = s.config().install_error;
  return state;
}

Status SavePreferences(DesktopService& s, std::string text) {
  if (text.size() > kMaxSettingsFile) return fail(kRequestTooLarge);
  CADREM_ASSIGN(Preferences p, decode_preferences(text));
  std::lock_guard lock(s.main_lock());
  return save_preferences(s.base(), p);
}

Status SaveSettings(DesktopService& s, std::string text) {
  if (text.size() > kMaxSettingsFile) return fail(kRequestTooLarge);
  CADREM_ASSIGN(Settings settings, decode_settings(text));
  std::lock_guard lock(s.main_lock());
  return save_settings(s.base(), std::move(settings), s.config().values.invitation_origin);
}

// No gate: the page reads them before it may start anything.
Result<ConsentDefaults> ConnectionDefaults(DesktopService& s) {
  std::lock_guard lock(s.main_lock());
  return load_consent_defaults(s.base(), nullptr);
}

Result<ConsentDefaults> SaveConnectionDefaults(DesktopService& s, std::string change) {
  std::lock_guard lock(s.main_lock());
  return save_consent_defaults(s.base(), change);
}

Status Launch(DesktopService& s, std::string feature) {
  CADREM_ASSIGN(WebSnapshot state, State(s));
  CADREM_ASSIGN(std::string url,
                state.settings.feature_url(feature, s.config().values.invitation_origin));
  url = state.preferences.apply_url(url);
  if (!s.config().open_browser) return fail(kBrowserOpenFailed);
  return s.config().open_browser(url);
}

}  // namespace

void register_settings_methods(MethodTable& t) {
  t.add(method("ConnectionDefaults", &ConnectionDefaults));
  t.add(method("Launch", &Launch, kRequiresAccess));
  t.add(method("SaveConnectionDefaults", &SaveConnectionDefaults, kRequiresAccess));
  t.add(method("SavePreferences", &SavePreferences));
  t.add(method("SaveSettings", &SaveSettings, kRequiresAccess));
  t.add(method("State", &State));
}

}  // namespace cadrem::desktopcontrol
