// The video options of a screen share, the page's screen request, and the capture-size fits.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "core/error.h"
#include "core/json.h"

namespace cadrem::screenvideo {

inline constexpr std::string_view kRequestPrefix = "screen.v2:";
inline constexpr size_t kMaxRequestBytes = 1024;

struct Options {
  bool hdr = false;        // "hdr", omitted when false
  bool automatic = false;  // "automatic", omitted when false
  std::string compression;
  int64_t fps = 0;
  int64_t max_height = 0;    // "maxHeight", omitted when 0
  int64_t bitrate_mbps = 0;  // "bitrateMbps", omitted when 0

  // The first failing rule: HDR with a raw or terminal mode, max height, bit rate, compression,
  // frame rate.
  Status validate() const;

  friend bool operator==(const Options&, const Options&) = default;
};

// Compression "light" at 30 frames per second, nothing else set.
Options default_options();
bool is_terminal_compression(std::string_view compression);

void write_options(json::Writer& w, const Options& o);
// Reads an options object into `o`; a null leaves it unchanged. Members absent from the JSON keep
// what `o` held.
Status read_options(json::Reader& r, Options& o, bool allow_unknown);

struct Request {
  int64_t minutes = 0;  // 60, 1440, 4320, -1 (no end) or 0 (not given)
  std::string source;
  Options options;
};

// "screen.v2:" followed by the JSON request; any other text is a bare source identifier with the
// default options.
Result<Request> parse_request(std::string_view text);

// The capture size for a source at a scale factor, kept within 8,294,400 pixels and 7,680 pixels
// a side, each side even and at least 2; 0 x 0 for a source under 2 pixels on a side.
std::pair<int, int> fit(int width, int height, double scale);
// The source's aspect at the pixel count of a 16:9 frame of the reference height.
std::pair<int, int> fit_terminal_equivalent(int width, int height, int reference_height);

}  // namespace cadrem::screenvideo
