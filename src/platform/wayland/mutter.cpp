/*
 * Drives a linked pair of mutter sessions over D-Bus: it reads the monitor layout, has each
 * monitor recorded as a PipeWire stream and sends pointer and keyboard input. open() creates and
 * starts the sessions, waits for each stream's node and then connects one StreamReader to all
 * nodes. monitors_, Impl::streams and the node list share one order, so an index means the same
 * monitor in each. closed_ is set by the signal handlers or by close(), always before the waiters
 * are woken, and from then on frame and input calls fail.
 */
#include "platform/wayland/mutter.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <thread>

#include "platform/wayland/desktop_session.h"
#include "platform/wayland/gdbus.h"
#include "platform/wayland/stream_reader.h"

namespace cadrem::platform {
namespace {

using namespace std::chrono_literals;

constexpr char kRdPath[] = "/org/gnome/Mutter/RemoteDesktop";
constexpr char kRdIface[] = "org.gnome.Mutter.RemoteDesktop";
constexpr char kRdSessionIface[] = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr char kScPath[] = "/org/gnome/Mutter/ScreenCast";
constexpr char kScIface[] = "org.gnome.Mutter.ScreenCast";
constexpr char kScSessionIface[] = "org.gnome.Mutter.ScreenCast.Session";
constexpr char kScStreamIface[] = "org.gnome.Mutter.ScreenCast.Stream";
// Mutter draws the pointer into the frames, where a person sees it.
constexpr uint32_t kCursorEmbedded = 1;
// Mutter names a stream's node right after Start; past this the compositor is not answering.
constexpr auto kNodeWait = 5s;
constexpr auto kKeyboardWarmUp = 300ms;

}  // namespace

// A stream of mutter's session until PipeWire names its node.
struct MutterStream {
  // The stream's D-Bus object path, which also tells mutter which monitor a pointer position
  // belongs to.
  std::string path;
  std::mutex mu;
  std::condition_variable cv;
  // A flag of its own, because `node` starts at 0 and its value alone cannot tell whether the
  // signal has come. `mu` guards both.
  bool have_node = false;
  uint32_t node = 0;
};

// The signal handlers hold a raw pointer to this object, so it has to stay in place until
// signals.stop() has joined their thread.
struct MutterSession::Impl {
  MutterSession* self = nullptr;
  gdbus::SignalLoop signals;
  std::string rd_session;
  std::string sc_session;
  // Filled before signals.run() starts the GLib thread and not changed after, so the list itself
  // is read without a lock. Each stream sits behind a pointer because its handler keeps the
  // address while the vector grows.
  std::vector<std::unique_ptr<MutterStream>> streams;
  std::mutex reader_mu;  // guards the pointer against the GLib thread's look at it
  std::unique_ptr<StreamReader> reader;
  std::mutex close_mu;
  // Set by the first close(). closed_ cannot serve for this, since mutter may have set it before
  // anyone called close().
  bool stopped = false;

  void closed_by_mutter();
  // Ends the node waits in open() and tells the reader. closed_ must be set before the call: a
  // waiter tests it under the stream's mutex, and taking that mutex here means the notification
  // cannot fall between its test and its sleep.
  void wake_all() {
    for (auto& s : streams) {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    }
    std::lock_guard lock(reader_mu);
    if (reader) reader->ended(kMutterSessionClosed);
  }
};

void MutterSession::Impl::closed_by_mutter() {
  self->closed_.store(true);
  wake_all();
}

namespace {

void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               gpointer data) {
  static_cast<MutterSession::Impl*>(data)->closed_by_mutter();
}

// Mutter leaving the bus ends its sessions without a Closed signal.
void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* params, gpointer data) {
  const gchar *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
  // The &s strings are borrowed from `params`, so nothing is freed here.
  g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
  // An empty new owner means that the name was given up; a non-empty one, as when a service takes
  // the name, does not close the session.
  if (new_owner && *new_owner == '\0') static_cast<MutterSession::Impl*>(data)->closed_by_mutter();
}

