// The frames a screen connection keeps for the local page, and the video record of one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "core/bytes.h"
#include "core/queue.h"
#include "screen/screenvideo/protocol.h"

namespace cadrem::desktopconnection {

inline constexpr size_t kStoredFrames = 8;
inline constexpr size_t kStoredFrameBytes = 66'355'200;

class FrameStore {
 public:
  // Appends, wakes every waiting writer, then drops the oldest while more than 8 are kept or
  // more than one and their data exceed the byte bound.
  void add(screenvideo::Frame f);
  void clear();
  // The signal the next add() sets; made on first use.
  std::shared_ptr<Event> changed();
  // The next frame for a reader that last had `after` (0 before the first): the newest
  // self-contained key picture ahead of it, else the first ahead that follows it directly or
  // is a key frame.
  const screenvideo::Frame* select(uint32_t after) const;
  size_t size() const { return frames_.size(); }

 private:
  std::deque<screenvideo::Frame> frames_;
  size_t bytes_ = 0;
  std::shared_ptr<Event> changed_;
};

}  // namespace cadrem::desktopconnection
