// The service's admission side: its Ed25519 issuer key, credential issuance and the checks a
// member passes before it enters a rendezvous room. No networking here.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "crypto/crypto.h"
#include "peer/nativeadmission/nativeadmission.h"
#include "peer/rendezvous/admission.h"

namespace cadrem::service {

// Refusals of the service's own (the record checks keep their NATIVE_ADMISSION_* codes).
inline constexpr std::string_view kKeyFileInvalid = "SERVICE_ISSUER_KEY_FILE_INVALID";
inline constexpr std::string_view kKeyFileFailed = "SERVICE_ISSUER_KEY_FILE_FAILED";
inline constexpr std::string_view kKeyFileUnsafe = "SERVICE_ISSUER_KEY_FILE_UNSAFE";
inline constexpr std::string_view kRequestInvalid = "SERVICE_REQUEST_INVALID";
inline constexpr std::string_view kAdmissionRequired = "SERVICE_ADMISSION_REQUIRED";
inline constexpr std::string_view kRoomInvalid = "SERVICE_ROOM_INVALID";
inline constexpr std::string_view kIssuerUnknown = "SERVICE_ISSUER_UNKNOWN";
inline constexpr std::string_view kCredentialSignatureInvalid =
    "SERVICE_CREDENTIAL_SIGNATURE_INVALID";
inline constexpr std::string_view kProofInvalid = "SERVICE_PROOF_INVALID";
inline constexpr std::string_view kProofSignatureInvalid = "SERVICE_PROOF_SIGNATURE_INVALID";
inline constexpr std::string_view kProofNonceMismatch = "SERVICE_PROOF_NONCE_MISMATCH";
inline constexpr std::string_view kProofReplayed = "SERVICE_PROOF_REPLAYED";
inline constexpr std::string_view kReplayCacheFull = "SERVICE_REPLAY_CACHE_FULL";
inline constexpr std::string_view kReplayShareFull = "SERVICE_REPLAY_SHARE_FULL";
inline constexpr std::string_view kAdmissionRateLimited = "SERVICE_ADMISSION_RATE_LIMITED";

inline constexpr uint32_t kDefaultCredentialLifetimeSec = 60;

class IssuerKey {
 public:
  // Reads the key file, or creates it owner-only (0600, in a 0700 folder) when it is absent:
  // written whole to a temporary file and linked into place, so a crash leaves no partial key and
  // two services started at once agree on one; temporary files that a crash during an earlier
  // creation left are removed first. A key file that is a symlink or not a regular
  // file, is not the user's own, or is open to group or others, and a folder writable by others,
  // are "SERVICE_ISSUER_KEY_FILE_UNSAFE" naming the file and what is wrong.
  static Result<IssuerKey> load_or_create(const std::string& path);
  static IssuerKey generate();
  static Result<IssuerKey> from_seed(uint32_t key_id, ByteView seed);

  uint32_t key_id() const { return key_id_; }
  ByteView public_key() const { return pair_.public_key; }
  Result<Bytes> sign(ByteView message) const;

 private:
  IssuerKey(uint32_t key_id, crypto::Ed25519KeyPair pair)
      : key_id_(key_id), pair_(std::move(pair)) {}
  uint32_t key_id_;
  crypto::Ed25519KeyPair pair_;
};

// The published key document for this key.
std::string key_document(const IssuerKey& key);

// POST /api/native-admission: the answer {"credential","expiresAtSec"} for a request body, or
// "SERVICE_REQUEST_INVALID". Lifetimes above 120 s are cut to 120 s.
Result<std::string> issue_credential(const IssuerKey& key, ByteView request_body, uint32_t now,
                                     uint32_t lifetime_sec);

inline constexpr size_t kDefaultReplayShare = 16;

// How long an entry can live: a proof may be dated up to the clock skew ahead of now and is
// remembered until the skew past its date, and entries go only once that has passed.
inline constexpr uint32_t kReplayKeepSec = 2 * nativeadmission::kClockSkewSec + 1;

// Admissions one source may be given: `rate` a second on average, `burst` at once.
struct SourceRate {
  double rate = 0;  // 0: no limit
  uint32_t burst = 0;
  // The entries such a source can hold at once: what it can be admitted while its oldest entry
  // lives, so that its share never fills before its entries expire.
  size_t share() const;
};

// Proof nonces seen lately, each kept while a proof carrying it could still be accepted. Entries
// are charged to their owner (the client key and room of the credential) and to the client's
// source (its network address): one owner holds at most `share` live entries, and one source is
// admitted at its rate and holds at most `source_share` (0: the share its rate allows, or no
// bound without a rate), so that a flood, under one credential or many fresh ones from one
// source, is slowed where it comes from and cannot refuse anybody else.
class ReplayCache {
 public:
  explicit ReplayCache(size_t capacity, size_t share = kDefaultReplayShare, size_t source_share = 0,
                       SourceRate source_rate = {})
      : capacity_(capacity),
        share_(share),
        source_share_(source_share != 0 || source_rate.rate <= 0 ? source_share
                                                                 : source_rate.share()),
        source_rate_(source_rate) {}
  enum class Verdict { kFresh, kReplayed, kShareFull, kRateLimited, kFull };
  // Whether insert() would take the nonce now.
  Verdict check(const Bytes& owner, const Bytes& nonce, uint32_t now, const Bytes& source = {});
  // Records the nonce until keep_until (inclusive); anything but kFresh records nothing.
  Verdict insert(const Bytes& owner, const Bytes& nonce, uint32_t keep_until, uint32_t now,
                 const Bytes& source = {});
  // An owner-less entry, for callers that have none.
  bool insert(const Bytes& nonce, uint32_t keep_until, uint32_t now, bool* full);
  size_t size() const { return entries_.size(); }
  size_t source_share() const { return source_share_; }

 private:
  struct Held {
    Bytes entry;  // owner || nonce
    Bytes source;
  };
  // A source's live entries and its admissions bucket. It goes with its last entry: by then its
  // bucket has been refilling for longer than it takes to fill.
  struct Source {
    size_t live = 0;
    double tokens = 0;
    uint32_t last = 0;
  };
  void prune(uint32_t now);
  double tokens(const Source& s, uint32_t now) const;
  size_t capacity_;
  size_t share_;
  size_t source_share_;
  SourceRate source_rate_;
  std::map<Bytes, uint32_t> entries_;  // owner || nonce -> keep until
  std::multimap<uint32_t, Held> by_expiry_;
  std::map<Bytes, size_t> per_owner_;
  std::map<Bytes, Source> per_source_;
};

struct Admission {
  uint32_t role = 0;  // 1 creator, 2 joiner
};

// Every check of a member dialling /api/rendezvous/<room_id>: the credential under our key, its
// room, role and client key, the proof's signature, path digest, time windows and nonce header,
// and the nonce not seen before. Once all of them passed, `reserve` (when given) is asked for the
// member's place; only when it grants it is the nonce recorded, so a refused dial spends none.
// `source` is what the nonce is charged to besides its owner (see ReplayCache).
Result<Admission> check_admission(const IssuerKey& key, std::string_view room_id,
                                  const rendezvous::AdmissionHeaders& headers, uint32_t now,
                                  ReplayCache& replay,
                                  const std::function<Status(const Admission&)>& reserve = {},
                                  const Bytes& source = {});

}  // namespace cadrem::service
