/*
 * Lets the user drag a rectangle over a frozen picture of the screen and returns it as a region
 * string. select_region hides the program's own foreground window, grabs the screen, opens the
 * overlay window and hands the pixels to an Overlay, in that order, so neither window is in the
 * picture. Overlay's loop turns events into changes of the selection and of one dirty box, and
 * paints when no event is waiting. The selection stays in overlay pixels counted from the
 * overlay's corner; the desktop's origin is added when the result is written.
 */
#include "screen/desktopcapture/region_selection.h"

#include <cairo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>

#include "core/ignore.h"
#include "core/secret_bytes.h"
#include "core/utf8.h"
#include "platform/display/grabber.h"
#include "platform/display/overlay_window.h"
#include "screen/desktopcapture/internal.h"

namespace cadrem::desktopcapture {
namespace overlay {
namespace {

using Clock = std::chrono::steady_clock;  // real clock: X waits are real time
using platform::OverlayEvent;

// One overlay per process.
std::mutex region_mu;

// The buttons stand in the order of Layout::buttons, because paint pairs the two arrays by index.
// The font is the family name paint gives to cairo for the hint and the buttons alike.
struct Texts {
  const char* hint;
  const char* buttons[3];
  const char* font;
};
constexpr Texts kEnglish{
    "Drag to select \u00B7 Shift: square", {"Reset", "Cancel", "Confirm"}, "DejaVu Sans"};
constexpr Texts kChinese{"\u62D6\u52A8\u6846\u9009 \u00B7 Shift \u6B63\u65B9\u5F62",
                         {"\u91CD\u9009", "\u53D6\u6D88", "\u786E\u8BA4"},
                         "WenQuanYi Micro Hei"};

struct Rgb {
  double r, g, b;
};
// Splits 0xRRGGBB into the 0..1 channels cairo takes: 0xD5BB82 gives 213/255, 187/255 and 130/255.
constexpr Rgb rgb(uint32_t v) {
  return Rgb{((v >> 16) & 0xFF) / 255.0, ((v >> 8) & 0xFF) / 255.0, (v & 0xFF) / 255.0};
}
constexpr Rgb kToolbarFill = rgb(0x211F1B), kOutline = rgb(0x423E35), kHintText = rgb(0xE8E5DD);
constexpr Rgb kButtonFill = rgb(0x28251F), kButtonText = rgb(0xECE9E6);
constexpr Rgb kConfirmOffFill = rgb(0x363029), kConfirmOffText = rgb(0x7F8680);
constexpr Rgb kAccent = rgb(0xD5BB82);

// Black over the picture at 135/255: what stays of each channel, of 255.
constexpr uint32_t kDimKeep = 255 - 135;

// Hides the program's own window while the picture is taken; brings it back to the front after.
class Cloak {
 public:
  explicit Cloak(platform::Display& d) : d_(d) {}
  ~Cloak() { undo(); }

