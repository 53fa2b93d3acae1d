// The terminal formats of a raw frame: JPEG at quality 90, and lossless PNG kept only when it is
// smaller than the pixels themselves.
#pragma once

#include "core/error.h"
#include "screen/screenvideo/protocol.h"

namespace cadrem::screenvideo {

inline constexpr int kTerminalJpegQuality = 90;

Result<Frame> encode_terminal_jpeg(const Frame& raw);
Result<Frame> encode_terminal_png(const Frame& raw);

// RGBA pixels as PNG at the fastest compression level.
Result<Bytes> encode_png(ByteView rgba, int width, int height);

}  // namespace cadrem::screenvideo
