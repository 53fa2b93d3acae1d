// One WebRTC peer connection between two devices: fixed role, signals through the owner, a
// direct-path rule before the peer calls itself usable, and its own data channels (the control
// channel, which makes the peer a frame transport, the second control channel, stream channels
// and datagram channels).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/json.h"
#include "core/queue.h"
#include "core/secret_bytes.h"
#include "core/steady_clock.h"
#include "core/task_group.h"
#include "core/thread_annotations.h"
#include "peer/rtc/rtc.h"
#include "peer/signaling/signaling.h"
#include "peer/webrtcpeer/channel_table.h"
#include "peer/webrtcpeer/datagram_channel.h"
#include "peer/webrtcpeer/stream_channel.h"

namespace cadrem::webrtcpeer {

// ---- roles ----
using signaling::kRoleInitiator;
using signaling::kRoleJoiner;

// ---- state kinds ----
enum class StateKind {
  kNew,
  kNegotiating,
  kIceRestarting,
  kChannelOpen,
  kValidating,
  kDirect,
  kDirectnessUnverified,
  kFailed,
  kClosed,
};
// "new", "negotiating", "ice-restarting", "channel-open", "validating", "direct",
// "directness-unverified", "failed", "closed": the kind as the state's JSON gives it.
std::string_view to_string(StateKind k);

// ---- connection paths ----
inline constexpr std::string_view kPathLoopback = "loopback";
inline constexpr std::string_view kPathPrivate = "private";
inline constexpr std::string_view kPathInternet = "internet";
inline constexpr std::string_view kPathDirect = "direct";

// ---- labels ----
inline constexpr std::string_view kControlLabel = "cadrem-control-v1";
inline constexpr std::string_view kV2ControlLabel = "cadrem-control-v2";
inline constexpr std::string_view kStreamLabelPrefix = "cadrem-stream-v1/";
inline constexpr std::string_view kDatagramLabelPrefix = "cadrem-datagram-v1/";

// A public STUN server, used when the caller names no ICE servers.
inline constexpr std::string_view kDefaultStunUrl = "stun:stun.cloudflare.com:3478";

// ---- limits ----
inline constexpr size_t kMaxControlFrame = 16384;
inline constexpr size_t kIncomingFrameCapacity = 128;
inline constexpr size_t kStateUpdateCapacity = 32;
inline constexpr size_t kMaxPendingCandidates = 128;
inline constexpr uint32_t kRestartBudget = 2;
inline constexpr uint64_t kDefaultControlHighWater = 262144;
inline constexpr uint64_t kDefaultControlLowWater = 65536;
inline constexpr uint64_t kMinControlHighWater = 16384;
inline constexpr uint64_t kMaxControlHighWater = 524288;
inline constexpr int kValidationChecks = 20;
inline constexpr std::chrono::milliseconds kValidationInterval{250};
inline constexpr std::chrono::seconds kCandidateSendBudget{5};
// How long an ICE failure reported before the path was ever up waits for the agent to connect
// after all: checks that met a peer still waiting for its answer fail, and that peer's own
// checks revive them once the answer is in.
inline constexpr std::chrono::seconds kSetupIceFailureGrace{15};

// ---- error codes ----
inline constexpr std::string_view kErrDatagramOptIn = "DATAGRAM_V2_OPT_IN_REQUIRED";
inline constexpr std::string_view kErrRoleInvalid = "WEBRTC_ROLE_INVALID";
inline constexpr std::string_view kErrSignalSenderInvalid = "WEBRTC_SIGNAL_SENDER_INVALID";
inline constexpr std::string_view kErrIceTimeoutApiConflict = "WEBRTC_ICE_TIMEOUT_API_CONFLICT";
inline constexpr std::string_view kErrIceTimeoutInvalid = "WEBRTC_ICE_TIMEOUT_INVALID";
inline constexpr std::string_view kErrPeerCreateFailed = "WEBRTC_PEER_CREATE_FAILED";
inline constexpr std::string_view kErrControlCreateFailed = "WEBRTC_CONTROL_CHANNEL_CREATE_FAILED";
inline constexpr std::string_view kErrHighWaterInvalid = "WEBRTC_CONTROL_HIGH_WATER_INVALID";
inline constexpr std::string_view kErrLowWaterInvalid = "WEBRTC_CONTROL_LOW_WATER_INVALID";
inline constexpr std::string_view kErrClosed = "WEBRTC_CLOSED";
inline constexpr std::string_view kErrNotDirect = "WEBRTC_NOT_DIRECT";

inline constexpr std::string_view kErrOnlyInitiatorStarts = "ONLY_INITIATOR_CAN_START_OFFER";
inline constexpr std::string_view kErrOfferInFlight = "OFFER_ALREADY_IN_FLIGHT";
inline constexpr std::string_view kErrOfferCreation = "OFFER_CREATION_FAILED";
inline constexpr std::string_view kErrLocalOffer = "LOCAL_OFFER_FAILED";
inline constexpr std::string_view kErrGathering = "ICE_GATHERING_FAILED";
inline constexpr std::string_view kErrGatheringAborted = "ICE_GATHERING_ABORTED";
inline constexpr std::string_view kErrLocalOfferMissing = "LOCAL_OFFER_MISSING";
inline constexpr std::string_view kErrUnexpectedOffer = "UNEXPECTED_OFFER";
inline constexpr std::string_view kErrUnexpectedAnswer = "UNEXPECTED_ANSWER";
inline constexpr std::string_view kErrUnexpectedRestart = "UNEXPECTED_RESTART";
inline constexpr std::string_view kErrStaleAnswer = "STALE_OR_UNEXPECTED_ANSWER";
inline constexpr std::string_view kErrSignalInvalid = "SIGNAL_INVALID";
inline constexpr std::string_view kErrRemoteOffer = "REMOTE_OFFER_INVALID";
inline constexpr std::string_view kErrAnswerCreation = "ANSWER_CREATION_FAILED";
inline constexpr std::string_view kErrLocalAnswer = "LOCAL_ANSWER_FAILED";
inline constexpr std::string_view kErrLocalAnswerMissing = "LOCAL_ANSWER_MISSING";
inline constexpr std::string_view kErrRemoteAnswer = "REMOTE_ANSWER_INVALID";
inline constexpr std::string_view kErrCandidateQueueLimit = "ICE_CANDIDATE_QUEUE_LIMIT";
inline constexpr std::string_view kErrCandidateInvalid = "ICE_CANDIDATE_INVALID";
inline constexpr std::string_view kErrStaleCandidate = "STALE_ICE_CANDIDATE_REJECTED";
inline constexpr std::string_view kErrRestartBudget = "ICE_RESTART_BUDGET_EXHAUSTED";
inline constexpr std::string_view kErrRestartNotReady = "ICE_RESTART_NOT_READY";
inline constexpr std::string_view kErrOnlyInitiatorRestarts = "ONLY_INITIATOR_OWNS_RESTART";
inline constexpr std::string_view kErrSignalSendFailed = "ICE_SIGNAL_SEND_FAILED";
inline constexpr std::string_view kReasonPeerIceRestart = "PEER_ICE_RESTART";

inline constexpr std::string_view kErrPairUnavailable = "SELECTED_CANDIDATE_PAIR_UNAVAILABLE";
inline constexpr std::string_view kErrRelayRejected = "TURN_RELAY_CANDIDATE_REJECTED";
inline constexpr std::string_view kErrUnsupportedCandidate = "UNSUPPORTED_CANDIDATE_TYPE";
inline constexpr std::string_view kReasonDirectnessUnverified = "DIRECTNESS_UNVERIFIED";
inline constexpr std::string_view kReasonIceRestarting = "ICE_RESTARTING";

inline constexpr std::string_view kReasonPeerConnectionFailed = "PEER_CONNECTION_FAILED";
inline constexpr std::string_view kReasonPeerConnectionClosed = "PEER_CONNECTION_CLOSED";
inline constexpr std::string_view kReasonIceConnectionFailed = "ICE_CONNECTION_FAILED";

inline constexpr std::string_view kErrFrameSizeInvalid = "APPLICATION_FRAME_SIZE_INVALID";
inline constexpr std::string_view kErrPathNotReady = "APPLICATION_PATH_NOT_READY";
inline constexpr std::string_view kReasonFrameInvalid = "APPLICATION_FRAME_INVALID";
inline constexpr std::string_view kReasonControlError = "CONTROL_CHANNEL_ERROR";
inline constexpr std::string_view kReasonControlClosed = "CONTROL_CHANNEL_CLOSED";

// ---- types ----

// Sends one signal to the other device, in order, or gives an error. Never called concurrently
// with itself.
using SendSignal = std::function<Status(const Context&, const signaling::Signal&)>;

struct ICETimeoutOptions {
  std::chrono::nanoseconds disconnected{0};
  std::chrono::nanoseconds failed{0};
  std::chrono::nanoseconds keep_alive{0};
};

// Zero fields take their defaults (262144 and 65536 bytes).
struct ControlChannelOptions {
  uint64_t high_water_bytes = 0;
  uint64_t low_water_bytes = 0;
};

struct Options {
  bool datagram_channels = false;  // only together with peer_session_v2
  bool peer_session_v2 = false;    // enables the second control channel
  // Absent: the built-in STUN server. Present and empty: no ICE server, host candidates only.
  std::optional<std::vector<std::string>> ice_servers;
  std::shared_ptr<rtc::Engine> api;  // an engine prepared by the caller
  bool disable_trickle_ice = false;
  std::optional<ICETimeoutOptions> ice_timeouts;  // not together with api
  std::optional<ControlChannelOptions> control_channel;
  // Absent: no stream channels on this peer.
  std::optional<StreamChannelOptions> stream_channels;
};

struct State {
  StateKind kind = StateKind::kNew;
  uint32_t generation = 0;
  std::string reason;
  std::string local_candidate_type;
  std::string remote_candidate_type;
  std::string connection_path;

