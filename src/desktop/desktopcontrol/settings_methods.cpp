// Page state, preferences, settings, the consent-deciding connection defaults and the feature
// pages.
#include "desktop/desktopcontrol/errors.h"
#include "desktop/desktopcontrol/service.h"
#include "desktop/desktopcontrol/settings.h"

namespace cadrem::desktopcontrol {

namespace {

Result<WebSnapshot> State(SettingsContext& c) { return c.settings.snapshot(); }

Status SavePreferences(SettingsContext& c, std::string text) {
  // Holds the request to the size limit of the stored file, before any decoding.
  if (text.size() > kMaxSettingsFile) return fail(kRequestTooLarge);
  CADREM_ASSIGN(Preferences p, decode_preferences(text));
  return c.settings.save_preferences(p);
}

Status SaveSettings(SettingsContext& c, std::string text) {
  if (text.size() > kMaxSettingsFile) return fail(kRequestTooLarge);
  CADREM_ASSIGN(Settings settings, decode_settings(text));
  return c.settings.save_settings(std::move(settings));
}

// No gate: the page reads them before it may start anything.
Result<ConsentDefaults> ConnectionDefaults(SettingsContext& c) {
  return c.settings.consent_defaults();
}

// Has no size check of its own because the merge underneath makes the same one first.
Result<ConsentDefaults> SaveConnectionDefaults(SettingsContext& c, std::string change) {
  return c.settings.save_consent_defaults(change);
}

// One snapshot supplies both the settings for the URL and the preferences laid over it, so both
// come from one locked read. feature_url puts in a fixed language and theme, which apply_url then
// swaps for the resolved ones. An unknown feature or invalid settings are reported before the
// missing browser opener.
Status Launch(SettingsContext& c, std::string feature) {
  WebSnapshot state = c.settings.snapshot();
  CADREM_ASSIGN(std::string url,
                state.settings.feature_url(feature, c.config.values.invitation_origin));
  url = state.preferences.apply_url(url);
  if (!c.config.open_browser) return fail(kBrowserOpenFailed);
  return c.config.open_browser(url);
}

}  // namespace

// Methods that open a page or change settings or connection defaults are registered with
// kRequiresAccess; the two reads and SavePreferences are registered without it.
void register_settings_methods(MethodTable& t, SettingsContext& c) {
  t.add(method("ConnectionDefaults", &ConnectionDefaults, c));
  t.add(method("Launch", &Launch, c, kRequiresAccess));
  t.add(method("SaveConnectionDefaults", &SaveConnectionDefaults, c, kRequiresAccess));
  t.add(method("SavePreferences", &SavePreferences, c));
  t.add(method("SaveSettings", &SaveSettings, c, kRequiresAccess));
  t.add(method("State", &State, c));
}

}  // namespace cadrem::desktopcontrol
