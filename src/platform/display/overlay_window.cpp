/*
 * Puts a borderless window over an area of the screen, lets the caller draw into a back buffer,
 * and turns X events into OverlayEvents. open() creates the window and the buffer, waits for the
 * mapping and only then tries to grab the keyboard. The caller draws through pixels() and
 * stride(), and present() copies a rectangle of that to the screen, from shared memory or in bands
 * through the socket. Events pass through translate() into the pending queue, from which
 * next_event() hands them out in order. All of this runs on the Display's own connection, so
 * reading events here takes them off that connection's queue.
 */
#include "platform/display/overlay_window.h"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>

#include <bit>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "core/secret_bytes.h"
#include "platform/display/x11.h"

namespace cadrem::platform {
namespace {

using Clock = std::chrono::steady_clock;

// Glyphs of the standard cursor font: the crosshair and its mask.
constexpr uint16_t kCrosshairGlyph = 34;

}  // namespace

// Holds a reference into the Display, which must therefore outlive the overlay. Ids and flags
// start at zero and are set as open() gets on, so the destructor can clean up after an open() that
// stopped halfway.
struct OverlayWindow::Impl {
  Display::Impl& x;
  xcb_connection_t* c;
  xcb_window_t window = 0;
  xcb_gcontext_t gc = 0;
  xcb_cursor_t cursor = 0;
  int64_t width = 0, height = 0;
  bool keyboard_grabbed = false;

  // Back buffer, in shared memory when the server can take it from there.
  uint8_t* pixels = nullptr;
  // Size of the buffer in bytes, width * height * 4, whether it lies in the shared segment or in
  // heap.
  size_t size = 0;
  xcb_shm_seg_t seg = 0;
  bool shm = false;
  std::vector<uint8_t> heap;

  // Keyboard map, for turning key codes into keysyms.
  uint8_t min_keycode = 0;
  int per_keycode = 0;
  std::vector<xcb_keysym_t> keysyms;

  // Translated events not yet handed out, oldest first; open() may already put some here while it
  // waits for the window.
  std::deque<OverlayEvent> pending;

  explicit Impl(Display& d) : x(d.impl()), c(d.impl().c) {}

