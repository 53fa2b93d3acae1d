/*
 * Takes one raw frame of a window through GPUReader and encodes it as a JPEG. The window is
 * resolved before and after the capture, and the reader is polled until it delivers, fails or the
 * time limit ends. Pixel buffers are wiped on the way out.
 */
#include "screen/screenvideo/preview.h"

#include "core/secret_bytes.h"
#include "screen/desktopcapture/sources.h"
#include "screen/screenvideo/gpu_reader.h"

namespace cadrem::screenvideo {

Result<desktopcapture::Frame> preview_window(const Context& ctx, std::string_view source,
                                             const SteadyClock& clock) {
  if (desktopcapture::window_handle(source).first == 0) {
    return fail(desktopcapture::kCaptureUnavailable);
  }
  CADREM_TRY(desktopcapture::resolve_bounds(source));
  auto [limited, cancel] = Context::with_timeout(ctx, kPreviewLimit, clock);
  CancelOnExit done(cancel);
  auto reader = GPUReader::create(source, false);
  if (!reader) return fail(desktopcapture::kCaptureUnavailable);
  Options o;
  o.compression = "direct";
  o.fps = 30;
  Result<Frame> f = fail(kErrGpuIdle);
  for (;;) {
    if (auto e = limited.err()) {
      reader->close();
      return std::unexpected(*e);
    }
    f = reader->next_with_epoch(limited, o, kPreviewHeight, true, 0);
    if (f || !f.error().is(kErrGpuIdle)) break;
  }
  reader->close();
  if (!f) return std::unexpected(f.error());
  // Declared after f, so it runs before f is destroyed on each return below.
  struct Wipe {
    Bytes& b;
    ~Wipe() { secure_wipe(b.data(), b.size()); }
  } wipe{f->data};
  if (f->codec != kCodecRaw || f->width < 2 || f->height < 2 ||
      f->data.size() != size_t(f->width) * size_t(f->height) * 4) {
    return fail(kErrProtocol);
  }
  CADREM_TRY(desktopcapture::resolve_bounds(source));
  // The field named jpeg holds raw pixels here. The move takes them out of reach of Wipe, hence
  // the separate wipe, done before the encoder's error is looked at.
  desktopcapture::Frame rgba{std::move(f->data), f->width, f->height};
  auto jpeg = desktopcapture::encode_jpeg(rgba, kPreviewQuality);
  secure_wipe(rgba.jpeg.data(), rgba.jpeg.size());
  if (!jpeg) return std::unexpected(jpeg.error());
  return desktopcapture::Frame{std::move(*jpeg), f->width, f->height};
}

}  // namespace cadrem::screenvideo
