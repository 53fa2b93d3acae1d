// Test helper: two connected in-memory ends that are both a Channel and a FreshTransport, with
// a hook to see or change every message on its way.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "pairing/savedconnection/channel.h"

namespace cadrem::savedconnection::testing {

class MemoryEnd final : public Channel, public FreshTransport {
 public:
  // Returns what to deliver instead, or nullopt to drop the message.
  using Tap = std::function<std::optional<Bytes>(Bytes)>;

  MemoryEnd(std::shared_ptr<Queue<Bytes>> in, std::shared_ptr<Queue<Bytes>> out)
      : in_(std::move(in)), out_(std::move(out)) {}

  Queue<Bytes>* incoming() override { return in_.get(); }
  Status send(const Context& ctx, ByteView message) override { return push(ctx, message); }
  Queue<Bytes>* incoming_frames() override { return in_.get(); }
  Status send_frame(const Context& ctx, ByteView frame) override { return push(ctx, frame); }

  // Applied to every message this end sends.
  void tap(Tap t) { tap_ = std::move(t); }
  // Every message this end has sent, as sent.
  const std::vector<Bytes>& sent() const { return sent_; }
  Queue<Bytes>& in() { return *in_; }
  Queue<Bytes>& out() { return *out_; }

 private:
  Status push(const Context& ctx, ByteView message) {
    Bytes m(message.begin(), message.end());
    sent_.push_back(m);
    if (tap_) {
      auto changed = tap_(std::move(m));
      if (!changed) return {};
      m = std::move(*changed);
    }
    (void)ctx;
    // try_push: a waiting push would leave a context hook pointing at the queue.
    if (!out_->try_push(std::move(m))) return fail("MEMORY_CHANNEL_FULL");
    return {};
  }

  std::shared_ptr<Queue<Bytes>> in_, out_;
  Tap tap_;
  std::vector<Bytes> sent_;
};

inline std::pair<std::unique_ptr<MemoryEnd>, std::unique_ptr<MemoryEnd>> memory_pair(
    size_t capacity = 128) {
  auto ab = std::make_shared<Queue<Bytes>>(capacity);
  auto ba = std::make_shared<Queue<Bytes>>(capacity);
  return {std::make_unique<MemoryEnd>(ba, ab), std::make_unique<MemoryEnd>(ab, ba)};
}

}  // namespace cadrem::savedconnection::testing
