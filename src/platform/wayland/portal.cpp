/*
 * Opens a screen cast through the desktop portal over D-Bus and serves its frames from a PipeWire
 * stream. Control runs in a fixed order: CreateSession, SelectSources, Start and
 * OpenPipeWireRemote all work on one session, and then a StreamReader takes over the descriptor
 * and the node. The first three answer twice, with a request handle at once and a Response signal
 * later; Impl::request() turns that pair into one blocking call. The closed flag and the reader
 * are shared between callers and signal handlers, and once the flag is set, frames fail for good.
 */
#include "platform/wayland/portal.h"

#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "platform/display/display.h"
#include "platform/wayland/gdbus.h"
#include "platform/wayland/mutter.h"
#include "platform/wayland/stream_reader.h"

namespace cadrem::platform {
namespace {

using namespace std::chrono_literals;

constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kScreenCastIface[] = "org.freedesktop.portal.ScreenCast";
constexpr char kRequestIface[] = "org.freedesktop.portal.Request";
constexpr char kSessionIface[] = "org.freedesktop.portal.Session";
// A bit in the AvailableSourceTypes mask, with the same value as PortalSource::kWindow.
constexpr uint32_t kSourceWindow = 2;
constexpr uint32_t kPortalCursorEmbedded = 2;
// Until the user revokes it.
constexpr uint32_t kPersistUntilRevoked = 2;
// The portal and its back-end are started on the first call, which takes a few seconds on a
// loaded machine; its requests without a dialog answer at once after that.
constexpr int kPortalCallTimeoutMs = 15'000;
// Bounds the wait for the Response signal, apart from the call that starts the request, so the two
// together may take up to 15 s + 15 s = 30 s.
constexpr auto kPlainRequestWait = 15s;

// Atomic because open() may run on several threads at once; each request and session takes a fresh
// number, the first being 1.
std::atomic<uint64_t> request_counter{0};

// Lives on the stack of request(), which therefore unsubscribes on_response before it returns. The
// code and results count only once answered is true.
struct Response {
  bool answered = false;
  guint32 code = 2;
  GVariant* results = nullptr;  // a{sv}, owned
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* params, gpointer data) {
  auto* r = static_cast<Response*>(data);
  // A second signal is ignored, since it would overwrite results without releasing the first
  // reference. The type is checked before unpacking because g_variant_get needs a matching format.
  if (r->answered || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ua{sv})"))) return;
  g_variant_get(params, "(u@a{sv})", &r->code, &r->results);
  r->answered = true;
}

gboolean on_deadline(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// "/org/freedesktop/portal/desktop/request/1_42/TOKEN" for the connection ":1.42".
std::string request_path(GDBusConnection* c, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(c);
  // ":1.42" becomes "1.42" here and "1_42" below: neither a colon nor a dot may stand in an
  // element of an object path.
  if (!sender.empty() && sender.front() == ':') sender.erase(0, 1);
  for (char& ch : sender) {
    if (ch == '.') ch = '_';
  }
  return std::string(kPortalPath) + "/request/" + sender + "/" + token;
}

std::string next_token() { return "cadrem" + std::to_string(++request_counter); }

}  // namespace

struct PortalWindowCast::Impl {
  PortalWindowCast* self = nullptr;
  gdbus::SignalLoop signals;
  std::string session;
  std::mutex reader_mu;  // guards the pointer against the GLib thread's look at it
  std::unique_ptr<StreamReader> reader;
  std::mutex close_mu;
  bool stopped = false;

  // Sets the flag before it looks for the reader, while open() stores the reader before it looks
  // at the flag. Whichever comes second sees the other, so a session that closes during the
  // handover still reaches the reader.
  void closed_by_portal() {
    self->closed_.store(true);
    std::lock_guard lock(reader_mu);
    if (reader) reader->ended(kMutterSessionClosed);
  }

