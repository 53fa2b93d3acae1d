// The messages of enrolment, authentication and the fresh session key, in their one canonical
// JSON form: keys in the order of each record, no white space, numbers in plain decimal, byte
// strings as padded standard base64 (null when absent), the fields marked below left out when
// empty. Every signature, transcript and proof is computed over this form written again from the
// decoded fields, never over the bytes received.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/bytes.h"
#include "core/error.h"
#include "core/secret_bytes.h"

namespace cadrem::savedconnection {

inline constexpr size_t kMaxMessageSize = 16'384;
inline constexpr size_t kMaxFreshMessageSize = 2'048;

inline constexpr std::string_view kEnrollLabel = "cadrem.savedconnection.v1/enroll/";
inline constexpr std::string_view kAuthLabel = "cadrem.savedconnection.v1/authenticate/";
inline constexpr std::string_view kEndpointLabel = "cadrem.savedconnection.v1/endpoint/";
inline constexpr std::string_view kAuthOperation = "cadrem.savedconnection.v1";
inline constexpr std::string_view kFreshProtocol = "cadrem.saved-session.v2";
inline constexpr std::string_view kFreshLabel = "cadrem.saved-session.v2/";
inline constexpr std::string_view kFreshKeyInfo = "cadrem.saved-session.v2/payload-bootstrap";

// A byte field: absent (null) or present, possibly empty. Wiped when it dies.
class Blob {
 public:
  Blob() = default;
  explicit Blob(ByteView b) : present_(true), data_(b.begin(), b.end()) {}
  bool present() const { return present_; }
  bool empty() const { return data_.empty(); }
  size_t size() const { return data_.size(); }
  ByteView view() const { return ByteView(data_.data(), data_.size()); }
  operator ByteView() const { return view(); }

 private:
  bool present_ = false;
  std::vector<uint8_t, WipingAllocator<uint8_t>> data_;
};

// In constant time: the fields compared hold secrets, keys and digests.
bool same(const Blob& a, ByteView b);

// Enrolment: "offer", "accept", "ack", "decline", "decline-ack". (*) = left out when empty.
struct EnrollmentMessage {
  std::string type;
  uint8_t version = 0;
  std::string id;
  Blob secret;  // (*)
  std::string feature;
  std::string provider_action;
  std::string joiner_action;  // (*)
  Blob provider_endpoint_digest;
  Blob joiner_endpoint_digest;  // (*)
  int64_t created_at = 0;
  int64_t expires_at = 0;
  int64_t joiner_expires_at = 0;  // (*)
  Blob provider_public_key;
  Blob joiner_public_key;  // (*)
  Blob provider_nonce;
  Blob joiner_nonce;  // (*)
  Blob signature;
};

// Authentication: "challenge", "response".
struct AuthMessage {
  std::string type;
  uint8_t version = 0;
  std::string operation;
  std::string id;
  std::string feature;
  std::string provider_action;
  std::string joiner_action;
  Blob provider_public_key;
  Blob joiner_public_key;
  Blob provider_nonce;  // (*)
  Blob joiner_nonce;    // (*)
  Blob secret_digest;
  Blob signature;
};

struct FreshHello {
  std::string protocol;
  std::string grant_id;
  std::string feature;
  std::string action;
  Blob identity;
  Blob peer_identity;
  Blob ephemeral;
  Blob nonce;
  Blob signature;  // (*)
};

struct FreshConfirmation {
  std::string protocol;
  std::string action;
  Blob transcript;
  Blob signature;
  Blob proof;
};

SecretBytes encode(const EnrollmentMessage& m);
SecretBytes encode(const AuthMessage& m);
SecretBytes encode(const FreshHello& m);
SecretBytes encode(const FreshConfirmation& m);

// Exactly one JSON value (white space around it allowed) holding only the record's keys; a
// missing or null key leaves the field empty. A second value fails with json::kTrailing, every
// other fault with the reader's code.
Status decode(ByteView text, EnrollmentMessage& m);
Status decode(ByteView text, AuthMessage& m);
Status decode(ByteView text, FreshHello& m);
Status decode(ByteView text, FreshConfirmation& m);

// The label and the message with its signature absent.
SecretBytes enrollment_sign_input(const EnrollmentMessage& m);
SecretBytes auth_sign_input(const AuthMessage& m);
// "cadrem.saved-session.v2/" + domain + 0x00 + value.
SecretBytes hello_input(const FreshHello& m);
SecretBytes transcript_input(const FreshHello& provider, const FreshHello& joiner);
SecretBytes confirmation_input(std::string_view role, ByteView transcript);

// SHA-256 over the endpoint label and the endpoint.
Bytes endpoint_digest(std::string_view endpoint);

}  // namespace cadrem::savedconnection
