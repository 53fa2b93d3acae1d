// Internal to the display package: the connection state the facilities share.
#pragma once

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/error.h"
#include "platform/display/display.h"

namespace cadrem::platform {

// Owns one malloc'd xcb reply or error.
template <typename T>
struct XFree {
  void operator()(T* p) const { std::free(p); }
};
template <typename T>
using XPtr = std::unique_ptr<T, XFree<T>>;

// Collects a reply; a protocol error becomes an Error carrying the X error code.
template <typename Reply, typename Cookie, typename Fn>
Result<XPtr<Reply>> x_reply(xcb_connection_t* c, Fn fn, Cookie cookie) {
  xcb_generic_error_t* e = nullptr;
  Reply* r = fn(c, cookie, &e);
  XPtr<xcb_generic_error_t> err(e);
  if (err) {
    if (err->error_code == XCB_WINDOW || err->error_code == XCB_DRAWABLE) {
      return fail(kDisplayWindowGone);
    }
    return fail(kDisplayRequestFailed, "X error " + std::to_string(err->error_code));
  }
  if (!r) return fail(kDisplayRequestFailed, "connection lost");
  return XPtr<Reply>(r);
}

Status x_check(xcb_connection_t* c, xcb_void_cookie_t cookie);

// The first keycode whose mapping carries the keysym.
Result<uint8_t> x_keycode(xcb_connection_t* c, uint32_t keysym);

// xcb_connect, one at a time in the process: libXau builds the authority file name in a static
// buffer, so two connections made at once can read each other's half-written name.
xcb_connection_t* x_connect(const char* name, int* screen);

enum Atom : int {
  kNetClientList,
  kNetActiveWindow,
  kNetCurrentDesktop,
  kNetWmDesktop,
  kNetWmName,
  kUtf8String,
  kNetWmState,
  kNetWmStateHidden,
  kNetWmStateSkipTaskbar,
  kNetWmWindowType,
  kNetWmWindowTypeNormal,
  kNetWmWindowTypeDialog,
  kWmState,
  kWmChangeState,
  kNetSupportingWmCheck,
  kAtomCount,
};

struct Display::Impl {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  xcb_atom_t atoms[kAtomCount] = {};
  xcb_atom_t tool_types[12] = {};  // window types that are not application windows
  bool randr = false;              // 1.5: monitors
  bool shm = false;
  bool render = false;
  bool composite = false;  // 0.2: NameWindowPixmap
  bool res = false;        // 1.2: QueryClientIds
  bool xfixes = false;     // 2.0: regions, cursor image
  bool damage = false;
  uint8_t damage_event = 0;
  uint8_t randr_event = 0;

  ~Impl() {
    if (c) xcb_disconnect(c);
  }
};

}  // namespace cadrem::platform
