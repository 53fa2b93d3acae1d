// The sealed signal envelope: every Signal travels end to end under AES-256-GCM keys that only
// the two holders of the invitation secret can derive, with a per-codec sender identifier and a
// strictly rising sequence against replay, reordering and reflection.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "core/json.h"
#include "core/random.h"
#include "core/secret_bytes.h"
#include "core/thread_annotations.h"
#include "crypto/crypto.h"
#include "peer/signaling/signaling.h"

namespace cadrem::signaling {

inline constexpr int64_t kEnvelopeVersion = 1;
inline constexpr size_t kEnvelopeIvTextSize = 16;
inline constexpr size_t kMaxCiphertextTextSize = 60000;
inline constexpr uint32_t kMaxSignalsPerCodec = 4096;

// Key schedule inputs; each direction label follows the key info and AAD prefixes.
inline constexpr std::string_view kSaltText = "quokka/terrapins-mesh/q7";
inline constexpr std::string_view kKeyInfoPrefix = "cadrem/signaling-key/v1/";
inline constexpr std::string_view kAadPrefix = "cadrem/signaling-envelope/v1/";
inline constexpr std::string_view kInitiatorToJoiner = "initiator-to-joiner";
inline constexpr std::string_view kJoinerToInitiator = "joiner-to-initiator";

// The sealed form, also the JSON the rendezvous server relays and the share console and tunnel
// tokens carry: {"version":1,"iv":"<16 chars>","ciphertext":"<base64url>"}.
struct Envelope {
  int64_t version = 0;
  std::string iv;
  std::string ciphertext;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

void write_json(json::Writer& w, const Envelope& e);
std::string write_envelope_json(const Envelope& e);
// Reads an envelope object at the reader's position; unknown and duplicate members refused.
// Does not check the values (open does).
Status read_envelope(json::Reader& r, Envelope& out);
// A whole JSON text holding one envelope; trailing data refused.
Result<Envelope> parse_envelope_json(ByteView data);
inline Result<Envelope> parse_envelope_json(std::string_view data) {
  return parse_envelope_json(as_bytes(data));
}

// One end's sealer and opener. Seal and open may run concurrently from different tasks; the
// codec is neither copied nor moved (share it by pointer).
class Codec {
 public:
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;
  ~Codec();

  // "SIGNAL_INVALID" (nothing counted), "SIGNAL_SEQUENCE_EXHAUSTED" after 4096 envelopes,
  // "SIGNAL_PLAINTEXT_INVALID".
  Result<Envelope> seal(const Signal& signal);
  // "SIGNAL_ENVELOPE_INVALID", "SIGNAL_IV_INVALID", "SIGNAL_AUTHENTICATION_FAILED",
  // "SIGNAL_PLAINTEXT_INVALID", "SIGNAL_REFLECTION_REJECTED", "SIGNAL_REMOTE_SENDER_CHANGED",
  // "SIGNAL_REPLAY_REJECTED". A failed open changes nothing.
  Result<Signal> open(const Envelope& envelope);

 private:
  Codec(crypto::AesGcm outgoing, crypto::AesGcm incoming, std::string_view out_label,
        std::string_view in_label, std::string sender, SecretBytes iv_base);
  friend Result<std::unique_ptr<Codec>> new_codec(ByteView, std::string_view, EntropySource&);

  const crypto::AesGcm outgoing_;
  const crypto::AesGcm incoming_;
  const std::string out_aad_;
  const std::string in_aad_;
  const std::string sender_;
  const SecretBytes iv_base_;

  Mutex mu_;
  uint32_t send_sequence_ GUARDED_BY(mu_) = 0;
  std::string remote_sender_ GUARDED_BY(mu_);
  uint32_t remote_sequence_ GUARDED_BY(mu_) = 0;
};

// Errors: "INVALID_INVITATION_LENGTH", "SIGNAL_ROLE_INVALID", "SIGNAL_KEY_DERIVATION_FAILED: %w",
// "SIGNAL_CIPHER_INIT_FAILED: %w", "SIGNAL_ENTROPY_FAILED: %w".
Result<std::unique_ptr<Codec>> new_codec(ByteView secret, std::string_view role);
// The same with the sender identifier and nonce base drawn from `entropy`.
Result<std::unique_ptr<Codec>> new_codec(ByteView secret, std::string_view role,
                                         EntropySource& entropy);

}  // namespace cadrem::signaling
