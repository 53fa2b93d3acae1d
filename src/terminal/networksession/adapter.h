// The multiplexer's byte stream over a message channel: reads take the messages in order (one
// may serve several reads), writes go out in messages of at most 8,192 bytes, each sent within
// its own time-out, and closing cancels the session's context.
#pragma once

#include <chrono>
#include <mutex>

#include "core/context.h"
#include "core/frame_transport.h"
#include "core/secret_bytes.h"
#include "core/steady_clock.h"
#include "terminal/yamux/conn.h"

namespace cadrem::networksession {

inline constexpr size_t kMaxAdapterMessage = 8'192;

class ChannelConn final : public yamux::Conn {
 public:
  // Each message's send is bounded by `send_timeout` on `clock`.
  ChannelConn(Context ctx, Canceler cancel, MessageChannel& c,
              std::chrono::nanoseconds send_timeout, const SteadyClock& clock)
      : ctx_(std::move(ctx)),
        cancel_(std::move(cancel)),
        c_(c),
        send_timeout_(send_timeout),
        clock_(clock) {}

  // The context's error once it ends; "NETWORK_END_OF_STREAM" once the channel's input ends.
  Result<size_t> read(std::span<uint8_t> out) override;
  // On a failed send, the messages before it stay sent.
  Status write(ByteView data) override;
  void close() override;

 private:
  Context ctx_;
  Canceler cancel_;
  MessageChannel& c_;
  std::chrono::nanoseconds send_timeout_;
  const SteadyClock& clock_;
  SecretBytes rest_;
  size_t offset_ = 0;
  std::mutex mu_;
};

}  // namespace cadrem::networksession
