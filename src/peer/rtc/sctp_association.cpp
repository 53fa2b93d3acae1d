/*
 * Runs the data channels of one SCTP association, from the DCEP handshake that opens a stream to
 * the pair of resets that ends it. A local channel waits in streams_ until the association is up,
 * then gets a stream id and has its open sent; a remote one is created when its open arrives.
 * Incoming messages are sorted by payload type into DCEP handling or channel delivery. Channel
 * state changes under mu_, while the resulting sends and resets are collected there and carried
 * out after the lock is released.
 */
#include "peer/rtc/sctp_association.h"

#include <utility>
#include <variant>

#include "core/ignore.h"
#include "core/thread_annotations.h"
#include "peer/rtc/dcep.h"

namespace cadrem::rtc::detail {

void SctpAssociation::attach_locked(std::shared_ptr<SctpConn> conn, bool dtls_client,
                                    uint16_t remote_port) {
  conn_ = std::move(conn);
  dtls_client_ = dtls_client;
  remote_port_ = remote_port;
}

// ---- SCTP events (worker thread, no lock held) ----
void SctpAssociation::sctp_connected() {
  std::vector<std::shared_ptr<Channel>> to_open;
  {
    MutexLock lock(mu_);
    if (closed_ || up_) return;
    up_ = true;
    assign_and_open_locked(to_open);
  }
  for (auto& ch : to_open) send_open(ch);
}

// Moves waiting channels into the stream table and collects those that need an open. The caller
// passes them to send_open() after unlocking, since that takes mu_ again through conn().
void SctpAssociation::assign_and_open_locked(std::vector<std::shared_ptr<Channel>>& to_open) {
  for (auto& ch : streams_.take_waiting()) {
    if (ch->state_ != DataChannelState::kConnecting) continue;
    // The comparison flips the parity when wrong_parity_ is set: a DTLS client passes true
    // normally and false then.
    auto sid = streams_.allocate(dtls_client_ != wrong_parity_);
    if (!sid) {
      ch->state_ = DataChannelState::kClosed;
      ch->delivery_->post_error(Error(kErrChannelLimit));
      ch->delivery_->post_close();
      continue;
    }
    ch->sid_ = *sid;
    streams_.add(*sid, ch);
    ch->open_sent_ = true;
    to_open.push_back(ch);
  }
}

// Builds the channel type from the ordering bit and at most one reliability limit. An unordered
// channel with max_retransmits 3 gets the unordered and retransmission bits and reliability 3;
// with no limit set, reliability keeps its default.
void SctpAssociation::send_open(const std::shared_ptr<Channel>& ch) {
  DcepOpen o;
  o.channel_type = ch->init_.ordered ? 0 : kChannelUnorderedBit;
  if (ch->init_.max_retransmits) {
    o.channel_type |= kChannelPartialRexmit;
    o.reliability = *ch->init_.max_retransmits;
  } else if (ch->init_.max_packet_lifetime) {
    o.channel_type |= kChannelPartialTimed;
    o.reliability = *ch->init_.max_packet_lifetime;
  }
  o.priority = 256;
  o.label = ch->label_;
  o.protocol = ch->init_.protocol;
  auto c = conn();
  if (!c) return;
  Bytes wire = encode_dcep(o);
  ignore_result(
      c->send(static_cast<uint16_t>(ch->sid_.load()), kPpidDcep, wire, SendParams{}, nullptr),
      "it fails as the association goes, and that close reaches the channel");
}

// Leaves the table as it is: sctp_closed() clears it straight after, while close_locked() keeps
// the channels for release_locked() to return.
void SctpAssociation::close_channels_locked() {
  streams_.for_each([](const std::shared_ptr<Channel>& ch) {
    ch->state_ = DataChannelState::kClosed;
    ch->delivery_->post_close();
  });
}

std::shared_ptr<SctpConn> SctpAssociation::close_locked() {
  close_channels_locked();
  closed_ = true;
  return conn_;
}

void SctpAssociation::sctp_closed() {
  MutexLock lock(mu_);
  if (closed_) return;
  up_ = false;
  close_channels_locked();
  ignore_result(streams_.clear(), "their close events are posted above");
  owner_.association_closed_locked();
}

void SctpAssociation::handle_dcep(uint16_t sid, const Bytes& data) {
  auto msg = decode_dcep(data);
  auto c = conn();
  if (!c) return;
  if (!msg) {
    c->reset_stream(sid);
    return;
  }
  if (std::holds_alternative<DcepAck>(*msg)) {
    MutexLock lock(mu_);
    if (auto ch = streams_.find(sid)) acknowledge_open_locked(*ch);
    return;
  }
  const auto& open = std::get<DcepOpen>(*msg);
  std::shared_ptr<Channel> ch;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    // The remote side opens streams of its own parity only (RFC 8832 §6).
    const bool ours = (sid % 2 == 0) == dtls_client_;
    if (streams_.taken(sid)) return;
    // Even ids belong to the DTLS client. When we are the client, an open on 4 is ours and
    // refused, while 5 is accepted. The refusal is recorded so that sctp_stream_reset() can skip
    // the reset events it leads to.
    if (ours) {
      ch = nullptr;
      streams_.refuse(sid);
    } else {
      DataChannelInit init;
      init.ordered = open.ordered();
      init.max_retransmits = open.max_retransmits();
      init.max_packet_lifetime = open.max_packet_lifetime();
      init.protocol = open.protocol;
      ch = Channel::make(owner_.channel_owner(), open.label, init, true);
      ch->sid_ = sid;
      ch->state_ = DataChannelState::kOpen;
      ch->open_sent_ = true;
      streams_.add(sid, ch);
    }
  }
  if (!ch) {
    c->reset_stream(sid);
    return;
  }
  // The ACK is handed over before the owner learns of the channel, so the application cannot get a
  // send in ahead of it.
  ignore_result(c->send(sid, kPpidDcep, encode_dcep(DcepAck{}), SendParams{}, nullptr),
                "it fails as the association goes, and that close reaches the channel");
  MutexLock lock(mu_);
  owner_.channel_opened_locked(std::shared_ptr<DataChannel>(ch));
  ch->delivery_->open();
}

