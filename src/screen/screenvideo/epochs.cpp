/*
 * Keeps the one key-frame request that is still open, as a number that grows with each opening. A
 * newer epoch replaces the pending one, so completing the older number then returns false.
 */
#include "screen/screenvideo/epochs.h"

namespace cadrem::screenvideo {

uint64_t RequestEpochState::begin_locked() {
  // Zero stands for nothing pending, so the counter skips it when it wraps.
  if (++next_ == 0) next_ = 1;
  pending_ = next_;
  return next_;
}

uint64_t RequestEpochState::request() {
  std::lock_guard lock(mu_);
  return begin_locked();
}

uint64_t RequestEpochState::ensure_pending() {
  std::lock_guard lock(mu_);
  return pending_ != 0 ? pending_ : begin_locked();
}

std::pair<uint64_t, bool> RequestEpochState::attempt(const Options& o, int width, int height) {
  std::lock_guard lock(mu_);
  CaptureProfile p{width, height, o.fps, o.compression, o.hdr, o.bitrate_mbps};
  if (!observed_ || !(*observed_ == p)) {
    const bool first = !observed_;
    observed_ = p;
    if (!(first && (pending_ != 0 || o.compression == "direct"))) begin_locked();
  }
  return {pending_, pending_ != 0};
}

void RequestEpochState::retain(uint64_t epoch) {
  std::lock_guard lock(mu_);
  // Only the newest number can come back: after epoch 2 has been opened, retain(1) changes
  // nothing.
  if (epoch != 0 && pending_ == 0 && epoch == next_) pending_ = epoch;
}

bool RequestEpochState::complete(uint64_t epoch) {
  std::lock_guard lock(mu_);
  if (epoch == 0 || epoch != pending_) return false;
  pending_ = 0;
  return true;
}

}  // namespace cadrem::screenvideo
