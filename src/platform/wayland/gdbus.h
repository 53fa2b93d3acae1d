// Internal to the Wayland package: a private GDBus connection to the session bus and the calls
// mutter's interfaces take. Library errors become Errors here.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"

namespace cadrem::platform::gdbus {

inline constexpr char kScreenCastName[] = "org.gnome.Mutter.ScreenCast";
inline constexpr char kRemoteDesktopName[] = "org.gnome.Mutter.RemoteDesktop";
inline constexpr char kDisplayConfigName[] = "org.gnome.Mutter.DisplayConfig";
// Mutter answers in milliseconds; a compositor that does not answer in this long is broken.
inline constexpr int kCallTimeoutMs = 3000;

struct Unref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
using Connection = std::unique_ptr<GDBusConnection, Unref>;

struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, VariantUnref>;

// A connection of its own, so that what mutter ties to a connection (a session) ends with it.
Result<Connection> connect_session();
Result<bool> name_has_owner(GDBusConnection* c, const char* name);
// A method call; `args` (floating or null) is consumed. The reply tuple, or the D-Bus error.
// Mutter runs already; `auto_start` lets the bus start a service that it starts on demand.
Result<Variant> call(GDBusConnection* c, const char* name, const char* path, const char* iface,
                     const char* method, GVariant* args, const char* reply_type = nullptr,
                     int timeout_ms = kCallTimeoutMs, bool auto_start = false);
// Ends `loop` from its context: a g_main_loop_quit before the thread got to run the loop would
// be lost, and the join after it would wait for ever.
void quit_on_context(GMainContext* ctx, GMainLoop* loop);
// A private connection whose signals arrive on a GLib loop of its own thread. From open() until
// run() the calling thread holds the loop's context as its default, so that what it subscribes
// (and any request it waits for) is delivered there; run() hands the context to the loop's
// thread. stop() ends the loop, then drops every kept subscription and closes the connection.
class SignalLoop {
 public:
  SignalLoop() = default;
  SignalLoop(const SignalLoop&) = delete;
  SignalLoop& operator=(const SignalLoop&) = delete;
  ~SignalLoop() { stop(); }

  Status open();
  GDBusConnection* bus() const { return bus_.get(); }
  GMainContext* context() const { return ctx_; }
  // Dropped at stop(); returns the id it was given.
  guint keep(guint subscription);
  void run();
  void stop();

 private:
  Connection bus_;
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  std::vector<guint> subscriptions_;
  bool pushed_ = false;
};

// kDisplayRequestFailed with what failed and GLib's reason; frees `e`.
Error error_of(GError* e, std::string_view what);
// A property read through org.freedesktop.DBus.Properties.Get.
Result<Variant> property(GDBusConnection* c, const char* name, const char* path, const char* iface,
                         const char* prop);

}  // namespace cadrem::platform::gdbus