  friend bool operator==(const State&, const State&) = default;
};

// Keys "kind", "generation", "reason", "localCandidateType", "remoteCandidateType",
// "connectionPath"; empty texts are left out.
void write_json(json::Writer& w, const State& s);
std::string to_json(const State& s);

// The outcome of WaitDirect: the state at the moment it returned, and whether it is usable.
struct DirectWait {
  State state;
  Status status;
};

// The path between two candidate addresses: "loopback", "private", "internet" or "direct".
std::string connection_path(std::string_view local_address, std::string_view remote_address);
// Recognises a pair again; never leaves the peer.
std::string candidate_key(const rtc::Candidate& c);
std::string candidate_pair_key(const std::optional<rtc::CandidatePair>& pair);

class V2Control;

class Peer final : public FrameTransport, public std::enable_shared_from_this<Peer> {
 public:
  // Builds the peer without starting negotiation. Its own budgets (a candidate's send, a
  // datagram channel's open, a second-channel send) and the engine it makes when the options
  // give none run on `clock`, which outlives the peer and its channels.
  static Result<std::shared_ptr<Peer>> create(std::string_view role, SendSignal send_signal,
                                              Options options, const SteadyClock& clock);
  ~Peer() override;
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  State state() const;
  uint32_t restart_attempts() const;
  Queue<State>& state_updates() { return state_updates_; }
  const Event& done() const { return *done_; }
  const std::string& role() const { return role_; }

