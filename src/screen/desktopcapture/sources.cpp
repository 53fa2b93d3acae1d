/*
 * Reads source strings, turns them into checked rectangles and lists the windows that can be
 * captured. A source is a word for the primary monitor or the whole desktop, a window with its
 * process id, or a region, and parse is the one place that reads the format. Rectangles are
 * relative to the primary monitor's corner, so monitors to its left or above have negative
 * coordinates. A window is looked up afresh on each call, because it can close, move or be
 * minimised between listing and use. On Wayland the portal's window takes the place of the X11
 * window list.
 */
#include "screen/desktopcapture/sources.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/ignore.h"
#include "screen/desktopcapture/internal.h"
#include "screen/desktopcapture/region_selection.h"

namespace cadrem::desktopcapture {
namespace {

// The value X11 window managers give the desktop of a window that is shown on all of them.
constexpr uint32_t kAllDesktops = 0xFFFFFFFF;
// Twelve checks 50 ms apart give a window 600 ms to come back.
constexpr int kRestoreChecks = 12;
constexpr auto kRestoreInterval = std::chrono::milliseconds(50);

// Only one enumeration at a time, as its list is shared state of the call.
std::mutex enumeration_mu;

// Empty fields are kept: "window:1f:" gives three, the last one empty, and the number parsers then
// refuse it. Even an empty string gives one field, so the result is never empty.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t colon = s.find(':', start);
    // Without another colon the length is larger than what is left, and substr cuts it to the
    // rest.
    out.push_back(s.substr(start, colon - start));
    if (colon == std::string_view::npos) return out;
    start = colon + 1;
  }
}

bool parse_hex64(std::string_view s, uint64_t& out) {
  // Sixteen digits are exactly 64 bits, so the shift below cannot push a digit out. The output is
  // written only on success. "1f" gives 1 << 4 | 15 = 31; a "0x" prefix fails at the x.
  if (s.empty() || s.size() > 16) return false;
  uint64_t v = 0;
  for (char ch : s) {
    int d;
    if (ch >= '0' && ch <= '9') {
      d = ch - '0';
    } else if (ch >= 'a' && ch <= 'f') {
      d = ch - 'a' + 10;
    } else if (ch >= 'A' && ch <= 'F') {
      d = ch - 'A' + 10;
    } else {
      return false;
    }
    v = v << 4 | uint64_t(d);
  }
  out = v;
  return true;
}

// Digits only; a value above the maximum fails.
bool parse_unsigned(std::string_view s, uint64_t max, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + uint64_t(ch - '0');
    // Testing after every digit keeps v small, so it cannot overflow however long the string is.
    // With a maximum of 32768, "99999" passes as 9999 and fails at the fifth digit.
    if (v > max) return false;
  }
  out = v;
  return true;
}

// An optional sign, then digits; within -32768..32768.
bool parse_coordinate(std::string_view s, int64_t& out) {
  bool negative = false;
  // Takes off one sign at most. A lone "-" leaves an empty string and "+-5" leaves a second sign,
  // and parse_unsigned refuses both.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  uint64_t v = 0;
  if (!parse_unsigned(s, uint64_t(kRegionLimit), v)) return false;
  out = negative ? -int64_t(v) : int64_t(v);
  return true;
}

// kind has to be read first: the other fields may be partly filled when it is kInvalid.
// "window:1f:0" stores the window and then fails on the process id.
struct Parsed {
  enum class Kind { kInvalid, kPrimary, kDesktop, kWindow, kRegion } kind = Kind::kInvalid;
  uint64_t window = 0;
  uint32_t pid = 0;
  Bounds region;
};