  // Succeeds without doing anything when there is no active window, when it belongs to another
  // process or when it is not viewable. Otherwise it returns ok only after the window has been
  // seen unmapped, so the caller may grab the screen straight away.
  Status hide_own_foreground() {
    auto active = d_.active_window();
    if (!active) return ok();
    auto pid = d_.window_pid(*active);
    if (!pid || *pid != uint32_t(::getpid())) return ok();
    auto facts = d_.window_facts(*active);
    if (!facts || !facts->viewable) return ok();
    if (!d_.iconify(*active)) return fail(kCaptureUnavailable, "cannot hide the window");
    // Set only after iconify succeeded, so undo never activates a window this object did not hide.
    window_ = *active;
    // Taken only once the window is really off the screen.
    const auto deadline = Clock::now() + std::chrono::seconds(1);
    // Polls for up to a second. A failed window_facts counts as not hidden yet and is asked again,
    // while a failed sync ends the wait and goes the same way as a timeout: the window is brought
    // back and the call fails.
    while (Clock::now() < deadline) {
      auto now = d_.window_facts(window_);
      if (now && !now->viewable) {
        if (d_.sync()) return ok();
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // real clock: the X server
    }
    undo();
    return fail(kCaptureUnavailable, "the window did not hide");
  }

  // Clearing window_ makes a second call harmless. select_region calls this itself on the normal
  // path and the destructor calls it again; on an early return the destructor is the one that
  // restores the window.
  void undo() {
    if (window_ == 0) return;
    ignore_result(d_.activate(window_),
                  "best effort: the user's own window comes back to the front");
    ignore_result(d_.sync(), "best effort: the user's own window comes back to the front");
    window_ = 0;
  }

 private:
  platform::Display& d_;
  platform::WindowId window_ = 0;
};

Box box_of(const Bounds& b) { return Box{b.x, b.y, b.x + b.width, b.y + b.height}; }
// An empty box counts as nothing. Without the two early returns the zero box of "no selection"
// would stretch every union to the corner: {0,0,0,0} with {100,100,300,200} must give the second
// box, not {0,0,300,200}.
Box unite(const Box& a, const Box& b) {
  if (a.right <= a.left || a.bottom <= a.top) return b;
  if (b.right <= b.left || b.bottom <= b.top) return a;
  return Box{std::min(a.left, b.left), std::min(a.top, b.top), std::max(a.right, b.right),
             std::max(a.bottom, b.bottom)};
}
// Boxes that do not overlap give the zero box instead of one with swapped edges, so a row loop
// from top to bottom runs zero times.
Box intersect(const Box& a, const Box& b) {
  Box r{std::max(a.left, b.left), std::max(a.top, b.top), std::min(a.right, b.right),
        std::min(a.bottom, b.bottom)};
  if (r.right <= r.left || r.bottom <= r.top) return Box{};
  return r;
}
bool empty(const Box& b) { return b.right <= b.left || b.bottom <= b.top; }

void rounded(cairo_t* cr, const Box& b, double radius, Rgb fill, Rgb outline) {
  // Half-pixel insets keep the 1-pixel outline sharp.
  const double l = double(b.left) + 0.5, t = double(b.top) + 0.5;
  const double r = double(b.right) - 0.5, btm = double(b.bottom) - 0.5;
  // The radius is held to half the shorter side, or the corner arcs would overlap. An 80 × 36
  // button has 35 pixels between its inset edges, so up to 17.5 is possible and 9 passes
  // unchanged.
  const double rad = std::min({radius, (r - l) / 2, (btm - t) / 2});
  constexpr double kPi = 3.14159265358979323846;
  cairo_new_sub_path(cr);
  // Cairo's angles turn from the x axis towards y, which points down, so the arcs run clockwise
  // from the top right corner. Cairo joins each arc to the one before it with a straight line,
  // which draws the sides.
  cairo_arc(cr, r - rad, t + rad, rad, -kPi / 2, 0);
  cairo_arc(cr, r - rad, btm - rad, rad, 0, kPi / 2);
  cairo_arc(cr, l + rad, btm - rad, rad, kPi / 2, kPi);
  cairo_arc(cr, l + rad, t + rad, rad, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
  cairo_set_source_rgb(cr, fill.r, fill.g, fill.b);
  cairo_fill_preserve(cr);
  cairo_set_line_width(cr, 1.0);
  cairo_set_source_rgb(cr, outline.r, outline.g, outline.b);
  cairo_stroke(cr);
}

// Drops code points from the end until the text and an ellipsis fit.
std::string fit_text(cairo_t* cr, const std::string& text, double width) {
  // The widths depend on the font set on cr, so the font must be selected before this is called.
  cairo_text_extents_t e;
  cairo_text_extents(cr, text.c_str(), &e);
  if (e.x_advance <= width) return text;
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp;
    size_t n = utf8_decode(std::string_view(text).substr(i), cp);
    starts.push_back(i);
    // A decode length of 0 still moves on by one byte, so the loop ends on malformed text too.
    i += n ? n : 1;
  }
  // Cuts at recorded code point starts, never inside a UTF-8 sequence. Five letters that are too
  // wide are tried as four and an ellipsis, then three, down to the ellipsis alone; if even that
  // is too wide the result is empty and text_line draws nothing.
  for (size_t keep = starts.size(); keep-- > 0;) {
    std::string t = text.substr(0, starts[keep]) + "\u2026";
    cairo_text_extents(cr, t.c_str(), &e);
    if (e.x_advance <= width) return t;
  }
  return "";
}

void text_line(cairo_t* cr, const std::string& text, const Box& b, bool centred, Rgb colour) {
  std::string t = fit_text(cr, text, double(b.right - b.left));
  if (t.empty()) return;
  cairo_text_extents_t e;
  cairo_text_extents(cr, t.c_str(), &e);
  cairo_font_extents_t fe;
  cairo_font_extents(cr, &fe);
  double x = double(b.left);
  if (centred) x += (double(b.right - b.left) - e.x_advance) / 2;
  // Centres the font's line height, not the ink of this text, so the baseline is the same for all
  // texts in boxes of equal place and height. With a box 60 high, ascent 14 and descent 4 it lies
  // at 21 + 14 = 35 below the top.
  const double y =
      double(b.top) + (double(b.bottom - b.top) - (fe.ascent + fe.descent)) / 2 + fe.ascent;
  cairo_save(cr);
  cairo_rectangle(cr, double(b.left), double(b.top), double(b.right - b.left),
                  double(b.bottom - b.top));
  cairo_clip(cr);
  cairo_set_source_rgb(cr, colour.r, colour.g, colour.b);
  cairo_move_to(cr, x, y);
  cairo_show_text(cr, t.c_str());
  cairo_restore(cr);
}

// Owns the frozen picture and the state of one selection, and draws into the pixels of a window it
// only refers to. The window must therefore outlive this object.
class Overlay {
 public:
  Overlay(platform::OverlayWindow& window, Bytes snapshot, Bounds desktop, Layout layout,
          const Texts& texts)
      : window_(window),
        snapshot_(std::move(snapshot)),
        desktop_(desktop),
        layout_(layout),
        texts_(texts),
        w_(window.width()),
        h_(window.height()) {
    // The dimmed copy is made once, so a repaint only copies rows. Adding 127 rounds to the
    // nearest value: 255 becomes 120 and 200 becomes 94. The fourth byte of each pixel is scaled
    // too, which does not show because RGB24 ignores it.
    dimmed_.resize(snapshot_.size());
    for (size_t i = 0; i < snapshot_.size(); ++i) {
      dimmed_[i] = uint8_t((uint32_t(snapshot_[i]) * kDimKeep + 127) / 255);
    }
    // The surface has no memory of its own: cairo draws straight into the window's buffer.
    surface_ = cairo_image_surface_create_for_data(window_.pixels(), CAIRO_FORMAT_RGB24, int(w_),
                                                   int(h_), int(window_.stride()));
  }

