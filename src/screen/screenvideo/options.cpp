/*
 * Turns the text of a screen request into checked settings and works out capture sizes.
 * parse_request starts from default_options, lets read_options overwrite the members present, and
 * returns a JSON request only after its duration and options have passed their rules. Both size
 * functions settle their special cases first and then pass a scale factor to one shared loop,
 * which applies the pixel and side limits.
 */
#include "screen/screenvideo/options.h"

#include <algorithm>
#include <cmath>

#include "screen/screenvideo/protocol.h"

namespace cadrem::screenvideo {
namespace {

bool one_of(int64_t v, std::initializer_list<int64_t> allowed) {
  return std::find(allowed.begin(), allowed.end(), v) != allowed.end();
}

// Shrinks in steps of ten percent, so a result can lie well below the limits. 5120x2880 at 1 fails
// at 0.9 and 0.81 and fits at 0.729, where 3732.48x2099.52 becomes 3732x2098. The loop ends only
// for a finite factor, which callers must ensure.
std::pair<int, int> fit_from(int width, int height, double factor) {
  double w = width * factor;
  double h = height * factor;
  while (!(w * h <= kMaxPixels && w <= kMaxSide && h <= kMaxSide)) {
    factor *= 0.9;
    w = width * factor;
    h = height * factor;
  }
  auto side = [](double v) {
    int n = static_cast<int>(v);
    n -= n % 2;
    return n < 2 ? 2 : n;
  };
  return {side(w), side(h)};
}

}  // namespace

Options default_options() {
  Options o;
  o.compression = "light";
  o.fps = 30;
  return o;
}

bool is_terminal_compression(std::string_view c) {
  return c == "terminal" || c == "terminal-lossless";
}

Status Options::validate() const {
  if (hdr && (compression == "direct" || is_terminal_compression(compression)))
    return fail("HDR_DIRECT_UNSUPPORTED");
  if (!one_of(max_height, {0, 180, 480, 720, 1080, 1440, 2160}))
    return fail("SCREEN_RESOLUTION_INVALID");
  if (bitrate_mbps < 0 || bitrate_mbps > 100) return fail("SCREEN_BITRATE_INVALID");
  if (compression != "direct" && compression != "light" && compression != "extreme" &&
      !is_terminal_compression(compression))
    return fail("SCREEN_COMPRESSION_INVALID");
  if (!one_of(fps, {20, 30, 50, 60, 120})) return fail("SCREEN_FPS_INVALID");
  return ok();
}

// False and zero can be left out because a fresh Options already holds them, so reading the text
// back into one gives an equal value.
void write_options(json::Writer& w, const Options& o) {
  w.begin_object();
  if (o.hdr) w.member("hdr", true);
  if (o.automatic) w.member("automatic", true);
  w.member("compression", o.compression);
  w.member("fps", o.fps);
  if (o.max_height != 0) w.member("maxHeight", o.max_height);
  if (o.bitrate_mbps != 0) w.member("bitrateMbps", o.bitrate_mbps);
  w.end_object();
}

Status read_options(json::Reader& r, Options& o, bool allow_unknown) {
  if (r.try_null()) return ok();
  return json::read_object(
      r,
      {{"hdr", [&](json::Reader& v) { return json::read(v, o.hdr); }},
       {"automatic", [&](json::Reader& v) { return json::read(v, o.automatic); }},
       {"compression", [&](json::Reader& v) { return json::read(v, o.compression); }},
       {"fps", [&](json::Reader& v) { return json::read(v, o.fps); }},
       {"maxHeight", [&](json::Reader& v) { return json::read(v, o.max_height); }},
       {"bitrateMbps", [&](json::Reader& v) { return json::read(v, o.bitrate_mbps); }}},
      allow_unknown);
}

Result<Request> parse_request(std::string_view text) {
  Request req;
  req.source = std::string(text);
  req.options = default_options();
  if (!text.starts_with(kRequestPrefix)) return req;
  // Counts the prefix too and runs before any JSON is read. Bare source text has already returned,
  // so this limit does not apply to it.
  if (text.size() > kMaxRequestBytes) return fail(kErrProtocol);

  json::Reader r(text.substr(kRequestPrefix.size()));
  if (!r.try_null()) {
    CADREM_TRY(json::read_object(
        r, {{"minutes", [&](json::Reader& v) { return json::read(v, req.minutes); }},
            {"source", [&](json::Reader& v) { return json::read(v, req.source); }},
            {"options", [&](json::Reader& v) { return read_options(v, req.options, false); }}}));
  }
  if (!r.finish()) return fail(kErrProtocol);
  if (!one_of(req.minutes, {0, 60, 1440, 4320, -1})) return fail("SCREEN_DURATION_INVALID");
  // Comes before validate, so HDR with direct compression is refused for the missing session and
  // not for the mode.
  if (req.options.hdr) return fail("HDR_REQUIRES_ACTIVE_SESSION");
  CADREM_TRY(req.options.validate());
  return req;
}

std::pair<int, int> fit(int width, int height, double scale) {
  // A factor that never shrinks (not finite) would never fit.
  if (width < 2 || height < 2 || !std::isfinite(scale)) return {0, 0};
  return fit_from(width, height, scale);
}

std::pair<int, int> fit_terminal_equivalent(int width, int height, int reference_height) {
  if (width < 2 || height < 2 || reference_height <= 0) return {0, 0};
  int64_t ref = reference_height;
  int64_t reference_area = ref * ref * 16 / 9;
  int64_t pixels = int64_t{width} * height;
  if (pixels <= reference_area && pixels <= 8'294'400 && width <= 7680 && height <= 7680)
    return {width, height};
  // The square root turns an area ratio into a side factor. 1920x1200 against height 1080 gives
  // 2,073,600 / 2,304,000 = 0.9, a factor of about 0.9487, and so 1820x1138.
  double target = static_cast<double>(std::min<int64_t>(reference_area, 8'294'400));
  return fit_from(width, height, std::sqrt(target / static_cast<double>(pixels)));
}

}  // namespace cadrem::screenvideo