// Starts as kInvalid and changes kind only after the last check of a form has passed. The number
// of fields is part of the form, so a region with a sixth field is refused, not cut short.
Parsed parse(std::string_view source) {
  Parsed p;
  if (source == "primary") {
    p.kind = Parsed::Kind::kPrimary;
    return p;
  }
  if (source == "desktop") {
    p.kind = Parsed::Kind::kDesktop;
    return p;
  }
  auto f = split(source);
  if (f.size() == 3 && f[0] == "window") {
    uint64_t pid = 0;
    // Zero is refused for both numbers, which lets window_handle use {0, 0} for "not a window".
    if (parse_hex64(f[1], p.window) && parse_unsigned(f[2], 0xFFFFFFFFu, pid) && p.window != 0 &&
        pid != 0) {
      p.pid = uint32_t(pid);
      p.kind = Parsed::Kind::kWindow;
    }
    return p;
  }
  if (f.size() == 5 && f[0] == "region") {
    Bounds& b = p.region;
    // The sides go through the signed parser as well, so the minimum side is what bounds them from
    // below.
    if (parse_coordinate(f[1], b.x) && parse_coordinate(f[2], b.y) &&
        parse_coordinate(f[3], b.width) && parse_coordinate(f[4], b.height) &&
        b.width >= kMinRegionSide && b.height >= kMinRegionSide) {
      p.kind = Parsed::Kind::kRegion;
    }
    return p;
  }
  return p;
}

// Holds for a window as it is on the screen now; sources() lets minimised windows pass the area
// limit.
Status size_limits(const Bounds& b) {
  if (b.width < kMinWindowSide || b.height < kMinWindowSide ||
      b.width * b.height > kMaxWindowArea) {
    return fail(kCaptureUnavailable, "window size");
  }
  return ok();
}

}  // namespace

bool valid_source(std::string_view source) { return parse(source).kind != Parsed::Kind::kInvalid; }

std::pair<uint64_t, uint32_t> window_handle(std::string_view source) {
  Parsed p = parse(source);
  if (p.kind != Parsed::Kind::kWindow) return {0, 0};
  return {p.window, p.pid};
}

// Writes the form parse reads back: the window in hex without a prefix, the process id in decimal.
// Window 31 of process 42 is "window:1f:42".
std::string window_source_id(uint64_t window, uint32_t pid) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "window:%llx:%u", static_cast<unsigned long long>(window), pid);
  return buf;
}