void SctpAssociation::sctp_message(uint16_t sid, uint32_t ppid, Bytes data, bool oversized) {
  if (ppid == kPpidDcep) {
    handle_dcep(sid, data);
    return;
  }
  std::shared_ptr<Channel> ch;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    ch = streams_.find(sid);
    if (!ch) return;
    // Data before the ACK acknowledges the open (RFC 8832 §6).
    acknowledge_open_locked(*ch);
  }
  if (oversized) {
    ch->delivery_->post_error(Error(kErrMessageTooLarge, "received"));
    close_channel(ch);
    return;
  }
  Message m;
  switch (ppid) {
    case kPpidString:
      m.text = true;
      m.data = std::move(data);
      break;
    case kPpidBinary:
      m.data = std::move(data);
      break;
    // An empty message travels as one zero byte, see send_on(), so the received byte is left out
    // here.
    case kPpidStringEmpty:
      m.text = true;
      break;
    case kPpidBinaryEmpty:
      break;
    default:
      return;  // deprecated or unknown payload types carry nothing for us
  }
  // Counted before delivery: inbound_done() subtracts from this unsigned total, which would wrap
  // if a consumer got there first.
  inbound_bytes_.fetch_add(m.data.size());
  ch->delivery_->message(std::move(m));
}

// A channel is finished once both directions are reset. If the peer starts, its incoming reset
// moves the channel to kClosing and we request our own; the outgoing event that follows completes
// the close. If we started, reset_requested_ is already set and no second request goes out.
void SctpAssociation::sctp_stream_reset(const std::vector<uint16_t>& sids, bool incoming) {
  std::vector<uint16_t> to_reset;
  {
    MutexLock lock(mu_);
    if (closed_) return;
    for (uint16_t sid : sids) {
      if (streams_.refused_stream_reset(sid, incoming)) continue;
      auto ch = streams_.find(sid);
      if (!ch) continue;
      if (incoming) {
        ch->in_reset_ = true;
        if (!ch->reset_requested_) {
          ch->reset_requested_ = true;
          ch->state_ = DataChannelState::kClosing;
          to_reset.push_back(sid);
        }
      } else {
        ch->out_reset_ = true;
      }
      if (ch->in_reset_ && ch->out_reset_) mark_channel_closed_locked(ch);
    }
  }
  if (!to_reset.empty())
    if (auto c = conn())
      for (uint16_t sid : to_reset) c->reset_stream(sid);
}

