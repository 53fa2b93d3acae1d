// A connection's SCTP association and its data channels: opening them (DCEP), the stream ids
// and their resets, and what arrives on them. The connection owns the DTLS and ICE transport
// and the state machine; it reaches this object through the few calls below, and this object
// reaches it through AssociationOwner.
//
// Locking: the connection's lock guards this object too (one lock, a leaf). The `_locked`
// calls expect it held; the others take it. Nothing calls into usrsctp while it is held.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/thread_annotations.h"
#include "peer/rtc/channel.h"
#include "peer/rtc/limits.h"
#include "peer/rtc/rtc.h"
#include "peer/rtc/sctp_glue.h"
#include "peer/rtc/sdp.h"
#include "peer/rtc/stream_table.h"

namespace cadrem::rtc::detail {

// What the association needs of its connection.
class AssociationOwner {
 public:
  virtual ~AssociationOwner() = default;
  // An SCTP packet to go out through DTLS; no lock held.
  virtual void association_output(ByteView packet) = 0;
  // The association ended (the peer closed it); the lock is held.
  virtual void association_closed_locked() = 0;
  // The peer opened a channel; the lock is held.
  virtual void channel_opened_locked(std::shared_ptr<DataChannel> ch) = 0;
  // What the channels made here hold on to.
  virtual std::shared_ptr<ChannelOwner> channel_owner() = 0;
};

class SctpAssociation final : public SctpListener {
 public:
  SctpAssociation(Mutex& mu, AssociationOwner& owner) : mu_(mu), owner_(owner) {}

  // The association is made for the first remote description; `dtls_client` picks our
  // streams' parity and `remote_port` is where it connects once DTLS is up.
  void attach_locked(std::shared_ptr<SctpConn> conn, bool dtls_client, uint16_t remote_port);
  void set_remote_max_message_locked(uint64_t n) { remote_max_message_ = n; }
  std::shared_ptr<SctpConn> conn() const {
    MutexLock lock(mu_);
    return conn_;
  }
  std::shared_ptr<SctpConn> conn_locked() const { return conn_; }
  uint16_t remote_port_locked() const { return remote_port_; }
  bool up_locked() const { return up_; }
  // Tests: act as a peer that opens streams of the other parity.
  void use_wrong_parity() {
    MutexLock lock(mu_);
    wrong_parity_ = true;
  }

  Result<std::shared_ptr<DataChannel>> create_channel(std::string label, DataChannelInit init);
  // The association to send `size` bytes on this channel with, or why not.
  Result<std::shared_ptr<SctpConn>> sender(Channel& ch, size_t size);
  static Status send_on(SctpConn& conn, Channel& ch, ByteView data);
  void close_channel(const std::shared_ptr<Channel>& ch);
  void inbound_done(uint64_t n) {
    inbound_bytes_.fetch_sub(n);
    if (inbound_bytes_.load() <= kInboundLimit && read_paused_.exchange(false)) {
      if (auto s = conn()) s->resume();
    }
  }

  // The connection closes: every channel, open or waiting for the association, closed and told
  // so; no more is accepted. Returns the association for the caller to abort outside the lock.
  std::shared_ptr<SctpConn> close_locked();
  // Lets the channels and the association go once the connection is closed.
  std::vector<std::shared_ptr<Channel>> release_locked() {
    auto chans = streams_.clear();
    conn_.reset();
    return chans;
  }

  // ---- SCTP listener (worker thread, or the receive thread; no lock held) ----
  void sctp_output(ByteView packet) override { owner_.association_output(packet); }
  void sctp_connected() override;
  void sctp_closed() override;
  void sctp_message(uint16_t sid, uint32_t ppid, Bytes data, bool oversized) override;
  void sctp_stream_reset(const std::vector<uint16_t>& sids, bool incoming) override;
  bool sctp_may_read() override {
    if (inbound_bytes_.load() <= kInboundLimit) return true;
    read_paused_ = true;
    if (inbound_bytes_.load() <= kInboundLimit) {
      read_paused_ = false;
      return true;
    }
    return false;
  }

 private:
  void assign_and_open_locked(std::vector<std::shared_ptr<Channel>>& to_open);
  void send_open(const std::shared_ptr<Channel>& ch);
  void handle_dcep(uint16_t sid, const Bytes& data);
  // A channel of ours opens when the peer acknowledges it, by an ACK or by data.
  void acknowledge_open_locked(Channel& ch);
  void mark_channel_closed_locked(const std::shared_ptr<Channel>& ch);
  void close_channels_locked();

  Mutex& mu_;
  AssociationOwner& owner_;

  // Guarded by mu_.
  bool closed_ = false;
  bool up_ = false;
  bool dtls_client_ = false;
  bool wrong_parity_ = false;
  uint16_t remote_port_ = kDefaultSctpPort;
  uint64_t remote_max_message_ = kDefaultRemoteMaxMessageSize;
  StreamTable<Channel> streams_;
  std::shared_ptr<SctpConn> conn_;

  std::atomic<uint64_t> inbound_bytes_{0};
  std::atomic<bool> read_paused_{false};
};

}  // namespace cadrem::rtc::detail
