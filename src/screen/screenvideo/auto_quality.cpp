/*
 * Chooses among three quality presets from the stream's statistics and merges the choice with the
 * caller's options. AutoQuality scores one sample at a time against the frame time of its current
 * level and returns a preset, which set_preset() can store for operator()() to hand out. A mutex
 * guards the stored preset, but the caller's function runs outside it.
 */
#include "screen/screenvideo/auto_quality.h"

#include <algorithm>

namespace cadrem::screenvideo {

Options quality_preset(int level) {
  struct Preset {
    const char* compression;
    int64_t fps, max_height, mbps;
  };
  static constexpr Preset kPresets[] = {
      {"extreme", 20, 720, 2}, {"light", 30, 1080, 5}, {"light", 60, 1440, 10}};
  const Preset& p = kPresets[std::clamp(level, 0, 2)];
  Options o;
  o.automatic = true;
  o.compression = p.compression;
  o.fps = p.fps;
  o.max_height = p.max_height;
  o.bitrate_mbps = p.mbps;
  return o;
}

Options AutoQuality::observe(const Stats& s) {
  // The frame time in ms at the current level. At 30 fps it is 33.3, so a round trip over 133 or
  // jitter over 67 is bad, while good needs less than 67 and 16.7.
  const double budget = 1000.0 / double(quality_preset(level_).fps);
  const double work = std::max(0.0, s.work_ms - s.capture_wait_ms);
  const bool bad =
      s.rtt_ms > 4 * budget || s.jitter_ms > 2 * budget || work > 1.5 * budget || s.scale < 0.65;
  const bool good = !bad && s.rtt_ms > 0 && s.rtt_ms < 2 * budget && s.jitter_ms < 0.5 * budget &&
                    work < 0.8 * budget && s.scale >= 0.9;
  if (bad) {
    ++bad_;
    good_ = 0;
  } else if (good) {
    ++good_;
    bad_ = 0;
  } else {
    // A sample in between clears both counts, so only unbroken runs change the level.
    bad_ = good_ = 0;
  }
  if (bad_ >= 3) {
    level_ = std::max(level_ - 1, 0);
    bad_ = good_ = 0;
  } else if (good_ >= 8) {
    level_ = std::min(level_ + 1, 2);
    bad_ = good_ = 0;
  }
  return quality_preset(level_);
}

EffectiveOptions::EffectiveOptions(std::function<Options()> caller)
    : caller_(std::move(caller)), preset_(quality_preset(1)) {}

Options EffectiveOptions::operator()() const {
  Options c = caller_ ? caller_() : default_options();
  if (!c.automatic) return c;
  std::lock_guard lock(mu_);
  Options o = preset_;
  o.hdr = c.hdr;
  return o;
}

void EffectiveOptions::set_preset(const Options& o) {
  std::lock_guard lock(mu_);
  preset_ = o;
}

}  // namespace cadrem::screenvideo