  // ---- negotiation ----
  // The initiator's first offer.
  Status start(const Context& ctx);
  // Applies (or holds, or ignores) one signal of the other device.
  Status handle_signal(const Context& ctx, const signaling::Signal& signal);
  Status restart(const Context& ctx, std::string_view reason);

  // ---- direct path ----
  DirectWait wait_direct(const Context& ctx, uint32_t minimum_generation);
  Result<State> selected_candidate_pair() const;

  // ---- control channel (FrameTransport) ----
  Status send_frame(const Context& ctx, ByteView frame) override;
  Queue<SecretBytes>& incoming_frames() override { return incoming_frames_; }
  Status close() override;
  const Waitable* done_signal() const override { return done_.get(); }

  // ---- second control channel ----
  Result<std::shared_ptr<V2Control>> open_v2_control(const Context& ctx);
  Result<std::shared_ptr<V2Control>> wait_v2_control(const Context& ctx);

  // ---- stream channels ----
  // Opens a stream with a fresh 16-byte identifier and waits until it is open.
  Result<std::shared_ptr<StreamChannel>> open_stream_channel(const Context& ctx, ByteView id);
  // The next open stream that the other side opened (closed ones are skipped).
  Result<std::shared_ptr<StreamChannel>> accept_stream_channel(const Context& ctx);
  // The accept queue itself, or null without stream channels; its reader skips closed streams.
  Queue<std::shared_ptr<StreamChannel>>* incoming_stream_channels();
  // Bounds the next stream created under this identifier (either direction).
  Status limit_stream_receive(ByteView id, int maximum, int queued_frames);
  void forget_stream_frame_limit(ByteView id);
  // The stream options the peer was built with; none without stream channels.
  const std::optional<StreamChannelOptions>& stream_channel_options() const {
    return stream_config_;
  }

