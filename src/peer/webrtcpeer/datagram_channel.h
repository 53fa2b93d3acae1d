// Datagram channels of a peer: unordered data channels without retransmission for frames of 1 to
// 256 bytes where only the newest matters. The reader sees the newest unread frame with running
// counters of everything that arrived; a sender never waits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/secret_bytes.h"
#include "core/thread_annotations.h"
#include "peer/rtc/rtc.h"

namespace cadrem::webrtcpeer {

inline constexpr size_t kDatagramIdSize = 16;
inline constexpr size_t kMaxDatagram = 256;
inline constexpr uint64_t kDatagramBufferLimit = 4096;
inline constexpr size_t kMaxDatagramsActive = 8;
inline constexpr size_t kMaxDatagramLabels = 256;
inline constexpr size_t kIncomingDatagramCapacity = 8;
inline constexpr std::chrono::seconds kDatagramOpenBudget{2};

inline constexpr std::string_view kErrDatagramContextRequired = "DATAGRAM_CONTEXT_REQUIRED";
inline constexpr std::string_view kErrDatagramIdInvalid = "DATAGRAM_ID_INVALID";
inline constexpr std::string_view kErrDatagramOpenRejected = "DATAGRAM_OPEN_REJECTED";
inline constexpr std::string_view kErrDatagramPolicyInvalid = "DATAGRAM_POLICY_INVALID";
inline constexpr std::string_view kErrDatagramAttachRejected = "DATAGRAM_ATTACH_REJECTED";
inline constexpr std::string_view kErrDatagramClosed = "DATAGRAM_CLOSED";
inline constexpr std::string_view kErrDatagramIncomingQueueFull = "DATAGRAM_INCOMING_QUEUE_FULL";
inline constexpr std::string_view kErrDatagramDisabled = "DATAGRAM_DISABLED";
inline constexpr std::string_view kErrDatagramPathUnavailable = "DATAGRAM_PATH_UNAVAILABLE";
inline constexpr std::string_view kErrDatagramSendInvalid = "DATAGRAM_SEND_INVALID";
inline constexpr std::string_view kErrDatagramSendBusy = "DATAGRAM_SEND_BUSY";
// Callers treat it as a dropped datagram, not as a failure.
inline constexpr std::string_view kErrDatagramBackpressure = "DATAGRAM_BACKPRESSURE";

// "cadrem-datagram-v1/" and the identifier in canonical unpadded base64url (41 characters).
std::string datagram_label(ByteView id);
std::optional<Bytes> parse_datagram_label(std::string_view label);

// One received datagram, with the channel's counters just after it was counted (they include
// datagrams that were replaced before the reader took them).
struct DatagramFrame {
  SecretBytes bytes;
  uint64_t received_bytes = 0;
  uint64_t received_frames = 0;
};

class Peer;

class DatagramChannel final : public std::enable_shared_from_this<DatagramChannel> {
 public:
  using SendAction = std::function<Status()>;
  using Guard = std::function<Status(const SendAction&)>;
  using Admit = std::function<Status()>;

  struct Private {};
  DatagramChannel(Private, std::weak_ptr<Peer> peer, std::shared_ptr<const Event> peer_done,
                  std::shared_ptr<rtc::DataChannel> channel, Bytes id, std::string label);

  Bytes id() const { return id_; }
  const std::string& label() const { return label_; }
  // One slot: the newest unread frame. Ends when the channel closes.
  Queue<DatagramFrame>& incoming_frames() { return incoming_; }
  const Event& done() const { return done_; }

  // One frame of 1 to 256 bytes, handed over inside `guard`; never waits. A send that would
  // buffer more than 4096 bytes gives "DATAGRAM_BACKPRESSURE".
  Status send_guarded(const Context& ctx, ByteView frame, const Guard& guard);
  Status send_guarded_admitted(const Context& ctx, ByteView frame, const Guard& guard,
                               const Admit& admit);
  // Every caller gets the first close's result.
  Status close();

  // ---- for its peer ----
  // Installs the data channel's callbacks and catches up with an open that came first; a
  // channel found closed already is closed here and gives "DATAGRAM_CLOSED".
  Status attach_callbacks();
  // Until the channel is open on a direct peer (or the peer, the channel or `ctx` ends).
  Status wait_ready(const Context& ctx);

 private:
  void on_message(rtc::Message m);
  void mark_closed();
  Status send(const Context& ctx, ByteView frame, const Guard& guard, const Admit* admit);

  const std::weak_ptr<Peer> peer_;
  const std::shared_ptr<const Event> peer_done_;
  const std::shared_ptr<rtc::DataChannel> channel_;
  const Bytes id_;
  const std::string label_;

  // Guards closed_, the counters and the slot; held for the final checks and the hand-over.
  Mutex mu_;
  Mutex send_mu_;
  Event ready_;
  Event done_;
  Queue<DatagramFrame> incoming_{1};
  uint64_t received_bytes_ GUARDED_BY(mu_) = 0;
  uint64_t received_frames_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  std::once_flag close_once_;
  Status close_err_;
};

}  // namespace cadrem::webrtcpeer
