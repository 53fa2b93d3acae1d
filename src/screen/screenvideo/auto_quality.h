// Automatic quality: three fixed presets, one step down after three bad seconds and one step up
// after eight good ones, judged from the provider's statistics.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "screen/screenvideo/options.h"
#include "screen/screenvideo/protocol.h"

namespace cadrem::screenvideo {

// Levels 0 ("extreme", 20 fps, 720, 2 Mbps), 1 ("light", 30, 1080, 5) and 2 ("light", 60, 1440,
// 10); every preset is automatic and without HDR.
Options quality_preset(int level);

class AutoQuality {
 public:
  Options options() const { return quality_preset(level_); }
  Options observe(const Stats& s);
  void reset() { *this = AutoQuality(); }
  int level() const { return level_; }

 private:
  int level_ = 1;
  int bad_ = 0;
  int good_ = 0;
};

// The options the provider works with: the caller's, or with automatic quality the preset chosen
// last (with the caller's HDR). Shared by the loop and the capture task.
class EffectiveOptions {
 public:
  explicit EffectiveOptions(std::function<Options()> caller);
  Options operator()() const;
  Options caller() const { return caller_ ? caller_() : default_options(); }
  void set_preset(const Options& o);

 private:
  std::function<Options()> caller_;
  mutable std::mutex mu_;
  Options preset_;
};

}  // namespace cadrem::screenvideo
