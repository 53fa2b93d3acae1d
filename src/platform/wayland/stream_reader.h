// Internal to the Wayland package: the screen-cast streams of one PipeWire connection (the
// default daemon for mutter's own sessions, a remote the portal hands out for its sessions),
// read on a PipeWire thread loop into the latest frame of each stream (shared memory only).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "core/error.h"
#include "platform/wayland/frame.h"

namespace cadrem::platform {

class StreamReader {
 public:
  // Connects to the daemon (`fd` -1) or to the remote behind `fd` (taken over, closed on
  // failure too) and asks for frames of each node.
  static Result<std::unique_ptr<StreamReader>> connect(int fd, const std::vector<uint32_t>& nodes);
  ~StreamReader();  // stops the thread loop and wipes the frames
  StreamReader(const StreamReader&) = delete;
  StreamReader& operator=(const StreamReader&) = delete;

  // The latest frame of stream `i`; waits up to `first_wait` while none has come yet. Frames
  // come only when the picture changes, so the last one stays valid while it is still.
  Result<RawFrame> frame(size_t i, std::chrono::milliseconds first_wait);
  // The negotiated size of stream `i`, 0 × 0 before it is known.
  std::pair<int64_t, int64_t> size(size_t i);
  uint64_t frames(size_t i);
  size_t count() const;
  // The session behind the streams ended: waiting readers wake up and frame() fails with `code`.
  void ended(std::string_view code);

  struct Stream;

 private:
  StreamReader() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cadrem::platform