  ~Overlay() {
    cairo_surface_destroy(surface_);
    // The picture may show anything that was on the user's screen, so both copies are overwritten
    // before their memory is released.
    secure_wipe(snapshot_.data(), snapshot_.size());
    secure_wipe(dimmed_.data(), dimmed_.size());
  }

  // Returns the region string, or an empty string after a cancel or when the time is up; a failure
  // to read events or to paint leaves early as an error. The deadline is fixed at the start, so
  // activity does not extend it.
  Result<std::string> run(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    invalidate(Box{0, 0, w_, h_});
    while (!done_) {
      const auto now = Clock::now();
      if (now >= deadline) {
        finish(false);
        break;
      }
      // With something to paint the wait is zero, so waiting events are handled first and many
      // motions share one repaint. Otherwise the time left is rounded up: 0.4 ms becomes 1 ms,
      // where rounding down would give zero waits and a busy loop at the end.
      auto wait = dirty_ ? std::chrono::milliseconds(0)
                         : std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
      CADREM_ASSIGN(auto ev, window_.next_event(wait));
      if (!ev) {
        if (dirty_) {
          CADREM_TRY(paint(*dirty_));
          dirty_.reset();
        }
        continue;
      }
      handle(*ev);
    }
    return result_;
  }

 private:
  // Keeps one box around everything that changed, which may take in unchanged pixels between two
  // distant areas.
  void invalidate(const Box& b) { dirty_ = dirty_ ? unite(*dirty_, b) : b; }

  // Must see the old selection_ before replacing it. Shrinking from 300 to 200 pixels wide would
  // otherwise leave the old frame and the undimmed strip on the screen.
  void set_selection(const Bounds& s) {
    // The old and new frames, and the hint that shows the size.
    invalidate(unite(box_of(selection_), box_of(s)));
    // Confirm changes colour with the size as well, and it lies in the toolbar.
    invalidate(layout_.toolbar);
    selection_ = s;
  }

