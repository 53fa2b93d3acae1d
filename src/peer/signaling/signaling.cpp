/*
 * Turns invitation secrets into text and room identifiers, and moves WebRTC signals between
 * structs and JSON. The secret functions check the length first, so a wrong size never reaches the
 * encoder, decoder or HMAC. Reading a signal goes from the strict decoder into read_signal, which
 * passes a nested candidate object as raw text to the candidate parser, so both entry points share
 * one set of candidate rules. Reading checks only JSON shape and member kinds; size bounds and the
 * type-specific rules apply only once validate() is called on the result.
 */
#include "peer/signaling/signaling.h"

#include <string_view>

#include "core/encoding.h"
#include "crypto/crypto.h"

namespace cadrem::signaling {

namespace {

inline constexpr std::string_view kInvalidLength = "INVALID_INVITATION_LENGTH";
inline constexpr std::string_view kInvalidEncoding = "INVALID_INVITATION_ENCODING";
inline constexpr std::string_view kInvalidBase64Url = "INVALID_BASE64URL";
inline constexpr std::string_view kSignalInvalid = "SIGNAL_INVALID";
inline constexpr std::string_view kCandidateInvalid = "ICE_CANDIDATE_INVALID";

// An absent member passes any bound. Sizes count bytes of the decoded text, not characters.
bool within(const std::optional<std::string>& v, size_t max) { return !v || v->size() <= max; }

// A candidate text member: a JSON string, nothing else.
Status candidate_text(std::string_view raw, std::optional<std::string>& out) {
  // Whatever the reader objects to, the caller sees only the candidate error code.
  json::Reader r(raw);
  auto s = r.string();
  if (!s) return fail(kCandidateInvalid);
  out = std::move(*s);
  return {};
}

}  // namespace

Result<std::string> encode_invitation_secret(ByteView secret) {
  if (secret.size() != kInvitationSecretSize) return fail(kInvalidLength);
  return base64url_encode(secret);
}

Result<SecretBytes> parse_invitation_secret(std::string_view text) {
  // 32 bytes are 256 bits, while 43 characters of 6 bits carry 258, so the last character has two
  // spare bits that must be zero.
  if (text.size() != kInvitationSecretTextSize) return fail(kInvalidEncoding);
  SecretBytes out;
  // The decoder accepts only the one canonical text of the bytes.
  if (!base64url_decode_secret(text, out) || out.size() != kInvitationSecretSize)
    return fail(kInvalidEncoding);
  return out;
}

Result<std::string> derive_room_id(ByteView secret) {
  if (secret.size() != kInvitationSecretSize) return fail(kInvalidLength);
  // The secret is the HMAC key and the label is the message. The 32-byte digest encodes to 43
  // characters, the same length as a secret's text.
  crypto::Digest256 mac = crypto::hmac_sha256(secret, as_bytes(kRoomLabel));
  return base64url_encode(mac);
}

Result<Bytes> decode_canonical_base64url(std::string_view text) {
  auto decoded = base64url_decode(text);
  if (!decoded) return fail(kInvalidBase64Url);
  return std::move(*decoded);
}

Status decode_strict_json(ByteView data, const std::function<Status(json::Reader&)>& fn) {
  return json::decode_strict(data, fn);
}

Status Signal::validate() const {
  if (type == kSignalOffer || type == kSignalAnswer) {
    if (sdp.empty() || sdp.size() > kMaxSdpSize || candidate) return fail(kSignalInvalid);
    return {};
  }
  if (type == kSignalRestart) {
    if (!sdp.empty() || candidate) return fail(kSignalInvalid);
    return {};
  }
  if (type == kSignalCandidate) {
    // Only the presence of the candidate is required: one with no members set is valid.
    if (!sdp.empty() || !candidate) return fail(kSignalInvalid);
    if (!within(candidate->candidate, kMaxCandidateSize) ||
        !within(candidate->sdp_mid, kMaxSdpMidSize) ||
        !within(candidate->username_fragment, kMaxUsernameFragmentSize))
      return fail(kSignalInvalid);
    return {};
  }
  // Types are compared exactly, so "Offer" ends up here as well.
  return fail(kSignalInvalid);
}

void write_json(json::Writer& w, const ICECandidateInit& c) {
  w.begin_object();
  if (c.candidate) w.member("candidate", *c.candidate);
  if (c.sdp_mid) w.member("sdpMid", *c.sdp_mid);
  if (c.sdp_mline_index) w.member("sdpMLineIndex", *c.sdp_mline_index);
  if (c.username_fragment) w.member("usernameFragment", *c.username_fragment);
  w.end_object();
}

void write_json(json::Writer& w, const Signal& s) {
  w.begin_object();
  w.member("type", s.type);
  if (!s.sdp.empty()) w.member("sdp", s.sdp);
  if (s.candidate) {
    w.key("candidate");
    write_json(w, *s.candidate);
  }
  w.end_object();
}

std::string to_json(const Signal& s) {
  json::Writer w;
  write_json(w, s);
  return w.str();
}

Result<ICECandidateInit> parse_ice_candidate_json(ByteView data) {
  // First the object as four raw values (unknown members, malformed JSON and trailing data fail
  // here with the reader's own error), then each member in declared order.
  std::optional<std::string_view> raw_candidate, raw_mid, raw_index, raw_ufrag;
  // The returned callback keeps a reference to its slot, and the slots hold views rather than
  // copies, so the slots and the text behind the views must outlive the parsing below.
  auto raw_into = [](std::optional<std::string_view>& slot) {
    return [&slot](json::Reader& r) -> Status {
      CADREM_ASSIGN(slot, r.raw());
      return {};
    };
  };
  CADREM_TRY(decode_strict_json(data, [&](json::Reader& r) {
    return json::read_object(r, {{"candidate", raw_into(raw_candidate)},
                                 {"sdpMid", raw_into(raw_mid)},
                                 {"sdpMLineIndex", raw_into(raw_index)},
                                 {"usernameFragment", raw_into(raw_ufrag)}});
  }));

  ICECandidateInit out;
  // Unlike the other members, a null "candidate" is refused.
  if (raw_candidate) CADREM_TRY(candidate_text(*raw_candidate, out.candidate));
  // The comparison is with the raw token. A JSON string spelling the same word keeps its quotes in
  // the raw text and is read as a string.
  if (raw_mid && *raw_mid != "null") CADREM_TRY(candidate_text(*raw_mid, out.sdp_mid));
  if (raw_index && *raw_index != "null") {
    json::Reader r(*raw_index);
    auto v = r.uint64();
    // The range check must come before the cast: 65536 would otherwise wrap to index 0.
    if (!v || *v > 65535) return fail(kCandidateInvalid);
    out.sdp_mline_index = static_cast<uint16_t>(*v);
  }
  if (raw_ufrag && *raw_ufrag != "null")
    CADREM_TRY(candidate_text(*raw_ufrag, out.username_fragment));
  return out;
}

Status read_signal(json::Reader& r, Signal& out) {
  // Members are stored in `out` as they are met, so after an error it may be partly filled.
  return json::read_object(r, {{"type", [&](json::Reader& m) { return json::read(m, out.type); }},
                               {"sdp", [&](json::Reader& m) { return json::read(m, out.sdp); }},
                               {"candidate", [&](json::Reader& m) -> Status {
                                  // Null has to be caught here, because the candidate parser
                                  // accepts only an object.
                                  if (m.try_null()) {
                                    out.candidate.reset();
                                    return {};
                                  }
                                  CADREM_ASSIGN(std::string_view raw, m.raw());
                                  CADREM_ASSIGN(out.candidate,
                                                parse_ice_candidate_json(as_bytes(raw)));
                                  return {};
                                }}});
}

Result<Signal> parse_signal_json(ByteView data) {
  Signal out;
  // {"type":"offer"} succeeds here with an empty sdp, and only validate() refuses it.
  CADREM_TRY(decode_strict_json(data, [&](json::Reader& r) { return read_signal(r, out); }));
  return out;
}

}  // namespace cadrem::signaling
