// The state machine of one short pairing, on both sides. It does no input or output: every
// operation takes what arrived or what the user decided and returns at most one frame to send.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/secret_bytes.h"
#include "pairing/pairingcrypto/spake2.h"
#include "pairing/shortpairing/wire.h"
#include "pairing/shortpairing/words.h"

namespace cadrem::shortpairing {

inline constexpr std::string_view kExchangeEnded = "PAIRING_EXCHANGE_ENDED";
inline constexpr std::string_view kRequestState = "PAIRING_REQUEST_STATE";
inline constexpr std::string_view kApprovalState = "PAIRING_APPROVAL_STATE";
inline constexpr std::string_view kConfirmState = "PAIRING_CONFIRM_STATE";
inline constexpr std::string_view kInboundLimit = "PAIRING_INBOUND_LIMIT";
inline constexpr std::string_view kRefreshRequiresNewSession =
    "PAIRING_REFRESH_REQUIRES_NEW_SESSION";
inline constexpr std::string_view kChallengeInvalid = "PAIRING_CHALLENGE_INVALID";
inline constexpr std::string_view kInvitationExpired = "PAIRING_INVITATION_EXPIRED";
inline constexpr std::string_view kAckInvalid = "PAIRING_ACK_INVALID";
inline constexpr std::string_view kInvitationNotReady = "PAIRING_INVITATION_NOT_READY";

inline constexpr auto kExchangeLife = std::chrono::seconds(300);
inline constexpr auto kStepLife = std::chrono::seconds(180);
inline constexpr int kInitialAttempts = 4;
inline constexpr size_t kMaxHeldAttempts = 4;
inline constexpr int kMaxConfirmations = 4;
inline constexpr size_t kMaxInboundFrames = 256;
inline constexpr size_t kMaxInboundBytes = 4194304;

// What the joiner takes once the exchange completed.
struct Delivered {
  SecretBytes secret;
  std::string mode;
  PersistenceIntent intent;
};

class Exchange {
 public:
  // Fails with "PAIRING_WORDS_INVALID" or "PAIRING_DURABLE_INVALID".
  static Result<std::unique_ptr<Exchange>> new_with_intent(bool creator, std::string_view words,
                                                           const PersistenceIntent& intent,
                                                           const Clock& clock);
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  // Joiner: the "hello".
  Result<Bytes> request();
  // Creator: the "challenge", once its user approved.
  Result<Bytes> approve(ByteView secret, std::string_view mode);
  // Joiner: the "pake-init" for the code its user typed.
  Result<Bytes> confirm(std::string_view code);
  // One received frame; at most one frame to send back.
  Result<std::optional<Bytes>> handle(ByteView frame);
  // Reports a frame that has just gone out.
  void sent(ByteView frame);
  // The frame to repeat while no answer has come.
  std::optional<Bytes> retry();
  Snapshot state();
  Result<Delivered> take_secret_with_intent();
  Result<Delivered> take_secret();
  PersistenceIntent remote_intent();
  void close();
  // Brings the latest end forward (never later).
  void limit_deadline(std::optional<WallTime> instant);
  // Closes the exchange once `now` has reached its deadline; the deadline still ahead, or
  // nothing once closed. Every operation checks the deadline too, but only this wipes the
  // secrets on time when nothing else happens: its driver calls it at the deadline.
  std::optional<WallTime> expire_due(WallTime now);

 private:
  struct Attempt {
    std::string id;
    Bytes public_a;
    Bytes public_b;
    Bytes transcript;
    Bytes confirmation;
    Bytes response;
    Bytes terminal;
    Bytes received;
    Bytes ack;
    std::unique_ptr<pairingcrypto::Participant> participant;
    std::unique_ptr<pairingcrypto::Result> result;
    int remaining = 0;
    PersistenceIntent intent;
    ~Attempt() { destroy(); }
    void destroy();
  };

  Exchange(bool creator, SecretBytes key, const PersistenceIntent& intent, const Clock& clock);

  Status ready_locked();
  void close_locked();
  void set_deadline_locked(std::chrono::nanoseconds d);
  void set_deadline_at_locked(WallTime end);
  void destroy_attempts_locked();
  void clear_secrets_locked();
  Result<std::optional<Bytes>> receive_creator(const Message& m);
  Result<std::optional<Bytes>> receive_joiner(const Message& m, ByteView raw);
  Result<std::optional<Bytes>> creator_pake_init(const Message& m);
  Result<std::optional<Bytes>> creator_pake_confirm(const Message& m);
  Result<std::optional<Bytes>> creator_delivery_ack(const Message& m);
  Result<std::optional<Bytes>> joiner_challenge(const Message& m);
  Result<std::optional<Bytes>> joiner_pake_response(const Message& m);
  Result<std::optional<Bytes>> joiner_reject(const Message& m);
  Result<std::optional<Bytes>> joiner_delivery(const Message& m, ByteView raw);

  std::mutex mu_;
  const bool creator_;
  const Clock& clock_;
  Snapshot view_;
  SecretBytes key_;
  SecretBytes nonce_;
  Bytes aad_;
  SecretBytes scalar_;
  SecretBytes secret_;
  std::string request_id_;
  std::string winner_;
  std::map<std::string, std::unique_ptr<Attempt>> attempts_;
  Bytes retry_;
  Bytes delivery_;
  size_t frames_ = 0;
  size_t byte_count_ = 0;
  int confirmations_ = 0;
  WallTime deadline_{};
  WallTime expires_{};
  PersistenceIntent local_intent_;
  PersistenceIntent remote_intent_;
  bool closed_ = false;
};

}  // namespace cadrem::shortpairing