  void handle(const OverlayEvent& ev) {
    using K = OverlayEvent::Kind;
    switch (ev.kind) {
      case K::kFocusLost:
      case K::kDisplayChanged:
      case K::kClosed:
        finish(false);
        return;
      case K::kExpose:
        invalidate(Box{0, 0, w_, h_});
        return;
      case K::kKeyPress:
        if (ev.keysym == platform::kKeyEscape) finish(false);
        // finish(true) may refuse, in which case the overlay simply stays open.
        if (ev.keysym == platform::kKeyReturn || ev.keysym == platform::kKeyPadEnter) finish(true);
        return;
      case K::kMotion:
        if (dragging_) set_selection(selection(anchor_x_, anchor_y_, ev.x, ev.y, ev.shift, w_, h_));
        return;
      case K::kButtonPress:
        if (ev.button != 1) return;
        // The toolbar is tested before a drag begins, and a press anywhere on it ends here, so a
        // press between the buttons neither clears nor starts a selection.
        if (layout_.toolbar.contains(ev.x, ev.y)) {
          if (layout_.buttons[0].contains(ev.x, ev.y)) set_selection(Bounds{});
          if (layout_.buttons[1].contains(ev.x, ev.y)) finish(false);
          if (layout_.buttons[2].contains(ev.x, ev.y)) finish(true);
          invalidate(layout_.toolbar);
          return;
        }
        anchor_x_ = ev.x;
        anchor_y_ = ev.y;
        dragging_ = true;
        // A press drops the earlier selection at once, so a click without movement leaves nothing
        // selected.
        set_selection(Bounds{});
        return;
      case K::kButtonRelease:
        if (ev.button == 1) dragging_ = false;
        // The right button acts on release; its press is ignored above.
        if (ev.button == 3) finish(false);
        return;
    }
  }

  void finish(bool accept) {
    if (accept) {
      // A selection under 16 pixels on either side is not accepted and done_ stays false, so the
      // loop goes on.
      if (selection_.width < kMinSelection || selection_.height < kMinSelection) return;
      char buf[96];
      // Moves from overlay to desktop coordinates. With a 640-pixel monitor left of the primary
      // the desktop starts at x = -640, so an overlay x of 0 is written as -640. Four numbers of
      // at most 20 characters, the word and the colons need 91 bytes with the terminator.
      std::snprintf(buf, sizeof buf, "region:%lld:%lld:%lld:%lld",
                    static_cast<long long>(selection_.x + desktop_.x),
                    static_cast<long long>(selection_.y + desktop_.y),
                    static_cast<long long>(selection_.width),
                    static_cast<long long>(selection_.height));
      result_ = buf;
    } else {
      result_.clear();
    }
    done_ = true;
  }