void on_stream_added(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant* params, gpointer data) {
  auto* s = static_cast<MutterStream*>(data);
  guint32 node = 0;
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(u)"))) return;
  g_variant_get(params, "(u)", &node);
  std::lock_guard lock(s->mu);
  s->node = node;
  s->have_node = true;
  s->cv.notify_all();
}

// Copies the path, which is borrowed from the reply. The reply must be of type (o), which callers
// ensure by passing "(o)" to gdbus::call.
std::string object_path(const gdbus::Variant& reply) {
  const gchar* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  return path ? path : "";
}

}  // namespace

// Joins two lists of one reply: logical monitors give position, scale and rotation, physical ones
// the size of the connector's current mode. For example, a 3840 × 2160 mode with transform 1 is
// swapped to 2160 × 3840, and in layout mode 2 at scale 2 it ends as 1080 × 1920.
Result<std::vector<MutterMonitor>> mutter_monitors() {
  CADREM_ASSIGN(auto bus, gdbus::connect_session());
  CADREM_ASSIGN(auto reply,
                gdbus::call(bus.get(), gdbus::kDisplayConfigName, "/org/gnome/Mutter/DisplayConfig",
                            "org.gnome.Mutter.DisplayConfig", "GetCurrentState", nullptr));
  // The g_variant_get formats below need exactly these types, so the whole signature is checked
  // once before anything is unpacked.
  if (!g_variant_is_of_type(reply.get(), G_VARIANT_TYPE("(ua((ssss)a(siiddada{sv})a{sv})"
                                                        "a(iiduba(ssss)a{sv})a{sv})"))) {
    return fail(kDisplayRequestFailed, "GetCurrentState: unexpected reply");
  }
  gdbus::Variant physical(g_variant_get_child_value(reply.get(), 1));
  gdbus::Variant logical(g_variant_get_child_value(reply.get(), 2));
  gdbus::Variant props(g_variant_get_child_value(reply.get(), 3));
  // Layout mode 1 places monitors in physical pixels, 2 (logical) in pixels divided by the scale.
  guint32 layout_mode = 1;
  {
    GVariant* lm = g_variant_lookup_value(props.get(), "layout-mode", G_VARIANT_TYPE_UINT32);
    if (lm) {
      layout_mode = g_variant_get_uint32(lm);
      g_variant_unref(lm);
    }
  }
  // The current mode's size of each connector.
  auto mode_size = [&](const char* connector) -> std::pair<int64_t, int64_t> {
    const size_t n = g_variant_n_children(physical.get());
    for (size_t i = 0; i < n; ++i) {
      gdbus::Variant mon(g_variant_get_child_value(physical.get(), i));
      const gchar *conn = nullptr, *vendor = nullptr, *product = nullptr, *serial = nullptr;
      GVariantIter* modes = nullptr;
      GVariant* mprops = nullptr;
      // The `modes` iterator and the `mprops` reference have to be released here, while the &s
      // strings live as long as `mon`.
      g_variant_get(mon.get(), "((&s&s&s&s)a(siiddada{sv})@a{sv})", &conn, &vendor, &product,
                    &serial, &modes, &mprops);
      g_variant_unref(mprops);
      std::pair<int64_t, int64_t> out{0, 0};
      if (g_strcmp0(conn, connector) == 0) {
        const gchar* id = nullptr;
        gint32 w = 0, h = 0;
        gdouble rate = 0, preferred = 0;
        GVariant* scales = nullptr;
        GVariant* mode_props = nullptr;
        while (g_variant_iter_next(modes, "(&siidd@ad@a{sv})", &id, &w, &h, &rate, &preferred,
                                   &scales, &mode_props)) {
          // Reset for each mode, because g_variant_lookup leaves it untouched when the key is
          // absent.
          gboolean current = FALSE;
          g_variant_lookup(mode_props, "is-current", "b", &current);
          // g_variant_iter_next, unlike g_variant_iter_loop, leaves the values it hands out to the
          // caller, so each round releases its two.
          g_variant_unref(scales);
          g_variant_unref(mode_props);
          if (current) out = {w, h};
        }
      }
      g_variant_iter_free(modes);
      if (out.first > 0) return out;
    }
    // The connector is not listed or has no current mode; the caller leaves such a monitor out.
    return {0, 0};
  };
  std::vector<MutterMonitor> out;
  gint32 x = 0, y = 0;
  gdouble scale = 1;
  guint32 transform = 0;
  gboolean primary = FALSE;
  const size_t n = g_variant_n_children(logical.get());
  for (size_t i = 0; i < n; ++i) {
    gdbus::Variant lm(g_variant_get_child_value(logical.get(), i));
    GVariant* cv = nullptr;
    GVariant* pv = nullptr;
    g_variant_get(lm.get(), "(iidub@a(ssss)@a{sv})", &x, &y, &scale, &transform, &primary, &cv,
                  &pv);
    gdbus::Variant connectors(cv), lprops2(pv);
    // Connectors that share a logical monitor show the same picture, so the first stands for all
    // of them.
    if (g_variant_n_children(connectors.get()) == 0) continue;
    gdbus::Variant first(g_variant_get_child_value(connectors.get(), 0));
    const gchar *conn = nullptr, *vendor = nullptr, *product = nullptr, *serial = nullptr;
    g_variant_get(first.get(), "(&s&s&s&s)", &conn, &vendor, &product, &serial);
    auto [w, h] = mode_size(conn);
    if (w <= 0 || h <= 0) continue;
    // A quarter turn swaps the sides.
    if (transform % 2 == 1) std::swap(w, h);
    if (layout_mode == 2 && scale > 0) {
      // Adding 0.5 before the cut rounds to the nearest pixel: 2560 / 1.5 = 1706.67 becomes 1707.
      w = int64_t(double(w) / scale + 0.5);
      h = int64_t(double(h) / scale + 0.5);
    }
    out.push_back(MutterMonitor{conn, Rect{x, y, w, h}, primary != FALSE});
  }
  if (out.empty()) return fail(kDisplayUnavailable, "mutter reports no monitor");
  bool any = false;
  for (auto& m : out) {
    // Keeps the first primary and clears later ones, so flags 0, 1, 1 become 0, 1, 0.
    if (m.primary && any) m.primary = false;
    any = any || m.primary;
  }
  if (!any) out.front().primary = true;
  return out;
}

