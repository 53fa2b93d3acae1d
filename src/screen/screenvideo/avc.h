// Checks of H.264 access units (Annex-B, Baseline, Main or 8-bit 4:2:0 High) before they are
// trusted.
#pragma once

#include <optional>
#include <utility>

#include "core/bytes.h"
#include "core/error.h"
#include "screen/screenvideo/protocol.h"

namespace cadrem::screenvideo {

inline constexpr size_t kMaxAvcUnits = 1024;

// The frame's data must be one access unit of the frame's size; a key frame (and only a key
// frame) holds an IDR slice, with an SPS and a PPS.
Status validate_avc(const Frame& f);

// The coded size of an SPS unit (header byte included), after cropping.
std::optional<std::pair<int, int>> avc_size(ByteView nal);

}  // namespace cadrem::screenvideo
