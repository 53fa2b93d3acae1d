/*
 * Takes still pictures of a screen area or window, scaled down to fit a limit, by two routes.
 * read_pixels sets up what it needs for a single call, and read adds JPEG encoding on top; Reader
 * keeps its connection or sessions in one task and serves queued requests one after another. On
 * X11 both routes end in capture, which grabs, draws the pointer and rejects black windows; on
 * Wayland they go to the portal or mutter functions. Closing a Reader cancels stop_ctx_, which
 * releases waiting callers and the task alike.
 */
#include "screen/desktopcapture/capture.h"

#include <turbojpeg.h>

#include <algorithm>
#include <chrono>

#include "core/secret_bytes.h"
#include "core/task_group.h"
#include "platform/display/grabber.h"
#include "screen/desktopcapture/internal.h"
#include "screen/desktopcapture/sources.h"

namespace cadrem::desktopcapture {
namespace {

using platform::Display;
using platform::Grabber;

// A window gets this long to repaint what was hidden when its capture began.
constexpr auto kPaintWait = std::chrono::milliseconds(250);

// Keeps the two window failures distinct for callers; other grab errors become kCaptureUnavailable
// with their cause wrapped.
Error grab_error(const Error& e) {
  if (e.is(platform::kDisplayWindowNotPainted)) return Error(kWindowRenderUnavailable);
  if (e.is(platform::kDisplayWindowGone)) return Error(kWindowGone);
  return Error::wrap(kCaptureUnavailable, e);
}

// Draws the pointer, scaled like the picture, with its hotspot on the pointer position. Nothing
// is drawn when the pointer is elsewhere or any query fails.
void draw_source_cursor(Display& d, const internal::Screen& s, Bytes& rgba, const Bounds& src,
                        int64_t ow, int64_t oh, platform::WindowId window) {
  if (ow <= 0 || oh <= 0 || src.width <= 0 || src.height <= 0) return;
  auto cur = d.cursor_image();
  if (!cur) return;
  // Moves the pointer into the coordinates that src uses, so that both can be compared directly.
  const int64_t cx = cur->x - s.origin_x, cy = cur->y - s.origin_y;
  if (cx < src.x || cx >= src.x + src.width || cy < src.y || cy >= src.y + src.height) return;
  if (window != 0) {
    // Over another window the pointer is not part of this one.
    auto p = d.pointer();
    auto top = d.top_level(window);
    if (!p || !top || p->top_level != *top) return;
  }
  // With a 1920 wide source shown at 960, a pointer 100 in with hotspot 4 starts at 96 * 960 /
  // 1920 = 48, and a 24 wide image is drawn 12 wide.
  const int64_t px = (cx - src.x - cur->hot_x) * ow / src.width;
  const int64_t py = (cy - src.y - cur->hot_y) * oh / src.height;
  // At least one pixel each way, which also keeps the divisions by sw and sh below from dividing
  // by zero.
  const int64_t sw = std::max<int64_t>(1, ow * cur->width / src.width);
  const int64_t sh = std::max<int64_t>(1, oh * cur->height / src.height);
  // The loops are clipped to the frame, but samples are still counted from px and py: with px = -3
  // the first column drawn is the fourth of the scaled pointer.
  for (int64_t dy = std::max<int64_t>(py, 0); dy < std::min(py + sh, oh); ++dy) {
    const int64_t sy = (dy - py) * cur->height / sh;
    for (int64_t dx = std::max<int64_t>(px, 0); dx < std::min(px + sw, ow); ++dx) {
      const int64_t sx = (dx - px) * cur->width / sw;
      const uint32_t c = cur->argb[size_t(sy * cur->width + sx)];
      const uint32_t a = c >> 24;
      if (a == 0) continue;
      uint8_t* p = &rgba[size_t((dy * ow + dx) * 4)];
      // Premultiplied source over the frame.
      const uint32_t src_rgb[3] = {(c >> 16) & 0xFF, (c >> 8) & 0xFF, c & 0xFF};
      for (int i = 0; i < 3; ++i) {
        // The colour already carries its alpha, so only the frame is scaled, with 127 added to
        // round. White at alpha 128 over 200 gives 128 + (200 * 127 + 127) / 255 = 228.
        uint32_t v = src_rgb[i] + (uint32_t(p[i]) * (255 - a) + 127) / 255;
        p[i] = uint8_t(std::min<uint32_t>(v, 255));
      }
    }
  }
}

// Ignores alpha; an empty buffer counts as black.
bool all_black(const Bytes& rgba) {
  for (size_t i = 0; i + 3 < rgba.size(); i += 4) {
    if (rgba[i] | rgba[i + 1] | rgba[i + 2]) return false;
  }
  return true;
}

// One capture on an open display. `reader` applies the Reader's output limit to screen areas.
Result<Frame> capture(Display& d, Grabber& g, std::string_view source, int64_t w_max, int64_t h_max,
                      bool reader) {
  if (!valid_source(source)) return fail(kSourceInvalid);
  CADREM_ASSIGN(internal::Screen s, internal::screen(d));
  CADREM_ASSIGN(Bounds b, internal::source_bounds(d, source));
  // Bounds the source on both sides before its sizes are multiplied for scaling.
  if (b.width <= 0 || b.height <= 0 || b.width > kMaxCaptureWidth || b.height > kMaxCaptureHeight) {
    return fail(kCaptureUnavailable, "source size");
  }
  CADREM_ASSIGN(auto size, output_size(b.width, b.height, w_max, h_max));
  const auto [ow, oh] = size;
  const auto [window, pid] = window_handle(source);
  (void)pid;
  if (reader && window == 0 && ow * oh > kMaxReaderPixels) {
    return fail(kCaptureUnavailable, "output too large");
  }
  // A zero window means a screen area, whose bounds must first be translated to root coordinates.
  // A window is grabbed by its id and may wait for a repaint.
  Result<platform::Image> img =
      window != 0 ? g.grab_window(platform::WindowId(window), ow, oh, kPaintWait,
                                  platform::PixelFormat::kRgba)
                  : g.grab_screen(s.to_root(b), ow, oh, platform::PixelFormat::kRgba);
  if (!img) return std::unexpected(grab_error(img.error()));
  draw_source_cursor(d, s, img->pixels, b, ow, oh, platform::WindowId(window));
  // A fully black window is treated as one that did not render, while a black screen area is
  // returned as a valid picture.
  if (window != 0 && all_black(img->pixels)) {
    secure_wipe(img->pixels.data(), img->pixels.size());
    return fail(kWindowRenderUnavailable);
  }
  return Frame{std::move(img->pixels), ow, oh};
}

}  // namespace

// Expects raw RGBA in f.jpeg despite the field's name, with rows of width * 4 bytes and no
// padding.
Result<Bytes> encode_jpeg(const Frame& f, int quality) {
  tjhandle h = tjInitCompress();
  if (!h) return fail(kJpegEncodingFailed, "no encoder");
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(h, f.jpeg.data(), int(f.width), int(f.width * 4), int(f.height), TJPF_RGBA,
                       &out, &size, TJSAMP_420, quality, 0);
  Result<Bytes> result;
  if (rc != 0) {
    // The message is read from the handle, so this has to come before tjDestroy.
    result = fail(kJpegEncodingFailed, tjGetErrorStr2(h));
  } else {
    result = Bytes(out, out + size);
  }
  // With out passed in as null the library allocates the buffer, so its own tjFree must release
  // it.
  tjFree(out);
  tjDestroy(h);
  return result;
}

// Shrinks to fit both limits, keeps the aspect ratio and does not enlarge. 1920x1080 within
// 1280x600 becomes 1280x720 by width, then 1066x600 by height. A limit of 0 is not "unlimited": it
// ends in the empty output error.
Result<std::pair<int64_t, int64_t>> output_size(int64_t width, int64_t height, int64_t w_max,
                                                int64_t h_max) {
  if (width <= 0 || height <= 0) return fail(kCaptureUnavailable, "empty source");
  int64_t ow = width, oh = height;
  if (w_max < width) {
    ow = w_max;
    oh = w_max * height / width;
  }
  if (h_max < oh) {
    ow = oh > 0 ? h_max * ow / oh : 0;
    oh = h_max;
  }
  // Integer division can bring a thin source to nothing: 5000x1 limited to a width of 100 gives a
  // height of 0.
  if (ow <= 0 || oh <= 0) return fail(kCaptureUnavailable, "empty output");
  return std::pair{ow, oh};
}

Result<Frame> read_pixels(std::string_view source, int64_t w_max, int64_t h_max) {
  if (!valid_source(source)) return fail(kSourceInvalid);
  if (internal::on_wayland()) {
    // A preview shares the stream a running capture holds, or starts one for itself.
    if (internal::is_portal_window(source)) {
      CADREM_ASSIGN(auto cast, internal::portal_window());
      return internal::portal_capture(*cast, w_max, h_max, false);
    }
    CADREM_ASSIGN(internal::Screen s, internal::wayland_screen());
    // The bounds are dropped; the call serves to return early with an error when the source does
    // not resolve.
    CADREM_TRY(internal::wayland_source_bounds(s, source));
    auto session = platform::MutterSession::shared();
    if (!session) return fail_wrap(kCaptureUnavailable, session.error());
    return internal::wayland_capture(**session, source, w_max, h_max, false);
  }
  CADREM_ASSIGN(auto d, internal::open_display());
  Grabber g(*d);
  return capture(*d, g, source, w_max, h_max, false);
}

Result<Frame> read(std::string_view source) {
  CADREM_ASSIGN(Frame raw, read_pixels(source, kSnapshotWidth, kSnapshotHeight));
  auto jpeg = encode_jpeg(raw, kSnapshotQuality);
  // Wipes the raw pixels before the result is checked, so a failed encoding does not leave them
  // behind.
  secure_wipe(raw.jpeg.data(), raw.jpeg.size());
  if (!jpeg) return std::unexpected(jpeg.error());
  return Frame{std::move(*jpeg), raw.width, raw.height};
}

// Shared between caller and task, so the reply queue outlives a caller that gives up on stop. Its
// one slot lets the task deliver its single reply without blocking.
struct Reader::Request {
  std::string source;
  int64_t w = 0;
  int64_t h = 0;
  Queue<Result<Frame>> reply{1};
};

Reader::Reader() {
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  stop_ctx_ = ctx;
  stop_ = cancel;
}

std::unique_ptr<Reader> Reader::create() {
  std::unique_ptr<Reader> r(new Reader());
  // The raw pointer stays valid because the destructor joins the task through close.
  r->task_.spawn([p = r.get()] { p->run(); });
  return r;
}

Reader::~Reader() { close(); }

void Reader::run() {
  if (internal::on_wayland()) return run_wayland();
  // The task's own connection and buffers serve every frame; without them each frame takes
  // the one-shot path, which then reports what fails.
  auto display = Display::open();
  std::unique_ptr<Grabber> grabber;
  if (display) grabber = std::make_unique<Grabber>(**display);
  for (;;) {
    auto which = wait_any({&stop_ctx_, &requests_});
    // Index 0 is the stop context; requests still queued at that point are left unanswered, and
    // their callers are released by the same context.
    if (!which || *which == 0) break;
    auto req = requests_.try_pop();
    if (!req) continue;
    Result<Frame> out =
        grabber ? capture(**display, *grabber, (*req)->source, (*req)->w, (*req)->h, true)
                : read_pixels((*req)->source, (*req)->w, (*req)->h);
    (*req)->reply.try_push(std::move(out));
  }
  // The grabber was built on the display, so it goes first.
  grabber.reset();
  if (display) display->reset();
}

void Reader::run_wayland() {
  // The session's streams serve every frame; one that mutter closed is opened again on the
  // next request.
  std::shared_ptr<platform::MutterSession> session;
  // The portal's window has a session of its own, held as long as the monitors' one.
  std::shared_ptr<platform::PortalWindowCast> cast;
  for (;;) {
    auto which = wait_any({&stop_ctx_, &requests_});
    if (!which || *which == 0) break;
    auto req = requests_.try_pop();
    if (!req) continue;
    if (internal::is_portal_window((*req)->source)) {
      // A closed cast is dropped and reopened within the same request. If opening fails, cast
      // stays empty, the caller gets that error and the next request tries again.
      if (cast && cast->closed()) cast.reset();
      Result<Frame> out = fail(kCaptureUnavailable);
      if (!cast) {
        auto opened = internal::portal_window();
        if (opened) {
          cast = std::move(*opened);
        } else {
          out = std::unexpected(opened.error());
        }
      }
      if (cast) out = internal::portal_capture(*cast, (*req)->w, (*req)->h, true);
      (*req)->reply.try_push(std::move(out));
      continue;
    }
    // Same renewal as for the cast, but on the shared mutter session.
    if (session && session->closed()) session.reset();
    Result<Frame> out = fail(kCaptureUnavailable);
    if (!session) {
      auto opened = platform::MutterSession::shared();
      if (opened) {
        session = std::move(*opened);
      } else {
        out = fail_wrap(kCaptureUnavailable, opened.error());
      }
    }
    if (session) {
      out = internal::wayland_capture(*session, (*req)->source, (*req)->w, (*req)->h, true);
    }
    (*req)->reply.try_push(std::move(out));
  }
}

// Blocks until the task replies or the reader is stopped. Both the push and the pop watch
// stop_ctx_, so close cannot leave a caller hanging.
Result<Frame> Reader::read(std::string_view source, int64_t w_max, int64_t h_max) {
  if (stop_ctx_.done()) return fail(kCaptureUnavailable, "reader closed");
  auto req = std::make_shared<Request>();
  req->source = std::string(source);
  req->w = w_max;
  req->h = h_max;
  if (!requests_.push(stop_ctx_, req)) return fail(kCaptureUnavailable, "reader closed");
  auto reply = req->reply.pop(stop_ctx_);
  if (!reply) return fail(kCaptureUnavailable, "reader closed");
  return std::move(*reply);
}

void Reader::close() {
  // Serialises concurrent closers, as the destructor also comes here after an explicit close. Stop
  // must precede join, or the task would go on waiting for requests.
  std::lock_guard lock(close_mu_);
  stop_();
  task_.join();
}

}  // namespace cadrem::desktopcapture
