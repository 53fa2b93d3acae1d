#include "platform/wayland/mutter.h"

#include <linux/input-event-codes.h>
#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <algorithm>
#include <thread>

#include "core/secret_bytes.h"
#include "platform/wayland/desktop_session.h"
#include "platform/wayland/gdbus.h"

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

std::once_flag pw_once;

PixelOrder order_of(uint32_t spa_format) {
  switch (spa_format) {
    case SPA_VIDEO_FORMAT_BGRA:
      return PixelOrder::kBgra;
    case SPA_VIDEO_FORMAT_RGBx:
      return PixelOrder::kRgbx;
    case SPA_VIDEO_FORMAT_RGBA:
      return PixelOrder::kRgba;
    default:
      return PixelOrder::kBgrx;
  }
}

}  // namespace

struct Stream {
  MutterSession::Impl* owner = nullptr;
  std::string path;
  guint added_sub = 0;
  pw_stream* pw = nullptr;
  spa_hook listener{};
  // Written on the PipeWire thread, read by frame().
  std::mutex mu;
  std::condition_variable cv;
  bool have_node = false;
  uint32_t node = 0;
  int64_t width = 0;
  int64_t height = 0;
  uint32_t format = SPA_VIDEO_FORMAT_UNKNOWN;
  RawFrame latest;
  uint64_t seq = 0;
};

struct MutterSession::Impl {
  MutterSession* self = nullptr;
  gdbus::Connection bus;
  GMainContext* ctx = nullptr;
  GMainLoop* loop = nullptr;
  std::thread glib;
  std::string rd_session;
  std::string sc_session;
  guint closed_sub = 0;
  std::vector<std::unique_ptr<Stream>> streams;
  pw_thread_loop* pw_loop = nullptr;
  pw_context* pw_ctx = nullptr;
  pw_core* core = nullptr;
  std::mutex close_mu;
  bool stopped = false;

  guint owner_sub = 0;

  void closed_by_mutter();
  void wake_all() {
    for (auto& s : streams) {
      std::lock_guard lock(s->mu);
      s->cv.notify_all();
    }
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
  g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
  if (new_owner && *new_owner == '\0') static_cast<MutterSession::Impl*>(data)->closed_by_mutter();
}

void on_stream_added(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                     GVariant* params, gpointer data) {
  auto* s = static_cast<Stream*>(data);
  guint32 node = 0;
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(u)"))) return;
  g_variant_get(params, "(u)", &node);
  std::lock_guard lock(s->mu);
  s->node = node;
  s->have_node = true;
  s->cv.notify_all();
}

void on_param_changed(void* data, uint32_t id, const spa_pod* param) {
  auto* s = static_cast<Stream*>(data);
  if (!param || id != SPA_PARAM_Format) return;
  uint32_t media_type = 0, media_subtype = 0;
  if (spa_format_parse(param, &media_type, &media_subtype) < 0) return;
  if (media_type != SPA_MEDIA_TYPE_video || media_subtype != SPA_MEDIA_SUBTYPE_raw) return;
  spa_video_info_raw info{};
  if (spa_format_video_raw_parse(param, &info) < 0) return;
  {
    std::lock_guard lock(s->mu);
    s->width = info.size.width;
    s->height = info.size.height;
    s->format = info.format;
  }
  // Shared memory only: without a GPU there is no DMA buffer to import.
  uint8_t buf[256];
  spa_pod_builder b{};
  spa_pod_builder_init(&b, buf, sizeof buf);
  spa_pod_frame f{};
  spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers);
  spa_pod_builder_add(&b, SPA_PARAM_BUFFERS_dataType,
                      SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)), 0);
  const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f))};
  pw_stream_update_params(s->pw, params, 1);
}

void on_process(void* data) {
  auto* s = static_cast<Stream*>(data);
  pw_buffer* last = nullptr;
  // Only the newest buffer matters; older ones go straight back.
  while (pw_buffer* b = pw_stream_dequeue_buffer(s->pw)) {
    if (last) pw_stream_queue_buffer(s->pw, last);
    last = b;
  }
  if (!last) return;
  spa_buffer* buf = last->buffer;
  if (buf->n_datas >= 1 && buf->datas[0].data && buf->datas[0].chunk) {
    const spa_data& d = buf->datas[0];
    const spa_chunk& c = *d.chunk;
    std::lock_guard lock(s->mu);
    const int64_t stride = c.stride > 0 ? c.stride : s->width * 4;
    const uint32_t offset = std::min(c.offset, d.maxsize);
    if ((c.flags & SPA_CHUNK_FLAG_CORRUPTED) == 0 && c.size > 0 &&
        copy_frame(static_cast<const uint8_t*>(d.data) + offset, d.maxsize - offset, s->width,
                   s->height, stride, order_of(s->format), s->latest)) {
      s->latest.seq = ++s->seq;
      s->cv.notify_all();
    }
  }
  pw_stream_queue_buffer(s->pw, last);
}