  // One portal request: subscribes to its Response before the call, then runs the context
  // (the calling thread's default while open() runs) until the answer or `wait` is over. A
  // request not answered in time is withdrawn, which takes its dialog away.
  Result<gdbus::Variant> request(const char* method, const char* session_path,
                                 GVariantBuilder* opts, std::chrono::milliseconds wait) {
    GDBusConnection* c = signals.bus();
    GMainContext* ctx = signals.context();
    const std::string token = next_token();
    // The portal builds the request's path from this token, which is how the path can be known
    // before the call.
    g_variant_builder_add(opts, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
    std::string path = request_path(c, token);
    Response r;
    guint sub = g_dbus_connection_signal_subscribe(c, kPortalName, kRequestIface, "Response",
                                                   path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                   on_response, &r, nullptr);
    // Start takes a parent window between the session and the options: none here.
    GVariant* args = !session_path ? g_variant_new("(a{sv})", opts)
                     : g_str_equal(method, "Start")
                         ? g_variant_new("(osa{sv})", session_path, "", opts)
                         : g_variant_new("(oa{sv})", session_path, opts);
    auto handle = gdbus::call(c, kPortalName, kPortalPath, kScreenCastIface, method, args, "(o)",
                              kPortalCallTimeoutMs, true);
    if (!handle) {
      g_dbus_connection_signal_unsubscribe(c, sub);
      return std::unexpected(handle.error());
    }
    const gchar* got = nullptr;
    g_variant_get(handle->get(), "(&o)", &got);
    if (got && path != got) {
      // An older portal names the request itself.
      g_dbus_connection_signal_unsubscribe(c, sub);
      // The withdrawal below uses this path too, so it has to name the request the portal really
      // made.
      path = got;
      sub = g_dbus_connection_signal_subscribe(c, kPortalName, kRequestIface, "Response",
                                               path.c_str(), nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                               on_response, &r, nullptr);
    }
    bool late = false;
    // Attached to this context by hand, since g_timeout_add would use the global default one. The
    // loop below blocks in each iteration, and without a timer a silent portal would hold it
    // there. A closed session also ends the loop, because its handlers set the flag that the loop
    // tests.
    GSource* timer = g_timeout_source_new(guint(wait.count()));
    g_source_set_callback(timer, on_deadline, &late, nullptr);
    g_source_attach(timer, ctx);
    while (!r.answered && !late && !self->closed()) g_main_context_iteration(ctx, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    // The handler holds the address of the local r, so it has to go before any return below.
    g_dbus_connection_signal_unsubscribe(c, sub);
    // Only answered is tested, so an answer that arrives together with the deadline still counts.
    if (!r.answered) {
      auto withdrawn = gdbus::call(c, kPortalName, path.c_str(), kRequestIface, "Close", nullptr);
      (void)withdrawn;  // a request that is gone already is withdrawn
      if (self->closed()) return fail(kMutterSessionClosed, std::string(method));
      return fail(kPortalNoAnswer, std::string(method) + ": no answer within " +
                                       std::to_string(wait.count()) + " ms");
    }
    // Takes ownership before the code is checked, so that the two failures below release the
    // dictionary as well.
    gdbus::Variant results(r.results);
    if (r.code == 1) return fail(kPortalCancelled, std::string(method) + ": cancelled by the user");
    if (r.code != 0) return fail(kPortalRefused, std::string(method) + ": the portal ended it");
    return results;
  }
};

namespace {

void on_session_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant*, gpointer data) {
  static_cast<PortalWindowCast::Impl*>(data)->closed_by_portal();
}

void on_portal_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant* params, gpointer data) {
  const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
  g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
  // An owner that turns empty means the portal left the bus, and the session went with it. A
  // portal that is just starting goes from "" to a name such as ":1.42" and must not count as
  // closed.
  if (*old_owner && new_owner && *new_owner == '\0') {
    static_cast<PortalWindowCast::Impl*>(data)->closed_by_portal();
  }
}

}  // namespace

// Reads one property of the portal instead of opening a session, so no dialog appears. A missing
// bus, a failed call and a mask without windows all end in kDisplayUnavailable, each with its own
// text.
Status portal_windows_available() {
  auto bus = gdbus::connect_session();
  if (!bus) return fail_wrap(kDisplayUnavailable, bus.error());
  auto types = gdbus::call(bus->get(), kPortalName, kPortalPath, "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", kScreenCastIface, "AvailableSourceTypes"),
                           "(v)", kPortalCallTimeoutMs, true);
  if (!types) return fail_wrap(kDisplayUnavailable, types.error());
  GVariant* v = nullptr;
  g_variant_get(types->get(), "(v)", &v);
  gdbus::Variant value(v);
  // The type is checked first, as g_variant_get_uint32 needs a uint32. A mask of 3 passes, since 3
  // & 2 is 2; a mask of 1 offers monitors only, and 1 & 2 is 0.
  if (!g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32) ||
      (g_variant_get_uint32(v) & kSourceWindow) == 0) {
    return fail(kDisplayUnavailable, "the ScreenCast portal offers no windows");
  }
  return ok();
}

