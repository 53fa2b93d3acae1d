/*
 * Makes private session-bus connections, sends blocking D-Bus calls over them and turns GLib
 * failures into Errors. name_has_owner and property build arguments for call() and unpack its
 * reply, so errors and timeouts are handled in one place. SignalLoop goes through open(),
 * subscriptions, run() and stop() in that order, and its pointers and pushed_ record how far it
 * got, so that stop() can also undo a partial start.
 */
#include "platform/wayland/gdbus.h"

#include "platform/display/display.h"
#include "platform/wayland/desktop_session.h"

namespace cadrem::platform::gdbus {
Error error_of(GError* e, std::string_view what) {
  std::string detail = std::string(what) + ": " + (e && e->message ? e->message : "failed");
  if (e) g_error_free(e);
  return Error(kDisplayRequestFailed, std::move(detail));
}

void quit_on_context(GMainContext* ctx, GMainLoop* loop) {
  GSource* idle = g_idle_source_new();
  g_source_set_callback(
      idle,
      [](gpointer l) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(l));
        return G_SOURCE_REMOVE;
      },
      loop, nullptr);
  g_source_attach(idle, ctx);
  // The context keeps its own reference after the attach, and G_SOURCE_REMOVE drops it once the
  // callback has run.
  g_source_unref(idle);
}

Status SignalLoop::open() {
  CADREM_ASSIGN(bus_, connect_session());
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  g_main_context_push_thread_default(ctx_);
  // A thread can pop only a context it pushed itself, so run(), or stop() without run(), belongs
  // on the thread that called open().
  pushed_ = true;
  return ok();
}

guint SignalLoop::keep(guint subscription) {
  if (subscription) subscriptions_.push_back(subscription);
  return subscription;
}

void SignalLoop::run() {
  if (!pushed_) return;
  g_main_context_pop_thread_default(ctx_);
  pushed_ = false;
  // Both are captured as plain pointers; stop() joins this thread before it gives up the
  // references.
  thread_ = std::thread([loop = loop_, ctx = ctx_] {
    g_main_context_push_thread_default(ctx);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(ctx);
  });
}

void SignalLoop::stop() {
  if (pushed_) {
    g_main_context_pop_thread_default(ctx_);
    pushed_ = false;
  }
  // Joined first, so that no handler is still running when its subscription and user data go. The
  // loop's own thread must not call stop(): it would wait for itself.
  if (loop_ && thread_.joinable()) {
    quit_on_context(ctx_, loop_);
    thread_.join();
  }
  if (bus_) {
    for (guint id : subscriptions_) g_dbus_connection_signal_unsubscribe(bus_.get(), id);
    g_dbus_connection_close_sync(bus_.get(), nullptr, nullptr);
    bus_.reset();
  }
  subscriptions_.clear();
  if (loop_) g_main_loop_unref(loop_);
  loop_ = nullptr;
  // Unsubscribing left idle sources behind; they go with the context.
  if (ctx_) g_main_context_unref(ctx_);
  ctx_ = nullptr;
}

Result<Connection> connect_session() {
  GError* e = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &e);
  // error_of serves here for its text and to free `e`; the code becomes kWaylandUnsupported.
  if (!address) return fail(kWaylandUnsupported, error_of(e, "no session bus").detail());
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &e);
  g_free(address);
  if (!c) return fail(kWaylandUnsupported, error_of(e, "session bus").detail());
  // A broken bus must not end the process (GDBus's default for the shared connection).
  g_dbus_connection_set_exit_on_close(c, FALSE);
  return Connection(c);
}

Result<Variant> call(GDBusConnection* c, const char* name, const char* path, const char* iface,
                     const char* method, GVariant* args, const char* reply_type, int timeout_ms,
                     bool auto_start) {
  GError* e = nullptr;
  // With a reply_type, a reply of another type is an error, so callers can unpack without
  // checking; null accepts whatever comes.
  GVariant* r = g_dbus_connection_call_sync(
      c, name, path, iface, method, args, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr,
      auto_start ? G_DBUS_CALL_FLAGS_NONE : G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr,
      &e);
  if (!r) return std::unexpected(error_of(e, method));
  return Variant(r);
}

Result<bool> name_has_owner(GDBusConnection* c, const char* name) {
  CADREM_ASSIGN(auto r,
                call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                     "NameHasOwner", g_variant_new("(s)", name), "(b)"));
  // The "b" format writes a gboolean, which is an int and wider than a C++ bool.
  gboolean owned = FALSE;
  g_variant_get(r.get(), "(b)", &owned);
  return owned != FALSE;
}

Result<Variant> property(GDBusConnection* c, const char* name, const char* path, const char* iface,
                         const char* prop) {
  CADREM_ASSIGN(auto r, call(c, name, path, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", iface, prop), "(v)"));
  GVariant* v = nullptr;
  // The "v" format gives a new reference to the inner value, which therefore outlives `r`.
  g_variant_get(r.get(), "(v)", &v);
  return Variant(v);
}

}  // namespace cadrem::platform::gdbus