  ~Impl() {
    if (keyboard_grabbed) xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
    if (window) xcb_destroy_window(c, window);
    if (gc) xcb_free_gc(c, gc);
    if (cursor) xcb_free_cursor(c, cursor);
    // The wipe has to come before shmdt, after which the address is no longer mapped.
    if (pixels) secure_wipe(pixels, size);
    if (shm) {
      xcb_shm_detach(c, seg);
      shmdt(pixels);
    }
    // Waits for a reply, so that the server has handled the requests above, the window's removal
    // among them, before the destructor returns.
    XPtr<xcb_get_input_focus_reply_t> r(
        xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  }

  // Tries a shared segment first and falls back to zeroed heap memory when any step fails;
  // present() chooses its path by the shm flag set here. An area of 1920 × 1080 takes 8,294,400
  // bytes.
  void alloc_buffer() {
    size = size_t(width) * size_t(height) * 4;
    if (x.shm) {
      int id = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
      void* p = id >= 0 ? shmat(id, nullptr, 0) : reinterpret_cast<void*>(-1);
      if (p != reinterpret_cast<void*>(-1)) {
        xcb_shm_seg_t s = xcb_generate_id(c);
        // The last argument attaches the segment read-only, as the server only reads from it.
        auto st = x_check(c, xcb_shm_attach_checked(c, s, id, 1));
        // Marks the segment for removal once the attach has been answered; it lives on until the
        // last side detaches, so it cannot outlast both processes. Doing this before the server
        // attached could make the attach fail.
        shmctl(id, IPC_RMID, nullptr);
        if (st) {
          seg = s;
          shm = true;
          pixels = static_cast<uint8_t*>(p);
          return;
        }
        shmdt(p);
      } else if (id >= 0) {
        shmctl(id, IPC_RMID, nullptr);
      }
    }
    heap.assign(size, 0);
    pixels = heap.data();
  }

  // Looks only at the first column, the keysym without modifiers; Shift is reported separately in
  // the event. With min_keycode 8 and per_keycode 7, code 9 reads index 7. A code outside the map,
  // or a map that was never loaded, gives 0.
  uint32_t keysym(uint8_t code) const {
    int i = (int(code) - int(min_keycode)) * per_keycode;
    if (per_keycode <= 0 || i < 0 || size_t(i) >= keysyms.size()) return 0;
    return keysyms[size_t(i)];
  }

  // Gives nothing for events the caller need not see, and both callers then drop them. The mask
  // 0x7F strips the bit that marks events sent by another client.
  std::optional<OverlayEvent> translate(const xcb_generic_event_t* ev) {
    using K = OverlayEvent::Kind;
    const uint8_t type = ev->response_type & 0x7F;
    OverlayEvent out;
    switch (type) {
      case XCB_EXPOSE:
        out.kind = K::kExpose;
        return out;
      case XCB_KEY_PRESS: {
        auto* k = reinterpret_cast<const xcb_key_press_event_t*>(ev);
        out.kind = K::kKeyPress;
        out.keysym = keysym(k->detail);
        out.shift = (k->state & XCB_MOD_MASK_SHIFT) != 0;
        return out;
      }
      case XCB_BUTTON_PRESS:
      case XCB_BUTTON_RELEASE: {
        auto* b = reinterpret_cast<const xcb_button_press_event_t*>(ev);
        out.kind = type == XCB_BUTTON_PRESS ? K::kButtonPress : K::kButtonRelease;
        out.button = b->detail;
        out.x = b->event_x;
        out.y = b->event_y;
        out.shift = (b->state & XCB_MOD_MASK_SHIFT) != 0;
        return out;
      }
      case XCB_MOTION_NOTIFY: {
        auto* m = reinterpret_cast<const xcb_motion_notify_event_t*>(ev);
        out.kind = K::kMotion;
        out.x = m->event_x;
        out.y = m->event_y;
        out.shift = (m->state & XCB_MOD_MASK_SHIFT) != 0;
        return out;
      }
      case XCB_FOCUS_OUT: {
        auto* f = reinterpret_cast<const xcb_focus_out_event_t*>(ev);
        // Grabs move the focus for a moment; only a real change counts.
        if (f->mode != XCB_NOTIFY_MODE_NORMAL && f->mode != XCB_NOTIFY_MODE_WHILE_GRABBED) break;
        // With these details the focus went to a child of this window or the event only follows
        // the pointer, so the overlay has not lost the focus to another window.
        if (f->detail == XCB_NOTIFY_DETAIL_INFERIOR || f->detail == XCB_NOTIFY_DETAIL_POINTER) {
          break;
        }
        out.kind = K::kFocusLost;
        return out;
      }
      case XCB_CONFIGURE_NOTIFY:
        // Our own window reports its configuration too, for instance when open() raises it; only
        // the root's counts as a display change.
        if (reinterpret_cast<const xcb_configure_notify_event_t*>(ev)->window != x.screen->root) {
          break;
        }
        out.kind = K::kDisplayChanged;
        return out;
      case XCB_UNMAP_NOTIFY:
        if (reinterpret_cast<const xcb_unmap_notify_event_t*>(ev)->window != window) break;
        out.kind = K::kClosed;
        return out;
      case XCB_DESTROY_NOTIFY:
        if (reinterpret_cast<const xcb_destroy_notify_event_t*>(ev)->window != window) break;
        out.kind = K::kClosed;
        return out;
      default:
        // RandR events are numbered from a base the server assigns. Without the test for 0, an X
        // error, which has type 0, would pass for a screen change.
        if (x.randr_event != 0 && (type == x.randr_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                                   type == x.randr_event + XCB_RANDR_NOTIFY)) {
          out.kind = K::kDisplayChanged;
          return out;
        }
        break;
    }
    return std::nullopt;
  }
};

OverlayWindow::OverlayWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
OverlayWindow::~OverlayWindow() = default;

Result<std::unique_ptr<OverlayWindow>> OverlayWindow::open(Display& display, const Rect& area,
                                                           std::string_view name) {
  auto impl = std::make_unique<Impl>(display);
  Impl& o = *impl;
  xcb_connection_t* c = o.c;
  xcb_screen_t* s = o.x.screen;
  // Window sizes and event coordinates travel as 16-bit numbers, the coordinates signed, so 32767
  // is the largest side that can be addressed.
  if (area.width <= 0 || area.height <= 0 || area.width > 32767 || area.height > 32767) {
    return fail(kDisplayRequestFailed, "bad overlay size");
  }
  // The buffer is handed to the server as it is: it must already be the server's layout.
  const xcb_setup_t* setup = xcb_get_setup(c);
  if (s->root_depth != 24 || setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST ||
      std::endian::native != std::endian::little) {
    return fail(kDisplayUnavailable, "unsupported screen format");
  }
  o.width = area.width;
  o.height = area.height;

  xcb_font_t font = xcb_generate_id(c);
  xcb_open_font(c, font, 6, "cursor");
  o.cursor = xcb_generate_id(c);
  // In the cursor font each shape is followed by its mask, hence glyph + 1. The colours are black
  // for the shape and white for the mask around it.
  xcb_create_glyph_cursor(c, o.cursor, font, font, kCrosshairGlyph, kCrosshairGlyph + 1, 0, 0, 0,
                          0xFFFF, 0xFFFF, 0xFFFF);
  // The cursor keeps its own image, so the font can go at once.
  xcb_close_font(c, font);

  o.window = xcb_generate_id(c);
  const uint32_t mask =
      XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK | XCB_CW_CURSOR;
  // The values must follow the order of the mask bits, lowest first. No background pixmap means
  // the server paints nothing of its own before the first present(). Override-redirect keeps the
  // window manager away, which is why stacking and focus are set by hand below.
  const uint32_t values[] = {XCB_BACK_PIXMAP_NONE, 1,
                             XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_KEY_PRESS |
                                 XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                                 XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_FOCUS_CHANGE |
                                 XCB_EVENT_MASK_STRUCTURE_NOTIFY,
                             o.cursor};
  auto created = x_check(
      c, xcb_create_window_checked(c, s->root_depth, o.window, s->root, int16_t(area.x),
                                   int16_t(area.y), uint16_t(area.width), uint16_t(area.height), 0,
                                   XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, mask, values));
  if (!created) {
    // The server made no window under this id, so the destructor must not try to destroy it.
    o.window = 0;
    return std::unexpected(created.error());
  }
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, o.window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                      name.size(), name.data());
  // WM_CLASS is two strings, instance and class, each ended by a zero byte: the name "ab" gives
  // six bytes, "ab", 0, "ab", 0.
  std::string cls(name);
  cls.push_back('\0');
  cls.append(name);
  cls.push_back('\0');
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, o.window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      cls.size(), cls.data());
  o.gc = xcb_generate_id(c);
  uint32_t no_exposures = 0;
  xcb_create_gc(c, o.gc, o.window, XCB_GC_GRAPHICS_EXPOSURES, &no_exposures);
  // The root's ConfigureNotify says that its size or its monitors changed.
  const uint32_t root_events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c, s->root, XCB_CW_EVENT_MASK, &root_events);
  if (o.x.randr) {
    xcb_randr_select_input(c, s->root,
                           XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE |
                               XCB_RANDR_NOTIFY_MASK_RESOURCE_CHANGE);
  }
  o.alloc_buffer();

  // Keyboard map for Escape and Enter.
  const uint8_t count = uint8_t(setup->max_keycode - setup->min_keycode + 1);
  XPtr<xcb_get_keyboard_mapping_reply_t> km(xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, setup->min_keycode, count), nullptr));
  // Without a map the overlay still opens, and key presses then carry keysym 0.
  if (km) {
    o.min_keycode = setup->min_keycode;
    o.per_keycode = km->keysyms_per_keycode;
    const xcb_keysym_t* k = xcb_get_keyboard_mapping_keysyms(km.get());
    o.keysyms.assign(k, k + xcb_get_keyboard_mapping_keysyms_length(km.get()));
  }

  xcb_map_window(c, o.window);
  const uint32_t above = XCB_STACK_MODE_ABOVE;
  xcb_configure_window(c, o.window, XCB_CONFIG_WINDOW_STACK_MODE, &above);
  xcb_flush(c);
  // Wait until mapped; events before that are kept for the caller.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  bool mapped = false;
  // The keyboard grab and the focus change below need a viewable window, so mapping has to be
  // confirmed first. The short poll lets the deadline be checked about every 10 ms.
  while (!mapped) {
    xcb_generic_event_t* ev = xcb_poll_for_event(c);
    if (!ev) {
      if (xcb_connection_has_error(c)) return fail(kDisplayRequestFailed, "connection lost");
      if (Clock::now() > deadline) return fail(kDisplayRequestFailed, "overlay not shown");
      pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
      ::poll(&p, 1, 10);
      continue;
    }
    XPtr<xcb_generic_event_t> hold(ev);
    if ((ev->response_type & 0x7F) == XCB_MAP_NOTIFY) {
      mapped = true;
    } else if (auto t = o.translate(ev)) {
      o.pending.push_back(*t);
    }
  }
  // Another client may hold the keyboard for a moment (a menu closing); try for a while.
  for (int i = 0; i < 50 && !o.keyboard_grabbed; ++i) {
    XPtr<xcb_grab_keyboard_reply_t> g(
        xcb_grab_keyboard_reply(c,
                                xcb_grab_keyboard(c, 0, o.window, XCB_CURRENT_TIME,
                                                  XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                                nullptr));
    if (g && g->status == XCB_GRAB_STATUS_SUCCESS) {
      o.keyboard_grabbed = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  xcb_set_input_focus(c, XCB_INPUT_FOCUS_PARENT, o.window, XCB_CURRENT_TIME);
  CADREM_TRY(display.sync());
  return std::unique_ptr<OverlayWindow>(new OverlayWindow(std::move(impl)));
}

int64_t OverlayWindow::width() const { return impl_->width; }
int64_t OverlayWindow::height() const { return impl_->height; }
// Drawing here changes nothing on the screen until present() is called. The pointer is valid as
// long as the OverlayWindow.
uint8_t* OverlayWindow::pixels() { return impl_->pixels; }
int64_t OverlayWindow::stride() const { return impl_->width * 4; }

// Clips r to the window first, so a rectangle may hang over any edge: x = -10 with width 30
// becomes columns 0 to 19. If nothing is left, no request is sent and the result is success.
Status OverlayWindow::present(const Rect& r) {
  Impl& o = *impl_;
  xcb_connection_t* c = o.c;
  int64_t x0 = std::max<int64_t>(r.x, 0), y0 = std::max<int64_t>(r.y, 0);
  int64_t x1 = std::min(r.x + r.width, o.width), y1 = std::min(r.y + r.height, o.height);
  if (x1 <= x0 || y1 <= y0) return ok();
  const uint8_t depth = o.x.screen->root_depth;
  if (o.shm) {
    // Checked, so the buffer is not drawn on again before the server has read it.
    return x_check(c, xcb_shm_put_image_checked(
                          c, o.window, o.gc, uint16_t(o.width), uint16_t(o.height), uint16_t(x0),
                          uint16_t(y0), uint16_t(x1 - x0), uint16_t(y1 - y0), int16_t(x0),
                          int16_t(y0), depth, XCB_IMAGE_FORMAT_Z_PIXMAP, 0, o.seg, 0));
  }
  // The fallback sends bands of whole rows, up to 256 KiB each. For 1920 columns a row is 7680
  // bytes and a band 34 rows, so 1080 rows take 32 bands, the last with 26.
  const int64_t w = x1 - x0;
  const int64_t rows = std::max<int64_t>(1, (256 * 1024) / (w * 4));
  std::vector<uint8_t> chunk;
  for (int64_t y = y0; y < y1; y += rows) {
    const int64_t n = std::min(rows, y1 - y);
    chunk.resize(size_t(w * n * 4));
    for (int64_t i = 0; i < n; ++i) {
      // Rows are a full window width apart in the buffer but packed in the request, so each is
      // copied alone. Starting at x0 = 100 in a window 1920 wide, row 2 begins at byte (2 * 1920 +
      // 100) * 4 = 15,760.
      std::memcpy(chunk.data() + i * w * 4, o.pixels + ((y + i) * o.width + x0) * 4, size_t(w * 4));
    }
    // xcb copies the data or writes it out before returning, so chunk can be refilled for the next
    // band.
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, o.window, o.gc, uint16_t(w), uint16_t(n),
                  int16_t(x0), int16_t(y), 0, depth, uint32_t(chunk.size()), chunk.data());
  }
  secure_wipe(chunk.data(), chunk.size());
  xcb_flush(c);
  // Only a lost connection shows here. These requests are unchecked, so an X error arrives later
  // in the event queue, where translate() ignores it.
  if (xcb_connection_has_error(c)) return fail(kDisplayRequestFailed, "connection lost");
  return ok();
}

// Returns one event per call, and an empty optional once the timeout has passed. Even with a
// timeout of zero, events that have already arrived are read once before it gives up.
Result<std::optional<OverlayEvent>> OverlayWindow::next_event(std::chrono::milliseconds timeout) {
  Impl& o = *impl_;
  xcb_connection_t* c = o.c;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    if (!o.pending.empty()) {
      OverlayEvent e = o.pending.front();
      o.pending.pop_front();
      return std::optional<OverlayEvent>(e);
    }
    // Requests still in xcb's buffer would not reach the server during the wait, and neither would
    // the events they cause.
    xcb_flush(c);
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      XPtr<xcb_generic_event_t> hold(ev);
      if (auto t = o.translate(ev)) o.pending.push_back(*t);
    }
    // Comes before the connection test, so events read before a connection broke are still handed
    // out; the error follows when none are left.
    if (!o.pending.empty()) continue;
    if (xcb_connection_has_error(c)) return fail(kDisplayRequestFailed, "connection lost");
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::optional<OverlayEvent>();
    // Rounded up, since 0.4 ms cut down to 0 would make the loop spin until the deadline. The
    // result of poll is not needed: after a signal or a timeout the loop reads the queue again and
    // works out the time left.
    pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
    ::poll(&p, 1, int(std::chrono::ceil<std::chrono::milliseconds>(left).count()));
  }
}

}  // namespace cadrem::platform