Result<std::shared_ptr<PortalWindowCast>> PortalWindowCast::open(
    std::string_view restore_token, std::chrono::milliseconds answer_wait, PortalSource source) {
  std::shared_ptr<PortalWindowCast> s(new PortalWindowCast());
  s->impl_ = std::make_unique<Impl>();
  Impl& im = *s->impl_;
  im.self = s.get();
  // The requests are answered on this thread's context; the GLib thread takes it over after.
  CADREM_TRY(im.signals.open());
  GDBusConnection* c = im.signals.bus();
  int fd = -1;
  uint32_t node = 0;
  auto setup = [&]() -> Status {
    // Subscribed before the first request, so that a portal that dies while a request is pending
    // ends the wait through closed() and not by its deadline.
    im.signals.keep(g_dbus_connection_signal_subscribe(
        c, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", kPortalName, G_DBUS_SIGNAL_FLAGS_NONE, on_portal_owner_changed,
        &im, nullptr));
    // Passing a builder to g_variant_new uses it up, which is why opts is initialised anew for
    // each of the three requests.
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    const std::string session_token = next_token();
    g_variant_builder_add(&opts, "{sv}", "session_handle_token",
                          g_variant_new_string(session_token.c_str()));
    CADREM_ASSIGN(auto created, im.request("CreateSession", nullptr, &opts, kPlainRequestWait));
    const gchar* session = nullptr;
    // The path is checked because it later goes into "o" arguments, which accept valid object
    // paths only. The string is borrowed from created, hence the copy into im.session.
    if (!g_variant_lookup(created.get(), "session_handle", "&s", &session) || !session ||
        !g_variant_is_object_path(session)) {
      return fail(kDisplayRequestFailed, "CreateSession: no session");
    }
    im.session = session;
    // Possible only now, as the session's path comes with the answer. The destructor and close()
    // use the same path to decide whether there is a session to end.
    im.signals.keep(g_dbus_connection_signal_subscribe(
        c, kPortalName, kSessionIface, "Closed", im.session.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_session_closed, &im, nullptr));

    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&opts, "{sv}", "types", g_variant_new_uint32(uint32_t(source)));
    g_variant_builder_add(&opts, "{sv}", "multiple", g_variant_new_boolean(FALSE));
    g_variant_builder_add(&opts, "{sv}", "cursor_mode",
                          g_variant_new_uint32(kPortalCursorEmbedded));
    g_variant_builder_add(&opts, "{sv}", "persist_mode",
                          g_variant_new_uint32(kPersistUntilRevoked));
    if (!restore_token.empty()) {
      const std::string token(restore_token);
      g_variant_builder_add(&opts, "{sv}", "restore_token", g_variant_new_string(token.c_str()));
    }
    CADREM_TRY(im.request("SelectSources", im.session.c_str(), &opts, kPlainRequestWait));

    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    // The step that waits for a person, hence the caller's bound in place of the plain one.
    CADREM_ASSIGN(auto started, im.request("Start", im.session.c_str(), &opts, answer_wait));
    const gchar* token = nullptr;
    // Borrowed from started and copied while that is alive; without the entry restore_token_ stays
    // empty.
    if (g_variant_lookup(started.get(), "restore_token", "&s", &token) && token) {
      s->restore_token_ = token;
    }
    // Returns a new reference, or null when the entry is missing or has another type, so both
    // cases end as "no stream".
    GVariant* streams =
        g_variant_lookup_value(started.get(), "streams", G_VARIANT_TYPE("a(ua{sv})"));
    if (!streams || g_variant_n_children(streams) == 0) {
      if (streams) g_variant_unref(streams);
      return fail(kDisplayRequestFailed, "Start: no stream");
    }
    gdbus::Variant list(streams);
    // Only the first stream is read, because "multiple" was false in SelectSources.
    gdbus::Variant first(g_variant_get_child_value(streams, 0));
    GVariant* props = nullptr;
    g_variant_get(first.get(), "(u@a{sv})", &node, &props);
    gdbus::Variant properties(props);
    gint32 w = 0, h = 0;
    // The size is optional; without a positive one portal_size_ stays {0, 0} until the stream
    // knows better.
    if (g_variant_lookup(props, "size", "(ii)", &w, &h) && w > 0 && h > 0) {
      s->portal_size_ = {w, h};
    }

    GVariantBuilder none;
    g_variant_builder_init(&none, G_VARIANT_TYPE("a{sv}"));
    GError* e = nullptr;
    GUnixFDList* fds = nullptr;
    // Called through GIO directly because the descriptor travels in a separate list, returned
    // through fds.
    GVariant* remote = g_dbus_connection_call_with_unix_fd_list_sync(
        c, kPortalName, kPortalPath, kScreenCastIface, "OpenPipeWireRemote",
        g_variant_new("(oa{sv})", im.session.c_str(), &none), G_VARIANT_TYPE("(h)"),
        G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs, nullptr, &fds, nullptr, &e);
    if (!remote) return std::unexpected(gdbus::error_of(e, "OpenPipeWireRemote"));
    gdbus::Variant reply(remote);
    // An "h" value is an index into that list, not a descriptor.
    gint32 index = -1;
    g_variant_get(remote, "(h)", &index);
    if (fds) {
      // The list keeps its own descriptor and closes it when released; the duplicate stays open
      // and belongs to this function until connect() takes it.
      fd = g_unix_fd_list_get(fds, index, &e);  // a duplicate of ours
      g_object_unref(fds);
      if (fd < 0) return std::unexpected(gdbus::error_of(e, "OpenPipeWireRemote"));
    }
    if (fd < 0) return fail(kDisplayRequestFailed, "OpenPipeWireRemote: no descriptor");
    return ok();
  };
  Status set = setup();
  im.signals.run();
  if (!set) {
    if (fd >= 0) ::close(fd);
    return std::unexpected(set.error());  // the destructor closes what was made
  }
  // connect() owns the descriptor from here, also when it fails, so it must not be closed again on
  // this path.
  CADREM_ASSIGN(auto reader, StreamReader::connect(fd, {node}));
  {
    std::lock_guard lock(im.reader_mu);
    im.reader = std::move(reader);
  }
  // The session may have closed before the reader was stored, when there was nothing to tell.
  // Repeating the call passes the end on; it stands outside the block above because it takes
  // reader_mu itself.
  if (s->closed()) im.closed_by_portal();
  return s;
}

