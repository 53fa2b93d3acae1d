// The WebRTC data-channel stack as its users see it: an engine makes peer connections, a peer
// connection negotiates one data-channel transport and carries data channels. The real engine
// (engine.h) runs on libnice, OpenSSL DTLS and usrsctp; the fake engine (testing/fake_engine.h) is
// scripted by tests. Every callback runs on the peer connection's own serial executor: one event
// at a time, in order, and no stack lock is held while it runs. A callback that blocks holds up
// its connection's later events, never its transport (the real engine's executor threads also
// read the connection's datagrams, and one goes on reading while the other runs callbacks).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "peer/rtc/limits.h"

namespace cadrem {
class SteadyClock;
}  // namespace cadrem

namespace cadrem::rtc {

// ---- error codes ----
inline constexpr std::string_view kErrClosed = "RTC_CLOSED";
inline constexpr std::string_view kErrInvalidState = "RTC_INVALID_STATE";
inline constexpr std::string_view kErrConfigInvalid = "RTC_CONFIG_INVALID";
inline constexpr std::string_view kErrIceServerInvalid = "RTC_ICE_SERVER_INVALID";
inline constexpr std::string_view kErrSdpInvalid = "RTC_SDP_INVALID";
inline constexpr std::string_view kErrCandidateInvalid = "RTC_CANDIDATE_INVALID";
inline constexpr std::string_view kErrStaleCandidate = "RTC_CANDIDATE_STALE";
inline constexpr std::string_view kErrNoRemoteDescription = "RTC_NO_REMOTE_DESCRIPTION";
inline constexpr std::string_view kErrDcepInvalid = "RTC_DCEP_INVALID";
inline constexpr std::string_view kErrChannelInvalid = "RTC_CHANNEL_INVALID";
inline constexpr std::string_view kErrChannelLimit = "RTC_CHANNEL_LIMIT";
inline constexpr std::string_view kErrChannelNotOpen = "RTC_CHANNEL_NOT_OPEN";
inline constexpr std::string_view kErrMessageTooLarge = "RTC_MESSAGE_TOO_LARGE";
inline constexpr std::string_view kErrSendFailed = "RTC_SEND_FAILED";
inline constexpr std::string_view kErrIceFailed = "RTC_ICE_FAILED";
inline constexpr std::string_view kErrDtlsFailed = "RTC_DTLS_FAILED";
inline constexpr std::string_view kErrFingerprintMismatch = "RTC_DTLS_FINGERPRINT_MISMATCH";
inline constexpr std::string_view kErrSctpFailed = "RTC_SCTP_FAILED";
inline constexpr std::string_view kErrEngineFailed = "RTC_ENGINE_FAILED";
inline constexpr std::string_view kErrInjected = "RTC_INJECTED_FAILURE";
// A paused channel was sent more than its hold allows (set_paused_hold_limit).
inline constexpr std::string_view kErrHoldLimit = "RTC_CHANNEL_HOLD_LIMIT";

// ---- states ----
enum class PeerConnectionState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
enum class IceConnectionState {
  kNew,
  kChecking,
  kConnected,
  kCompleted,
  kDisconnected,
  kFailed,
  kClosed
};
enum class DataChannelState { kConnecting, kOpen, kClosing, kClosed };

// "new", "connecting", "connected", "disconnected", "failed", "closed".
std::string_view to_string(PeerConnectionState s);
// "new", "checking", "connected", "completed", "disconnected", "failed", "closed".
std::string_view to_string(IceConnectionState s);
// "connecting", "open", "closing", "closed".
std::string_view to_string(DataChannelState s);

// ---- candidates ----
// One ICE candidate as the selected pair reports it. Types are "host", "srflx", "prflx" and
// "relay"; protocols "udp" and "tcp"; TCP types "active", "passive", "so" or empty.
struct Candidate {
  std::string foundation;
  uint32_t priority = 0;
  std::string address;
  std::string protocol;
  uint16_t port = 0;
  std::string type;
  uint16_t component = 1;
  std::string related_address;
  uint16_t related_port = 0;
  std::string tcp_type;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

struct CandidatePair {
  Candidate local;
  Candidate remote;
  friend bool operator==(const CandidatePair&, const CandidatePair&) = default;
};

// A trickled candidate as signalling carries it. `candidate` is "candidate:..." (the SDP
// attribute value with its name); an empty text marks the end of candidates.
struct IceCandidateInit {
  std::string candidate;
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;
};

// ---- descriptions ----
enum class SdpType { kOffer, kAnswer };
std::string_view to_string(SdpType t);  // "offer", "answer"

struct SessionDescription {
  SdpType type = SdpType::kOffer;
  std::string sdp;
};

struct OfferOptions {
  bool ice_restart = false;
};

// ---- configuration ----
// One ICE server entry: every URL ("stun:", "turn:", "turns:") shares the credentials.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
};

enum class IceTransportPolicy { kAll, kRelay };

// Every connection runs all its channels over one ICE/DTLS/SCTP transport, which is what the
// "max-bundle" bundle policy asks for; there is no other policy to choose.
struct PeerConnectionConfig {
  std::vector<IceServer> ice_servers;
  IceTransportPolicy ice_transport_policy = IceTransportPolicy::kAll;
};

struct EngineConfig {
  // The time-outs are measured on `steady`, which outlives the engine.
  explicit EngineConfig(const SteadyClock& steady) : clock(&steady) {}