  // Rebuilds the area from the bottom up: dimmed picture, bright selection, frame, toolbar.
  // Nothing is read back from the window, so any area can be repainted at any time.
  Status paint(const Box& area) {
    const Box clip = intersect(area, Box{0, 0, w_, h_});
    if (empty(clip)) return ok();
    uint8_t* buf = window_.pixels();
    const int64_t stride = window_.stride();
    // The pictures are packed at w_ * 4 bytes a row, while the window's rows are stride bytes
    // apart, hence the copy row by row. The box must lie inside the overlay, which the
    // intersection with clip ensures.
    auto copy = [&](const Bytes& from, const Box& b) {
      for (int64_t y = b.top; y < b.bottom; ++y) {
        std::memcpy(buf + y * stride + b.left * 4, from.data() + (y * w_ + b.left) * 4,
                    size_t((b.right - b.left) * 4));
      }
    };
    copy(dimmed_, clip);
    const Box sel = box_of(selection_);
    if (!empty(sel)) copy(snapshot_, intersect(sel, clip));
    // The rows were written without cairo knowing, so it has to be told before it draws on them.
    cairo_surface_mark_dirty(surface_);

    cairo_t* cr = cairo_create(surface_);
    cairo_rectangle(cr, double(clip.left), double(clip.top), double(clip.right - clip.left),
                    double(clip.bottom - clip.top));
    cairo_clip(cr);
    if (!empty(sel)) {
      cairo_set_source_rgb(cr, kAccent.r, kAccent.g, kAccent.b);
      cairo_set_line_width(cr, 1.0);
      // The half-pixel offset puts the line on the outermost pixels inside the selection: for
      // 100..400 it runs through 100.5 and 399.5 and colours columns 100 and 399.
      cairo_rectangle(cr, double(sel.left) + 0.5, double(sel.top) + 0.5,
                      double(sel.right - sel.left) - 1, double(sel.bottom - sel.top) - 1);
      cairo_stroke(cr);
    }
    rounded(cr, layout_.toolbar, double(layout_.toolbar_radius), kToolbarFill, kOutline);
    cairo_select_font_face(cr, texts_.font, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, double(layout_.font_px));
    std::string hint = texts_.hint;
    if (selection_.width > 0) {
      char b[64];
      std::snprintf(b, sizeof b, "%lld \u00D7 %lld px", static_cast<long long>(selection_.width),
                    static_cast<long long>(selection_.height));
      hint = b;
    }
    text_line(cr, hint, layout_.hint, false, kHintText);
    // The same test as in finish, so Confirm has its accent colour exactly when it would be
    // accepted.
    const bool can_confirm =
        selection_.width >= kMinSelection && selection_.height >= kMinSelection;
    for (int i = 0; i < 3; ++i) {
      Rgb fill = kButtonFill, outline = kOutline, text = kButtonText;
      if (i == 2) {
        fill = can_confirm ? kAccent : kConfirmOffFill;
        outline = can_confirm ? kAccent : kOutline;
        text = can_confirm ? kToolbarFill : kConfirmOffText;
      }
      rounded(cr, layout_.buttons[i], double(layout_.button_radius), fill, outline);
      text_line(cr, texts_.buttons[i], layout_.buttons[i], true, text);
    }
    cairo_destroy(cr);
    // Cairo may hold drawing back; the flush puts it into the buffer before present hands that
    // over.
    cairo_surface_flush(surface_);
    return window_.present(
        platform::Rect{clip.left, clip.top, clip.right - clip.left, clip.bottom - clip.top});
  }

  platform::OverlayWindow& window_;
  Bytes snapshot_;
  Bytes dimmed_;
  Bounds desktop_;
  Layout layout_;
  // A reference is enough, as select_region passes one of the two constants at the top.
  const Texts& texts_;
  const int64_t w_, h_;
  cairo_surface_t* surface_ = nullptr;