// Does nothing for remote channels, which are open from creation, or for channels past
// kConnecting, so an ACK followed by data opens the channel once.
void SctpAssociation::acknowledge_open_locked(Channel& ch) {
  if (ch.remote_ || ch.state_ != DataChannelState::kConnecting) return;
  ch.state_ = DataChannelState::kOpen;
  ch.delivery_->open();
}

void SctpAssociation::mark_channel_closed_locked(const std::shared_ptr<Channel>& ch) {
  ch->state_ = DataChannelState::kClosed;
  if (int sid = ch->sid_.load(); sid >= 0) streams_.remove(static_cast<uint16_t>(sid), ch);
  ch->delivery_->post_close();
}

// ---- channels ----
Result<std::shared_ptr<DataChannel>> SctpAssociation::create_channel(std::string label,
                                                                     DataChannelInit init) {
  // DCEP stores both lengths in 16-bit fields, so 65535 bytes is the longest that fits.
  if (label.size() > 65535 || init.protocol.size() > 65535)
    return fail(kErrChannelInvalid, "label or protocol too long");
  if (init.max_retransmits && init.max_packet_lifetime)
    return fail(kErrChannelInvalid, "both a retransmission and a lifetime limit");
  auto ch = Channel::make(owner_.channel_owner(), std::move(label), std::move(init), false);
  std::vector<std::shared_ptr<Channel>> to_open;
  {
    MutexLock lock(mu_);
    if (closed_) return fail(kErrClosed);
    if (streams_.size() >= kMaxStreams - 1) return fail(kErrChannelLimit);
    // Queueing and the up_ check share one lock hold: either this call assigns the id or a later
    // sctp_connected() does. If no id is free, the channel is still returned, closed and with its
    // error posted.
    streams_.wait(ch);
    if (up_) assign_and_open_locked(to_open);
  }
  for (auto& c : to_open) send_open(c);
  return std::shared_ptr<DataChannel>(ch);
}

Result<std::shared_ptr<SctpConn>> SctpAssociation::sender(Channel& ch, size_t size) {
  if (size > kMaxMessageSize) return fail(kErrMessageTooLarge);
  std::shared_ptr<SctpConn> c;
  {
    MutexLock lock(mu_);
    if (closed_) return fail(kErrClosed);
    if (size > remote_max_message_) return fail(kErrMessageTooLarge, "remote limit");
    c = conn_;
  }
  if (ch.state_.load() != DataChannelState::kOpen || !c) return fail(kErrChannelNotOpen);
  return c;
}

Status SctpAssociation::send_on(SctpConn& conn, Channel& ch, ByteView data) {
  SendParams p;
  p.ordered = ch.init_.ordered;
  p.max_retransmits = ch.init_.max_retransmits;
  p.max_lifetime_ms = ch.init_.max_packet_lifetime;
  static const uint8_t kZero = 0;
  const uint16_t sid = static_cast<uint16_t>(ch.sid_.load());
  // SCTP cannot carry a zero-length user message, so one byte goes out under the payload type that
  // marks it as empty.
  if (data.empty()) return conn.send(sid, kPpidBinaryEmpty, ByteView(&kZero, 1), p, ch.account_);
  return conn.send(sid, kPpidBinary, data, p, ch.account_);
}

void SctpAssociation::close_channel(const std::shared_ptr<Channel>& ch) {
  std::shared_ptr<SctpConn> c;
  uint16_t sid = 0;
  {
    MutexLock lock(mu_);
    auto st = ch->state_.load();
    if (st == DataChannelState::kClosed || st == DataChannelState::kClosing) return;
    // Without a live association or a stream id no reset events would arrive to finish the close,
    // so it is finished here.
    if (closed_ || !up_ || ch->sid_.load() < 0) {
      streams_.stop_waiting(ch);
      mark_channel_closed_locked(ch);
      return;
    }
    ch->state_ = DataChannelState::kClosing;
    if (ch->reset_requested_) return;
    ch->reset_requested_ = true;
    c = conn_;
    sid = static_cast<uint16_t>(ch->sid_.load());
  }
  if (c) c->reset_stream(sid);
}

}  // namespace cadrem::rtc::detail
