// Numbered requests for a fresh key frame ("epochs"), opened by key-frame requests and by changes
// of the capture profile, and kept open until a key frame has been made for them.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "screen/screenvideo/options.h"

namespace cadrem::screenvideo {

struct CaptureProfile {
  int width = 0;
  int height = 0;
  int64_t fps = 0;
  std::string mode;
  bool hdr = false;
  int64_t bitrate_mbps = 0;
  friend bool operator==(const CaptureProfile&, const CaptureProfile&) = default;
};

class RequestEpochState {
 public:
  // Opens a new epoch and returns it.
  uint64_t request();
  // The pending epoch, or a new one when none is pending.
  uint64_t ensure_pending();
  // Before a capture: the pending epoch and whether it forces a key frame. A new profile opens an
  // epoch, except the very first one when one is pending already or the compression is "direct".
  std::pair<uint64_t, bool> attempt(const Options& o, int width, int height);
  // The newest epoch, completed by a frame that was not a key frame after all, pending again.
  void retain(uint64_t epoch);
  // True once, for the pending epoch.
  bool complete(uint64_t epoch);

 private:
  uint64_t begin_locked();

  std::mutex mu_;
  uint64_t next_ = 0;
  uint64_t pending_ = 0;
  std::optional<CaptureProfile> observed_;
};

}  // namespace cadrem::screenvideo
