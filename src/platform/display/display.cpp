/*
 * Talks to an X11 server over XCB and turns its replies into plain facts about monitors, windows,
 * the pointer and the cursor. Opening a Display connects, picks the screen, interns the atoms and
 * probes the extensions once; the later queries rely on those stored atoms and flags. Where
 * several answers are needed, requests are sent together and their replies read afterwards, so the
 * cost is about one round trip. Property reads treat a missing or mistyped property as empty,
 * while core requests report failure to the caller. Changes to windows go out as checked requests,
 * or as messages to the root window for the window manager to act on.
 */
#include "platform/display/display.h"

#include <dlfcn.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/render.h>
#include <xcb/res.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/utf8.h"
#include "platform/display/x11.h"

namespace cadrem::platform {
namespace {

// Position matters: open() stores the atom of entry i in atoms[i], and the rest of the code looks
// it up by constants such as kWmState. Reordering this list without those constants would make
// lookups use the wrong atom.
constexpr const char* kAtomNames[kAtomCount] = {
    "_NET_CLIENT_LIST",
    "_NET_ACTIVE_WINDOW",
    "_NET_CURRENT_DESKTOP",
    "_NET_WM_DESKTOP",
    "_NET_WM_NAME",
    "UTF8_STRING",
    "_NET_WM_STATE",
    "_NET_WM_STATE_HIDDEN",
    "_NET_WM_STATE_SKIP_TASKBAR",
    "_NET_WM_WINDOW_TYPE",
    "_NET_WM_WINDOW_TYPE_NORMAL",
    "_NET_WM_WINDOW_TYPE_DIALOG",
    "WM_STATE",
    "WM_CHANGE_STATE",
    "_NET_SUPPORTING_WM_CHECK",
};

// Window types that never stand for an application window of their own.
constexpr const char* kToolTypes[] = {
    "_NET_WM_WINDOW_TYPE_DESKTOP",       "_NET_WM_WINDOW_TYPE_DOCK",
    "_NET_WM_WINDOW_TYPE_TOOLBAR",       "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",       "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",       "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",         "_NET_WM_WINDOW_TYPE_DND",
};
constexpr size_t kToolTypeCount = std::size(kToolTypes);

// The ICCCM value for an iconified window. It is read from WM_STATE and also sent in
// WM_CHANGE_STATE.
constexpr uint32_t kIconicState = 3;

// XCB caches this answer per connection and owns the reply, so it must not be freed. The first
// call waits if the answer to a prefetch has not arrived yet.
bool has_extension(xcb_connection_t* c, xcb_extension_t* ext) {
  const xcb_query_extension_reply_t* d = xcb_get_extension_data(c, ext);
  return d != nullptr && d->present;
}

// The server assigns event numbers to extensions at run time, so an extension's events are
// recognised by this base plus an offset. Without extension data the result is 0.
uint8_t first_event(xcb_connection_t* c, xcb_extension_t* ext) {
  const xcb_query_extension_reply_t* d = xcb_get_extension_data(c, ext);
  return d ? d->first_event : 0;
}

// Property values of format 32 as a list.
std::vector<uint32_t> values32(const xcb_get_property_reply_t* r) {
  // A null reply, an absent property (format 0) and a property of another width all give an empty
  // list, so callers need a single check.
  if (!r || r->format != 32) return {};
  const auto* p = static_cast<const uint32_t*>(xcb_get_property_value(r));
  // The length is in bytes: 12 bytes make 3 values. XCB delivers format 32 as packed 32-bit items,
  // also on 64-bit systems.
  int n = xcb_get_property_value_length(r) / 4;
  return std::vector<uint32_t>(p, p + std::max(n, 0));
}

// The view points into the reply's memory, so the reply must outlive it.
std::string_view bytes8(const xcb_get_property_reply_t* r) {
  if (!r || r->format != 8) return {};
  return std::string_view(static_cast<const char*>(xcb_get_property_value(r)),
                          static_cast<size_t>(std::max(xcb_get_property_value_length(r), 0)));
}

// A Latin-1 byte is its own code point: 0xE9 becomes U+00E9, the bytes C3 A9. The loop variable is
// unsigned because a signed char would turn bytes from 0x80 up into negative values.
std::string latin1_to_utf8(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) utf8_append(out, ch);
  return out;
}

// With no place given for the error, XCB discards it and returns null. A vanished window therefore
// looks like a window without the property.
XPtr<xcb_get_property_reply_t> property_reply(xcb_connection_t* c, xcb_get_property_cookie_t ck) {
  return XPtr<xcb_get_property_reply_t>(xcb_get_property_reply(c, ck, nullptr));
}

}  // namespace

