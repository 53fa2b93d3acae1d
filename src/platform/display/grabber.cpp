/*
 * Reads pixels of the screen or of one window into opaque RGBA or BGRA buffers. A grab at source
 * size is read directly, while any other size is first scaled by RENDER into a scratch pixmap on
 * the server; both routes end in read(), which fetches through shared memory or a plain reply and
 * hands the data to convert(). Window grabs read the Composite pixmap, which needs the window
 * redirected, and that redirection is kept for later grabs. Because the segment, scratch pixmap,
 * redirection and spare buffer are shared between calls, grabs on one Grabber must not overlap.
 */
#include "platform/display/grabber.h"

#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/render.h>
#include <xcb/shm.h>

#include <bit>
#include <cstring>
#include <vector>

#include "core/secret_bytes.h"
#include "platform/display/x11.h"

namespace cadrem::platform {
namespace {

using Clock = std::chrono::steady_clock;

// A client that repainted is taken to be done once it has been quiet this long.
constexpr auto kPaintQuiet = std::chrono::milliseconds(20);

// Converts to RENDER's 16.16 fixed point. The cast cuts towards zero, so a half with the sign of
// the value is added first: 1.5 gives 98304 and -1.5 gives -98304. The value must stay below 32768
// in magnitude to fit.
int32_t fixed(double v) { return static_cast<int32_t>(v * 65536.0 + (v >= 0 ? 0.5 : -0.5)); }

// How one 32-bit pixel holds its colours.
struct Layout {
  // Right shifts that bring each channel to the low 8 bits; the defaults describe 0x00RRGGBB. lsb
  // is true when the lowest byte comes first in memory.
  int r = 16, g = 8, b = 0;
  bool lsb = true;
};

Result<Layout> layout_of(uint32_t red, uint32_t green, uint32_t blue, bool lsb) {
  // Mask 0xFF0000 has 16 trailing zeros and leaves 0xFF, so the shift is 16. A ten-bit mask such
  // as 0x3FF00000 leaves 0x3FF and is refused, because convert() handles 8-bit channels only.
  auto shift = [](uint32_t mask) -> int {
    // Tested first: an empty mask has 32 trailing zeros, and shifting a 32-bit value by 32 is
    // undefined.
    if (mask == 0) return -1;
    int s = std::countr_zero(mask);
    return (mask >> s) == 0xFF ? s : -1;
  };
  Layout l{shift(red), shift(green), shift(blue), lsb};
  if (l.r < 0 || l.g < 0 || l.b < 0) return fail(kDisplayUnavailable, "unsupported pixel layout");
  return l;
}

// One pass over the image: each pixel is read once and written once with its alpha set, in a
// loop the compiler vectorises (the fill-copy-then-alpha form cost three passes per frame).
void convert(const uint8_t* src, size_t count, const Layout& l, PixelFormat f, uint8_t* dst) {
  // The fast path treats a pixel as a native integer, so the image and this machine must both be
  // little-endian.
  const bool bgrx = l.lsb && l.r == 16 && l.g == 8 && l.b == 0;
  if (bgrx && std::endian::native == std::endian::little) {
    // For example 0x00112233 becomes 0xFF332211, which lies in memory as 11 22 33 FF: R, G, B, A.
    // Without the swap it becomes 0xFF112233, stored as 33 22 11 FF: B, G, R, A.
    const bool swap = f == PixelFormat::kRgba;
    for (size_t i = 0; i < count; ++i) {
      uint32_t p;
      // memcpy makes no demand on the alignment of either buffer.
      std::memcpy(&p, src + i * 4, 4);
      // Bytes B, G, R, X: X becomes 255, and for RGBA the B and R bytes trade places.
      p = swap ? ((p >> 16) & 0xFFu) | (p & 0xFF00u) | ((p & 0xFFu) << 16) | 0xFF000000u
               : p | 0xFF000000u;
      std::memcpy(dst + i * 4, &p, 4);
    }
    return;
  }
  // Builds the pixel value from single bytes in the server's order, so the result does not depend
  // on the byte order of this machine.
  for (size_t i = 0; i < count; ++i, src += 4, dst += 4) {
    uint32_t p = l.lsb ? (uint32_t(src[0]) | uint32_t(src[1]) << 8 | uint32_t(src[2]) << 16 |
                          uint32_t(src[3]) << 24)
                       : (uint32_t(src[3]) | uint32_t(src[2]) << 8 | uint32_t(src[1]) << 16 |
                          uint32_t(src[0]) << 24);
    // The narrowing to 8 bits drops the higher channels, so no mask is needed.
    uint8_t r = uint8_t(p >> l.r), g = uint8_t(p >> l.g), b = uint8_t(p >> l.b);
    if (f == PixelFormat::kRgba) {
      dst[0] = r;
      dst[2] = b;
    } else {
      dst[0] = b;
      dst[2] = r;
    }
    dst[1] = g;
    dst[3] = 255;
  }
}

}  // namespace

// Borrows the Display and its connection, so the Display must outlive the Grabber; the server
// objects and the segment are its own.
struct Grabber::Impl {
  Display& display;
  Display::Impl& x;
  xcb_connection_t* c;