const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.param_changed = on_param_changed;
  e.process = on_process;
  return e;
}();

std::string object_path(const gdbus::Variant& reply) {
  const gchar* path = nullptr;
  g_variant_get(reply.get(), "(&o)", &path);
  return path ? path : "";
}

}  // namespace

Result<std::vector<MutterMonitor>> mutter_monitors() {
  CADREM_ASSIGN(auto bus, gdbus::connect_session());
  CADREM_ASSIGN(auto reply,
                gdbus::call(bus.get(), gdbus::kDisplayConfigName, "/org/gnome/Mutter/DisplayConfig",
                            "org.gnome.Mutter.DisplayConfig", "GetCurrentState", nullptr));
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
          gboolean current = FALSE;
          g_variant_lookup(mode_props, "is-current", "b", &current);
          g_variant_unref(scales);
          g_variant_unref(mode_props);
          if (current) out = {w, h};
        }
      }
      g_variant_iter_free(modes);
      if (out.first > 0) return out;
    }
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
    if (g_variant_n_children(connectors.get()) == 0) continue;
    gdbus::Variant first(g_variant_get_child_value(connectors.get(), 0));
    const gchar *conn = nullptr, *vendor = nullptr, *product = nullptr, *serial = nullptr;
    g_variant_get(first.get(), "(&s&s&s&s)", &conn, &vendor, &product, &serial);
    auto [w, h] = mode_size(conn);
    if (w <= 0 || h <= 0) continue;
    // A quarter turn swaps the sides.
    if (transform % 2 == 1) std::swap(w, h);
    if (layout_mode == 2 && scale > 0) {
      w = int64_t(double(w) / scale + 0.5);
      h = int64_t(double(h) / scale + 0.5);
    }
    out.push_back(MutterMonitor{conn, Rect{x, y, w, h}, primary != FALSE});
  }
  if (out.empty()) return fail(kDisplayUnavailable, "mutter reports no monitor");
  bool any = false;
  for (auto& m : out) {
    if (m.primary && any) m.primary = false;
    any = any || m.primary;
  }
  if (!any) out.front().primary = true;
  return out;
}