Result<std::shared_ptr<MutterSession>> MutterSession::open() {
  // Without mutter on the bus, say so rather than which call failed first.
  CADREM_TRY(mutter_available());
  CADREM_ASSIGN(auto monitors, mutter_monitors());
  // The constructor is private, which rules out std::make_shared.
  std::shared_ptr<MutterSession> s(new MutterSession());
  s->monitors_ = std::move(monitors);
  s->impl_ = std::make_unique<Impl>();
  Impl& im = *s->impl_;
  im.self = s.get();
  CADREM_TRY(im.signals.open());
  GDBusConnection* c = im.signals.bus();
  // A lambda, so that an early return for a failed call ends only the setup and signals.run()
  // still takes the context off this thread.
  auto setup = [&]() -> Status {
    // Subscribed before any session exists, so that mutter leaving during the setup is noticed
    // too. The name given as first argument limits the signal to that one bus name.
    im.signals.keep(g_dbus_connection_signal_subscribe(
        c, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", gdbus::kRemoteDesktopName, G_DBUS_SIGNAL_FLAGS_NONE,
        on_owner_changed, &im, nullptr));
    CADREM_ASSIGN(auto rd, gdbus::call(c, gdbus::kRemoteDesktopName, kRdPath, kRdIface,
                                       "CreateSession", nullptr, "(o)"));
    im.rd_session = object_path(rd);
    // The path is known only from the reply. Signals that arrive before run() wait in the context
    // and are delivered once the loop turns.
    im.signals.keep(g_dbus_connection_signal_subscribe(
        c, nullptr, kRdSessionIface, "Closed", im.rd_session.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_closed, &im, nullptr));
    CADREM_ASSIGN(auto sid, gdbus::property(c, gdbus::kRemoteDesktopName, im.rd_session.c_str(),
                                            kRdSessionIface, "SessionId"));
    if (!g_variant_is_of_type(sid.get(), G_VARIANT_TYPE_STRING)) {
      return fail(kDisplayRequestFailed, "SessionId: not a string");
    }
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
    // This id ties the ScreenCast session to the RemoteDesktop session.
    g_variant_builder_add(&opts, "{sv}", "remote-desktop-session-id",
                          g_variant_new_string(g_variant_get_string(sid.get(), nullptr)));
    CADREM_ASSIGN(auto sc, gdbus::call(c, gdbus::kScreenCastName, kScPath, kScIface,
                                       "CreateSession", g_variant_new("(a{sv})", &opts), "(o)"));
    im.sc_session = object_path(sc);
    for (const auto& m : s->monitors_) {
      GVariantBuilder props;
      g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
      g_variant_builder_add(&props, "{sv}", "cursor-mode", g_variant_new_uint32(kCursorEmbedded));
      CADREM_ASSIGN(auto st,
                    gdbus::call(c, gdbus::kScreenCastName, im.sc_session.c_str(), kScSessionIface,
                                "RecordMonitor",
                                g_variant_new("(sa{sv})", m.connector.c_str(), &props), "(o)"));
      auto stream = std::make_unique<MutterStream>();
      stream->path = object_path(st);
      im.signals.keep(g_dbus_connection_signal_subscribe(
          c, nullptr, kScStreamIface, "PipeWireStreamAdded", stream->path.c_str(), nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, on_stream_added, stream.get(), nullptr));
      im.streams.push_back(std::move(stream));
    }
    // One Start serves the linked pair. It comes last because the streams are announced after it,
    // and by then each needs its subscription.
    CADREM_TRY(gdbus::call(c, gdbus::kRemoteDesktopName, im.rd_session.c_str(), kRdSessionIface,
                           "Start", nullptr));
    return ok();
  };
  Status set = setup();
  im.signals.run();
  if (!set) return std::unexpected(set.error());  // the destructor stops what was made

  for (auto& st : im.streams) {
    std::unique_lock lock(st->mu);
    // The limit applies to each stream in turn, so with three monitors the waits can add up to 15
    // s. A node that came earlier satisfies the condition at once.
    if (!st->cv.wait_for(lock, kNodeWait, [&] { return st->have_node || s->closed(); })) {
      return fail(kDisplayRequestFailed, "no PipeWire stream for " + st->path);
    }
    if (s->closed()) return fail(kMutterSessionClosed);
  }

  std::vector<uint32_t> nodes;
  for (auto& st : im.streams) {
    std::lock_guard lock(st->mu);
    nodes.push_back(st->node);
  }
  CADREM_ASSIGN(auto reader, StreamReader::connect(-1, nodes));
  {
    // The GLib thread is running by now and may be in wake_all().
    std::lock_guard lock(im.reader_mu);
    im.reader = std::move(reader);
  }
  // If the session closed while `reader` was still null, that wake_all() could not reach it; this
  // second pass ends the new reader.
  if (s->closed()) im.wake_all();
  return s;
}