// Takes the cookie of a `_checked` request and blocks until the server has dealt with it. Errors
// of unchecked requests do not come back this way.
Status x_check(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  XPtr<xcb_generic_error_t> err(xcb_request_check(c, cookie));
  if (err) {
    // XCB_WINDOW and XCB_DRAWABLE are here the core protocol's error codes for a bad window or
    // drawable: the id no longer names anything.
    if (err->error_code == XCB_WINDOW || err->error_code == XCB_DRAWABLE) {
      return fail(kDisplayWindowGone);
    }
    return fail(kDisplayRequestFailed, "X error " + std::to_string(err->error_code));
  }
  // A broken connection also yields no error object, so it has to be told apart from success here.
  if (xcb_connection_has_error(c)) return fail(kDisplayRequestFailed, "connection lost");
  return ok();
}

}  // namespace cadrem::platform

// The lock of the program, exported from executables: the capture module links its own copy of
// this layer and must take the program's lock, not a second one of its own.
extern "C" __attribute__((visibility("default"))) void* cadrem_x_connect_lock() {
  // Created on the first call, with thread-safe initialisation, and shared by all callers of this
  // copy of the function.
  static std::mutex mu;
  return &mu;
}

namespace cadrem::platform {

xcb_connection_t* x_connect(const char* name, int* screen) {
  // The lock is resolved once per copy of this layer. The lookup by name searches the global
  // scope, where the executable comes first, so a loaded module finds the program's function; if
  // the name is not exported, the local copy serves.
  static std::mutex* mu = [] {
    auto* program = reinterpret_cast<void* (*)()>(dlsym(RTLD_DEFAULT, "cadrem_x_connect_lock"));
    return static_cast<std::mutex*>(program ? program() : cadrem_x_connect_lock());
  }();
  // Held for the connect call only; later use of the connection is not covered by it.
  std::lock_guard lock(*mu);
  return xcb_connect(name, screen);
}

Display::Display(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because unique_ptr needs the complete Impl to destroy it.
Display::~Display() = default;

Result<std::unique_ptr<Display>> Display::open() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || *name == '\0') return fail(kDisplayUnavailable, "DISPLAY is not set");
  auto impl = std::make_unique<Impl>();
  int screen_num = 0;
  impl->c = x_connect(name, &screen_num);
  xcb_connection_t* c = impl->c;
  // xcb_connect returns an object even when it fails, so the error state is what tells, not a null
  // pointer.
  if (xcb_connection_has_error(c)) {
    return fail(kDisplayUnavailable, std::string("cannot connect to ") + name);
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // The screen number comes from the display name: ":0.1" gives 1, hence one step past the first
  // root. A number beyond the last screen runs the iterator out and fails below.
  for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem) return fail(kDisplayUnavailable, "no such screen");
  impl->screen = it.data;

  xcb_extension_t* exts[] = {&xcb_randr_id, &xcb_shm_id,    &xcb_render_id, &xcb_composite_id,
                             &xcb_res_id,   &xcb_xfixes_id, &xcb_damage_id};
  // Queues the extension queries together; otherwise each has_extension() call below would cost
  // its own round trip.
  for (auto* e : exts) xcb_prefetch_extension_data(c, e);

