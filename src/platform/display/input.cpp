/*
 * Sends synthetic pointer and key events to the X server, asks it where the pointer and the focus
 * are, and holds a hot key grabbed on the root. InputConnection and KeyGrab each keep a Conn of
 * their own, opened by the static factory before the object is handed out, so the other methods
 * can count on a connection and a root. Keysyms become keycodes through x_keycode, which the hot
 * key and the NumLock lookup share.
 */
#include "platform/display/input.h"

#include <poll.h>
#include <xcb/xtest.h>

#include <vector>

#include "core/ignore.h"
#include "platform/display/x11.h"

namespace cadrem::platform {

namespace {

// Owns one server connection. When open() fails, the connection object stays in c and the
// destructor frees it, which xcb asks for even when the connection is in error.
struct Conn {
  xcb_connection_t* c = nullptr;
  xcb_window_t root = 0;
  ~Conn() {
    if (c) xcb_disconnect(c);
  }
  Status open() {
    int screen_num = 0;
    c = x_connect(nullptr, &screen_num);
    if (xcb_connection_has_error(c)) return fail(kDisplayUnavailable, "input connection");
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // Steps to the screen whose number the connect call filled in; rem reaches 0 when the setup
    // lists fewer screens than that.
    for (int i = 0; i < screen_num && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) return fail(kDisplayUnavailable, "no screen");
    root = it.data->root;
    return ok();
  }
};

// The server handles the requests of one connection in order, so a reply to this cheap query
// proves that everything sent before it has been handled.
Status round_trip(xcb_connection_t* c) {
  XPtr<xcb_get_input_focus_reply_t> r(
      xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  if (!r) return fail(kDisplayRequestFailed, "connection lost");
  return ok();
}

// The modifier bit that NumLock's key sets, 0 when it sets none.
uint16_t num_lock_mask(xcb_connection_t* c) {
  auto code = x_keycode(c, 0xFF7F);  // Num_Lock
  if (!code) return 0;
  XPtr<xcb_get_modifier_mapping_reply_t> r(
      xcb_get_modifier_mapping_reply(c, xcb_get_modifier_mapping(c), nullptr));
  if (!r) return 0;
  const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(r.get());
  const int per = r->keycodes_per_modifier;
  // The mapping is eight rows of `per` codes, Shift first and Mod5 last, and the row number is the
  // bit number. With per = 4, a match at index 17 is in row 4, so the mask is 1 << 4 = 0x10.
  for (int m = 0; m < 8; ++m) {
    for (int j = 0; j < per; ++j) {
      if (codes[m * per + j] == *code) return uint16_t(1u << m);
    }
  }
  return 0;
}

}  // namespace

// Scans the map one keycode after another, `per` keysyms each, so the lowest matching keycode
// wins, whichever column holds the keysym. With min_keycode 8 and per 7, a match at index 9 is row
// 1, column 2, and gives keycode 9. The column is not reported: a keysym that needs Shift comes
// back as the bare key.
Result<uint8_t> x_keycode(xcb_connection_t* c, uint32_t keysym) {
  const xcb_setup_t* s = xcb_get_setup(c);
  const uint8_t count = uint8_t(s->max_keycode - s->min_keycode + 1);
  XPtr<xcb_get_keyboard_mapping_reply_t> r(xcb_get_keyboard_mapping_reply(
      c, xcb_get_keyboard_mapping(c, s->min_keycode, count), nullptr));
  if (!r) return fail(kDisplayRequestFailed, "keyboard mapping");
  const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.get());
  const int per = r->keysyms_per_keycode;
  for (int k = 0; k < count; ++k) {
    for (int j = 0; j < per; ++j) {
      if (syms[k * per + j] == keysym) return uint8_t(s->min_keycode + k);
    }
  }
  return fail(kDisplayRequestFailed, "no key for the keysym");
}

struct InputConnection::Impl {
  Conn conn;
};

Result<std::unique_ptr<InputConnection>> InputConnection::open() {
  std::unique_ptr<InputConnection> in(new InputConnection());
  in->impl_ = std::make_unique<Impl>();
  CADREM_TRY(in->impl_->conn.open());
  xcb_connection_t* c = in->impl_->conn.c;
  // The version query doubles as the test for XTest: without the extension there is no reply.
  XPtr<xcb_test_get_version_reply_t> v(
      xcb_test_get_version_reply(c, xcb_test_get_version(c, 2, 2), nullptr));
  if (!v) return fail(kDisplayNoXTest);
  return in;
}

InputConnection::~InputConnection() = default;

Status InputConnection::motion(int64_t x, int64_t y) {
  xcb_connection_t* c = impl_->conn.c;
  // Detail 0 makes the motion absolute. The time of a fake event is a delay, and XCB_CURRENT_TIME
  // is 0, so there is none.
  return x_check(c, xcb_test_fake_input_checked(c, XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME,
                                                impl_->conn.root, int16_t(x), int16_t(y), 0));
}

Status InputConnection::button(uint8_t b, bool press) {
  xcb_connection_t* c = impl_->conn.c;
  return x_check(c, xcb_test_fake_input_checked(c, press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, b,
                                                XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0));
}

Status InputConnection::key(uint8_t code, bool press) {
  xcb_connection_t* c = impl_->conn.c;
  return x_check(c, xcb_test_fake_input_checked(c, press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, code,
                                                XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0));
}

Result<uint8_t> InputConnection::keycode(uint32_t keysym) {
  return x_keycode(impl_->conn.c, keysym);
}

Result<Pointer> InputConnection::pointer() {
  xcb_connection_t* c = impl_->conn.c;
  CADREM_ASSIGN(auto r, x_reply<xcb_query_pointer_reply_t>(c, xcb_query_pointer_reply,
                                                           xcb_query_pointer(c, impl_->conn.root)));
  // child is the direct child of the root under the pointer, or 0 over the bare root. Under a
  // reparenting window manager that is the frame, not the client's window.
  return Pointer{r->root_x, r->root_y, r->child};
}

Result<std::optional<WindowId>> InputConnection::input_focus() {
  xcb_connection_t* c = impl_->conn.c;
  CADREM_ASSIGN(auto r, x_reply<xcb_get_input_focus_reply_t>(c, xcb_get_input_focus_reply,
                                                             xcb_get_input_focus(c)));
  // XCB_NONE (0) and POINTER_ROOT (1) are protocol constants, not windows, and must not leave here
  // as a WindowId.
  if (r->focus == XCB_NONE || r->focus == XCB_INPUT_FOCUS_POINTER_ROOT ||
      r->focus == impl_->conn.root) {
    return std::optional<WindowId>();
  }
  return std::optional<WindowId>(r->focus);
}

Status InputConnection::sync() { return round_trip(impl_->conn.c); }

struct KeyGrab::Impl {
  Conn conn;
  uint8_t code = 0;
  std::vector<uint16_t> masks;
  // Runs before conn is destroyed, so the connection is still open for the ungrabs. On a broken
  // one there is nothing to send, since the server drops a client's grabs when its connection
  // ends.
  ~Impl() {
    if (!conn.c || xcb_connection_has_error(conn.c)) return;
    for (uint16_t m : masks) xcb_ungrab_key(conn.c, code, conn.root, m);
    ignore_result(round_trip(conn.c), "the key is free for the next grab once we return");
  }
};

Result<std::unique_ptr<KeyGrab>> KeyGrab::grab(uint32_t keysym, uint16_t modifiers) {
  std::unique_ptr<KeyGrab> g(new KeyGrab());
  g->impl_ = std::make_unique<Impl>();
  Impl& i = *g->impl_;
  CADREM_TRY(i.conn.open());
  CADREM_ASSIGN(i.code, x_keycode(i.conn.c, keysym));
  const uint16_t num = num_lock_mask(i.conn.c);
  // A grab matches its modifier state exactly, so each lock state needs its own. For Control
  // (0x04) with NumLock on 0x10, the loop grabs 0x04, 0x06, 0x14 and 0x16.
  std::vector<uint16_t> extra{0, XCB_MOD_MASK_LOCK};
  if (num && num != XCB_MOD_MASK_LOCK) {
    extra.push_back(num);
    extra.push_back(uint16_t(num | XCB_MOD_MASK_LOCK));
  }
  for (uint16_t e : extra) {
    const uint16_t m = uint16_t(modifiers | e);
    xcb_generic_error_t* err =
        xcb_request_check(i.conn.c, xcb_grab_key_checked(i.conn.c, 1, i.conn.root, m, i.code,
                                                         XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC));
    XPtr<xcb_generic_error_t> owned(err);
    if (owned) {
      if (owned->error_code == XCB_ACCESS) return fail(kDisplayKeyTaken);
      return fail(kDisplayRequestFailed, "grab key: X error " + std::to_string(owned->error_code));
    }
    // Recorded only once granted: if a later variant fails, destroying g releases just the ones
    // listed here.
    i.masks.push_back(m);
  }
  return g;
}

KeyGrab::~KeyGrab() = default;

Result<bool> KeyGrab::wait_press(std::chrono::milliseconds timeout) {
  xcb_connection_t* c = impl_->conn.c;
  // Empties the whole queue, so several presses since the last call count as one. The mask 0x7F
  // strips the bit that marks events sent by another client.
  auto take = [&]() -> Result<bool> {
    bool pressed = false;
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      XPtr<xcb_generic_event_t> owned(ev);
      if ((ev->response_type & 0x7F) == XCB_KEY_PRESS &&
          reinterpret_cast<xcb_key_press_event_t*>(ev)->detail == impl_->code) {
        pressed = true;
      }
    }
    if (xcb_connection_has_error(c)) return fail(kDisplayRequestFailed, "connection lost");
    return pressed;
  };
  // Looked at before poll, because xcb may already have read the press from the socket into its
  // own queue, where poll cannot see it.
  CADREM_ASSIGN(bool pressed, take());
  if (pressed) return true;
  pollfd p{xcb_get_file_descriptor(c), POLLIN, 0};
  if (::poll(&p, 1, int(timeout.count())) < 0) return false;  // EINTR: only a shorter wait
  return take();
}

}  // namespace cadrem::platform