Result<std::shared_ptr<MutterSession>> MutterSession::shared() {
  static std::mutex mu;
  // Weak, so that the session ends with its last holder and not at process exit.
  static std::weak_ptr<MutterSession> current;
  // Held through open(): a second caller waits and gets the session the first one made, instead of
  // starting another.
  std::lock_guard lock(mu);
  // A closed session is replaced here, while those who hold the old one keep it until they let go.
  if (auto s = current.lock(); s && !s->closed()) return s;
  CADREM_ASSIGN(auto s, open());
  current = s;
  return s;
}

MutterSession::~MutterSession() {
  // Goes first, because Stop needs the bus that signals.stop() closes.
  close();
  if (!impl_) return;
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.reader_mu);
    // Under the lock, since the GLib thread runs until signals.stop() joins it and may still look
    // at the reader.
    im.reader.reset();
  }
  im.signals.stop();
}

void MutterSession::close() {
  if (!impl_) return;
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.close_mu);
    if (im.stopped) return;
    // The lock is released before the D-Bus call, so a second caller returns at once, perhaps
    // before Stop has been answered.
    im.stopped = true;
  }
  // Setting the flag ahead of Stop makes new input fail from here on, and the old value tells
  // whether mutter closed first. After an open() that failed early there may be no bus or session
  // path, and then no Stop is sent.
  const bool was_closed = closed_.exchange(true);
  // Closed by mutter: its session is gone already.
  if (!was_closed && im.signals.bus() && !im.rd_session.empty()) {
    auto stopped = gdbus::call(im.signals.bus(), gdbus::kRemoteDesktopName, im.rd_session.c_str(),
                               kRdSessionIface, "Stop", nullptr);
    (void)stopped;  // a session that is gone already is stopped
  }
  im.wake_all();
}

