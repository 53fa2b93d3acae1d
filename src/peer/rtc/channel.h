// One data channel of a connection: what the user holds, and the state the connection keeps on
// it. The connection owns the transport; the channel reaches it through ChannelOwner and never
// keeps it alive.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "peer/rtc/detail/delivery.h"
#include "peer/rtc/rtc.h"
#include "peer/rtc/sctp_glue.h"

namespace cadrem::rtc::detail {

class Channel;

// What a channel needs of its connection.
class ChannelOwner {
 public:
  virtual ~ChannelOwner() = default;
  virtual Status channel_send(Channel& ch, ByteView data) = 0;
  virtual void channel_close(const std::shared_ptr<Channel>& ch) = 0;
  // Runs a task on the connection's serial executor.
  virtual void post(std::function<void()> fn) = 0;
  // Held received bytes that left (delivered or dropped).
  virtual void inbound_done(uint64_t n) = 0;
};

class Channel final : public DataChannel, public std::enable_shared_from_this<Channel> {
 public:
  Channel(std::weak_ptr<ChannelOwner> pc, std::string label, DataChannelInit init, bool remote)
      : pc_(std::move(pc)),
        label_(std::move(label)),
        init_(std::move(init)),
        remote_(remote),
        account_(std::make_shared<SendAccount>()) {}
  static std::shared_ptr<Channel> make(const std::shared_ptr<ChannelOwner>& pc, std::string label,
                                       DataChannelInit init, bool remote);

  std::string label() const override { return label_; }
  std::string protocol() const override { return init_.protocol; }
  bool ordered() const override { return init_.ordered; }
  std::optional<uint16_t> max_retransmits() const override { return init_.max_retransmits; }
  std::optional<uint16_t> max_packet_lifetime() const override { return init_.max_packet_lifetime; }
  bool negotiated() const override { return false; }
  std::optional<uint16_t> id() const override {
    int s = sid_.load();
    if (s < 0) return std::nullopt;
    return static_cast<uint16_t>(s);
  }
  DataChannelState state() const override { return state_.load(); }

  void set_callbacks(DataChannelCallbacks callbacks) override {
    delivery_->set_callbacks(std::move(callbacks));
  }
  uint64_t buffered_amount() const override { return account_->buffered.load(); }
  uint64_t buffered_amount_low_threshold() const override { return account_->threshold.load(); }
  void set_buffered_amount_low_threshold(uint64_t bytes) override {
    account_->threshold.store(bytes);
  }
  Status send(ByteView data) override;
  void close() override;
  void pause_delivery() override { delivery_->pause(); }
  void resume_delivery() override { delivery_->resume(); }
  void set_paused_hold_limit(uint64_t bytes) override { delivery_->set_hold_limit(bytes); }

  // ---- used by the peer connection ----
  std::weak_ptr<ChannelOwner> pc_;
  const std::string label_;
  const DataChannelInit init_;
  const bool remote_;
  std::shared_ptr<SendAccount> account_;
  std::shared_ptr<Delivery> delivery_;
  std::atomic<int> sid_{-1};
  std::atomic<DataChannelState> state_{DataChannelState::kConnecting};
  // Guarded by the peer connection's lock.
  bool open_sent_ = false;
  bool reset_requested_ = false;
  bool in_reset_ = false;
  bool out_reset_ = false;
};

}  // namespace cadrem::rtc::detail