  // MIT-SHM segment, grown on demand.
  bool shm_usable = true;
  xcb_shm_seg_t seg = 0;
  int shmid = -1;
  // Non-null only while both the server and this process have the segment attached; seg and
  // mem_size count only then.
  uint8_t* mem = nullptr;
  size_t mem_size = 0;

  // RENDER formats and the scratch pixmap that scaled pictures land in.
  bool formats_loaded = false;
  xcb_render_pictformat_t rgb24 = 0;
  std::vector<std::pair<xcb_visualid_t, xcb_render_pictformat_t>> visual_formats;
  xcb_pixmap_t scratch = 0;
  xcb_render_picture_t scratch_pict = 0;
  // Size of the scratch pixmap; another output size replaces it.
  int64_t scratch_w = 0, scratch_h = 0;

  // The window kept redirected between grabs.
  WindowId redirected = 0;

  // A buffer handed back by the caller, filled by the next grab of its size instead of a fresh
  // one that would be zeroed first.
  Bytes spare;

  Impl(Display& d) : display(d), x(d.impl()), c(d.impl().c) {}

  ~Impl() {
    secure_wipe(spare);
    release_redirect();
    release_scratch();
    release_shm();
    // The releases above may only have queued their requests, and the connection lives on, so they
    // are pushed out here.
    xcb_flush(c);
  }

  void release_shm() {
    if (mem) {
      // The segment still holds pixels of an earlier grab.
      secure_wipe(mem, mem_size);
      // ensure_shm() already marked the segment for removal, so it disappears once the server and
      // this process have both let go, in either order.
      xcb_shm_detach(c, seg);
      shmdt(mem);
    }
    mem = nullptr;
    mem_size = 0;
  }

  void release_scratch() {
    if (scratch) {
      xcb_render_free_picture(c, scratch_pict);
      xcb_free_pixmap(c, scratch);
    }
    scratch = 0;
    scratch_pict = 0;
    scratch_w = scratch_h = 0;
  }

  void release_redirect() {
    if (redirected) {
      // The window may be gone by now; its error is of no interest.
      auto ck =
          xcb_composite_unredirect_window_checked(c, redirected, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
      // Sent as checked and then discarded, an error is dropped by xcb; from an unchecked request
      // it would turn up in the event queue.
      xcb_discard_reply(c, ck.sequence);
    }
    redirected = 0;
  }

  // Provides a segment of at least `bytes`. A smaller need reuses the present one and a larger
  // need replaces it. False sends read() to the plain reply, and after one failed set-up shared
  // memory is not tried again by this Grabber.
  bool ensure_shm(size_t bytes) {
    if (!x.shm || !shm_usable) return false;
    if (mem && mem_size >= bytes) return true;
    release_shm();
    int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) {
      shm_usable = false;
      return false;
    }
    void* p = shmat(id, nullptr, 0);
    // shmat reports failure as -1, not as null.
    if (p == reinterpret_cast<void*>(-1)) {
      // A System V segment outlives its process, so it has to be removed explicitly on this path
      // too.
      shmctl(id, IPC_RMID, nullptr);
      shm_usable = false;
      return false;
    }
    xcb_shm_seg_t s = xcb_generate_id(c);
    // The server must have attached before the id is removed below, so its answer is awaited here.
    auto st = x_check(c, xcb_shm_attach_checked(c, s, id, 0));
    // The segment lives on until both sides detach.
    shmctl(id, IPC_RMID, nullptr);
    if (!st) {
      // The segment is already marked for removal, so letting go of the last attachment frees it.
      shmdt(p);
      shm_usable = false;  // a server on another host, or in another IPC namespace
      return false;
    }
    seg = s;
    shmid = id;
    mem = static_cast<uint8_t*>(p);
    mem_size = bytes;
    return true;
  }