  // ---- datagram channels ----
  bool datagram_channels_enabled() const;
  // Opens a channel with an identifier never used on this peer and waits (2 s at most) until
  // it is ready.
  Result<std::shared_ptr<DatagramChannel>> open_datagram_channel(const Context& ctx, ByteView id);
  // The channels the other side opened, possibly not yet ready; null without datagram channels.
  Queue<std::shared_ptr<DatagramChannel>>* incoming_datagram_channels();
  // The next channel the other side opened, once it is ready.
  Result<std::shared_ptr<DatagramChannel>> accept_datagram_channel(const Context& ctx);

  // ---- for its stream and datagram channels ----
  // Whether `s` is still this peer's stream, on a direct path that Close has not ended.
  bool carries_stream(const StreamChannel* s) const;
  // Queues an accepted stream for accept_stream_channel; false if the peer will not take it.
  bool enqueue_incoming_stream(const std::shared_ptr<StreamChannel>& s);
  void unregister_stream(const StreamChannel* s);
  void unregister_datagram(const DatagramChannel* d);
  bool is_direct() const;
  // The state kind, and whether a direct peer is re-checking a new selected pair.
  std::pair<StateKind, bool> path_state() const;

 private:
  struct Private {};

 public:
  Peer(Private, std::string role, SendSignal send_signal, const Options& options,
       const SteadyClock& clock);

 private:
  // ---- lifecycle ----
  void install_handlers();
  void set_state_locked(State s, bool revalidating_direct = false) REQUIRES(mu_);
  void fail_peer(std::string_view reason);
  void fire_done();
  Status close_work();
  // Stream and datagram channels live no longer than the direct path.
  void close_path_channels(std::string_view reason);
  bool ended_locked() const REQUIRES(mu_);

  // ---- negotiation ----
  Status create_offer(const Context& ctx, bool restart, std::string_view reason);
  Status handle_offer(const Context& ctx, const signaling::Signal& s);
  Status handle_answer(const Context& ctx, const signaling::Signal& s);
  Status handle_candidate(const signaling::Signal& s);
  Status flush_candidates();
  Status add_remote_candidate(const signaling::ICECandidateInit& c, const std::string& ufrag);
  Status restart_locked(const Context& ctx, std::string_view reason) REQUIRES(signal_mu_);
  std::shared_ptr<Event> arm_gathering();
  Status wait_for_gathering(const Context& ctx, const std::shared_ptr<Event>& gathered);
  Status emit_signal(const Context& ctx, const signaling::Signal& s);
  void on_ice_candidate(const rtc::IceCandidateInit& c);
  void on_gathering_complete();

  // ---- direct path ----
  struct PairCheck {
    State state;
    std::string pair_key;
  };
  Result<PairCheck> selected_pair_state() const;
  void start_validation();
  void validate_directness(uint64_t serial, uint32_t generation);
  // Starts a validation unless the peer is direct over exactly this pair.
  void validate_unless_accepted(const std::string& pair_key);
  void on_selected_pair_change(const rtc::CandidatePair& pair);
  void on_connection_state(rtc::PeerConnectionState s);
  void on_ice_connection_state(rtc::IceConnectionState s);
  // Before the path was ever up, an ICE failure waits for the agent to connect after all; false
  // when it ends the peer now.
  bool hold_setup_ice_failure();

  // ---- channels ----
  void attach_channel(std::shared_ptr<rtc::DataChannel> ch);
  void attach_channel_callbacks(const std::shared_ptr<rtc::DataChannel>& ch);
  void on_control_open(rtc::DataChannel* ch);
  void on_control_message(rtc::Message m);
  void handle_incoming_data_channel(std::shared_ptr<rtc::DataChannel> ch);
  void handle_incoming_control_channel(std::shared_ptr<rtc::DataChannel> ch);
  Result<std::shared_ptr<V2Control>> attach_v2_control(std::shared_ptr<rtc::DataChannel> ch);

  // ---- stream channels ----
  // Closes every stream with `reason` (datagram channels are closed apart).
  void close_stream_channels(const Error& reason);
  void admit_incoming_stream(std::shared_ptr<rtc::DataChannel> ch, Bytes id);
  StreamChannelOptions stream_options_locked(const std::string& label) REQUIRES(mu_);

  // ---- datagram channels ----
  Status close_datagram_channels();
  Result<std::shared_ptr<DatagramChannel>> attach_datagram(std::shared_ptr<rtc::DataChannel> ch,
                                                           ByteView id, bool outbound);

