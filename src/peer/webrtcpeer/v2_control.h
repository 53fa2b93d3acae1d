// The second control channel of a peer ("cadrem-control-v2"): frames of 1 to 4096 bytes for the
// peer session's sealed control records. The initiator opens it once the peer is direct; a
// peer has at most one in its life.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string_view>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/queue.h"
#include "core/secret_bytes.h"
#include "core/steady_clock.h"
#include "core/thread_annotations.h"
#include "peer/rtc/rtc.h"

namespace cadrem::webrtcpeer {

inline constexpr size_t kMaxV2Frame = 4096;
inline constexpr size_t kV2IncomingCapacity = 16;
inline constexpr uint64_t kV2BufferLimit = 65536;
inline constexpr std::chrono::seconds kV2SendBudget{2};
inline constexpr std::chrono::milliseconds kV2Poll{10};

inline constexpr std::string_view kErrV2NotAvailable = "V2_CONTROL_NOT_AVAILABLE";
inline constexpr std::string_view kErrV2AlreadyOwned = "V2_CONTROL_ALREADY_OWNED";
inline constexpr std::string_view kErrV2InitiatorRequired = "V2_CONTROL_INITIATOR_REQUIRED";
inline constexpr std::string_view kErrV2Rejected = "V2_CONTROL_REJECTED";
inline constexpr std::string_view kErrV2Closed = "V2_CONTROL_CLOSED";
inline constexpr std::string_view kErrV2PathUnavailable = "V2_CONTROL_PATH_UNAVAILABLE";
inline constexpr std::string_view kErrV2FrameInvalid = "V2_CONTROL_FRAME_INVALID";
inline constexpr std::string_view kErrV2SendBusy = "V2_CONTROL_SEND_BUSY";

class Peer;
enum class StateKind;

class V2Control final : public std::enable_shared_from_this<V2Control> {
 public:
  struct Private {};
  // Attached while its peer is direct.
  // Its send budget runs on `clock`, the peer's.
  V2Control(Private, std::weak_ptr<Peer> peer, std::shared_ptr<const Event> peer_done,
            std::shared_ptr<rtc::DataChannel> channel, const SteadyClock& clock);

  // One frame of 1 to 4096 bytes; one send at a time, bounded to 2 seconds.
  Status send_frame(const Context& ctx, ByteView frame);
  // Ends when the channel is marked closed; unread frames are then dropped and wiped.
  Queue<SecretBytes>& incoming_frames() { return incoming_; }
  const Event& done() const { return done_; }
  // Idempotent: later calls give the first call's result.
  Status close();

  // ---- for its peer ----
  // Installs the data channel's callbacks and catches up with an open or close that came first.
  void attach_callbacks();
  // Runs on a task of the peer until the peer or the channel ends, and closes the data channel
  // that a rule marked closed under the peer's lock.
  void watch();
  // Until the channel is open on a direct peer (or the peer, the channel or `ctx` ends).
  Status wait_ready(const Context& ctx);
  // Every state change of the peer, made under the peer's lock (this channel's lock is taken
  // inside it, never the reverse).
  void on_peer_state(StateKind kind, bool revalidating_direct);

 private:
  void mark_closed_locked() REQUIRES(mu_);
  void mark_closed();
  void on_message(rtc::Message m);
  bool peer_direct() const;

  const SteadyClock& clock_;
  std::weak_ptr<Peer> peer_;
  std::shared_ptr<const Event> peer_done_;
  std::shared_ptr<rtc::DataChannel> channel_;

  // Guards closed_, close_err_, held_ and the peer's state; held while a frame is queued or
  // sent.
  Mutex mu_;
  Mutex send_mu_;
  Queue<SecretBytes> incoming_{kV2IncomingCapacity};
  Event done_;
  Event ready_;
  bool closed_ GUARDED_BY(mu_) = false;
  // The peer's state as it last reported it.
  StateKind peer_kind_ GUARDED_BY(mu_);
  bool peer_revalidating_ GUARDED_BY(mu_) = false;
  // Messages that arrived while a direct peer re-validated a new selected pair; they reach
  // `incoming_` once the peer is direct again.
  std::deque<SecretBytes> held_ GUARDED_BY(mu_);
  // Set when the channel was marked closed by a rule whose data channel must still be closed;
  // the watcher closes it outside every lock.
  bool close_pending_ GUARDED_BY(mu_) = false;
  std::once_flag close_once_;
  Status close_err_;
};

}  // namespace cadrem::webrtcpeer
