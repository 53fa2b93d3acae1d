// Capture on a GNOME Wayland desktop: the virtual screen from mutter's layout, frames from the
// monitor streams of a mutter session (the pointer drawn in by mutter), cropped and scaled here.
#include <algorithm>
#include <chrono>

#include "core/secret_bytes.h"
#include "platform/wayland/desktop_session.h"
#include "screen/desktopcapture/capture.h"
#include "screen/desktopcapture/internal.h"

namespace cadrem::desktopcapture::internal {
namespace {

// A stream's first frame follows its start by about 0.1-0.2 s, several seconds on a loaded
// machine; later frames only on damage, so the last one is read and this wait is for the first
// alone. Past it the compositor is not answering, as for a stream's node.
constexpr auto kFirstFrameWait = std::chrono::milliseconds(5000);

}  // namespace

bool on_wayland() { return platform::desktop_kind() == platform::DesktopKind::kWayland; }

Screen screen_of(const std::vector<platform::MutterMonitor>& monitors) {
  Screen s;
  int64_t x0 = INT64_MAX, y0 = INT64_MAX, x1 = INT64_MIN, y1 = INT64_MIN;
  for (const auto& m : monitors) {
    if (m.primary) s.primary = m.rect;
    x0 = std::min(x0, m.rect.x);
    y0 = std::min(y0, m.rect.y);
    x1 = std::max(x1, m.rect.x + m.rect.width);
    y1 = std::max(y1, m.rect.y + m.rect.height);
  }
  if (monitors.empty()) x0 = y0 = x1 = y1 = 0;
  s.virt = platform::Rect{x0, y0, x1 - x0, y1 - y0};
  s.origin_x = s.primary.x;
  s.origin_y = s.primary.y;
  return s;
}

Result<Screen> wayland_screen() {
  auto mons = platform::mutter_monitors();
  if (!mons) {
    // Say why: no mutter at all reads better than a failed call.
    if (auto there = platform::mutter_available(); !there) {
      return fail_wrap(kCaptureUnavailable, there.error());
    }
    return fail_wrap(kCaptureUnavailable, mons.error());
  }
  return screen_of(*mons);
}

Result<Frame> wayland_capture(platform::MutterSession& session, std::string_view source,
                              int64_t w_max, int64_t h_max, bool reader) {
  if (!valid_source(source)) return fail(kSourceInvalid);
  const auto& monitors = session.monitors();
  const Screen s = screen_of(monitors);
  CADREM_ASSIGN(Bounds b, wayland_source_bounds(s, source));
  if (b.width <= 0 || b.height <= 0 || b.width > kMaxCaptureWidth || b.height > kMaxCaptureHeight) {
    return fail(kCaptureUnavailable, "source size");
  }
  CADREM_ASSIGN(auto size, output_size(b.width, b.height, w_max, h_max));
  const auto [ow, oh] = size;
  if (reader && ow * oh > kMaxReaderPixels) return fail(kCaptureUnavailable, "output too large");
  const platform::Rect src = s.to_root(b);
  Bytes out(size_t(ow * oh * 4), 0);
  // Gaps between monitors stay black and opaque.
  for (size_t i = 3; i < out.size(); i += 4) out[i] = 255;
  for (size_t i = 0; i < monitors.size(); ++i) {
    const platform::Rect& m = monitors[i].rect;
    const int64_t ix0 = std::max(src.x, m.x), iy0 = std::max(src.y, m.y);
    const int64_t ix1 = std::min(src.x + src.width, m.x + m.width);
    const int64_t iy1 = std::min(src.y + src.height, m.y + m.height);
    if (ix0 >= ix1 || iy0 >= iy1) continue;
    auto f = session.frame(i, kFirstFrameWait);
    if (!f) {
      secure_wipe(out);
      return fail_wrap(kCaptureUnavailable, f.error());
    }
    // Layout pixels to the stream's pixels (a scaled monitor streams more of them).
    const auto fx = [&](int64_t x) { return (x - m.x) * f->width / m.width; };
    const auto fy = [&](int64_t y) { return (y - m.y) * f->height / m.height; };
    const platform::Rect from{fx(ix0), fy(iy0), fx(ix1) - fx(ix0), fy(iy1) - fy(iy0)};
    const int64_t dx0 = (ix0 - src.x) * ow / src.width, dx1 = (ix1 - src.x) * ow / src.width;
    const int64_t dy0 = (iy0 - src.y) * oh / src.height, dy1 = (iy1 - src.y) * oh / src.height;
    platform::scale_into(*f, from, out.data(), ow, platform::Rect{dx0, dy0, dx1 - dx0, dy1 - dy0});
    secure_wipe(f->data);
  }
  return Frame{std::move(out), ow, oh};
}

}  // namespace cadrem::desktopcapture::internal