  // Fixed at construction.
  const SteadyClock& clock_;
  const std::string role_;
  const bool initiator_;
  const SendSignal send_signal_;
  const bool disable_trickle_;
  const bool v2_enabled_;
  const bool datagrams_enabled_;
  uint64_t control_high_water_ = kDefaultControlHighWater;
  uint64_t control_low_water_ = kDefaultControlLowWater;
  std::shared_ptr<rtc::Engine> engine_;
  std::shared_ptr<rtc::PeerConnection> pc_;

  // Lock order: signal_mu_ before mu_, and before outgoing_signal_mu_. mu_ is never held
  // across a negotiating, gathering or closing stack call, a wait or a signal send; a
  // V2Control's lock may be taken under mu_, never the reverse. incoming_mu_ stands alone.
  mutable Mutex signal_mu_ ACQUIRED_BEFORE(mu_, outgoing_signal_mu_);
  mutable Mutex mu_;
  Mutex outgoing_signal_mu_;
  // The thread inside the caller's send function, if any; close waits for it unless it is
  // the one closing.
  std::atomic<std::thread::id> signal_sender_{};
  Mutex incoming_mu_;

  // Guarded by mu_.
  std::shared_ptr<rtc::DataChannel> channel_ GUARDED_BY(mu_);
  State state_ GUARDED_BY(mu_);
  uint32_t generation_ GUARDED_BY(mu_) = 0;
  uint32_t restart_count_ GUARDED_BY(mu_) = 0;
  bool restart_requested_ GUARDED_BY(mu_) = false;
  bool awaiting_answer_ GUARDED_BY(mu_) = false;
  std::vector<signaling::ICECandidateInit> pending_candidates_ GUARDED_BY(mu_);
  std::string remote_ufrag_ GUARDED_BY(mu_);
  uint64_t validation_serial_ GUARDED_BY(mu_) = 0;
  std::string validated_pair_key_ GUARDED_BY(mu_);
  // The running validation re-checks a peer that was direct (a new selected pair): the
  // second control channel holds its inbound messages meanwhile instead of closing.
  bool revalidating_direct_ GUARDED_BY(mu_) = false;
  // ICE has connected, or the peer was direct, at least once: from then on its failure ends
  // the peer at once.
  bool path_seen_ GUARDED_BY(mu_) = false;
  uint64_t ice_hold_serial_ GUARDED_BY(mu_) = 0;  // a held set-up failure, while it is current
  bool channels_closed_ GUARDED_BY(mu_) = false;  // Close has taken the channels out
  bool control_opened_ GUARDED_BY(mu_) = false;   // the control channel's open was handled
  bool v2_reserved_ GUARDED_BY(mu_) = false;
  std::shared_ptr<V2Control> v2_control_ GUARDED_BY(mu_);
  std::shared_ptr<Event> gathered_ GUARDED_BY(mu_);

  // Stream channels, guarded by mu_. channels_closed_ also ends them for good.
  std::optional<StreamChannelOptions> stream_config_;  // fixed at construction
  ChannelTable<StreamChannel> streams_ GUARDED_BY(mu_){false};
  struct StreamFrameLimit {
    int max_frame_bytes;
    int max_incoming_frames;
  };
  std::map<std::string, StreamFrameLimit> stream_frame_limits_ GUARDED_BY(mu_);
  std::unique_ptr<Queue<std::shared_ptr<StreamChannel>>> incoming_streams_;  // made at construction
  // Serialises the creation of outgoing stream data channels; never held with mu_.
  Mutex stream_create_mu_;

  // Datagram channels, guarded by mu_. A label is used once per peer.
  ChannelTable<DatagramChannel> datagrams_ GUARDED_BY(mu_){true};
  std::unique_ptr<Queue<std::shared_ptr<DatagramChannel>>>
      incoming_datagrams_;  // made at construction
  std::vector<Error> datagram_cleanup_errors_ GUARDED_BY(mu_);

  Queue<State> state_updates_{kStateUpdateCapacity};
  Queue<SecretBytes> incoming_frames_{kIncomingFrameCapacity};
  bool incoming_closed_ GUARDED_BY(incoming_mu_) = false;
  Queue<bool> buffered_low_{1};

  std::shared_ptr<Event> done_ = std::make_shared<Event>();
  // Ends when done_ fires, for the waits that take a context.
  Context life_;
  Canceler end_life_;
  std::once_flag done_once_;
  std::once_flag close_once_;
  Status close_result_;

  // Last: its threads are joined before anything above goes.
  TaskGroup tasks_;
};

}  // namespace cadrem::webrtcpeer