  xcb_intern_atom_cookie_t atom_cookies[kAtomCount];
  for (int i = 0; i < kAtomCount; ++i) {
    // The 0 means "create if missing", so a name no client has used yet still gets an atom. All
    // cookies are collected before the first reply is read.
    atom_cookies[i] = xcb_intern_atom(c, 0, std::strlen(kAtomNames[i]), kAtomNames[i]);
  }
  xcb_intern_atom_cookie_t tool_cookies[kToolTypeCount];
  for (size_t i = 0; i < kToolTypeCount; ++i) {
    tool_cookies[i] = xcb_intern_atom(c, 0, std::strlen(kToolTypes[i]), kToolTypes[i]);
  }
  for (int i = 0; i < kAtomCount; ++i) {
    XPtr<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, atom_cookies[i], nullptr));
    if (!r) return fail(kDisplayUnavailable, "cannot intern atoms");
    impl->atoms[i] = r->atom;
  }
  // tool_types has a fixed size declared elsewhere; a new entry in kToolTypes must be matched
  // there or the build stops.
  static_assert(kToolTypeCount == sizeof(impl->tool_types) / sizeof(xcb_atom_t));
  for (size_t i = 0; i < kToolTypeCount; ++i) {
    XPtr<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(c, tool_cookies[i], nullptr));
    // Unlike the atoms above, a tool type that cannot be interned does not fail the open; its slot
    // holds XCB_ATOM_NONE.
    impl->tool_types[i] = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
  }

  // Each extension is usable only if the server has it and answers the version query. That query
  // also tells the server which version this client speaks, so it comes before other requests of
  // the extension.
  if (has_extension(c, &xcb_randr_id)) {
    XPtr<xcb_randr_query_version_reply_t> v(
        xcb_randr_query_version_reply(c, xcb_randr_query_version(c, 1, 5), nullptr));
    // Monitor lists arrived in RandR 1.5: a server answering 1.4 leaves the flag false, and
    // monitors() then falls back to the whole root.
    impl->randr = v && (v->major_version > 1 || v->minor_version >= 5);
    impl->randr_event = first_event(c, &xcb_randr_id);
  }
  if (has_extension(c, &xcb_shm_id)) {
    XPtr<xcb_shm_query_version_reply_t> v(
        xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
    impl->shm = v != nullptr;
  }
  if (has_extension(c, &xcb_render_id)) {
    XPtr<xcb_render_query_version_reply_t> v(
        xcb_render_query_version_reply(c, xcb_render_query_version(c, 0, 11), nullptr));
    impl->render = v && (v->major_version > 0 || v->minor_version >= 6);
  }
  if (has_extension(c, &xcb_composite_id)) {
    XPtr<xcb_composite_query_version_reply_t> v(
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
    impl->composite = v && (v->major_version > 0 || v->minor_version >= 2);
  }
  if (has_extension(c, &xcb_res_id)) {
    XPtr<xcb_res_query_version_reply_t> v(
        xcb_res_query_version_reply(c, xcb_res_query_version(c, 1, 2), nullptr));
    // Version 1.2 added the client id query that window_pid() depends on.
    impl->res = v && (v->server_major > 1 || v->server_minor >= 2);
  }
  if (has_extension(c, &xcb_xfixes_id)) {
    XPtr<xcb_xfixes_query_version_reply_t> v(
        xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    impl->xfixes = v && v->major_version >= 2;
  }
  if (has_extension(c, &xcb_damage_id)) {
    XPtr<xcb_damage_query_version_reply_t> v(
        xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
    impl->damage = v != nullptr;
    impl->damage_event = first_event(c, &xcb_damage_id);
  }
  // The probes above read a missing reply as a missing extension, so a connection lost midway
  // would pass for a server with few features without this test.
  if (xcb_connection_has_error(c)) return fail(kDisplayUnavailable, "connection lost");
  return std::unique_ptr<Display>(new Display(std::move(impl)));
}

WindowId Display::root() const { return impl_->screen->root; }
// The size comes from the data received at connect, without a request to the server.
int64_t Display::root_width() const { return impl_->screen->width_in_pixels; }
int64_t Display::root_height() const { return impl_->screen->height_in_pixels; }

// The result has at least one monitor and exactly one primary, whatever the server reports.
Result<std::vector<Monitor>> Display::monitors() {
  std::vector<Monitor> out;
  xcb_connection_t* c = impl_->c;
  if (impl_->randr) {
    CADREM_ASSIGN(auto r,
                  x_reply<xcb_randr_get_monitors_reply_t>(c, xcb_randr_get_monitors_reply,
                                                          xcb_randr_get_monitors(c, root(), 1)));
    for (auto it = xcb_randr_get_monitors_monitors_iterator(r.get()); it.rem;
         xcb_randr_monitor_info_next(&it)) {
      if (it.data->width == 0 || it.data->height == 0) continue;
      out.push_back(Monitor{Rect{it.data->x, it.data->y, it.data->width, it.data->height},
                            it.data->primary != 0});
    }
  }
  // Covers a server without RandR 1.5 as well as a list with no monitor of nonzero size. It also
  // makes the front() below valid.
  if (out.empty()) out.push_back(Monitor{Rect{0, 0, root_width(), root_height()}, true});
  // Keeps the first primary and clears the others: flags 0,1,1 become 0,1,0. If none is set, the
  // first monitor is chosen: 0,0 becomes 1,0.
  bool seen = false;
  for (auto& m : out) {
    if (m.primary && !seen) {
      seen = true;
    } else {
      m.primary = false;
    }
  }
  if (!seen) out.front().primary = true;
  return out;
}

Result<std::vector<WindowId>> Display::client_list() {
  xcb_connection_t* c = impl_->c;
  // The length limit counts 32-bit units, so up to 65536 window ids are read. A root without the
  // property gives an empty list, not an error.
  auto ck = xcb_get_property(c, 0, root(), impl_->atoms[kNetClientList], XCB_ATOM_WINDOW, 0, 65536);
  CADREM_ASSIGN(auto r, x_reply<xcb_get_property_reply_t>(c, xcb_get_property_reply, ck));
  return values32(r.get());
}

// Asks the server which process owns the connection that created the window, instead of reading a
// property the client sets itself.
Result<uint32_t> Display::window_pid(WindowId w) {
  if (!impl_->res) return fail(kDisplayUnavailable, "no X-Resource extension");
  xcb_connection_t* c = impl_->c;
  xcb_res_client_id_spec_t spec{w, XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID};
  CADREM_ASSIGN(auto r,
                x_reply<xcb_res_query_client_ids_reply_t>(c, xcb_res_query_client_ids_reply,
                                                          xcb_res_query_client_ids(c, 1, &spec)));
  for (auto it = xcb_res_query_client_ids_ids_iterator(r.get()); it.rem;
       xcb_res_client_id_value_next(&it)) {
    // Entries of another kind, without a value or with process id 0 are passed over; the first
    // usable one wins.
    if ((it.data->spec.mask & XCB_RES_CLIENT_ID_MASK_LOCAL_CLIENT_PID) == 0) continue;
    if (xcb_res_client_id_value_value_length(it.data) < 1) continue;
    uint32_t pid = xcb_res_client_id_value_value(it.data)[0];
    if (pid != 0) return pid;
  }
  return fail(kDisplayRequestFailed, "no process id for the window's client");
}

Result<WindowFacts> Display::window_facts(WindowId w) {
  xcb_connection_t* c = impl_->c;
  const auto& a = impl_->atoms;
  auto c_attr = xcb_get_window_attributes(c, w);
  auto c_geom = xcb_get_geometry(c, w);
  // Geometry is relative to the parent, which is often a window manager's frame. Translating the
  // window's own origin gives its position on the root.
  auto c_pos = xcb_translate_coordinates(c, w, root(), 0, 0);
  auto c_wm_state = xcb_get_property(c, 0, w, a[kWmState], a[kWmState], 0, 2);
  auto c_net_state = xcb_get_property(c, 0, w, a[kNetWmState], XCB_ATOM_ATOM, 0, 64);
  auto c_type = xcb_get_property(c, 0, w, a[kNetWmWindowType], XCB_ATOM_ATOM, 0, 64);
  auto c_transient = xcb_get_property(c, 0, w, XCB_ATOM_WM_TRANSIENT_FOR, XCB_ATOM_WINDOW, 0, 1);
  auto c_desktop = xcb_get_property(c, 0, w, a[kNetWmDesktop], XCB_ATOM_CARDINAL, 0, 1);
  // A title of kTitleUnits UTF-16 units takes at most four bytes per unit.
  auto c_net_name = xcb_get_property(c, 0, w, a[kNetWmName], a[kUtf8String], 0, 512);
  // Any type is accepted because WM_NAME may be plain STRING or UTF-8; the type in the reply picks
  // the decoding below.
  auto c_name = xcb_get_property(c, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 512);
  auto c_class = xcb_get_property(c, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);

  const auto& tool_atoms = impl_->tool_types;
  auto attr =
      x_reply<xcb_get_window_attributes_reply_t>(c, xcb_get_window_attributes_reply, c_attr);
  auto geom = x_reply<xcb_get_geometry_reply_t>(c, xcb_get_geometry_reply, c_geom);
  auto pos = x_reply<xcb_translate_coordinates_reply_t>(c, xcb_translate_coordinates_reply, c_pos);
  auto wm_state = property_reply(c, c_wm_state);
  auto net_state = property_reply(c, c_net_state);
  auto type = property_reply(c, c_type);
  auto transient = property_reply(c, c_transient);
  auto desktop = property_reply(c, c_desktop);
  auto net_name = property_reply(c, c_net_name);
  auto name = property_reply(c, c_name);
  auto wm_class = property_reply(c, c_class);
  // Only these three replies are required. They are tested after all replies are collected, so an
  // early return leaves none unread.
  if (!attr) return std::unexpected(attr.error());
  if (!geom) return std::unexpected(geom.error());
  if (!pos) return std::unexpected(pos.error());

  WindowFacts f;
  f.viewable = (*attr)->map_state == XCB_MAP_STATE_VIEWABLE;
  f.override_redirect = (*attr)->override_redirect != 0;
  f.rect = Rect{(*pos)->dst_x, (*pos)->dst_y, (*geom)->width, (*geom)->height};

  auto ws = values32(wm_state.get());
  // The first value of WM_STATE is the state. Either this or the hidden state below is enough to
  // call the window iconic.
  if (!ws.empty() && ws[0] == kIconicState) f.iconic = true;
  bool skip_taskbar = false;
  for (uint32_t s : values32(net_state.get())) {
    if (s == a[kNetWmStateHidden]) f.iconic = true;
    if (s == a[kNetWmStateSkipTaskbar]) skip_taskbar = true;
  }
  // EWMH: the first type in the list that is understood decides.
  for (uint32_t t : values32(type.get())) {
    if (t == a[kNetWmWindowTypeNormal]) {
      f.normal_type = true;
      break;
    }
    // A dialog ends the search with neither flag set: for the list unknown, DIALOG, DOCK the later
    // DOCK is not looked at.
    if (t == a[kNetWmWindowTypeDialog]) break;
    if (std::find(std::begin(tool_atoms), std::end(tool_atoms), t) != std::end(tool_atoms)) {
      f.tool_like = true;
      break;
    }
  }
  // Applies on top of the type, so a window can be both normal_type and tool_like.
  if (skip_taskbar) f.tool_like = true;
  auto tr = values32(transient.get());
  f.transient_for = !tr.empty() && tr[0] != XCB_WINDOW_NONE;
  auto dk = values32(desktop.get());
  // Copied as it stands, including 0xFFFFFFFF, which EWMH uses for "on all desktops". Without the
  // property the field keeps its default.
  if (!dk.empty()) f.desktop = dk[0];

  // When the type differs from the requested one, the server returns the actual type and no value,
  // hence the test of both type and format.
  if (net_name && net_name->type == a[kUtf8String] && net_name->format == 8) {
    f.title = clean_text(bytes8(net_name.get()), kTitleUnits);
  }
  // The older name is used also when the UTF-8 title exists but is empty after cleaning.
  if (f.title.empty() && name && name->format == 8) {
    std::string_view raw = bytes8(name.get());
    f.title = clean_text(name->type == a[kUtf8String] ? std::string(raw) : latin1_to_utf8(raw),
                         kTitleUnits);
  }
  std::string_view cls = bytes8(wm_class.get());
  // WM_CLASS holds two strings, each ended by a zero byte: "term\0Term\0" yields "Term". With no
  // zero byte the class stays empty; if only the last one is missing, the rest of the value is
  // taken.
  size_t nul = cls.find('\0');
  if (nul != std::string_view::npos) {
    cls.remove_prefix(nul + 1);
    f.wm_class = clean_text(latin1_to_utf8(cls.substr(0, cls.find('\0'))), kClassUnits);
  }
  return f;
}

std::optional<uint32_t> Display::current_desktop() {
  xcb_connection_t* c = impl_->c;
  auto r = property_reply(
      c, xcb_get_property(c, 0, root(), impl_->atoms[kNetCurrentDesktop], XCB_ATOM_CARDINAL, 0, 1));
  auto v = values32(r.get());
  if (v.empty()) return std::nullopt;
  return v[0];
}

// No property, a failed read and an explicit "none" all come back as nullopt.
std::optional<WindowId> Display::active_window() {
  xcb_connection_t* c = impl_->c;
  auto r = property_reply(
      c, xcb_get_property(c, 0, root(), impl_->atoms[kNetActiveWindow], XCB_ATOM_WINDOW, 0, 1));
  auto v = values32(r.get());
  if (v.empty() || v[0] == XCB_WINDOW_NONE) return std::nullopt;
  return v[0];
}

bool Display::has_window_manager() {
  xcb_connection_t* c = impl_->c;
  xcb_atom_t check = impl_->atoms[kNetSupportingWmCheck];
  auto r = property_reply(c, xcb_get_property(c, 0, root(), check, XCB_ATOM_WINDOW, 0, 1));
  auto v = values32(r.get());
  if (v.empty() || v[0] == XCB_WINDOW_NONE) return false;
  // A stale property names a window that no longer points at itself.
  auto own = property_reply(c, xcb_get_property(c, 0, v[0], check, XCB_ATOM_WINDOW, 0, 1));
  auto w = values32(own.get());
  // If the named window is gone, the reply is null, the list is empty and the answer is false.
  return !w.empty() && w[0] == v[0];
}

// Climbs parent by parent to the direct child of the root. For a client inside a frame, the first
// pass sees the frame as parent, the second sees the root and returns the frame.
Result<WindowId> Display::top_level(WindowId w) {
  xcb_connection_t* c = impl_->c;
  // Each query is a separate snapshot and windows can be reparented in between, so the bound
  // guarantees an end.
  for (int depth = 0; depth < 64; ++depth) {
    CADREM_ASSIGN(auto r,
                  x_reply<xcb_query_tree_reply_t>(c, xcb_query_tree_reply, xcb_query_tree(c, w)));
    if (w == root()) return fail(kDisplayWindowGone, "the root has no top level");
    if (r->parent == root()) return w;
    if (r->parent == XCB_WINDOW_NONE) return fail(kDisplayWindowGone);
    w = r->parent;
  }
  return fail(kDisplayRequestFailed, "window tree too deep");
}

namespace {
// The event is delivered to the root while ev.window names the window it concerns. Success means
// the server accepted the event, not that a window manager acted on it.
Status send_root_message(Display::Impl& impl, WindowId w, xcb_atom_t type, uint32_t d0, uint32_t d1,
                         uint32_t d2) {
  xcb_client_message_event_t ev;
  std::memset(&ev, 0, sizeof ev);
  ev.response_type = XCB_CLIENT_MESSAGE;
  ev.format = 32;
  ev.window = w;
  ev.type = type;
  ev.data.data32[0] = d0;
  ev.data.data32[1] = d1;
  ev.data.data32[2] = d2;
  // The server protocol carries events as exactly 32 bytes, and xcb_send_event copies that many
  // from the pointer.
  static_assert(sizeof ev == 32);
  return x_check(impl.c, xcb_send_event_checked(impl.c, 0, impl.screen->root,
                                                XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT |
                                                    XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                                                reinterpret_cast<const char*>(&ev)));
}
}  // namespace

Status Display::iconify(WindowId w) {
  return send_root_message(*impl_, w, impl_->atoms[kWmChangeState], kIconicState, 0, 0);
}

// If sending the message fails, the map request is not made and that error is returned.
Status Display::activate(WindowId w) {
  // Source indication 2 (a pager): the user asked for it, so focus-stealing rules do not apply.
  CADREM_TRY(send_root_message(*impl_, w, impl_->atoms[kNetActiveWindow], 2, XCB_CURRENT_TIME, 0));
  // A manager that ignores the message still sees the map request; without one it maps.
  return map(w);
}

Status Display::map(WindowId w) { return x_check(impl_->c, xcb_map_window_checked(impl_->c, w)); }
Status Display::unmap(WindowId w) {
  return x_check(impl_->c, xcb_unmap_window_checked(impl_->c, w));
}

Result<Pointer> Display::pointer() {
  xcb_connection_t* c = impl_->c;
  CADREM_ASSIGN(auto r, x_reply<xcb_query_pointer_reply_t>(c, xcb_query_pointer_reply,
                                                           xcb_query_pointer(c, root())));
  // On another screen the pointer has no meaningful position relative to this root.
  if (!r->same_screen) return fail(kDisplayRequestFailed, "pointer on another screen");
  // The child is the root's direct child under the pointer, so possibly a frame, or 0 over the
  // bare root.
  return Pointer{r->root_x, r->root_y, r->child};
}

Result<CursorImage> Display::cursor_image() {
  if (!impl_->xfixes) return fail(kDisplayUnavailable, "no XFIXES extension");
  xcb_connection_t* c = impl_->c;
  CADREM_ASSIGN(auto r, x_reply<xcb_xfixes_get_cursor_image_reply_t>(
                            c, xcb_xfixes_get_cursor_image_reply, xcb_xfixes_get_cursor_image(c)));
  CursorImage img;
  // This is the position of the hotspot on the screen; the image's left edge lies at x - hot_x and
  // its top at y - hot_y.
  img.x = r->x;
  img.y = r->y;
  img.hot_x = r->xhot;
  img.hot_y = r->yhot;
  img.width = r->width;
  img.height = r->height;
  int n = xcb_xfixes_get_cursor_image_cursor_image_length(r.get());
  // The size limits come first so that the product stays small, at most 1048576. The pixel count
  // must then match it, since n values are copied below.
  if (img.width <= 0 || img.height <= 0 || img.width > 1024 || img.height > 1024 ||
      n != img.width * img.height) {
    return fail(kDisplayRequestFailed, "malformed cursor image");
  }
  const uint32_t* p = xcb_xfixes_get_cursor_image_cursor_image(r.get());
  img.argb.assign(p, p + n);
  return img;
}

int Display::dpi() {
  xcb_connection_t* c = impl_->c;
  auto r = property_reply(
      c, xcb_get_property(c, 0, root(), XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, 16384));
  int d = parse_xft_dpi(bytes8(r.get()));
  // 96 is the customary default, used when the resource is absent or unusable.
  return d > 0 ? d : 96;
}

// The focus itself is not used. The server handles a connection's requests in order, so this reply
// shows that the earlier ones have been processed.
Status Display::sync() {
  xcb_connection_t* c = impl_->c;
  XPtr<xcb_get_input_focus_reply_t> r(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (!r) return fail(kDisplayRequestFailed, "connection lost");
  return ok();
}

// Returns 0 for "no usable value". "Xft.dpi:\t144" gives 144, and "Xft.dpi: 96.5" gives 96 because
// parsing stops at the dot.
int parse_xft_dpi(std::string_view res) {
  constexpr std::string_view kKey = "Xft.dpi:";
  while (!res.empty()) {
    size_t eol = res.find('\n');
    std::string_view line = res.substr(0, eol);
    res = eol == std::string_view::npos ? std::string_view() : res.substr(eol + 1);
    if (!line.starts_with(kKey)) continue;
    line.remove_prefix(kKey.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    int v = 0;
    auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
    if (ec != std::errc() || end == line.data()) return 0;
    // The first matching line decides, even when its value is out of range: 5000 gives 0 and later
    // lines are not tried.
    return v >= 1 && v <= 2000 ? v : 0;
  }
  return 0;
}

// Produces valid UTF-8 that fits in `units` UTF-16 units, stopping early at a zero character.
std::string clean_text(std::string_view raw, size_t units) {
  std::string out;
  size_t used = 0;
  while (!raw.empty()) {
    uint32_t cp = 0;
    size_t n = utf8_decode(raw, cp);
    if (n == 0) {
      // An undecodable byte becomes one replacement character and a single byte is skipped, so the
      // loop advances and can pick up the next valid character.
      cp = 0xFFFD;
      n = 1;
    }
    if (cp == 0) break;
    // Code points from U+10000 up take a surrogate pair in UTF-16. With a limit of 3, two letters
    // and an emoji need 4, so the result is the two letters; a pair is not split.
    size_t need = cp >= 0x10000 ? 2 : 1;
    if (used + need > units) break;
    used += need;
    utf8_append(out, cp);
    raw.remove_prefix(n);
  }
  return out;
}

}  // namespace cadrem::platform
