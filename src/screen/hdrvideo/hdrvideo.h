// Checks of HEVC Main10 HDR access units (Annex-B, PQ transfer, BT.2020) before they are trusted.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"

namespace cadrem::hdrvideo {

inline constexpr std::string_view kErrBitstream = "HDR_HEVC_BITSTREAM_INVALID";

inline constexpr size_t kMaxUnits = 1024;
inline constexpr size_t kMaxParameterSetBytes = 4096;
inline constexpr int kMaxSide = 7680;
inline constexpr int64_t kMaxPixels = 8'294'400;

// What a successful check learnt about the stream.
struct Configuration {
  int width = 0;  // luma samples after the conformance window
  int height = 0;
  uint8_t profile = 0;  // profile space (2 bits), tier (1), profile idc (5)
  uint8_t level = 0;
  uint32_t compatibility = 0;
  std::array<uint8_t, 6> constraints{};
  Bytes vps;  // header included, start code excluded; empty when absent
  Bytes sps;
  Bytes pps;
};

// Splits an Annex-B stream into its NAL units (views into `data`, trailing zero bytes removed).
Result<std::vector<ByteView>> units(ByteView data);

// Checks one access unit of the given picture size; a key frame must carry VPS, SPS and PPS.
Result<Configuration> validate(ByteView data, int width, int height, bool key);

// Reads an SPS unit (with its 2-byte header) as far as its colour description.
Result<Configuration> parse_sps(ByteView nal);

}  // namespace cadrem::hdrvideo