namespace internal {

Result<std::unique_ptr<platform::Display>> open_display() {
  auto d = platform::Display::open();
  if (!d) return fail_wrap(kCaptureUnavailable, d.error());
  return std::move(*d);
}

// The virtual screen is the smallest rectangle around all monitors, in root coordinates. Two
// monitors of 640 × 800 side by side give 1280 × 800; if the right one is primary the origin is
// 640, and the desktop then starts at -640 seen from it.
Result<Screen> screen(platform::Display& d) {
  auto mons = d.monitors();
  if (!mons) return fail_wrap(kCaptureUnavailable, mons.error());
  Screen s;
  int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
  for (const auto& m : *mons) {
    if (m.primary) s.primary = m.rect;
    x0 = std::min(x0, m.rect.x);
    y0 = std::min(y0, m.rect.y);
    x1 = std::max(x1, m.rect.x + m.rect.width);
    y1 = std::max(y1, m.rect.y + m.rect.height);
  }
  s.virt = platform::Rect{x0, y0, x1 - x0, y1 - y0};
  s.origin_x = s.primary.x;
  s.origin_y = s.primary.y;
  return s;
}

// Confirms that the window still exists and belongs to the process the source names, and returns
// its current facts. The caller decides whether a minimised window is acceptable.
Result<platform::WindowFacts> owned_window(platform::Display& d, uint64_t window, uint32_t pid) {
  // X window ids have 32 bits. A larger number from the source would be cut by the cast and could
  // name some other window.
  if (window > 0xFFFFFFFFu) return fail(kWindowGone);
  auto w = platform::WindowId(window);
  auto owner = d.window_pid(w);
  if (!owner) {
    // A lost display is reported as such; other failures to read the owner mean that the window is
    // gone.
    if (owner.error().is(platform::kDisplayUnavailable)) {
      return fail_wrap(kCaptureUnavailable, owner.error());
    }
    return fail(kWindowGone);
  }
  // A window id is reused once its client is gone; the owner tells the windows apart.
  if (*owner != pid) return fail(kWindowGone);
  auto facts = d.window_facts(w);
  if (!facts) return fail(kWindowGone);
  return std::move(*facts);
}

namespace {

// Every source but a window, on a known virtual screen.
Result<Bounds> screen_bounds(const Screen& s, const Parsed& p) {
  switch (p.kind) {
    case Parsed::Kind::kDesktop:
      return s.desktop();
    case Parsed::Kind::kPrimary:
      return Bounds{0, 0, s.primary.width, s.primary.height};
    case Parsed::Kind::kRegion: {
      const Bounds v = s.desktop();
      const Bounds& r = p.region;
      // Edges may touch. On a desktop from -640 to 640 a region at -640 with width 1280 fits,
      // while 1281 fails. A region that sticks out is refused, not trimmed.
      if (r.x < v.x || r.y < v.y || r.x + r.width > v.x + v.width ||
          r.y + r.height > v.y + v.height) {
        return fail(kRegionOutsideDesktop);
      }
      return r;
    }
    // A window needs a display or the portal to be measured, so both callers deal with it before
    // they come here.
    case Parsed::Kind::kWindow:
    case Parsed::Kind::kInvalid:
      break;
  }
  return fail(kSourceInvalid);
}

}  // namespace

// The string is checked before the display is asked anything, so a malformed source gives
// kSourceInvalid whatever the state of the screen.
Result<Bounds> source_bounds(platform::Display& d, std::string_view source) {
  Parsed p = parse(source);
  if (p.kind == Parsed::Kind::kInvalid) return fail(kSourceInvalid);
  if (on_wayland()) {
    CADREM_ASSIGN(Screen s, wayland_screen());
    return wayland_source_bounds(s, source);
  }
  CADREM_ASSIGN(Screen s, screen(d));
  if (p.kind != Parsed::Kind::kWindow) return screen_bounds(s, p);
  CADREM_ASSIGN(auto facts, owned_window(d, p.window, p.pid));
  // A minimised window has no picture to capture, so it fails here until restore_window has
  // brought it back.
  if (!facts.viewable || facts.iconic) return fail(kWindowGone);
  Bounds b = s.to_virtual(facts.rect);
  CADREM_TRY(size_limits(b));
  return b;
}

// Parses the source itself, because resolve_bounds comes here without going through source_bounds.
Result<Bounds> wayland_source_bounds(const Screen& s, std::string_view source) {
  Parsed p = parse(source);
  if (p.kind == Parsed::Kind::kInvalid) return fail(kSourceInvalid);
  // Mutter lists no windows to its callers: the one window of this desktop is the portal's.
  if (p.kind == Parsed::Kind::kWindow) {
    if (is_portal_window(source)) return portal_window_bounds();
    return fail(kWindowGone);
  }
  return screen_bounds(s, p);
}

std::string window_process(uint32_t pid) {
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%u/exe", pid);
  char buf[1024];
  ssize_t n = ::readlink(path, buf, sizeof buf);
  // readlink adds no terminator and cuts silently, so a full buffer may hold half a path and is
  // not used. The link also cannot be read for many processes of other users. In these cases the
  // process id stands in for the name.
  if (n <= 0 || size_t(n) >= sizeof buf) return "PID " + std::to_string(pid);
  std::string_view image(buf, size_t(n));
  // Keeps what follows the last slash: "/usr/bin/foo" becomes "foo".
  size_t slash = image.rfind('/');
  if (slash != std::string_view::npos) image.remove_prefix(slash + 1);
  std::string name = platform::clean_text(image, 1024);
  if (name.empty()) return "PID " + std::to_string(pid);
  return name;
}

}  // namespace internal

Result<Bounds> resolve_bounds(std::string_view source) {
  if (!valid_source(source)) return fail(kSourceInvalid);
  if (internal::on_wayland()) {
    CADREM_ASSIGN(internal::Screen s, internal::wayland_screen());
    return internal::wayland_source_bounds(s, source);
  }
  CADREM_ASSIGN(auto d, internal::open_display());
  return internal::source_bounds(*d, source);
}

// For a caller that already holds a display connection, so that no second one is opened.
Result<Bounds> resolve_bounds(platform::Display& d, std::string_view source) {
  return internal::source_bounds(d, source);
}