  // No datagram received for this long: "disconnected"; this much longer: "failed".
  std::chrono::milliseconds disconnected_timeout = kDefaultDisconnectedTimeout;
  std::chrono::milliseconds failed_timeout = kDefaultFailedTimeout;
  // Interval of ICE consent checks and SCTP heartbeats.
  std::chrono::milliseconds keep_alive_interval = kDefaultKeepAliveInterval;
  // Tests: gather host candidates on 127.0.0.1 only (as every engine does on a machine whose
  // only interface is loopback).
  bool loopback_only = false;
  const SteadyClock* clock;
};

// ---- data channels ----
struct DataChannelInit {
  bool ordered = true;
  std::optional<uint16_t> max_retransmits;
  std::optional<uint16_t> max_packet_lifetime;  // milliseconds
  std::string protocol;
};

// One received message, whole.
struct Message {
  Bytes data;
  bool text = false;
};

struct DataChannelCallbacks {
  std::function<void()> on_open;
  std::function<void(Message)> on_message;
  std::function<void(Error)> on_error;
  std::function<void()> on_close;
  std::function<void()> on_buffered_amount_low;
};

class DataChannel {
 public:
  virtual ~DataChannel() = default;

  virtual std::string label() const = 0;
  virtual std::string protocol() const = 0;
  virtual bool ordered() const = 0;
  virtual std::optional<uint16_t> max_retransmits() const = 0;
  virtual std::optional<uint16_t> max_packet_lifetime() const = 0;
  // Pre-negotiated out of band (never, for channels of this stack: every channel uses DCEP).
  virtual bool negotiated() const = 0;
  // The SCTP stream id, once assigned.
  virtual std::optional<uint16_t> id() const = 0;
  virtual DataChannelState state() const = 0;

  // Installs the callbacks. Nothing is lost to a late installation: messages received while no
  // message callback is installed are held and delivered, in order, once one is, and an open or
  // close that found no callback is delivered once one is installed (each at most once).
  virtual void set_callbacks(DataChannelCallbacks callbacks) = 0;

  // Bytes handed to send() and not yet passed to the transport.
  virtual uint64_t buffered_amount() const = 0;
  virtual uint64_t buffered_amount_low_threshold() const = 0;
  // on_buffered_amount_low fires when the buffered amount falls from above the threshold to
  // the threshold or below.
  virtual void set_buffered_amount_low_threshold(uint64_t bytes) = 0;

  // Holds message delivery for this channel alone: once the running on_message (if any) returns,
  // no further message is delivered until resume_delivery(); other channels and events go on.
  // May be called from on_message. Held messages stay in order and come before the close
  // event; they still count against the connection's inbound limit, beyond which reading
  // pauses for every channel of the connection.
  virtual void pause_delivery() {}
  virtual void resume_delivery() {}
  // Up to `bytes` (0: none, the default) of what arrives while delivery is paused is held for
  // this channel alone, outside the connection's inbound limit, so that one paused channel does
  // not stop reading for the others. Past that the channel gets one on_error with
  // "RTC_CHANNEL_HOLD_LIMIT" and what arrives after it is dropped: its owner must close it.
  virtual void set_paused_hold_limit(uint64_t bytes) { (void)bytes; }

  // Sends one binary message of 0 to kMaxMessageSize bytes (and no more than the remote's
  // max-message-size). "RTC_CHANNEL_NOT_OPEN" unless open.
  virtual Status send(ByteView data) = 0;
  // Closes by resetting the stream; idempotent.
  virtual void close() = 0;
};

// ---- peer connections ----
struct PeerConnectionCallbacks {
  std::function<void(IceCandidateInit)> on_local_candidate;
  std::function<void()> on_gathering_complete;
  std::function<void(PeerConnectionState)> on_connection_state;
  std::function<void(IceConnectionState)> on_ice_connection_state;
  std::function<void(std::shared_ptr<DataChannel>)> on_data_channel;
  std::function<void(CandidatePair)> on_selected_pair_change;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  virtual void set_callbacks(PeerConnectionCallbacks callbacks) = 0;

  virtual Result<SessionDescription> create_offer(OfferOptions options = {}) = 0;
  virtual Result<SessionDescription> create_answer() = 0;
  // Starts gathering on the first call.
  virtual Status set_local_description(const SessionDescription& description) = 0;
  virtual Status set_remote_description(const SessionDescription& description) = 0;
  virtual std::optional<SessionDescription> local_description() const = 0;
  virtual std::optional<SessionDescription> remote_description() const = 0;
  // A candidate whose username fragment is not the current remote one is dropped with
  // "RTC_CANDIDATE_STALE"; one without a fragment is taken as current.
  virtual Status add_remote_candidate(const IceCandidateInit& candidate) = 0;
  virtual bool gathering_complete() const = 0;

  virtual PeerConnectionState connection_state() const = 0;
  virtual IceConnectionState ice_connection_state() const = 0;
  virtual std::optional<CandidatePair> selected_candidate_pair() const = 0;
  // What failed the connection: "RTC_ICE_FAILED", "RTC_DTLS_FAILED" or, for a certificate that
  // does not match the remote fingerprint, "RTC_DTLS_FINGERPRINT_MISMATCH". None before it fails.
  virtual std::optional<Error> failure() const = 0;

  virtual Result<std::shared_ptr<DataChannel>> create_data_channel(std::string label,
                                                                   DataChannelInit init = {}) = 0;
  // Closes every channel and the transport; idempotent; may be called from a callback.
  virtual Status close() = 0;
};

class Engine {
 public:
  virtual ~Engine() = default;
  virtual Result<std::shared_ptr<PeerConnection>> create_peer_connection(
      PeerConnectionConfig config) = 0;
};

}  // namespace cadrem::rtc
