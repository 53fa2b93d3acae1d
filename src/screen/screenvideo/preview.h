// A still picture of a window source taken through the hardware capture path, for the source
// picker: windows that do not paint into the screen still preview.
#pragma once

#include <string_view>

#include "core/context.h"
#include "core/error.h"
#include "core/steady_clock.h"
#include "screen/desktopcapture/capture.h"

namespace cadrem::screenvideo {

inline constexpr int kPreviewHeight = 900;
inline constexpr int kPreviewQuality = 85;
inline constexpr auto kPreviewLimit = std::chrono::seconds(4);

// The window as a JPEG with the size of the frame the reader delivered, within kPreviewLimit on
// `clock`.
Result<desktopcapture::Frame> preview_window(const Context& ctx, std::string_view source,
                                             const SteadyClock& clock);

}  // namespace cadrem::screenvideo
