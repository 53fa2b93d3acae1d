// The encrypted, replay-protected message channel over a frame transport (normally the control
// channel of a direct peer). Both sides hold the same 32-byte secret; a short hello exchange binds
// per-direction session keys to a nonce from each side.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/context.h"
#include "core/error.h"
#include "core/frame_transport.h"
#include "core/ignore.h"
#include "core/queue.h"
#include "core/random.h"
#include "core/replay_window.h"
#include "core/secret_bytes.h"
#include "core/steady_clock.h"
#include "core/task_group.h"
#include "core/thread_annotations.h"
#include "crypto/crypto.h"
#include "peer/signaling/signaling.h"

namespace cadrem::payload {

// The two ends are named as on the signaling link.
using signaling::kRoleInitiator;
using signaling::kRoleJoiner;

inline constexpr size_t kMaxPlaintext = 12288;
inline constexpr size_t kHeaderSize = 14;
inline constexpr size_t kMinFrame = kHeaderSize + 1 + crypto::kGcmTagSize;  // 31
inline constexpr size_t kMaxFrame = 16384;
inline constexpr size_t kIncomingCapacity = 128;
inline constexpr uint64_t kReplayWindow = 256;
inline constexpr uint8_t kFrameVersion = 2;
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(30);
inline constexpr auto kHelloInterval = std::chrono::milliseconds(200);
inline constexpr auto kLinger = std::chrono::seconds(15);

inline constexpr std::string_view kErrTransportInvalid = "PAYLOAD_TRANSPORT_INVALID";
inline constexpr std::string_view kErrSecretLength = "INVALID_INVITATION_LENGTH";
inline constexpr std::string_view kErrRoleInvalid = "PAYLOAD_ROLE_INVALID";
inline constexpr std::string_view kErrEntropy = "PAYLOAD_ENTROPY_FAILED";
inline constexpr std::string_view kErrKeyDerivation = "PAYLOAD_KEY_DERIVATION_FAILED";
inline constexpr std::string_view kErrCipherInit = "PAYLOAD_CIPHER_INIT_FAILED";
inline constexpr std::string_view kErrHandshakeTimeout = "PAYLOAD_SESSION_HANDSHAKE_TIMEOUT";
inline constexpr std::string_view kErrHandshakeAborted = "PAYLOAD_SESSION_HANDSHAKE_ABORTED";
inline constexpr std::string_view kErrTransportClosed = "PAYLOAD_TRANSPORT_CLOSED";
inline constexpr std::string_view kErrPlaintextSize = "PAYLOAD_PLAINTEXT_SIZE_INVALID";
inline constexpr std::string_view kErrChannelClosed = "PAYLOAD_CHANNEL_CLOSED";
inline constexpr std::string_view kErrContextInvalid = "PAYLOAD_CONTEXT_INVALID";
inline constexpr std::string_view kErrCounterExhausted = "PAYLOAD_COUNTER_EXHAUSTED";
inline constexpr std::string_view kErrV2Closed = "V2_SESSION_CLOSED";
inline constexpr std::string_view kErrV2RoleMismatch = "V2_SESSION_ROLE_MISMATCH";
inline constexpr std::string_view kErrV2Unavailable = "V2_SESSION_EXPORT_UNAVAILABLE";
// Never leave the package: the frame or hello is dropped.
inline constexpr std::string_view kErrFrameInvalid = "PAYLOAD_FRAME_INVALID";
inline constexpr std::string_view kErrAuthentication = "PAYLOAD_AUTHENTICATION_FAILED";
inline constexpr std::string_view kErrHelloInvalid = "PAYLOAD_SESSION_HELLO_INVALID";
inline constexpr std::string_view kErrNonceInvalid = "PAYLOAD_NONCE_INVALID";

// The key material of peer session v2, handed out once. The receiver owns it.
struct PeerSessionV2Keying {
  SecretBytes root_key;    // 32 bytes
  SecretBytes attempt_id;  // 16 bytes
  uint32_t generation = 0;
  void clear() {
    root_key.clear();
    attempt_id.clear();
  }
};

// A session hello as read from the wire.
struct SessionHello {
  std::string role;
  std::string nonce;
  std::optional<std::string> acknowledge;
};
// Exactly one object with the known members; the role must be `expected_role` and the nonces
// canonical. Else "PAYLOAD_SESSION_HELLO_INVALID".
Result<SessionHello> parse_hello(ByteView plaintext, std::string_view expected_role);
// 43 characters of canonical unpadded base64url of 32 bytes, else "PAYLOAD_NONCE_INVALID".
Result<SecretBytes> decode_nonce(std::string_view text);

class Channel : public MessageChannel {
 public:
  using Transport = std::shared_ptr<FrameTransport>;