Result<std::shared_ptr<MutterSession>> MutterSession::open() {
  std::call_once(pw_once, [] { pw_init(nullptr, nullptr); });
  // Without mutter on the bus, say so rather than which call failed first.
  CADREM_TRY(mutter_available());
  CADREM_ASSIGN(auto monitors, mutter_monitors());
  std::shared_ptr<MutterSession> s(new MutterSession());
  s->monitors_ = std::move(monitors);
  s->impl_ = std::make_unique<Impl>();
  Impl& im = *s->impl_;
  im.self = s.get();
  CADREM_ASSIGN(im.bus, gdbus::connect_session());
  GDBusConnection* c = im.bus.get();
  im.ctx = g_main_context_new();
  im.loop = g_main_loop_new(im.ctx, FALSE);

  // Signals are delivered on the context that is the thread's default when subscribing; the
  // GLib thread runs it once everything is subscribed.
  g_main_context_push_thread_default(im.ctx);
  auto setup = [&]() -> Status {
    im.owner_sub = g_dbus_connection_signal_subscribe(
        c, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
        "/org/freedesktop/DBus", gdbus::kRemoteDesktopName, G_DBUS_SIGNAL_FLAGS_NONE,
        on_owner_changed, &im, nullptr);
    CADREM_ASSIGN(auto rd, gdbus::call(c, gdbus::kRemoteDesktopName, kRdPath, kRdIface,
                                       "CreateSession", nullptr, "(o)"));
    im.rd_session = object_path(rd);
    im.closed_sub = g_dbus_connection_signal_subscribe(
        c, nullptr, kRdSessionIface, "Closed", im.rd_session.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_closed, &im, nullptr);
    CADREM_ASSIGN(auto sid, gdbus::property(c, gdbus::kRemoteDesktopName, im.rd_session.c_str(),
                                            kRdSessionIface, "SessionId"));
    if (!g_variant_is_of_type(sid.get(), G_VARIANT_TYPE_STRING)) {
      return fail(kDisplayRequestFailed, "SessionId: not a string");
    }
    GVariantBuilder opts;
    g_variant_builder_init(&opts, G_VARIANT_TYPE("a{sv}"));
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
      auto stream = std::make_unique<Stream>();
      stream->owner = &im;
      stream->path = object_path(st);
      stream->added_sub = g_dbus_connection_signal_subscribe(
          c, nullptr, kScStreamIface, "PipeWireStreamAdded", stream->path.c_str(), nullptr,
          G_DBUS_SIGNAL_FLAGS_NONE, on_stream_added, stream.get(), nullptr);
      im.streams.push_back(std::move(stream));
    }
    CADREM_TRY(gdbus::call(c, gdbus::kRemoteDesktopName, im.rd_session.c_str(), kRdSessionIface,
                           "Start", nullptr));
    return ok();
  };
  Status set = setup();
  g_main_context_pop_thread_default(im.ctx);
  im.glib = std::thread([loop = im.loop, ctx = im.ctx] {
    g_main_context_push_thread_default(ctx);
    g_main_loop_run(loop);
    g_main_context_pop_thread_default(ctx);
  });
  if (!set) return std::unexpected(set.error());  // the destructor stops what was made

  for (auto& st : im.streams) {
    std::unique_lock lock(st->mu);
    if (!st->cv.wait_for(lock, kNodeWait, [&] { return st->have_node || s->closed(); })) {
      return fail(kDisplayRequestFailed, "no PipeWire stream for " + st->path);
    }
    if (s->closed()) return fail(kMutterSessionClosed);
  }

  im.pw_loop = pw_thread_loop_new("cadrem-cast", nullptr);
  if (!im.pw_loop) return fail(kDisplayUnavailable, "PipeWire thread loop");
  im.pw_ctx = pw_context_new(pw_thread_loop_get_loop(im.pw_loop), nullptr, 0);
  if (!im.pw_ctx) return fail(kDisplayUnavailable, "PipeWire context");
  if (pw_thread_loop_start(im.pw_loop) < 0) return fail(kDisplayUnavailable, "PipeWire thread");
  pw_thread_loop_lock(im.pw_loop);
  auto connect = [&]() -> Status {
    im.core = pw_context_connect(im.pw_ctx, nullptr, 0);
    if (!im.core) return fail(kDisplayUnavailable, "no PipeWire daemon answers");
    for (auto& st : im.streams) {
      st->pw = pw_stream_new(im.core, "cadrem-capture",
                             pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                               "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
      if (!st->pw) return fail(kDisplayUnavailable, "PipeWire stream");
      pw_stream_add_listener(st->pw, &st->listener, &kStreamEvents, st.get());
      uint8_t buf[1024];
      spa_pod_builder b{};
      spa_pod_builder_init(&b, buf, sizeof buf);
      spa_pod_frame f{};
      spa_pod_builder_push_object(&b, &f, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat);
      spa_pod_builder_add(&b, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                          SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
                          SPA_FORMAT_VIDEO_format,
                          SPA_POD_CHOICE_ENUM_Id(5, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx,
                                                 SPA_VIDEO_FORMAT_BGRA, SPA_VIDEO_FORMAT_RGBx,
                                                 SPA_VIDEO_FORMAT_RGBA),
                          0);
      const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_pop(&b, &f))};
      uint32_t node = 0;
      {
        std::lock_guard lock(st->mu);
        node = st->node;
      }
      if (pw_stream_connect(
              st->pw, PW_DIRECTION_INPUT, node,
              pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params,
              1) < 0) {
        return fail(kDisplayUnavailable, "PipeWire stream connect");
      }
    }
    return ok();
  };
  Status connected = connect();
  pw_thread_loop_unlock(im.pw_loop);
  if (!connected) return std::unexpected(connected.error());
  return s;
}

Result<std::shared_ptr<MutterSession>> MutterSession::shared() {
  static std::mutex mu;
  static std::weak_ptr<MutterSession> current;
  std::lock_guard lock(mu);
  if (auto s = current.lock(); s && !s->closed()) return s;
  CADREM_ASSIGN(auto s, open());
  current = s;
  return s;
}

