// The invitation secret and its text form, the rendezvous room identifier, the WebRTC signals two
// peers exchange, and the strict decoders used for every outside input of this package.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/bytes.h"
#include "core/error.h"
#include "core/json.h"
#include "core/secret_bytes.h"

namespace cadrem::signaling {

// The text role of one end of a link; the device that created the invitation is the initiator.
// Every layer above names the two ends with these texts.
using Role = std::string;
inline constexpr std::string_view kRoleInitiator = "initiator";
inline constexpr std::string_view kRoleJoiner = "joiner";

inline constexpr size_t kInvitationSecretSize = 32;
inline constexpr size_t kInvitationSecretTextSize = 43;
inline constexpr size_t kRoomIdSize = 43;
// HMAC-SHA-256 label of the room identifier (no terminator).
inline constexpr std::string_view kRoomLabel = "cadrem/rendezvous-id/v1";

inline constexpr std::string_view kSignalOffer = "offer";
inline constexpr std::string_view kSignalAnswer = "answer";
inline constexpr std::string_view kSignalCandidate = "candidate";
inline constexpr std::string_view kSignalRestart = "restart";

inline constexpr size_t kMaxSdpSize = 32768;
inline constexpr size_t kMaxCandidateSize = 4096;
inline constexpr size_t kMaxSdpMidSize = 256;
inline constexpr size_t kMaxUsernameFragmentSize = 256;

// The 43-character unpadded base64url form of a 32-byte secret; "INVALID_INVITATION_LENGTH".
Result<std::string> encode_invitation_secret(ByteView secret);
// The 32 bytes of a canonical 43-character text; "INVALID_INVITATION_ENCODING".
Result<SecretBytes> parse_invitation_secret(std::string_view text);
// base64url(HMAC-SHA-256(secret, kRoomLabel)); "INVALID_INVITATION_LENGTH".
Result<std::string> derive_room_id(ByteView secret);

// Canonical unpadded base64url only; "INVALID_BASE64URL".
Result<Bytes> decode_canonical_base64url(std::string_view text);
// Exactly one JSON value read by `fn`, then only white space ("TRAILING_JSON").
Status decode_strict_json(ByteView data, const std::function<Status(json::Reader&)>& fn);

// The RTCIceCandidateInit dictionary. An absent member and a present empty text differ: present
// members are always written, absent ones left out.
struct ICECandidateInit {
  std::optional<std::string> candidate;
  std::optional<std::string> sdp_mid;
  std::optional<uint16_t> sdp_mline_index;
  std::optional<std::string> username_fragment;

  friend bool operator==(const ICECandidateInit&, const ICECandidateInit&) = default;
};

// One message between the two peers: "offer", "answer", "candidate" or "restart".
struct Signal {
  std::string type;
  std::string sdp;  // left out of the JSON when empty
  std::optional<ICECandidateInit> candidate;

  // "SIGNAL_INVALID" for any broken rule.
  Status validate() const;

  friend bool operator==(const Signal&, const Signal&) = default;
};

// Members in the order candidate, sdpMid, sdpMLineIndex, usernameFragment.
void write_json(json::Writer& w, const ICECandidateInit& c);
// Members in the order type, sdp, candidate.
void write_json(json::Writer& w, const Signal& s);
std::string to_json(const Signal& s);

// One candidate object given as its whole JSON text: unknown members and trailing data refused,
// then "ICE_CANDIDATE_INVALID" for a null "candidate", a member of the wrong kind or an
// "sdpMLineIndex" outside 0..65535.
Result<ICECandidateInit> parse_ice_candidate_json(ByteView data);
inline Result<ICECandidateInit> parse_ice_candidate_json(std::string_view data) {
  return parse_ice_candidate_json(as_bytes(data));
}
// Reads a signal object at the reader's position (unknown members refused; a null "candidate"
// is an absent one). Does not validate.
Status read_signal(json::Reader& r, Signal& out);
// A whole JSON text holding one signal; trailing data refused. Does not validate.
Result<Signal> parse_signal_json(ByteView data);
inline Result<Signal> parse_signal_json(std::string_view data) {
  return parse_signal_json(as_bytes(data));
}

}  // namespace cadrem::signaling
