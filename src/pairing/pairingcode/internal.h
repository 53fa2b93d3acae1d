// The library-facing pieces: QR symbols as PNG, image reading and in-memory zip archives.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

namespace cadrem::pairingcode::internal {

// The PNG of one QR code of `text`.
Result<Bytes> symbol_png(std::string_view text);
// The QR text in one PNG or JPEG image (size and dimension limits checked first).
Result<std::string> decode_image(ByteView data);
// A zip archive built in memory, entries Deflate-compressed in the given order.
Result<Bytes> write_zip(const std::vector<std::pair<std::string, Bytes>>& entries);
// Every entry of a zip archive, in archive order, within the entry limits.
Result<std::vector<Bytes>> read_zip(ByteView data);

}  // namespace cadrem::pairingcode::internal
