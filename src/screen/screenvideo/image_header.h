// Picture sizes read from JPEG and PNG headers with the standard decoders; no pixels are decoded.
#pragma once

#include <optional>
#include <utility>

#include "core/bytes.h"

namespace cadrem::screenvideo {

std::optional<std::pair<int, int>> jpeg_size(ByteView data);
std::optional<std::pair<int, int>> png_size(ByteView data);

}  // namespace cadrem::screenvideo