Result<RawFrame> MutterSession::frame(size_t i, std::chrono::milliseconds first_wait) {
  // The reader was connected with one node for each stream, so an index within `streams` is valid
  // there too.
  if (!impl_ || !impl_->reader || i >= impl_->streams.size()) {
    return fail(kDisplayUnavailable, "no such monitor");
  }
  if (closed()) return fail(kMutterSessionClosed);
  return impl_->reader->frame(i, first_wait);
}

std::pair<int64_t, int64_t> MutterSession::stream_size(size_t i) {
  if (!impl_ || !impl_->reader) return {0, 0};
  return impl_->reader->size(i);
}

uint64_t MutterSession::frames(size_t i) {
  if (!impl_ || !impl_->reader) return 0;
  return impl_->reader->frames(i);
}

// The input methods all end in this blocking call, so events that one thread sends one after
// another are each answered before the next goes out.
Status MutterSession::input(const char* method, GVariant* args) {
  if (closed()) {
    // No call will consume the floating `args` here; sinking it makes it an owned reference, which
    // the unref then frees.
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return fail(kMutterSessionClosed);
  }
  auto r = gdbus::call(impl_->signals.bus(), gdbus::kRemoteDesktopName, impl_->rd_session.c_str(),
                       kRdSessionIface, method, args);
  if (!r) {
    // The session may have closed while the call was under way; callers then get the same code as
    // for input sent later.
    if (closed()) return fail(kMutterSessionClosed);
    return std::unexpected(r.error());
  }
  return ok();
}

Status MutterSession::motion(size_t i, double x, double y) {
  if (!impl_ || i >= impl_->streams.size()) return fail(kDisplayUnavailable, "no such monitor");
  return input("NotifyPointerMotionAbsolute",
               g_variant_new("(sdd)", impl_->streams[i]->path.c_str(), x, y));
}

Status MutterSession::button(int32_t evdev, bool pressed) {
  // Names no stream: the button acts where the pointer already is, so motion() comes first.
  return input("NotifyPointerButton", g_variant_new("(ib)", evdev, gboolean(pressed)));
}

Status MutterSession::key(uint32_t evdev, bool pressed) {
  // The seat's keyboard appears with the first key of the session, and that key is lost: a
  // Shift press and release makes it appear, and the compositor gets time to hand out focus.
  if (!warmed_.exchange(true)) {
    // The exchange gives the warm-up to a single caller, even when two threads send their first
    // key together.
    CADREM_TRY(input("NotifyKeyboardKeycode", g_variant_new("(ub)", guint32(KEY_LEFTSHIFT), TRUE)));
    CADREM_TRY(
        input("NotifyKeyboardKeycode", g_variant_new("(ub)", guint32(KEY_LEFTSHIFT), FALSE)));
    std::this_thread::sleep_for(kKeyboardWarmUp);  // real clock: the compositor's own pace
  }
  return input("NotifyKeyboardKeycode", g_variant_new("(ub)", evdev, gboolean(pressed)));
}

Status MutterSession::scroll(uint32_t axis, int32_t steps) {
  // `steps` travels as a signed value and its sign is the direction: -1 on axis 0 is one notch up.
  return input("NotifyPointerAxisDiscrete", g_variant_new("(ui)", axis, steps));
}

}  // namespace cadrem::platform