MutterSession::~MutterSession() {
  close();
  if (!impl_) return;
  Impl& im = *impl_;
  if (im.pw_loop) pw_thread_loop_stop(im.pw_loop);
  for (auto& st : im.streams) {
    if (st->pw) pw_stream_destroy(st->pw);
    std::lock_guard lock(st->mu);
    secure_wipe(st->latest.data);
  }
  if (im.core) pw_core_disconnect(im.core);
  if (im.pw_ctx) pw_context_destroy(im.pw_ctx);
  if (im.pw_loop) pw_thread_loop_destroy(im.pw_loop);
  if (im.loop) g_main_loop_quit(im.loop);
  if (im.glib.joinable()) im.glib.join();
  if (im.bus) {
    for (auto& st : im.streams) {
      if (st->added_sub) g_dbus_connection_signal_unsubscribe(im.bus.get(), st->added_sub);
    }
    if (im.closed_sub) g_dbus_connection_signal_unsubscribe(im.bus.get(), im.closed_sub);
    if (im.owner_sub) g_dbus_connection_signal_unsubscribe(im.bus.get(), im.owner_sub);
    g_dbus_connection_close_sync(im.bus.get(), nullptr, nullptr);
  }
  if (im.loop) g_main_loop_unref(im.loop);
  // Unsubscribing left idle sources behind; they go with the context.
  if (im.ctx) g_main_context_unref(im.ctx);
}

void MutterSession::close() {
  if (!impl_) return;
  Impl& im = *impl_;
  {
    std::lock_guard lock(im.close_mu);
    if (im.stopped) return;
    im.stopped = true;
  }
  const bool was_closed = closed_.exchange(true);
  // Closed by mutter: its session is gone already.
  if (!was_closed && im.bus && !im.rd_session.empty()) {
    auto stopped = gdbus::call(im.bus.get(), gdbus::kRemoteDesktopName, im.rd_session.c_str(),
                               kRdSessionIface, "Stop", nullptr);
    (void)stopped;  // a session that is gone already is stopped
  }
  im.wake_all();
}

Result<RawFrame> MutterSession::frame(size_t i, std::chrono::milliseconds first_wait) {
  if (!impl_ || i >= impl_->streams.size()) return fail(kDisplayUnavailable, "no such monitor");
  Stream& st = *impl_->streams[i];
  std::unique_lock lock(st.mu);
  st.cv.wait_for(lock, first_wait, [&] { return st.seq > 0 || closed(); });
  if (closed()) return fail(kMutterSessionClosed);
  if (st.seq == 0) return fail(kDisplayRequestFailed, "no frame from the compositor yet");
  RawFrame copy;
  copy.width = st.latest.width;
  copy.height = st.latest.height;
  copy.stride = st.latest.stride;
  copy.order = st.latest.order;
  copy.seq = st.latest.seq;
  copy.data = st.latest.data;
  return copy;
}

std::pair<int64_t, int64_t> MutterSession::stream_size(size_t i) {
  if (!impl_ || i >= impl_->streams.size()) return {0, 0};
  Stream& st = *impl_->streams[i];
  std::lock_guard lock(st.mu);
  return {st.width, st.height};
}

uint64_t MutterSession::frames(size_t i) {
  if (!impl_ || i >= impl_->streams.size()) return 0;
  Stream& st = *impl_->streams[i];
  std::lock_guard lock(st.mu);
  return st.seq;
}

Status MutterSession::input(const char* method, GVariant* args) {
  if (closed()) {
    if (args) g_variant_unref(g_variant_ref_sink(args));
    return fail(kMutterSessionClosed);
  }
  auto r = gdbus::call(impl_->bus.get(), gdbus::kRemoteDesktopName, impl_->rd_session.c_str(),
                       kRdSessionIface, method, args);
  if (!r) {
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
  return input("NotifyPointerButton", g_variant_new("(ib)", evdev, gboolean(pressed)));
}

Status MutterSession::key(uint32_t evdev, bool pressed) {
  // The seat's keyboard appears with the first key of the session, and that key is lost: a
  // Shift press and release makes it appear, and the compositor gets time to hand out focus.
  if (!warmed_.exchange(true)) {
    CADREM_TRY(input("NotifyKeyboardKeycode", g_variant_new("(ub)", guint32(KEY_LEFTSHIFT), TRUE)));
    CADREM_TRY(
        input("NotifyKeyboardKeycode", g_variant_new("(ub)", guint32(KEY_LEFTSHIFT), FALSE)));
    std::this_thread::sleep_for(kKeyboardWarmUp);  // real clock: the compositor's own pace
  }
  return input("NotifyKeyboardKeycode", g_variant_new("(ub)", evdev, gboolean(pressed)));
}

Status MutterSession::scroll(uint32_t axis, int32_t steps) {
  return input("NotifyPointerAxisDiscrete", g_variant_new("(ui)", axis, steps));
}

}  // namespace cadrem::platform
