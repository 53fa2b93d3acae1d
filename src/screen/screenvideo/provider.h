// The capturing side of a screen stream: capture, encode, pace and send, with statistics once a
// second, over the hardware path first and the GDI path for good once that has failed.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "platform/display/session_kind.h"
#include "screen/desktopcapture/capture.h"
#include "screen/desktopcapture/sources.h"
#include "screen/screenvideo/channel.h"
#include "screen/screenvideo/run.h"

namespace cadrem::screenvideo {

inline constexpr const char* kErrPeerStalled = "SCREEN_VIDEO_PEER_STALLED";

// What the provider captures with; tests hand in fakes.
struct CaptureFunctions {
  std::function<Result<desktopcapture::Bounds>(std::string_view source)> bounds_of;
  // Raw RGBA pixels fitted into width × height.
  std::function<Result<desktopcapture::Frame>(std::string_view source, int64_t width,
                                              int64_t height)>
      capture;
  // The hardware path; empty when there is none.
  std::function<Result<Frame>(const Context&, const Options&, int height, bool force,
                              uint64_t epoch)>
      accelerated;
};

// After the hello: the start checks and the common set-up, then the viewer or the provider loop.
// Returns the error that ended the stream.
Error run_ready_with_epoch(const Context& ctx, Channel& c, const RunParams& p,
                           const CaptureFunctions& f);

// Runs the provider loop with a publishing function that fills in the hardware telemetry, closes
// the readers, and then gives the caller exactly one terminal statistics record.
Error with_provider_telemetry(
    const std::function<Error(const std::function<void(const Stats&)>&)>& run,
    const std::function<std::shared_ptr<const GPUCaptureTelemetry>()>& observe,
    const std::function<void()>& close_readers, const std::function<void(const Stats&)>& stats);

// `resolve_bounds` over one display connection kept for as long as the function lives; safe from
// several tasks.
std::function<Result<desktopcapture::Bounds>(std::string_view source)> stream_bounds();

// The capture size of a source for the options and scale.
std::pair<int, int> capture_size(const desktopcapture::Bounds& b, const Options& o, double scale);

// The statistics' name of the capture and encode path: the frame's own, else the CPU path's by
// codec; a Wayland desktop adds " / Wayland", since the names do not say which desktop captured.
std::string backend_name(std::string_view frame_backend, int codec, platform::DesktopKind desktop);

}  // namespace cadrem::screenvideo