Result<std::vector<Source>> sources() {
  std::lock_guard lock(enumeration_mu);
  // Mutter shows its windows to no ordinary caller: on GNOME Wayland the one entry is the
  // window a person chooses in the portal's dialog, where the portal offers windows.
  if (internal::on_wayland()) {
    std::vector<Source> out;
    if (internal::portal_windows_offered()) out.push_back(internal::portal_window_entry());
    return out;
  }
  CADREM_ASSIGN(auto d, internal::open_display());
  CADREM_ASSIGN(internal::Screen s, internal::screen(*d));
  auto clients = d->client_list();
  if (!clients) return fail_wrap(kCaptureUnavailable, clients.error());
  // May be unknown, in which case no window is left out because of its desktop.
  const auto desktop = d->current_desktop();
  std::vector<Source> out;
  for (platform::WindowId w : *clients) {
    // Counts accepted windows, so those skipped below do not use up the limit.
    if (out.size() >= kMaxSources) break;
    auto facts = d->window_facts(w);
    // A window can close between the list and this question; it is passed over and the rest of the
    // list still counts.
    if (!facts) continue;
    // A minimised window is unmapped but still the user's window.
    if (!facts->viewable && !facts->iconic) continue;
    // A window not marked as normal is dropped only if it also looks like a tool window or belongs
    // to another window. One that merely lacks the normal type stays in the list.
    if (!facts->normal_type && (facts->tool_like || facts->transient_for)) continue;
    // Keeps the region overlay out of the list while it is open.
    if (facts->wm_class == kOverlayClassName) continue;
    if (facts->title.empty()) continue;
    // Windows on another virtual desktop are not on the screen the user sees.
    if (facts->desktop && *facts->desktop != kAllDesktops && desktop &&
        *facts->desktop != *desktop) {
      continue;
    }
    auto pid = d->window_pid(w);
    // The id needs the process id, and owned_window compares it later, so a window without one
    // could not be captured.
    if (!pid) continue;
    Source src;
    src.id = window_source_id(w, *pid);
    src.minimized = facts->iconic;
    src.title = facts->title;
    Bounds b = s.to_virtual(facts->rect);
    bool have = facts->viewable && !facts->iconic && size_limits(b);
    // A minimised window shows where it goes back to; it is not held to the maximum area.
    if (!have && facts->iconic) have = true;
    // The minimum side still applies to a minimised window, although the maximum area does not.
    if (!have || b.width < kMinWindowSide || b.height < kMinWindowSide) continue;
    src.bounds = b;
    src.app = internal::window_process(*pid);
    out.push_back(std::move(src));
  }
  return out;
}

// Brings a minimised window back and succeeds only if the source can then be measured. A window
// that was not minimised skips the activation but goes through the same final check.
Status restore_window(std::string_view source) {
  Parsed p = parse(source);
  if (p.kind != Parsed::Kind::kWindow) return fail(kSourceInvalid);
  // The portal's window is never minimised as far as this program can tell.
  if (internal::on_wayland()) {
    return internal::is_portal_window(source) ? ok() : fail(kWindowGone);
  }
  CADREM_ASSIGN(auto d, internal::open_display());
  // Checks the owner before anything is activated, so a reused window id does not bring a
  // stranger's window to the front.
  CADREM_ASSIGN(auto facts, internal::owned_window(*d, p.window, p.pid));
  if (facts.iconic) {
    auto w = platform::WindowId(p.window);
    ignore_result(d->activate(w), "the checks below see whether the window came back");
    for (int i = 0; i < kRestoreChecks; ++i) {
      std::this_thread::sleep_for(kRestoreInterval);  // real clock: the X server restores it
      auto now = d->window_facts(w);
      // Stops as soon as the window is no longer minimised. A failed query is not taken as an
      // answer, and the loop goes on.
      if (now && !now->iconic) break;
    }
  }
  // Gives the verdict for the loop as well: a window still minimised after the last check fails
  // here with kWindowGone, and one that came back must also be viewable and within the size
  // limits.
  auto b = internal::source_bounds(*d, source);
  if (!b) return std::unexpected(b.error());
  return ok();
}

void write_json(json::Writer& w, const Bounds& b) {
  w.begin_object()
      .member("x", b.x)
      .member("y", b.y)
      .member("width", b.width)
      .member("height", b.height)
      .end_object();
}

void write_json(json::Writer& w, const Source& s) {
  w.begin_object()
      .member("app", s.app)
      .member("minimized", s.minimized)
      .member("id", s.id)
      .member("title", s.title);
  // The bounds are an object of their own, so the key is written first and the other overload
  // supplies the value.
  w.key("bounds");
  write_json(w, s.bounds);
  w.end_object();
}

}  // namespace cadrem::desktopcapture
