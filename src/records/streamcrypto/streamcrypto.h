// An encrypted, replay-protected channel of byte messages over one frame transport, bound to one
// granted feature stream. Each direction has its own AES-256-GCM key; every message is one frame
// carrying the sender's random salt and a 64-bit counter, which form the nonce.
//
// Faulty, replayed or too old incoming frames are dropped silently and the channel carries on:
// a stream peer cannot end the channel by sending garbage. Only the end of the transport or
// close() end it. A consumer that falls 128 messages behind holds the receive task back: the
// transport's frames then stay where they are, so its own flow control holds the sender back
// and nothing is lost.
#pragma once

#include <array>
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
#include "core/queue.h"
#include "core/random.h"
#include "core/replay_window.h"
#include "core/task_group.h"
#include "crypto/crypto.h"
#include "peer/signaling/signaling.h"
#include "records/featurecap/profiles.h"

namespace cadrem::streamcrypto {

inline constexpr std::string_view kErrTransportInvalid = "STREAMCRYPTO_TRANSPORT_INVALID";
inline constexpr std::string_view kErrSecretInvalid = "STREAMCRYPTO_SECRET_INVALID";
inline constexpr std::string_view kErrBindingInvalid = "STREAMCRYPTO_BINDING_INVALID";
inline constexpr std::string_view kErrRoleInvalid = "STREAMCRYPTO_ROLE_INVALID";
inline constexpr std::string_view kErrEntropyFailed = "STREAMCRYPTO_ENTROPY_FAILED";
inline constexpr std::string_view kErrClosed = "STREAMCRYPTO_CLOSED";
inline constexpr std::string_view kErrPlaintextSize = "STREAMCRYPTO_PLAINTEXT_SIZE_INVALID";
inline constexpr std::string_view kErrCounterExhausted = "STREAMCRYPTO_COUNTER_EXHAUSTED";
inline constexpr std::string_view kErrTransportClosed = "STREAMCRYPTO_TRANSPORT_CLOSED";
inline constexpr std::string_view kErrKeyDerivationFailed = "STREAMCRYPTO_KEY_DERIVATION_FAILED";
inline constexpr std::string_view kErrCipherInitFailed = "STREAMCRYPTO_CIPHER_INIT_FAILED";

inline constexpr std::string_view kRoleInitiator = signaling::kRoleInitiator;  // sends direction 1
inline constexpr std::string_view kRoleResponder = "responder";                // sends direction 2

inline constexpr size_t kSecretSize = 32;
inline constexpr size_t kHeaderSize = 14;  // version, direction, salt, counter
inline constexpr size_t kMaxFrame = 16384;
inline constexpr size_t kMaxPlaintext = kMaxFrame - kHeaderSize - crypto::kGcmTagSize;  // 16354
inline constexpr size_t kIncomingCapacity = 128;
inline constexpr uint64_t kReplayWindow = 256;

// The transport is a FrameTransport (normally the peer's stream channel): whole frames in order,
// each delivered once. The Channel never closes it; that stays with whoever owns it.

struct Binding {
  uint32_t generation = 0;
  featurecap::Feature feature = 0;
  Bytes grant_id;   // 16 bytes
  Bytes stream_id;  // 16 bytes
};

struct Options {
  ByteView secret;  // 32 bytes; only read while the channel is made
  Binding binding;
  std::string role;  // kRoleInitiator or kRoleResponder
};

class Channel {
 public:
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  // Terminates the channel and joins its receive task; the transport stays open.
  ~Channel();

  // Seals one message of 1 to 16354 bytes as the next frame. Transport errors are returned as
  // they are and do not end the channel.
  Status send(const Context& ctx, ByteView plaintext);
  // Accepted plaintexts, in arrival order, at most 128 waiting; closed once the channel has ended
  // and its receive task has stopped.
  Queue<Bytes>& incoming() { return incoming_queue_; }
  // The next plaintext; after the end, what was queued and then the terminating error.
  Result<Bytes> receive(const Context& ctx);
  // Set once the channel has ended.
  const Event& done() const { return done_; }
  // The error that ended the channel; nothing while it runs.
  std::optional<Error> err() const;
  // Ends the channel with "STREAMCRYPTO_CLOSED"; always succeeds, also when repeated.
  void close();

 private:
  friend Result<std::unique_ptr<Channel>> new_channel(std::shared_ptr<FrameTransport>,
                                                      const Options&, EntropySource*);
  friend class ChannelTesting;
  Channel(std::shared_ptr<FrameTransport> transport, crypto::AesGcm outgoing,
          crypto::AesGcm incoming, uint8_t outgoing_direction,
          std::array<uint8_t, 4> outgoing_salt);

  void receive_loop();
  void handle_frame(ByteView frame);
  // Waits for room in the incoming queue; close() ends the wait.
  void deliver(Bytes plaintext);
  bool accept_inbound(ByteView salt, uint64_t counter);
  void terminate(std::string_view code);

  std::shared_ptr<FrameTransport> transport_;
  crypto::AesGcm outgoing_aead_;  // used only by the holder of the send slot
  crypto::AesGcm incoming_aead_;  // used only by the receive task
  const uint8_t outgoing_direction_;
  const uint8_t incoming_direction_;
  std::array<uint8_t, 4> outgoing_salt_;
  Queue<char> send_slot_{1};  // holds one token while no send runs

  mutable std::mutex state_;
  bool closed_ = false;
  std::optional<Error> term_err_;
  uint64_t counter_ = 0;
  bool inbound_salt_set_ = false;
  std::array<uint8_t, 4> inbound_salt_{};
  ReplayWindow<kReplayWindow> seen_inbound_;

  Queue<Bytes> incoming_queue_{kIncomingCapacity};
  Event done_;
  Context receive_ctx_;
  Canceler stop_receive_;
  TaskGroup tasks_;
};

// Makes a channel and starts its receive task. The salt is drawn from `entropy`.
Result<std::unique_ptr<Channel>> new_channel(std::shared_ptr<FrameTransport> transport,
                                             const Options& options, EntropySource* entropy);

// new_channel with these as the options.
Result<std::unique_ptr<Channel>> open(std::shared_ptr<FrameTransport> transport, ByteView secret,
                                      const Binding& binding, std::string_view role,
                                      EntropySource* entropy);

}  // namespace cadrem::streamcrypto