  // Run the handshake (at most 30 s). Both sides call the same one with opposite roles. The
  // nonces and salts come from `entropy`; the handshake's time-out and hello interval and the
  // lingering answers run on `clock`. Both outlive the channel.
  static Result<std::shared_ptr<Channel>> open(const Context& ctx, Transport transport,
                                               ByteView secret, std::string_view role,
                                               EntropySource& entropy, const SteadyClock& clock);
  static Result<std::shared_ptr<Channel>> open_peer_session_v2(const Context& ctx,
                                                               Transport transport, ByteView secret,
                                                               std::string_view role,
                                                               EntropySource& entropy,
                                                               const SteadyClock& clock);

  ~Channel() override;
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // One message of 1 to 12,288 bytes as one frame.
  Status send(const Context& ctx, ByteView plaintext) override;
  // Whole messages in transport order; closed when the channel ends.
  Queue<SecretBytes>& incoming() override { return incoming_; }
  // Closes the transport too. Later calls return the first call's result.
  Status close() override;
  Result<PeerSessionV2Keying> claim_peer_session_v2_keying(std::string_view role);

  const std::string& role() const { return role_; }

  struct Keys;

 private:
  explicit Channel(const SteadyClock& clock) : clock_(clock) {}
  static Result<std::shared_ptr<Channel>> open_session(const Context& ctx, Transport transport,
                                                       ByteView secret, std::string_view role,
                                                       EntropySource& entropy, bool peer_session_v2,
                                                       const SteadyClock& clock);

  Status lock_send(const Context& ctx);
  void unlock_send() { ignore_result(gate_.try_push(true), "the gate is empty while locked"); }
  void receive_loop();
  // Takes the transport's frames in order, on whichever thread calls it: the thread that pushed
  // them (the reader waits on the incoming queue: it is woken by that thread directly), or the
  // receive task, which alone waits for room and answers lingering hellos.
  void take_frames(bool receive_task);
  // The frames there are now; false when the rest is left to the receive task.
  bool take_frames_once(bool receive_task);
  bool handle_lingering_hello(ByteView frame);
  bool accept_counter(uint32_t salt, uint64_t counter);
  void deliver(SecretBytes plain);
  const Waitable& transport_done() const;

  const SteadyClock& clock_;
  Transport transport_;
  std::unique_ptr<crypto::AesGcm> outgoing_, incoming_aead_;
  std::unique_ptr<crypto::AesGcm> bootstrap_outgoing_, bootstrap_incoming_;
  uint8_t out_dir_ = 0, in_dir_ = 0;
  SecretBytes out_salt_, bootstrap_salt_;
  uint64_t bootstrap_counter_ = 0;
  SecretBytes local_nonce_, remote_nonce_;
  std::string local_nonce_text_, remote_nonce_text_;
  std::string role_, peer_role_;
  SteadyTime linger_until_{};
  std::optional<SteadyTime> last_bootstrap_response_;

  Queue<bool> gate_{1};  // the send lock's token
  uint64_t counter_ = 0;

  Mutex receive_mu_;
  std::optional<uint32_t> inbound_salt_ GUARDED_BY(receive_mu_);
  ReplayWindow<kReplayWindow> seen_inbound_ GUARDED_BY(receive_mu_);

  Queue<SecretBytes> incoming_{kIncomingCapacity};
  // One thread takes frames at a time; a pushing thread that finds it busy leaves a mark that it
  // sees, the receive task waits for it.
  Mutex take_mu_;
  std::condition_variable take_cv_;
  bool taking_ GUARDED_BY(take_mu_) = false;
  bool take_again_ GUARDED_BY(take_mu_) = false;
  Queue<bool> receive_task_kick_{1};
  // A hello that a pushing thread left for the receive task, which answers it before any later
  // frame is taken; used only by the thread taking frames.
  SecretBytes hello_;
  Event done_;
  Event never_;  // stands in for a transport without a done signal

  std::once_flag close_once_;
  Status close_err_;

  Mutex v2_mu_;
  SecretBytes v2_material_ GUARDED_BY(v2_mu_);

  bool started_ = false;
  TaskGroup tasks_;
};

}  // namespace cadrem::payload
