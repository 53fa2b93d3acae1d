/*
 * Builds a channel and passes its sends and closes on to the connection. It holds the connection
 * weakly, so work that comes after the connection has gone is dropped, fails or just marks the
 * channel closed.
 */
#include "peer/rtc/channel.h"

namespace cadrem::rtc::detail {

std::shared_ptr<Channel> Channel::make(const std::shared_ptr<ChannelOwner>& pc,
                                       std::string label, DataChannelInit init, bool remote) {
  std::weak_ptr<ChannelOwner> weak_pc = pc;
  auto ch = std::make_shared<Channel>(weak_pc, std::move(label), std::move(init), remote);
  // delivery_ is set only here, not in the constructor, and other methods use it unchecked.
  ch->delivery_ = std::make_shared<Delivery>(
      [weak_pc](std::function<void()> fn) {
        if (auto p = weak_pc.lock()) p->post(std::move(fn));
      },
      [weak_pc](uint64_t n) {
        if (auto p = weak_pc.lock()) p->inbound_done(n);
      });
  std::weak_ptr<Channel> weak = ch;
  // The channel owns account_, so a strong capture would form a cycle.
  ch->account_->on_low = [weak] {
    if (auto c = weak.lock(); c && c->state_.load() == DataChannelState::kOpen)
      c->delivery_->post_buffered_low();
  };
  return ch;
}

Status Channel::send(ByteView data) {
  auto pc = pc_.lock();
  if (!pc) return fail(kErrClosed);
  return pc->channel_send(*this, data);
}

void Channel::close() {
  auto pc = pc_.lock();
  if (!pc) {
    state_ = DataChannelState::kClosed;
    return;
  }
  pc->channel_close(shared_from_this());
}

}  // namespace cadrem::rtc::detail
