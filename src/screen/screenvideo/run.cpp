#include "screen/screenvideo/run.h"

#include <memory>
#include <mutex>

#include "platform/display/display.h"
#include "screen/desktopcapture/capture.h"
#include "screen/desktopcapture/sources.h"
#include "screen/screenvideo/gpu_reader.h"
#include "screen/screenvideo/provider.h"

namespace cadrem::screenvideo {
namespace {

// The source's bounds over one display connection for the whole stream: a connection of its own
// for every frame costs a handshake and its queries each pass, on the frame's own time. A lookup
// that fails on the kept connection is answered over a fresh one, as before, and the next one
// connects again.
class StreamBounds {
 public:
  Result<desktopcapture::Bounds> operator()(std::string_view source) {
    if (!desktopcapture::valid_source(source)) return desktopcapture::resolve_bounds(source);
    std::lock_guard lock(mu_);
    if (!display_) {
      if (auto d = platform::Display::open()) display_ = std::move(*d);
    }
    if (display_) {
      if (auto b = desktopcapture::resolve_bounds(*display_, source)) return b;
      display_.reset();
    }
    return desktopcapture::resolve_bounds(source);
  }

 private:
  std::mutex mu_;  // the loop and the capture task both ask
  std::unique_ptr<platform::Display> display_;
};

}  // namespace

std::function<Result<desktopcapture::Bounds>(std::string_view)> stream_bounds() {
  return [b = std::make_shared<StreamBounds>()](std::string_view s) { return (*b)(s); };
}

Error run(const Context& ctx, Channel& c, const RunParams& p) {
  const SteadyClock& clock = *p.clock;
  if (auto hello_done = negotiate(ctx, c, p.provider, p.remote, clock); !hello_done)
    return hello_done.error();
  if (!p.provider) return run_ready_with_epoch(ctx, c, p, CaptureFunctions{});

  auto gdi = desktopcapture::Reader::create();
  std::shared_ptr<GPUReader> gpu = GPUReader::create(p.source, true);
  CaptureFunctions f;
  f.bounds_of = stream_bounds();
  f.capture = [r = gdi.get()](std::string_view s, int64_t w, int64_t h) {
    return r->read(s, w, h);
  };
  if (gpu) {
    f.accelerated = [gpu](const Context& cx, const Options& o, int height, bool force,
                          uint64_t epoch) {
      return gpu->next_with_epoch(cx, o, height, force, epoch);
    };
  }
  return with_provider_telemetry(
      [&](const std::function<void(const Stats&)>& publish) {
        RunParams q = p;
        q.stats = publish;
        return run_ready_with_epoch(ctx, c, q, f);
      },
      [gpu]() -> std::shared_ptr<const GPUCaptureTelemetry> {
        return gpu ? gpu->telemetry() : nullptr;
      },
      [&] {
        if (gpu) gpu->close();
        gdi->close();
      },
      p.stats);
}

}  // namespace cadrem::screenvideo
