/*
 * Keeps the latest frames and picks the one a reader gets next, jumping to a key frame across a
 * gap.
 */
#include "orchestration/desktopconnection/video_frames.h"

#include <utility>

namespace cadrem::desktopconnection {
namespace {

bool self_contained(uint8_t codec) { return codec == 0 || codec == 4 || codec == 5; }

}  // namespace

void FrameStore::add(screenvideo::Frame f) {
  bytes_ += f.data.size();
  frames_.push_back(std::move(f));
  // Each add uses up its event, so a reader takes changed() before select(); a frame added in
  // between still wakes it.
  if (changed_) changed_->set();
  changed_ = std::make_shared<Event>();
  while (frames_.size() > kStoredFrames || (frames_.size() > 1 && bytes_ > kStoredFrameBytes)) {
    bytes_ -= frames_.front().data.size();
    frames_.pop_front();
  }
}

void FrameStore::clear() {
  frames_.clear();
  bytes_ = 0;
}

std::shared_ptr<Event> FrameStore::changed() {
  if (!changed_) changed_ = std::make_shared<Event>();
  return changed_;
}

// The result points into the deque and is valid only until add() drops that frame or clear() runs.
const screenvideo::Frame* FrameStore::select(uint32_t after) const {
  if (!frames_.empty()) {
    const auto& newest = frames_.back();
    if (newest.key && self_contained(newest.codec) && newest.sequence > after) return &newest;
  }
  const uint32_t next = after + 1;  // wraps at 2^32
  // With after 5, a kept non-key 7 is passed over because 6 is missing, and key frame 8 is
  // returned.
  for (const auto& f : frames_)
    if (f.sequence > after && (f.sequence == next || f.key)) return &f;
  return nullptr;
}

}  // namespace cadrem::desktopconnection
