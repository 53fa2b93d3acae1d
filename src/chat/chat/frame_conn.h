// The byte-stream face of a message channel (the payload channel of a direct peer link): writes
// go out as messages of at most 8,192 bytes, reads hand out received messages in order, however
// the reader's buffer cuts them.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "chat/chat/stream.h"
#include "core/context.h"
#include "core/frame_transport.h"
#include "core/secret_bytes.h"

namespace cadrem::chat {

inline constexpr size_t kFramePiece = 8192;

class FrameConn final : public ByteStream {
 public:
  // The stream ends with `parent`; `close_link` closes the channel and whatever carries it. The
  // deadlines are on `clock`.
  FrameConn(const Context& parent, std::shared_ptr<MessageChannel> channel,
            std::function<void()> close_link, const SteadyClock& clock);
  ~FrameConn() override;

  Result<size_t> read(std::span<uint8_t> out) override;
  Status write(ByteView data) override;
  void close() override;
  // When `t` passes, the whole stream is closed (at once for a time already past).
  void set_deadline(std::optional<SteadyTime> t) override;
  const SteadyClock& clock() const override { return clock_; }

 private:
  const SteadyClock& clock_;
  Context ctx_;
  Canceler cancel_;
  std::shared_ptr<MessageChannel> ch_;
  std::function<void()> close_link_;
  SecretBytes rest_;
  size_t rest_pos_ = 0;
  std::mutex mu_;  // the deadline
  Canceler deadline_cancel_;
  AfterFunc deadline_hook_;
  std::mutex write_mu_;
  std::once_flag once_;
};

}  // namespace cadrem::chat