  // Depth counts the meaningful bits, while storage may be wider: depth 24 is commonly kept in 32
  // bits. read() needs the storage size.
  Result<int> bits_per_pixel(uint8_t depth) {
    const xcb_setup_t* setup = xcb_get_setup(c);
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
      if (it.data->depth == depth) return it.data->bits_per_pixel;
    }
    return fail(kDisplayUnavailable, "no pixmap format for depth " + std::to_string(depth));
  }

  // A visual id does not tell its depth, so every depth of the screen is searched; null when the
  // screen has no such visual.
  const xcb_visualtype_t* visual(xcb_visualid_t id) {
    for (auto d = xcb_screen_allowed_depths_iterator(x.screen); d.rem; xcb_depth_next(&d)) {
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v)) {
        if (v.data->visual_id == id) return v.data;
      }
    }
    return nullptr;
  }

  Result<Layout> layout_of_visual(xcb_visualid_t id) {
    const xcb_visualtype_t* v = visual(id);
    // In the other classes a pixel is an index into a colour map or a grey level, so there are no
    // separate channels to shift out.
    if (!v ||
        (v->_class != XCB_VISUAL_CLASS_TRUE_COLOR && v->_class != XCB_VISUAL_CLASS_DIRECT_COLOR)) {
      return fail(kDisplayUnavailable, "not a true-colour visual");
    }
    return layout_of(v->red_mask, v->green_mask, v->blue_mask, lsb());
  }

  // A buffer of `bytes` whose contents the caller overwrites whole.
  Bytes buffer(size_t bytes) {
    // The spare is taken whatever its size, so it serves one grab at most; the reset gives it a
    // definite empty state after the move.
    Bytes b = std::move(spare);
    spare = Bytes{};
    if (b.size() != bytes) {
      // A buffer of the wrong size may still hold pixels, so it is wiped before its memory is
      // given up.
      secure_wipe(b);
      b = Bytes(bytes);
    }
    return b;
  }

  bool lsb() const { return xcb_get_setup(c)->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST; }

  // Reads w × h pixels at x, y of a drawable of the given depth.
  Result<Image> read(xcb_drawable_t d, uint8_t depth, int64_t px, int64_t py, int64_t w, int64_t h,
                     const Layout& l, PixelFormat f) {
    CADREM_ASSIGN(int bpp, bits_per_pixel(depth));
    if (bpp != 32) return fail(kDisplayUnavailable, "unsupported pixel size");
    // The callers have limited both sides to 1..32767, so the casts to uint16_t below lose nothing
    // and the byte count stays under 2^32.
    const size_t count = static_cast<size_t>(w) * static_cast<size_t>(h);
    // X pads rows to 32 bits at most, so 32-bit pixels leave no gaps and the image is one run of w
    // * h pixels.
    const size_t bytes = count * 4;
    Image img;
    img.width = w;
    img.height = h;
    if (ensure_shm(bytes)) {
      // The reply carries only the size; the pixels are at the start of the segment once it
      // arrives, so mem must not be read earlier.
      auto r = x_reply<xcb_shm_get_image_reply_t>(
          c, xcb_shm_get_image_reply,
          xcb_shm_get_image(c, d, int16_t(px), int16_t(py), uint16_t(w), uint16_t(h), ~0u,
                            XCB_IMAGE_FORMAT_Z_PIXMAP, seg, 0));
      if (!r) return std::unexpected(r.error());
      if ((*r)->size < bytes) return fail(kDisplayRequestFailed, "short image");
      // Taken only after the request succeeded, so a failed grab does not use up the spare.
      img.pixels = buffer(bytes);
      convert(mem, count, l, f, img.pixels.data());
      return img;
    }
    // Without shared memory the image comes in the reply; the request must fit one reply.
    auto r =
        x_reply<xcb_get_image_reply_t>(c, xcb_get_image_reply,
                                       xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, d, int16_t(px),
                                                     int16_t(py), uint16_t(w), uint16_t(h), ~0u));
    if (!r) return std::unexpected(r.error());
    if (static_cast<size_t>(xcb_get_image_data_length(r->get())) < bytes) {
      return fail(kDisplayRequestFailed, "short image");
    }
    img.pixels = buffer(bytes);
    uint8_t* data = xcb_get_image_data(r->get());
    convert(data, count, l, f, img.pixels.data());
    // The reply buffer is freed when r goes out of scope, so its copy of the pixels is wiped
    // first.
    secure_wipe(data, bytes);
    return img;
  }

  Status load_formats() {
    if (formats_loaded) return ok();
    if (!x.render) return fail(kDisplayUnavailable, "no RENDER extension");
    CADREM_ASSIGN(auto r,
                  x_reply<xcb_render_query_pict_formats_reply_t>(
                      c, xcb_render_query_pict_formats_reply, xcb_render_query_pict_formats(c)));
    for (auto it = xcb_render_query_pict_formats_formats_iterator(r.get()); it.rem;
         xcb_render_pictforminfo_next(&it)) {
      const auto& f = *it.data;
      // These shifts and masks are the 0x00RRGGBB layout with which scaled() reads the scratch
      // pixmap back; another 24-bit format would mix up the colours.
      if (f.type == XCB_RENDER_PICT_TYPE_DIRECT && f.depth == 24 && f.direct.red_shift == 16 &&
          f.direct.red_mask == 0xFF && f.direct.green_shift == 8 && f.direct.green_mask == 0xFF &&
          f.direct.blue_shift == 0 && f.direct.blue_mask == 0xFF && f.direct.alpha_mask == 0) {
        rgb24 = f.id;
      }
    }
    for (auto s = xcb_render_query_pict_formats_screens_iterator(r.get()); s.rem;
         xcb_render_pictscreen_next(&s)) {
      for (auto d = xcb_render_pictscreen_depths_iterator(s.data); d.rem;
           xcb_render_pictdepth_next(&d)) {
        for (auto v = xcb_render_pictdepth_visuals_iterator(d.data); v.rem;
             xcb_render_pictvisual_next(&v)) {
          visual_formats.emplace_back(v.data->visual, v.data->format);
        }
      }
    }
    if (!rgb24) return fail(kDisplayUnavailable, "no 24-bit picture format");
    formats_loaded = true;
    return ok();
  }

  // Relies on load_formats() having run; before that the list is empty and any visual fails.
  Result<xcb_render_pictformat_t> format_of(xcb_visualid_t v) {
    for (auto& [vis, fmt] : visual_formats) {
      if (vis == v) return fmt;
    }
    return fail(kDisplayUnavailable, "no picture format for the visual");
  }

  // Scales the src_w × src_h area at sx, sy of `d` into the scratch pixmap, then reads it.
  Result<Image> scaled(xcb_drawable_t d, xcb_visualid_t vis, int64_t sx, int64_t sy, int64_t src_w,
                       int64_t src_h, int64_t w, int64_t h, PixelFormat f) {
    CADREM_TRY(load_formats());
    CADREM_ASSIGN(auto src_fmt, format_of(vis));
    // Repeated grabs with the same output size keep the pixmap and its picture; only the source
    // picture is made anew.
    if (!scratch || scratch_w != w || scratch_h != h) {
      release_scratch();
      scratch = xcb_generate_id(c);
      CADREM_TRY(x_check(
          c, xcb_create_pixmap_checked(c, 24, scratch, x.screen->root, uint16_t(w), uint16_t(h))));
      scratch_pict = xcb_generate_id(c);
      auto st = x_check(
          c, xcb_render_create_picture_checked(c, scratch_pict, scratch, rgb24, 0, nullptr));
      if (!st) {
        xcb_free_pixmap(c, scratch);
        // Cleared so that the next call builds pixmap and picture again instead of using a pixmap
        // without a picture.
        scratch = 0;
        return std::unexpected(st.error());
      }
      scratch_w = w;
      scratch_h = h;
    }
    xcb_render_picture_t src = xcb_generate_id(c);
    // Value order follows the mask bits: repeat (bit 0) before the subwindow mode (bit 8).
    const uint32_t values[] = {XCB_RENDER_REPEAT_PAD, XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS};
    CADREM_TRY(x_check(
        c, xcb_render_create_picture_checked(
               c, src, d, src_fmt, XCB_RENDER_CP_REPEAT | XCB_RENDER_CP_SUBWINDOW_MODE, values)));
    // The transform leads from output back to source: source x = kx * x + sx. Scaling 1280 columns
    // from sx = 100 down to 640 gives kx = 2, so output column 10 samples around source column
    // 120.
    const double kx = double(src_w) / double(w), ky = double(src_h) / double(h);
    xcb_render_transform_t t{fixed(kx), 0, fixed(double(sx)), 0, fixed(ky), fixed(double(sy)),
                             0,         0, fixed(1.0)};
    xcb_render_set_picture_transform(c, src, t);
    static constexpr char kFilter[] = "bilinear";
    xcb_render_set_picture_filter(c, src, sizeof kFilter - 1, kFilter, 0, nullptr);
    // The server handles one connection's requests in order, so the scaling is finished before
    // read() fetches the pixmap, and the source picture can be freed right after this request.
    xcb_render_composite(c, XCB_RENDER_PICT_OP_SRC, src, XCB_NONE, scratch_pict, 0, 0, 0, 0, 0, 0,
                         uint16_t(w), uint16_t(h));
    xcb_render_free_picture(c, src);
    return read(scratch, 24, 0, 0, w, h, Layout{16, 8, 0, lsb()}, f);
  }

  // True when nothing stacked above the window's top level overlaps it and it lies on the
  // screen, so its redirected pixmap starts out complete.
  bool fully_visible(WindowId w, int64_t width, int64_t height) {
    // Geometry is relative to the parent, which may be a window manager's frame, so the position
    // on the root has to be translated.
    auto pos = x_reply<xcb_translate_coordinates_reply_t>(
        c, xcb_translate_coordinates_reply, xcb_translate_coordinates(c, w, x.screen->root, 0, 0));
    auto top = display.top_level(w);
    auto tree =
        x_reply<xcb_query_tree_reply_t>(c, xcb_query_tree_reply, xcb_query_tree(c, x.screen->root));
    if (!pos || !top || !tree) return false;
    const int64_t x0 = (*pos)->dst_x, y0 = (*pos)->dst_y;
    // Parts beyond the screen edge have no pixels on screen, so the window counts as not fully
    // visible.
    if (x0 < 0 || y0 < 0 || x0 + width > display.root_width() ||
        y0 + height > display.root_height()) {
      return false;
    }
    const xcb_window_t* kids = xcb_query_tree_children(tree->get());
    const int n = xcb_query_tree_children_length(tree->get());
    int i = 0;
    while (i < n && kids[i] != *top) ++i;
    // The tree is a separate request, so the window may have gone in between; the answer is then
    // the cautious one, which makes redirect() wait for a repaint.
    if (i == n) return false;
    // Children come bottom to top: everything after the top level is above it.
    std::vector<std::pair<xcb_get_window_attributes_cookie_t, xcb_get_geometry_cookie_t>> above;
    // All requests go out before the first reply is read, so many windows above do not cost a
    // round trip each.
    for (int j = i + 1; j < n; ++j) {
      above.emplace_back(xcb_get_window_attributes(c, kids[j]), xcb_get_geometry(c, kids[j]));
    }
    bool clear = true;
    // The loop runs on after an overlap is found, because every request sent above has replies to
    // collect.
    for (auto& [ca, cg] : above) {
      XPtr<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c, ca, nullptr));
      XPtr<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, cg, nullptr));
      // A window that vanished gives no reply, and unmapped or input-only windows hide nothing.
      if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE ||
          a->_class == XCB_WINDOW_CLASS_INPUT_ONLY) {
        continue;
      }
      const int64_t ax0 = g->x, ay0 = g->y;
      // x is the outer corner of the border, so both borders count: x = 10, width 100 and border 2
      // end at 114.
      const int64_t ax1 = ax0 + g->width + 2 * g->border_width;
      const int64_t ay1 = ay0 + g->height + 2 * g->border_width;
      // The ranges exclude their end, so windows that merely touch do not overlap.
      if (ax0 < x0 + width && ax1 > x0 && ay0 < y0 + height && ay1 > y0) clear = false;
    }
    return clear;
  }

  // Waits until the window has drawn since `after` (a request sequence) and then gone quiet.
  bool wait_paint(xcb_damage_damage_t damage, uint32_t after, std::chrono::milliseconds budget) {
    // Each round empties the event queue and then decides. If the last damage comes 45 ms in, the
    // wait ends at about 65 ms, one quiet period later, provided the budget allows it.
    const auto deadline = Clock::now() + budget;
    bool painted = false;
    auto last = Clock::now();
    const int fd = xcb_get_file_descriptor(c);
    for (;;) {
      // Events of every kind are taken off the connection's queue and freed here, so nobody else
      // can expect to receive them during the wait.
      while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
        // The mask drops the flag for events sent by another client. The signed difference keeps
        // the order when sequence numbers wrap: 1 minus 0xFFFFFFFE is 3, so 1 counts as later.
        if ((ev->response_type & 0x7F) == x.damage_event + XCB_DAMAGE_NOTIFY &&
            reinterpret_cast<xcb_damage_notify_event_t*>(ev)->damage == damage &&
            int32_t(ev->full_sequence - after) >= 0) {
          painted = true;
          last = Clock::now();
          // At this report level an event comes only when the damage turns from empty to
          // non-empty. Without emptying it, and flushing that request at once, later drawing would
          // go unnoticed and the window would seem quiet too early.
          xcb_damage_subtract(c, damage, XCB_NONE, XCB_NONE);
          xcb_flush(c);
        }
        std::free(ev);
      }
      if (xcb_connection_has_error(c)) return false;
      auto now = Clock::now();
      if (painted && now - last >= kPaintQuiet) return true;
      // At the deadline a window that has drawn but is not yet quiet still counts as painted.
      if (now >= deadline) return painted;
      // Falling quiet raises no event, so the poll wakes at least every 5 ms to check the clock.
      // Rounding up keeps a remainder under a millisecond from becoming a zero timeout that spins.
      auto wait = std::min<Clock::duration>(deadline - now, std::chrono::milliseconds(5));
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, int(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    }
  }

  Status redirect(WindowId w, int64_t width, int64_t height, std::chrono::milliseconds budget) {
    release_redirect();
    // Measured before redirecting: a fully visible window needs no repaint, so both the damage
    // object and the wait are skipped.
    const bool visible = fully_visible(w, width, height);
    xcb_damage_damage_t damage = 0;
    if (!visible && x.damage) {
      damage = xcb_generate_id(c);
      xcb_damage_create(c, damage, w, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    }
    auto redirect_cookie =
        xcb_composite_redirect_window_checked(c, w, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    // Sent in the same batch as the redirection, before the client can answer its exposes: what
    // the redirection itself damaged is discarded, later damage is the client's repaint.
    uint32_t after = 0;
    // Its sequence number is the dividing line that wait_paint() compares events with.
    if (damage) after = xcb_damage_subtract(c, damage, XCB_NONE, XCB_NONE).sequence;
    auto st = x_check(c, redirect_cookie);
    if (!st) {
      if (damage) xcb_damage_destroy(c, damage);
      return st;
    }
    // Recorded before the wait, so that release_redirect() can undo it if the repaint does not
    // come.
    redirected = w;
    if (visible) return ok();
    // Without the DAMAGE extension a repaint cannot be observed, so the window is taken as painted
    // at once.
    bool painted = damage ? wait_paint(damage, after, budget) : true;
    if (damage) xcb_damage_destroy(c, damage);
    if (!painted) {
      // grab_window() skips this method for a window still marked redirected, so the mark must go
      // for the next grab to wait for a repaint again.
      release_redirect();
      return fail(kDisplayWindowNotPainted);
    }
    return ok();
  }
};

Grabber::Grabber(Display& display) : impl_(std::make_unique<Impl>(display)) {}
Grabber::~Grabber() = default;

Result<Image> Grabber::grab_screen(const Rect& src, int64_t out_w, int64_t out_h,
                                   PixelFormat format) {
  Impl& g = *impl_;
  // The area must lie wholly on the screen and is not clipped. The output limit of 32767 is the
  // largest signed 16-bit value, which also suits the casts in read() and scaled().
  if (src.width <= 0 || src.height <= 0 || out_w <= 0 || out_h <= 0 || src.x < 0 || src.y < 0 ||
      src.x + src.width > g.display.root_width() || src.y + src.height > g.display.root_height() ||
      out_w > 32767 || out_h > 32767) {
    return fail(kDisplayRequestFailed, "area outside the screen");
  }
  const xcb_window_t root = g.x.screen->root;
  // At equal size RENDER is not needed, and the pixels come through without filtering.
  if (out_w == src.width && out_h == src.height) {
    CADREM_ASSIGN(Layout l, g.layout_of_visual(g.x.screen->root_visual));
    return g.read(root, g.x.screen->root_depth, src.x, src.y, src.width, src.height, l, format);
  }
  return g.scaled(root, g.x.screen->root_visual, src.x, src.y, src.width, src.height, out_w, out_h,
                  format);
}

void Grabber::recycle(Bytes&& pixels) {
  // Only one spare is kept; the one it replaces is wiped first.
  secure_wipe(impl_->spare);
  impl_->spare = std::move(pixels);
  // Leaves the caller with an empty buffer, whatever state the move left it in.
  pixels = Bytes{};
}

Result<Image> Grabber::grab_window(WindowId w, int64_t out_w, int64_t out_h,
                                   std::chrono::milliseconds paint_wait, PixelFormat format) {
  Impl& g = *impl_;
  xcb_connection_t* c = g.c;
  if (!g.x.composite) return fail(kDisplayUnavailable, "no Composite extension");
  if (out_w <= 0 || out_h <= 0 || out_w > 32767 || out_h > 32767) {
    return fail(kDisplayRequestFailed, "bad output size");
  }
  // Both requests are sent before either reply is awaited, which saves a round trip.
  auto c_attr = xcb_get_window_attributes(c, w);
  auto c_geom = xcb_get_geometry(c, w);
  auto attr =
      x_reply<xcb_get_window_attributes_reply_t>(c, xcb_get_window_attributes_reply, c_attr);
  auto geom = x_reply<xcb_get_geometry_reply_t>(c, xcb_get_geometry_reply, c_geom);
  // Checked only after both replies were collected, so an early return leaves none pending.
  if (!attr) return std::unexpected(attr.error());
  if (!geom) return std::unexpected(geom.error());
  // Composite can name a pixmap only for a viewable window. Dropping the redirection makes the
  // next successful grab go through redirect() again, including its check for a repaint.
  if ((*attr)->map_state != XCB_MAP_STATE_VIEWABLE) {
    g.release_redirect();
    return fail(kDisplayWindowGone, "not viewable");
  }
  const int64_t width = (*geom)->width, height = (*geom)->height, border = (*geom)->border_width;
  const xcb_visualid_t vis = (*attr)->visual;
  // Only the first grab of a window may wait; while it stays redirected, the server keeps drawing
  // it into its own pixmap.
  if (g.redirected != w) CADREM_TRY(g.redirect(w, width, height, paint_wait));

  xcb_pixmap_t pix = xcb_generate_id(c);
  // Named anew for each grab, because a resize gives the window a new pixmap and an old name would
  // keep showing the former one.
  CADREM_TRY(x_check(c, xcb_composite_name_window_pixmap_checked(c, w, pix)));
  Result<Image> out;
  // The pixmap includes the window's border, so the contents start at (border, border) in both
  // branches.
  if (out_w == width && out_h == height) {
    auto l = g.layout_of_visual(vis);
    out = l ? g.read(pix, (*geom)->depth, border, border, width, height, *l, format)
            : Result<Image>(std::unexpected(l.error()));
  } else {
    out = g.scaled(pix, vis, border, border, width, height, out_w, out_h, format);
  }
  // Gives up only this name, on success and failure alike; the window stays redirected.
  xcb_free_pixmap(c, pix);
  return out;
}

}  // namespace cadrem::platform
