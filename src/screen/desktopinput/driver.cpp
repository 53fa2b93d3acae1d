#include "screen/desktopinput/driver.h"

#include <linux/input-event-codes.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>

#include "core/ignore.h"
#include "core/queue.h"
#include "core/task_group.h"
#include "platform/wayland/desktop_session.h"
#include "screen/desktopcapture/internal.h"
#include "screen/desktopcapture/sources.h"
#include "screen/remoteinput/errors.h"

namespace cadrem::desktopinput {

using platform::WindowId;

namespace {

constexpr std::array<std::pair<uint16_t, uint32_t>, 36> kNamedKeysyms{{
    {0x5B, 0xFFEB},  // MetaLeft: Super_L
    {0x5C, 0xFFEC},  // MetaRight: Super_R
    {0x14, 0xFFE5},  // CapsLock
    {0x90, 0xFF7F},  // NumLock
    {0x08, 0xFF08},  // Backspace
    {0x09, 0xFF09},  // Tab
    {0x0D, 0xFF0D},  // Enter: Return
    {0xA0, 0xFFE1},  // ShiftLeft
    {0xA1, 0xFFE2},  // ShiftRight
    {0xA2, 0xFFE3},  // ControlLeft
    {0xA3, 0xFFE4},  // ControlRight
    {0xA4, 0xFFE9},  // AltLeft
    {0xA5, 0xFFEA},  // AltRight
    {0x1B, 0xFF1B},  // Escape
    {0x20, 0x0020},  // Space
    {0x21, 0xFF55},  // PageUp: Prior
    {0x22, 0xFF56},  // PageDown: Next
    {0x23, 0xFF57},  // End
    {0x24, 0xFF50},  // Home
    {0x25, 0xFF51},  // ArrowLeft
    {0x26, 0xFF52},  // ArrowUp
    {0x27, 0xFF53},  // ArrowRight
    {0x28, 0xFF54},  // ArrowDown
    {0x2D, 0xFF63},  // Insert
    {0x2E, 0xFFFF},  // Delete
    {0xBA, 0x003B},  // Semicolon
    {0xBB, 0x003D},  // Equal
    {0xBC, 0x002C},  // Comma
    {0xBD, 0x002D},  // Minus
    {0xBE, 0x002E},  // Period
    {0xBF, 0x002F},  // Slash
    {0xC0, 0x0060},  // Backquote: grave
    {0xDB, 0x005B},  // BracketLeft
    {0xDC, 0x005C},  // Backslash
    {0xDD, 0x005D},  // BracketRight
    {0xDE, 0x0027},  // Quote: apostrophe
}};

constexpr uint32_t kKeysymEnd = 0xFF57;
// Control, Mod1 (Alt) and Shift.
constexpr uint16_t kStopModifiers = (1u << 2) | (1u << 3) | (1u << 0);
constexpr auto kStopTick = std::chrono::milliseconds(25);
constexpr int kMoveChecks = 5;
constexpr auto kMoveCheckWait = std::chrono::milliseconds(10);

int64_t abs_difference(int64_t a, int64_t b) { return a > b ? a - b : b - a; }

// The point a move names, from 0..65535 on each axis of the source to the desktop's pixels;
// one outside the desktop is refused.
Result<desktopcapture::Bounds> desktop_point(const desktopcapture::Bounds& src,
                                             const desktopcapture::Bounds& desk, uint16_t x,
                                             uint16_t y) {
  const int64_t px = src.x + int64_t(x) * (src.width - 1) / 65535;
  const int64_t py = src.y + int64_t(y) * (src.height - 1) / 65535;
  if (desk.width < 2 || desk.height < 2 || px < desk.x || px >= desk.x + desk.width ||
      py < desk.y || py >= desk.y + desk.height) {
    return fail(kErrPointOutside);
  }
  return desktopcapture::Bounds{px, py, 1, 1};
}

}  // namespace

uint32_t keysym_for(uint16_t vk) {
  if (vk >= 0x41 && vk <= 0x5A) return uint32_t(vk - 0x41 + 'a');  // lower-case letters
  if (vk >= 0x30 && vk <= 0x39) return vk;
  if (vk >= 0x70 && vk <= 0x7B) return 0xFFBE + (vk - 0x70);  // F1 … F12
  for (auto [code, sym] : kNamedKeysyms) {
    if (code == vk) return sym;
  }
  return 0;
}

uint32_t evdev_for(uint16_t vk) {
  // Built once: the evdev code of every virtual key the remote-input names know.
  static const std::array<uint16_t, 256> table = [] {
    std::array<uint16_t, 256> t{};
    constexpr uint16_t kLetters[26] = {
        KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
        KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
    for (int i = 0; i < 26; ++i) t[size_t(0x41 + i)] = kLetters[i];
    t[0x30] = KEY_0;
    for (int i = 1; i <= 9; ++i) t[size_t(0x30 + i)] = uint16_t(KEY_1 + i - 1);
    for (int i = 0; i < 10; ++i) t[size_t(0x70 + i)] = uint16_t(KEY_F1 + i);
    t[0x7A] = KEY_F11;
    t[0x7B] = KEY_F12;
    constexpr std::pair<uint16_t, uint16_t> kNamed[] = {
        {0x5B, KEY_LEFTMETA},  {0x5C, KEY_RIGHTMETA},  {0x14, KEY_CAPSLOCK},
        {0x90, KEY_NUMLOCK},   {0x08, KEY_BACKSPACE},  {0x09, KEY_TAB},
        {0x0D, KEY_ENTER},     {0xA0, KEY_LEFTSHIFT},  {0xA1, KEY_RIGHTSHIFT},
        {0xA2, KEY_LEFTCTRL},  {0xA3, KEY_RIGHTCTRL},  {0xA4, KEY_LEFTALT},
        {0xA5, KEY_RIGHTALT},  {0x1B, KEY_ESC},        {0x20, KEY_SPACE},
        {0x21, KEY_PAGEUP},    {0x22, KEY_PAGEDOWN},   {0x23, KEY_END},
        {0x24, KEY_HOME},      {0x25, KEY_LEFT},       {0x26, KEY_UP},
        {0x27, KEY_RIGHT},     {0x28, KEY_DOWN},       {0x2D, KEY_INSERT},
        {0x2E, KEY_DELETE},    {0xBA, KEY_SEMICOLON},  {0xBB, KEY_EQUAL},
        {0xBC, KEY_COMMA},     {0xBD, KEY_MINUS},      {0xBE, KEY_DOT},
        {0xBF, KEY_SLASH},     {0xC0, KEY_GRAVE},      {0xDB, KEY_LEFTBRACE},
        {0xDC, KEY_BACKSLASH}, {0xDD, KEY_RIGHTBRACE}, {0xDE, KEY_APOSTROPHE},
    };
    for (auto [code, ev] : kNamed) t[code] = ev;
    return t;
  }();
  return vk < table.size() ? table[vk] : 0;
}

Result<std::shared_ptr<DesktopDriver>> DesktopDriver::create(
    std::string_view source, const SteadyClock& clock,
    std::shared_ptr<platform::SessionLock> lock) {
  // The session type decides: XTest on a Wayland session reaches only XWayland's windows.
  if (platform::desktop_kind() == platform::DesktopKind::kWayland) {
    CADREM_ASSIGN(auto d, WaylandDriver::create(source, std::move(lock)));
    return std::shared_ptr<DesktopDriver>(std::move(d));
  }
  CADREM_ASSIGN(auto d, X11Driver::create_x11(source, clock, std::move(lock)));
  return std::shared_ptr<DesktopDriver>(std::move(d));
}

Result<std::shared_ptr<DesktopDriver>> X11Driver::create(
    std::string_view source, const SteadyClock& clock,
    std::shared_ptr<platform::SessionLock> lock) {
  return DesktopDriver::create(source, clock, std::move(lock));
}

Result<std::shared_ptr<X11Driver>> X11Driver::create_x11(
    std::string_view source, const SteadyClock& clock,
    std::shared_ptr<platform::SessionLock> lock) {
  if (!desktopcapture::valid_source(source)) return fail(desktopcapture::kSourceInvalid);
  std::shared_ptr<X11Driver> d(new X11Driver(clock));
  d->source_ = std::string(source);
  d->target_ = desktopcapture::window_handle(source).first;
  d->lock_ = lock ? std::move(lock) : platform::bus_session_lock();
  // Input injected by root would reach whatever the session shows with root's rights.
  if (::geteuid() == 0) return fail(kErrElevated);
  auto display = platform::Display::open();
  if (!display) return fail_wrap(kErrDesktopUnavailable, display.error());
  d->display_ = std::move(*display);
  auto input = platform::InputConnection::open();
  if (!input) {
    // Without XTest nothing can place the pointer (nor press anything).
    if (input.error().is(platform::kDisplayNoXTest)) return fail_wrap(kErrNoPointer, input.error());
    return fail_wrap(kErrDesktopUnavailable, input.error());
  }
  d->input_ = std::move(*input);
  CADREM_TRY(d->check());
  return d;
}

Status X11Driver::check() {
  // A locked session shows its locker, which input must never reach. No answer from a lock
  // source that is there counts as locked.
  auto locked = lock_->locked();
  if (!locked) return fail_wrap(kErrSecureDesktop, locked.error());
  if (*locked) return fail(kErrSecureDesktop, "session locked");
  if (target_ == 0) return ok();
  CADREM_TRY(desktopcapture::resolve_bounds(*display_, source_));
  if (injected_.load()) return require_foreground();
  return ok();
}

Status X11Driver::require_foreground() {
  if (target_ == 0) return ok();
  std::optional<WindowId> front = display_->active_window();
  if (!front) {
    auto focus = input_->input_focus();
    if (!focus) return fail(kErrNotForeground, focus.error().text());
    front = *focus;
  }
  if (!front) return fail(kErrNotForeground);
  if (*front == target_) return ok();
  // With a reparenting window manager the focus may sit on the frame or on a child.
  auto a = display_->top_level(*front);
  auto b = display_->top_level(WindowId(target_));
  if (a && b && *a == *b) return ok();
  return fail(kErrNotForeground);
}

Status X11Driver::rejected(Status s) {
  if (s) return s;
  return fail_wrap(kErrInputRejected, s.error());
}

Status X11Driver::move(uint16_t x, uint16_t y) {
  CADREM_TRY(require_foreground());
  CADREM_ASSIGN(auto src, desktopcapture::resolve_bounds(*display_, source_));
  CADREM_ASSIGN(auto screen, desktopcapture::internal::screen(*display_));
  CADREM_ASSIGN(const auto point, desktop_point(src, screen.desktop(), x, y));
  const platform::Rect root = screen.to_root(point);
  if (auto m = input_->motion(root.x, root.y); !m) return fail_wrap(kErrMoveRejected, m.error());
  for (int i = 0; i <= kMoveChecks; ++i) {
    auto p = input_->pointer();
    if (p && abs_difference(p->x, root.x) <= 2 && abs_difference(p->y, root.y) <= 2) {
      injected_.store(true);
      return ok();
    }
    if (i < kMoveChecks)
      ignore_result(clock_.sleep_for(Context::background(), kMoveCheckWait),
                    "whichever ended the wait, what follows looks at the state again");
  }
  return fail(kErrMoveRejected, "the pointer did not arrive");
}

Status X11Driver::button(uint8_t b, bool down) {
  if (b > 2) return fail(remoteinput::kErrButtonInvalid);
  if (down) CADREM_TRY(require_foreground());
  CADREM_TRY(rejected(input_->button(uint8_t(b + 1), down)));  // X: 1 left, 2 middle, 3 right
  if (down) injected_.store(true);
  return ok();
}

Status X11Driver::key(std::string_view code, bool down) {
  auto vk = remoteinput::key_code(code);
  if (!vk) return fail(remoteinput::kErrKeyInvalid);
  if (down) CADREM_TRY(require_foreground());
  auto kc = input_->keycode(keysym_for(*vk));
  if (!kc) return fail_wrap(kErrInputRejected, kc.error());
  CADREM_TRY(rejected(input_->key(*kc, down)));
  if (down) injected_.store(true);
  return ok();
}

Status X11Driver::wheel(int32_t delta) {
  CADREM_TRY(require_foreground());
  // One click of button 4 (up) or 5 (down) per notch of 120; a smaller movement still scrolls.
  const uint8_t b = delta > 0 ? 4 : 5;
  const int clicks = std::max(1, std::abs(delta) / 120);
  for (int i = 0; i < clicks; ++i) {
    CADREM_TRY(rejected(input_->button(b, true)));
    CADREM_TRY(rejected(input_->button(b, false)));
  }
  injected_.store(true);
  return ok();
}

Result<std::shared_ptr<WaylandDriver>> WaylandDriver::create(
    std::string_view source, std::shared_ptr<platform::SessionLock> lock) {
  if (!desktopcapture::valid_source(source)) return fail(desktopcapture::kSourceInvalid);
  std::shared_ptr<WaylandDriver> d(new WaylandDriver());
  d->source_ = std::string(source);
  d->lock_ = lock ? std::move(lock) : platform::bus_session_lock();
  // Input injected by root would reach whatever the session shows with root's rights.
  if (::geteuid() == 0) return fail(kErrElevated);
  // A window source on Wayland is the portal's, whose session shows the window and takes no
  // input (a remote-desktop grant of the portal asks every time and cannot be remembered);
  // mutter's own input would reach the whole desktop, not that window.
  if (desktopcapture::window_handle(source).first != 0) {
    if (desktopcapture::window_handle(source) ==
        desktopcapture::window_handle(desktopcapture::portal_window_source())) {
      return fail(kErrDesktopUnavailable,
                  "a window chosen in the system dialog is shared for viewing only on Wayland");
    }
    return fail(desktopcapture::kWindowGone);
  }
  auto session = platform::MutterSession::shared();
  if (!session) return fail_wrap(kErrDesktopUnavailable, session.error());
  d->session_ = std::move(*session);
  CADREM_TRY(d->check());
  return d;
}

WaylandDriver::~WaylandDriver() {
  std::lock_guard lock(mu_);
  if (!session_ || session_->closed()) return;
  // What is still held would stay pressed in the compositor for the next user.
  for (uint32_t k : held_keys_) ignore_result(session_->key(k, false), "best effort at the end");
  for (uint32_t b : held_buttons_) {
    ignore_result(session_->button(int32_t(b), false), "best effort at the end");
  }
}

Status WaylandDriver::check() {
  auto locked = lock_->locked();
  if (!locked) return fail_wrap(kErrSecureDesktop, locked.error());
  if (*locked) return fail(kErrSecureDesktop, "session locked");
  if (session_->closed()) return fail(kErrDesktopUnavailable, "the remote-desktop session ended");
  return ok();
}

Status WaylandDriver::send(Status s) {
  if (s) return s;
  if (session_->closed()) return fail_wrap(kErrDesktopUnavailable, s.error());
  return fail_wrap(kErrInputRejected, s.error());
}

void WaylandDriver::hold(std::vector<uint32_t>& held, uint32_t code, bool down) {
  std::lock_guard lock(mu_);
  std::erase(held, code);
  if (down) held.push_back(code);
}

Status WaylandDriver::move(uint16_t x, uint16_t y) {
  const desktopcapture::internal::Screen screen =
      desktopcapture::internal::screen_of(session_->monitors());
  CADREM_ASSIGN(auto src, desktopcapture::internal::wayland_source_bounds(screen, source_));
  CADREM_ASSIGN(const auto point, desktop_point(src, screen.desktop(), x, y));
  const platform::Rect root = screen.to_root(point);
  const auto& mons = session_->monitors();
  for (size_t i = 0; i < mons.size(); ++i) {
    const platform::Rect& m = mons[i].rect;
    if (root.x < m.x || root.x >= m.x + m.width || root.y < m.y || root.y >= m.y + m.height) {
      continue;
    }
    // Stream pixels: a scaled monitor streams more pixels than it has in the layout.
    auto [sw, sh] = session_->stream_size(i);
    const double fx = sw > 0 ? double(sw) / double(m.width) : 1.0;
    const double fy = sh > 0 ? double(sh) / double(m.height) : 1.0;
    auto moved = session_->motion(i, double(root.x - m.x) * fx, double(root.y - m.y) * fy);
    if (!moved) {
      if (session_->closed()) return fail_wrap(kErrDesktopUnavailable, moved.error());
      return fail_wrap(kErrMoveRejected, moved.error());
    }
    return ok();
  }
  // Between monitors: no stream shows the point.
  return fail(kErrPointOutside);
}

Status WaylandDriver::button(uint8_t b, bool down) {
  if (b > 2) return fail(remoteinput::kErrButtonInvalid);
  constexpr uint32_t kButtons[3] = {BTN_LEFT, BTN_MIDDLE, BTN_RIGHT};
  CADREM_TRY(send(session_->button(int32_t(kButtons[b]), down)));
  hold(held_buttons_, kButtons[b], down);
  return ok();
}

Status WaylandDriver::key(std::string_view code, bool down) {
  auto vk = remoteinput::key_code(code);
  if (!vk) return fail(remoteinput::kErrKeyInvalid);
  const uint32_t ev = evdev_for(*vk);
  if (ev == 0) return fail(kErrInputRejected, "no key code for " + std::string(code));
  CADREM_TRY(send(session_->key(ev, down)));
  hold(held_keys_, ev, down);
  return ok();
}

Status WaylandDriver::wheel(int32_t delta) {
  // One notch per 120, up for a positive delta; a smaller movement still scrolls.
  const int32_t clicks = std::max(1, std::abs(delta) / 120);
  return send(session_->scroll(0, delta > 0 ? -clicks : clicks));
}

namespace {

// The hot key's task; the last reference ends it and waits for it.
struct StopWatch {
  Canceler cancel;
  TaskGroup task;
  std::mutex mu;  // one joiner at a time
  ~StopWatch() {
    cancel();
    // Dropped by `stop` itself, the task is returning: the group lets it go.
    task.join();
  }
};

}  // namespace

namespace {

// Wayland has no global hot key: the shell's stop control closes mutter's session, and that
// ends the remote-control session too.
Result<std::function<void()>> watch_session_close(const Context& ctx, std::function<void()> stop) {
  auto session = platform::MutterSession::shared();
  if (!session) return fail_wrap(kErrHotkeyUnavailable, session.error());
  auto [child, cancel] = Context::with_cancel(ctx);
  auto w = std::make_shared<StopWatch>();
  w->cancel = cancel;
  w->task.spawn([child, session = std::move(*session), stop = std::move(stop)] {
    while (!child.done()) {
      if (session->closed()) {
        stop();
        break;
      }
      ignore_result(child.wait_for(kStopTick), "the loop looks at both states again");
    }
  });
  return std::function<void()>([w] {
    w->cancel();
    std::lock_guard lock(w->mu);
    w->task.join();
  });
}

}  // namespace

Result<std::function<void()>> watch_stop(const Context& ctx, std::function<void()> stop) {
  if (platform::desktop_kind() == platform::DesktopKind::kWayland) {
    return watch_session_close(ctx, std::move(stop));
  }
  auto [child, cancel] = Context::with_cancel(ctx);
  auto started = std::make_shared<Queue<Status>>(1);
  auto w = std::make_shared<StopWatch>();
  w->cancel = cancel;
  // The grab lives on the task's own connection; nothing else touches it.
  w->task.spawn([child, started, stop = std::move(stop)] {
    auto grab = platform::KeyGrab::grab(kKeysymEnd, kStopModifiers);
    if (!grab) {
      ignore_result(started->try_push(fail_wrap(kErrHotkeyUnavailable, grab.error())),
                    "the starter waits for exactly this one result");
      return;
    }
    ignore_result(started->try_push(ok()), "the starter waits for exactly this one result");
    while (!child.done()) {
      auto pressed = (*grab)->wait_press(kStopTick);
      if (!pressed) break;  // the connection broke: the grab went with it
      if (*pressed) {
        stop();  // once: the task ends here, so a held key repeats nothing
        break;
      }
    }
  });
  auto report = started->pop(Context());
  if (!report || !*report) {
    w.reset();  // cancels and waits
    if (!report) return fail(kErrHotkeyUnavailable);
    return fail(report->error());
  }
  return std::function<void()>([w] {
    w->cancel();
    std::lock_guard lock(w->mu);
    w->task.join();  // not the task itself
  });
}

}  // namespace cadrem::desktopinput
