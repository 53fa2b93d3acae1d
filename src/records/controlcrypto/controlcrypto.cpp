/*
 * Seals and opens a strictly ordered run of AES-GCM records for one root, attempt, generation and
 * direction. An Owner keeps a counter under its mutex; seal and open both derive key and nonce for
 * the current counter, do their work, then advance it. Both calls move the same counter, and the
 * peer must handle records in the same order. A failure in either call closes the Owner for good
 * and clears its root and attempt.
 */
#include "records/controlcrypto/controlcrypto.h"

#include <string>

#include "crypto/crypto.h"
#include "records/controlrecord/controlrecord.h"

namespace cadrem::controlcrypto {
namespace {

constexpr std::string_view kInfoLabel = "QdvlruLjqkRamkdmgF5Oquknwm-a6";
constexpr std::string_view kSalt = "ZephKiteMarbleQuartz-spindle-k9a2x";
// kInfoSize repeats the 29 as a literal, so changing the label breaks the build until the sizes
// are brought into line.
static_assert(kInfoLabel.size() == 29 && kSalt.size() == 34);
constexpr size_t kInfoSize = 29 + 4 + kAttemptSize + 1;
constexpr size_t kMaterialSize = crypto::kGcmKeySize + crypto::kGcmNonceSize;

// Key and base nonce of one direction, with the counter folded into the nonce's last four bytes.
// Derived afresh for every record; nothing is cached.
struct Material {
  SecretBytes key;
  SecretBytes nonce;
};

// Info is label, 4-byte generation, attempt, then one direction byte. The counter is not part of
// it, so the key stays the same for an Owner's whole run and only the nonce changes.
Result<Material> derive(ByteView root, ByteView attempt, uint32_t generation, uint32_t direction,
                        uint32_t counter) {
  SecretBytes info;
  info.reserve(kInfoSize);
  info.append(as_bytes(kInfoLabel));
  Bytes number;
  ByteWriter(number).u32(generation);
  info.append(number);
  info.append(attempt);
  info.push_back(static_cast<uint8_t>(direction));
  CADREM_ASSIGN(SecretBytes okm, crypto::hkdf_sha256(root, as_bytes(kSalt), info, kMaterialSize));
  Material m{SecretBytes(okm.view().first(crypto::kGcmKeySize)),
             SecretBytes(okm.view().subspan(crypto::kGcmKeySize))};
  for (int i = 0; i < 4; ++i) {
    // XORs the counter in with its low byte last: for 258 (0x0102) the last nonce byte is XORed
    // with 0x02 and the one before with 0x01. GCM needs a different nonce for each record under
    // one key.
    m.nonce[crypto::kGcmNonceSize - 1 - i] ^= static_cast<uint8_t>(counter >> (8 * i));
  }
  return m;
}

}  // namespace

Result<std::unique_ptr<Owner>> new_owner(ByteView root, ByteView attempt, uint32_t generation,
                                         uint32_t direction) {
  // The sizes are checked only here; the constructor takes what it is given.
  if (root.size() != kRootSize || attempt.size() != kAttemptSize) return fail(kErrContext);
  return std::unique_ptr<Owner>(new Owner(root, attempt, generation, direction));
}

Owner::Owner(ByteView root, ByteView attempt, uint32_t generation, uint32_t direction)
    : root_(root), attempt_(attempt), generation_(generation), direction_(direction) {}

// The caller must hold mu_. seal and open already do, so they call this instead of close().
void Owner::close_locked() {
  closed_ = true;
  root_.clear();
  attempt_.clear();
}

void Owner::close() {
  std::lock_guard lock(mu_);
  close_locked();
}

// The record whose counter is 2^32 - 1 is the last: the counter would wrap to 0.
void Owner::advance_locked() {
  // Closing here prevents a return to counter 0 and its nonce under the same key. The record just
  // finished is still handed back.
  if (counter_ == UINT32_MAX) {
    close_locked();
    return;
  }
  ++counter_;
}

Result<Bytes> Owner::seal(ByteView plaintext) {
  std::lock_guard lock(mu_);
  if (closed_) return fail(kErrClosed);
  // The lambda catches each early return, including those inside CADREM_ASSIGN, so that every
  // failure reaches the close below. Even an empty plaintext closes the Owner.
  auto sealed = [&]() -> Result<Bytes> {
    if (plaintext.empty() || plaintext.size() > kMaxPlaintext) {
      return fail(kErrPlaintextInvalid);
    }
    controlrecord::Frame f;
    f.header = {.generation = generation_,
                .attempt_id = Bytes(attempt_.view().begin(), attempt_.view().end()),
                .direction = direction_,
                .counter = counter_,
                .ciphertext_length = static_cast<uint32_t>(plaintext.size() + crypto::kGcmTagSize)};
    // The header is authenticated as AAD, so the ciphertext length, plaintext plus tag, has to be
    // set before encrypting.
    CADREM_ASSIGN(Bytes aad, controlrecord::marshal_aad(f.header));
    CADREM_ASSIGN(Material m, derive(root_, attempt_, generation_, direction_, counter_));
    CADREM_ASSIGN(crypto::AesGcm aead, crypto::AesGcm::create(m.key));
    CADREM_ASSIGN(f.ciphertext, aead.seal(m.nonce, plaintext, aad));
    return controlrecord::marshal(f);
  }();
  if (!sealed) {
    close_locked();
    return sealed;
  }
  advance_locked();
  return sealed;
}

Result<SecretBytes> Owner::open(ByteView record) {
  std::lock_guard lock(mu_);
  if (closed_) return fail(kErrClosed);
  auto opened = [&]() -> Result<SecretBytes> {
    CADREM_ASSIGN(controlrecord::Frame f, controlrecord::unmarshal(record));
    // Only the exact next record of this direction, generation and attempt is accepted.
    if (f.header.generation != generation_ || f.header.direction != direction_ ||
        f.header.counter != counter_ || !equal_bytes(f.header.attempt_id, attempt_)) {
      // A replayed or skipped record ends up here, and the Owner closes rather than wait for the
      // right one.
      return fail(kErrContext);
    }
    CADREM_ASSIGN(Material m, derive(root_, attempt_, generation_, direction_, counter_));
    CADREM_ASSIGN(crypto::AesGcm aead, crypto::AesGcm::create(m.key));
    CADREM_ASSIGN(SecretBytes plaintext, aead.open(m.nonce, f.ciphertext, f.aad));
    // seal refuses empty plaintexts, so an empty one is rejected even though its tag verified.
    if (plaintext.empty()) return fail(kErrPlaintextInvalid);
    return plaintext;
  }();
  if (!opened) {
    close_locked();
    return opened;
  }
  // The counter moves only after the record has verified, which keeps it in step with the sender.
  advance_locked();
  return opened;
}

}  // namespace cadrem::controlcrypto
