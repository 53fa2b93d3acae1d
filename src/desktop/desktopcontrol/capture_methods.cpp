// Choosing what to share: the capture sources, a preview of one, a region drawn on the screen,
// and bringing back a minimised window.
#include <string>
#include <vector>

#include "core/encoding.h"
#include "desktop/desktopcontrol/service.h"
#include "desktop/desktopcontrol/settings.h"
#include "platform/display/session_kind.h"
#include "screen/desktopcapture/capture.h"
#include "screen/desktopcapture/region_selection.h"
#include "screen/desktopcapture/sources.h"
#include "screen/screenvideo/preview.h"

namespace cadrem::desktopcontrol {

namespace {

inline constexpr std::string_view kJpegDataUrl = "data:image/jpeg;base64,";

struct SourceList {
  std::vector<desktopcapture::Source> items;
};
void write_json(json::Writer& w, const SourceList& l) {
  w.begin_array();
  for (const auto& s : l.items) desktopcapture::write_json(w, s);
  w.end_array();
}

struct Preview {
  std::string image;
  desktopcapture::Bounds bounds;
};
void write_json(json::Writer& w, const Preview& p) {
  w.begin_object().member("image", p.image).key("bounds");
  desktopcapture::write_json(w, p.bounds);
  w.end_object();
}

// ---- bound methods ----

Result<SourceList> CaptureSources() {
  CADREM_ASSIGN(auto items, desktopcapture::sources());
  return SourceList{std::move(items)};
}

Result<Preview> CapturePreview(CaptureContext& c, std::string source) {
  CADREM_ASSIGN(auto bounds, desktopcapture::resolve_bounds(source));
  // A window may not paint into the screen: it is pictured through the capture module; on
  // Wayland the compositor's stream of the window (the portal's) is already its own picture.
  const bool module = desktopcapture::window_handle(source).first != 0 &&
                      platform::desktop_kind() != platform::DesktopKind::kWayland;
  Result<desktopcapture::Frame> frame =
      module ? screenvideo::preview_window(c.window.application_context(), source, c.config.steady)
             : desktopcapture::read(source);
  if (!frame) return std::unexpected(frame.error());
  return Preview{std::string(kJpegDataUrl) + base64_encode(frame->jpeg), bounds};
}

Result<std::string> SelectCaptureRegion(CaptureContext& c) {
  return desktopcapture::select_region(load_preferences(c.config.base, nullptr).resolved_locale());
}

Status RestoreCaptureWindow(std::string source) { return desktopcapture::restore_window(source); }

}  // namespace

void register_capture_methods(MethodTable& t, CaptureContext& c) {
  t.add(method("CapturePreview", &CapturePreview, c, kRequiresAccess));
  t.add(method("CaptureSources", &CaptureSources, kRequiresAccess));
  t.add(method("RestoreCaptureWindow", &RestoreCaptureWindow, kRequiresAccess));
  t.add(method("SelectCaptureRegion", &SelectCaptureRegion, c, kRequiresAccess));
}

}  // namespace cadrem::desktopcontrol
