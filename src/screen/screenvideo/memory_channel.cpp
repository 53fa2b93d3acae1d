/*
 * Joins two in-process endpoints through one shared link. A message sent on one side is copied
 * into the queue the other side reads, and closing either side closes both directions.
 */
#include "screen/screenvideo/memory_channel.h"

namespace cadrem::screenvideo {

struct MemoryChannel::Link {
  Queue<Bytes> queues[2]{Queue<Bytes>(kMemoryChannelIncoming),
                         Queue<Bytes>(kMemoryChannelIncoming)};
  std::atomic<bool> closed{false};
};

std::pair<std::shared_ptr<MemoryChannel>, std::shared_ptr<MemoryChannel>> MemoryChannel::pair() {
  auto link = std::make_shared<Link>();
  return {std::make_shared<MemoryChannel>(link, 0), std::make_shared<MemoryChannel>(link, 1)};
}

Queue<Bytes>& MemoryChannel::incoming() { return link_->queues[side_]; }

Status MemoryChannel::send(const Context& ctx, ByteView message) {
  if (message.empty() || message.size() > kMemoryChannelMaxMessage) return fail(kErrPlaintextSize);
  if (link_->closed) return fail(kErrChannelClosed);
  CADREM_TRY(ctx.check());
  // The index 1 - side_ picks the other end's queue: side 0 pushes to queues[1], which side 1
  // reads as its incoming().
  auto pushed = link_->queues[1 - side_].push(ctx, Bytes(message.begin(), message.end()));
  if (!pushed) {
    // A close during the push is reported with the same error as a send after the close.
    if (pushed.error().is(kQueueClosed)) return fail(kErrChannelClosed);
    return pushed;
  }
  return ok();
}

void MemoryChannel::close() {
  link_->closed = true;
  link_->queues[0].close();
  link_->queues[1].close();
}

bool MemoryChannel::closed() const { return link_->closed; }

}  // namespace cadrem::screenvideo