  Bounds selection_;
  // Where the left button went down, as reported and not yet clamped; selection() does that on
  // every motion.
  int64_t anchor_x_ = 0, anchor_y_ = 0;
  bool dragging_ = false;
  bool done_ = false;
  std::string result_;
  std::optional<Box> dirty_;
};

}  // namespace

// Rounds to the nearest whole scale, with halves going up: 143 gives 191 / 96 = 1 and 144 gives
// 192 / 96 = 2. A dpi of 0 gives 0, which the lower limit turns into 1.
int64_t scale_for_dpi(int dpi) { return std::max<int64_t>(1, (int64_t(dpi) + 48) / 96); }

Layout layout(const Bounds& primary, int64_t s) {
  Layout l;
  const int64_t width = std::min(primary.width - 24, 660 * s);
  const int64_t height = 60 * s;
  l.toolbar.left = primary.x + (primary.width - width) / 2;
  l.toolbar.top = primary.y + 16 * s;
  l.toolbar.right = l.toolbar.left + width;
  l.toolbar.bottom = l.toolbar.top + height;
  for (int i = 0; i < 3; ++i) {
    Box& b = l.buttons[i];
    // Places the buttons from the right edge: a margin of 12, then steps of 88, which is a button
    // of 80 and a gap of 8. With the toolbar ending at 970, Confirm is 878..958 and Cancel
    // 790..870.
    b.right = l.toolbar.right - 12 * s - (2 - i) * 88 * s;
    b.left = b.right - 80 * s;
    b.top = l.toolbar.top + 12 * s;
    b.bottom = l.toolbar.bottom - 12 * s;
  }
  // 284 is the margin of 12, the 256 taken by three buttons and two gaps, and 16 free pixels
  // before the first button.
  l.hint = Box{l.toolbar.left + 18 * s, l.toolbar.top, l.toolbar.right - 284 * s, l.toolbar.bottom};
  l.font_px = 14 * s;
  l.toolbar_radius = 16 * s;
  l.button_radius = 9 * s;
  return l;
}

Bounds selection(int64_t ax, int64_t ay, int64_t bx, int64_t by, bool square, int64_t w,
                 int64_t h) {
  // w and h themselves are allowed, because right and bottom edges lie outside the box; a drag to
  // the far edge can thus cover the last pixel.
  ax = std::clamp<int64_t>(ax, 0, w);
  bx = std::clamp<int64_t>(bx, 0, w);
  ay = std::clamp<int64_t>(ay, 0, h);
  by = std::clamp<int64_t>(by, 0, h);
  int64_t sw = bx > ax ? bx - ax : ax - bx;
  int64_t sh = by > ay ? by - ay : ay - by;
  // The square grows from the anchor towards the pointer. From (400,300) to (100,250) the extents
  // are 300 and 50, so the pointer corner moves to (350,250) and the result is 350, 250, 50, 50.
  // As the side is the smaller extent, the square cannot leave the overlay.
  if (square) {
    const int64_t m = std::min(sw, sh);
    bx = bx < ax ? ax - m : ax + m;
    by = by < ay ? ay - m : ay + m;
    sw = sh = m;
  }
  return Bounds{std::min(ax, bx), std::min(ay, by), sw, sh};
}

Result<std::string> select_region(std::string_view locale, std::chrono::milliseconds timeout) {
  // A second caller fails at once instead of waiting behind an open overlay. The lock is held
  // until this function returns.
  std::unique_lock lock(region_mu, std::try_to_lock);
  if (!lock.owns_lock()) return fail(kSelectionAlreadyOpen);
  if (internal::on_wayland()) {
    return fail(kSelectionUnsupported,
                "no region overlay on a Wayland desktop; share the "
                "desktop or type the region");
  }
  CADREM_ASSIGN(auto d, internal::open_display());
  CADREM_ASSIGN(internal::Screen s, internal::screen(*d));
  const Bounds desktop = s.desktop();
  // Checked before the grab, so the area limit also bounds the memory for the two pictures.
  if (desktop.width < kMinSelection || desktop.height < kMinSelection ||
      desktop.width * desktop.height > kMaxArea) {
    return fail(kCaptureUnavailable, "virtual screen size");
  }
  // Declared after the display it uses, so on every return it is destroyed, and the window
  // restored, while the connection is still open.
  Cloak cloak(*d);
  CADREM_TRY(cloak.hide_own_foreground());
  Bytes snapshot;
  {
    platform::Grabber g(*d);
    auto img = g.grab_screen(s.virt, s.virt.width, s.virt.height, platform::PixelFormat::kBgra);
    if (!img) return fail_wrap(kCaptureUnavailable, img.error());
    snapshot = std::move(img->pixels);
  }
  const Texts& texts = locale == "zh" ? kChinese : kEnglish;
  // Root coordinates become overlay coordinates by taking off the virtual screen's corner, since
  // the overlay covers exactly that rectangle.
  const Bounds primary{s.primary.x - s.virt.x, s.primary.y - s.virt.y, s.primary.width,
                       s.primary.height};
  const Layout l = layout(primary, scale_for_dpi(d->dpi()));
  Result<std::string> result;
  {
    auto window = platform::OverlayWindow::open(*d, s.virt, kOverlayClassName);
    if (!window) {
      // No Overlay exists yet to wipe the picture, so this path does it.
      secure_wipe(snapshot.data(), snapshot.size());
      return std::unexpected(window.error());
    }
    // Declared after the window and so destroyed before it, which the shared pixel buffer
    // requires.
    Overlay o(**window, std::move(snapshot), desktop, l, texts);
    result = o.run(timeout);
  }
  // Runs after the block has released the overlay window, so the user's window is activated with
  // nothing lying over it.
  cloak.undo();
  return result;
}

}  // namespace overlay

Result<std::string> select_region(std::string_view locale) {
  return overlay::select_region(locale, overlay::kTimeout);
}

}  // namespace cadrem::desktopcapture