// Ends the session first, which wakes any waiting frame(), then drops the reader under its lock. A
// handler running meanwhile finds either a whole reader or none, and the signals stop last because
// handlers use Impl.
PortalWindowCast::~PortalWindowCast() {
  close();
  if (!impl_) return;
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.reader_mu);
    im.reader.reset();
  }
  im.signals.stop();
}

void PortalWindowCast::close() {
  if (!impl_) return;
  Impl& im = *impl_;
  {
    // Guards only the check and the flag, so the D-Bus call below runs without the lock. A second
    // caller returns at once, perhaps before the first has finished.
    std::lock_guard lock(im.close_mu);
    if (im.stopped) return;
    im.stopped = true;
  }
  // exchange() tells whether the portal had already ended the session; if so, no Close is sent.
  // The session path is empty when open() failed before CreateSession answered.
  const bool was_closed = closed_.exchange(true);
  if (!was_closed && im.signals.bus() && !im.session.empty()) {
    auto stopped = gdbus::call(im.signals.bus(), kPortalName, im.session.c_str(), kSessionIface,
                               "Close", nullptr);
    (void)stopped;  // a session that is gone already is closed
  }
  std::lock_guard lock(im.reader_mu);
  if (im.reader) im.reader->ended(kMutterSessionClosed);
}

// The stream reports {0, 0} until its format is agreed, and then the portal's figure is used,
// which may itself be {0, 0}.
std::pair<int64_t, int64_t> PortalWindowCast::size() {
  if (impl_ && impl_->reader) {
    auto s = impl_->reader->size(0);
    if (s.first > 0 && s.second > 0) return s;
  }
  return portal_size_;
}

Result<RawFrame> PortalWindowCast::frame(std::chrono::milliseconds first_wait) {
  if (!impl_ || !impl_->reader) return fail(kDisplayUnavailable, "no stream");
  // Checked before the reader, so a closed cast fails at once even if a frame is still stored. A
  // close during the wait is reported by the reader, through ended().
  if (closed()) return fail(kMutterSessionClosed);
  return impl_->reader->frame(0, first_wait);
}

uint64_t PortalWindowCast::frames() {
  if (!impl_ || !impl_->reader) return 0;
  return impl_->reader->frames(0);
}

}  // namespace cadrem::platform
