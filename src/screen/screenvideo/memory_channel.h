// Two connected in-memory channels with the payload channel's limits: messages of 1 to 12,288
// bytes, an incoming queue of 128 messages, and a close that ends both sides.
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "screen/screenvideo/channel.h"

namespace cadrem::screenvideo {

inline constexpr size_t kMemoryChannelMaxMessage = 12'288;
inline constexpr size_t kMemoryChannelIncoming = 128;
inline constexpr const char* kErrPlaintextSize = "PAYLOAD_PLAINTEXT_SIZE_INVALID";
inline constexpr const char* kErrChannelClosed = "PAYLOAD_CHANNEL_CLOSED";

class MemoryChannel final : public Channel {
 public:
  static std::pair<std::shared_ptr<MemoryChannel>, std::shared_ptr<MemoryChannel>> pair();

  Queue<Bytes>& incoming() override;
  // Waits while the peer's queue is full, until the context ends.
  Status send(const Context& ctx, ByteView message) override;
  // Ends the pair: later sends fail on both sides and both incoming queues close.
  void close();
  bool closed() const;

  struct Link;
  MemoryChannel(std::shared_ptr<Link> link, int side) : link_(std::move(link)), side_(side) {}

 private:
  std::shared_ptr<Link> link_;
  int side_;
};

}  // namespace cadrem::screenvideo
