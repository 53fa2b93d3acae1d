// Choosing what to share: the capture sources, a preview of one, a region drawn on the screen,
// and bringing back a minimised window.
#include <string>
#include <vector>

#include "core/encoding.h"
#include "desktop/desktopcontrol/service.h"
#include "desktop/desktopcontrol/settings.h"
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

Result<SourceList> CaptureSources(DesktopService&) {
  CADREM_ASSIGN(auto items, desktopcapture::sources());
  return SourceList{std::move(items)};
}

Result<Preview> CapturePreview(DesktopService& s, std::string source) {
  CADREM_ASSIGN(auto bounds, desktopcapture::resolve_bounds(source));
  // A window may not paint into the screen: it is pictured through the capture module.
  Result<desktopcapture::Frame> frame =
      desktopcapture::window_handle(source).first != 0
          ? screenvideo::preview_window(s.application_context(), source, s.config().steady)
          : desktopcapture::read(source);
  if (!frame) return std::unexpected(frame.error());
  return Preview{std::string(kJpegDataUrl) + base64_encode(frame->jpeg), bounds};
}

Result<std::string> SelectCaptureRegion(DesktopService& s) {
  return desktopcapture::select_region(load_preferences(s.base(), nullptr).resolved_locale());
}

Status RestoreCaptureWindow(DesktopService&, std::string source) {
  return desktopcapture::restore_window(source);
}

}  // namespace

void register_capture_methods(MethodTable& t) {
  t.add(method("CapturePreview", &CapturePreview, kRequiresAccess));
  t.add(method("CaptureSources", &CaptureSources, kRequiresAccess));
  t.add(method("RestoreCaptureWindow", &RestoreCaptureWindow, kRequiresAccess));
  t.add(method("SelectCaptureRegion", &SelectCaptureRegion, kRequiresAccess));
}

}  // namespace cadrem::desktopcontrol
