// The desktop's colour scheme and animation setting: the settings portal over the session bus
// when there is one, else GSettings. A schema or key that is not installed reads as unset, never
// as a GLib abort.
#include <gio/gio.h>

#include <cstdlib>
#include <cstring>

#include "desktop/desktopcontrol/settings.h"

namespace cadrem::desktopcontrol {

namespace {

constexpr const char* kInterfaceSchema = "org.gnome.desktop.interface";

// The portal's color-scheme: 1 prefers dark, 2 light, 0 no preference; nothing when unreadable.
std::optional<uint32_t> portal_color_scheme() {
  // Without a session bus GDBus would try to launch one.
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address == nullptr || *address == '\0') return std::nullopt;
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (bus == nullptr) {
    g_clear_error(&err);
    return std::nullopt;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.Settings", "ReadOne",
      g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, 500, nullptr, &err);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&err);
    return std::nullopt;
  }
  std::optional<uint32_t> out;
  GVariant* inner = nullptr;
  g_variant_get(reply, "(v)", &inner);
  if (inner != nullptr && g_variant_is_of_type(inner, G_VARIANT_TYPE_UINT32)) {
    out = g_variant_get_uint32(inner);
  }
  if (inner != nullptr) g_variant_unref(inner);
  g_variant_unref(reply);
  return out;
}

// The interface schema when it is installed with `key`.
GSettings* interface_settings(const char* key) {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  if (source == nullptr) return nullptr;
  GSettingsSchema* schema = g_settings_schema_source_lookup(source, kInterfaceSchema, TRUE);
  if (schema == nullptr) return nullptr;
  GSettings* settings = nullptr;
  if (g_settings_schema_has_key(schema, key)) {
    settings = g_settings_new_full(schema, nullptr, nullptr);
  }
  g_settings_schema_unref(schema);
  return settings;
}

bool gsettings_dark() {
  GSettings* s = interface_settings("color-scheme");
  if (s == nullptr) return false;
  gchar* value = g_settings_get_string(s, "color-scheme");
  bool dark = value != nullptr && std::strcmp(value, "prefer-dark") == 0;
  g_free(value);
  g_object_unref(s);
  return dark;
}

bool gsettings_animations() {
  GSettings* s = interface_settings("enable-animations");
  if (s == nullptr) return false;
  bool on = g_settings_get_boolean(s, "enable-animations") != FALSE;
  g_object_unref(s);
  return on;
}

}  // namespace

SystemAppearance system_appearance() {
  SystemAppearance out;
  if (auto scheme = portal_color_scheme()) {
    out.dark = *scheme == 1;
  } else {
    out.dark = gsettings_dark();
  }
  out.animations = gsettings_animations();
  return out;
}

}  // namespace cadrem::desktopcontrol
