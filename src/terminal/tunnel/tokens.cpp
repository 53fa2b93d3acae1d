/*
 * Builds and parses the two pasted tokens. An invitation is a prefix, the base64url secret, a dot
 * and the base64url JSON; an answer is a prefix and one base64url JSON envelope. Encoding
 * validates the value before serialising it, and decoding runs size, prefix, base64 and JSON
 * checks before the same validation, so both directions enforce the same field rules. Decoders
 * fold the detailed errors of their helpers into a single code per token type, except that an
 * invitation outside its time window gets a code of its own.
 */
#include "terminal/tunnel/tokens.h"

#include <chrono>
#include <limits>

#include "core/encoding.h"
#include "peer/signaling/signaling.h"
#include "terminal/tunnel/errors.h"

namespace cadrem::tunnel {
namespace {

// One minute to thirty minutes.
constexpr int64_t kMinDurationMs = 60000;
constexpr int64_t kMaxDurationMs = 1800000;

// The member names here must match those in read_invitation, which refuses an invitation that
// lacks one.
void write_invitation(json::Writer& w, const Invitation& v) {
  w.begin_object()
      .member("schema", v.schema)
      .member("feature", v.feature)
      .member("resource", v.resource)
      .member("issuedAtUnixMs", v.issued_at_unix_ms)
      .member("expiresAtUnixMs", v.expires_at_unix_ms)
      .member("durationMs", v.duration_ms)
      .member("maxStreams", v.max_streams)
      .member("maxBytes", v.max_bytes)
      .key("offer");
  signaling::write_json(w, v.offer);
  w.end_object();
}

// Every member is required and none may be null.
Status read_invitation(json::Reader& r, Invitation& v) {
  // One bit for each member, set only after its value was read. The nine bits 1 to 256 add up to
  // 511; an invitation without its offer stops at 255 and is refused.
  unsigned seen = 0;
  auto u32 = [&](uint32_t& out, unsigned bit) {
    return [&out, &seen, bit](json::Reader& rr) -> Status {
      CADREM_ASSIGN(uint64_t x, rr.uint64());
      // Checked before narrowing, because 4294967296 would otherwise wrap to 0.
      if (x > std::numeric_limits<uint32_t>::max()) return fail(json::kTypeInvalid);
      out = static_cast<uint32_t>(x);
      seen |= bit;
      return ok();
    };
  };
  auto i64 = [&](int64_t& out, unsigned bit) {
    return [&out, &seen, bit](json::Reader& rr) -> Status {
      CADREM_ASSIGN(out, rr.int64());
      seen |= bit;
      return ok();
    };
  };
  auto str = [&](std::string& out, unsigned bit) {
    return [&out, &seen, bit](json::Reader& rr) -> Status {
      CADREM_ASSIGN(out, rr.string());
      seen |= bit;
      return ok();
    };
  };
  CADREM_TRY(json::read_object(r, {{"schema", str(v.schema, 1)},
                                   {"feature", u32(v.feature, 2)},
                                   {"resource", str(v.resource, 4)},
                                   {"issuedAtUnixMs", i64(v.issued_at_unix_ms, 8)},
                                   {"expiresAtUnixMs", i64(v.expires_at_unix_ms, 16)},
                                   {"durationMs", i64(v.duration_ms, 32)},
                                   {"maxStreams", u32(v.max_streams, 64)},
                                   {"maxBytes", u32(v.max_bytes, 128)},
                                   {"offer", [&](json::Reader& rr) -> Status {
                                      CADREM_TRY(signaling::read_envelope(rr, v.offer));
                                      seen |= 256;
                                      return ok();
                                    }}}));
  if (seen != 511) return fail(json::kTypeInvalid, "member missing");
  return ok();
}

// substr clamps to the length of the text, so a text shorter than the prefix compares unequal
// instead of reading past its end.
bool has_prefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

Result<SecretBytes> decode_canonical_base64(std::string_view text) {
  SecretBytes out;
  // Empty text succeeds here, so callers that need content test the result for emptiness
  // themselves.
  if (text.empty()) return out;
  if (!base64url_decode_secret(text, out)) return fail(kErrBase64Invalid);
  return out;
}

Status decode_strict(ByteView data, const std::function<Status(json::Reader&)>& fn) {
  json::Reader r(data);
  CADREM_TRY(fn(r));
  // Only trailing data is renamed to the tunnel's code; other reader errors, and those of the
  // callback, pass through unchanged.
  if (auto f = r.finish(); !f) {
    if (f.error().is(json::kTrailing)) return fail(kErrJsonTrailingData);
    return f;
  }
  return ok();
}

Status validate_signal_envelope(const signaling::Envelope& e) {
  if (e.version != 1 || e.iv.size() != signaling::kEnvelopeIvTextSize || e.ciphertext.empty() ||
      e.ciphertext.size() > signaling::kMaxCiphertextTextSize)
    return fail(kErrSignalEnvelopeInvalid);
  auto iv = decode_canonical_base64(e.iv);
  // Sixteen unpadded base64url characters carry 96 bits, hence 12 bytes. Decoding also catches
  // text of the right length with characters outside the alphabet.
  if (!iv || iv->size() != 12) return fail(kErrSignalEnvelopeInvalid);
  auto ct = decode_canonical_base64(e.ciphertext);
  if (!ct || ct->empty()) return fail(kErrSignalEnvelopeInvalid);
  return ok();
}

Result<std::pair<Descriptor, SecretBytes>> validate_invitation(const Invitation& v) {
  auto profile = require_tunnel_profile(v.feature);
  if (!profile) return fail(kErrInvitationInvalid);
  if (v.schema != kInvitationSchema) return fail(kErrInvitationInvalid);
  // The last test demands whole seconds: 60000 passes, 60500 does not.
  if (v.duration_ms < kMinDurationMs || v.duration_ms > kMaxDurationMs || v.duration_ms % 1000)
    return fail(kErrInvitationInvalid);
  int64_t span = 0;
  // The three time fields are redundant and must agree: issued at 1000 with a duration of 60000
  // must expire at 61000. The subtraction is overflow-checked because both times come from the
  // token, and a hugely negative expiry would otherwise be undefined behaviour.
  if (v.issued_at_unix_ms <= 0 ||
      __builtin_sub_overflow(v.expires_at_unix_ms, v.issued_at_unix_ms, &span) ||
      span != v.duration_ms)
    return fail(kErrInvitationInvalid);
  // The ceilings come from the feature's profile, so the profile has to be looked up before the
  // limits can be judged.
  if (v.max_streams < 1 || v.max_streams > profile->maximum_streams || v.max_bytes < 1 ||
      v.max_bytes > profile->maximum_bytes)
    return fail(kErrInvitationInvalid);
  auto resource = decode_canonical_base64(v.resource);
  if (!resource || resource->empty()) return fail(kErrInvitationInvalid);
  auto target = tcpresource::unmarshal(resource->view());
  if (!target || !tcpresource::validate_for_feature(v.feature, *target))
    return fail(kErrInvitationInvalid);
  // On failure the resource bytes go with `resource`, which wipes itself.
  if (!validate_signal_envelope(v.offer)) return fail(kErrInvitationInvalid);
  return std::pair{std::move(*target), std::move(*resource)};
}

Result<std::string> encode_invitation(ByteView secret, const Invitation& value) {
  if (secret.size() != signaling::kInvitationSecretSize) return fail(kErrInvitationSecretInvalid);
  // Run for its checks alone; the decoded target and resource are dropped.
  CADREM_TRY(validate_invitation(value));
  json::Writer w;
  write_invitation(w, value);
  SecretBytes body = w.take_secret();
  if (body.empty() || body.size() > kMaxJsonSize) return fail(kErrInvitationInvalid);
  std::string token(kInvitationPrefix);
  token += base64url_encode(secret);
  token += '.';
  token += base64url_encode(body.view());
  // Base64 adds a third, so this limit can be hit by a body that passed the JSON limit: 65536
  // bytes become 87382 characters. The refused token already holds the encoded secret, so it is
  // wiped.
  if (token.size() > kMaxTokenSize) {
    secure_wipe(token);
    return fail(kErrInvitationTooLarge);
  }
  return token;
}

Result<DecodedInvitation> decode_invitation(std::string_view token, WallTime now) {
  if (token.empty() || token.size() > kMaxTokenSize || !has_prefix(token, kInvitationPrefix))
    return fail(kErrInvitationInvalid);
  std::string_view rest = token.substr(kInvitationPrefix.size());
  size_t dot = rest.find('.');
  // Exactly one dot may follow the prefix. The prefix ends in a dot itself, which is why it is cut
  // off before the search.
  if (dot == std::string_view::npos || rest.find('.', dot + 1) != std::string_view::npos)
    return fail(kErrInvitationInvalid);
  auto secret = signaling::parse_invitation_secret(rest.substr(0, dot));
  if (!secret) return fail(kErrInvitationInvalid);
  auto body = decode_canonical_base64(rest.substr(dot + 1));
  if (!body || body->empty() || body->size() > kMaxJsonSize) return fail(kErrInvitationInvalid);
  DecodedInvitation out;
  if (!decode_strict(body->view(),
                     [&](json::Reader& r) { return read_invitation(r, out.invitation); }))
    return fail(kErrInvitationInvalid);
  body->clear();
  auto checked = validate_invitation(out.invitation);
  if (!checked) return fail(kErrInvitationInvalid);
  const int64_t now_ms =
      std::chrono::floor<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // Skew is forgiven at the start only: a token issued at 1000000 is accepted from 970000 on,
  // while expiry is exact and the expiry millisecond itself is already too late. The subtraction
  // cannot overflow, as validation has required a positive issue time.
  if (now_ms < out.invitation.issued_at_unix_ms - kClockSkewMs)
    return fail(kErrInvitationNotYetValid);
  if (now_ms >= out.invitation.expires_at_unix_ms) return fail(kErrInvitationExpired);
  // The secret, target and resource are handed over only once the form and the time window have
  // both passed.
  out.secret = std::move(*secret);
  out.target = std::move(checked->first);
  out.resource = std::move(checked->second);
  return out;
}

Result<std::string> encode_answer(const signaling::Envelope& value) {
  if (!validate_signal_envelope(value)) return fail(kErrAnswerInvalid);
  json::Writer w;
  signaling::write_json(w, value);
  SecretBytes body = w.take_secret();
  if (body.empty() || body.size() > kMaxJsonSize) return fail(kErrAnswerInvalid);
  return std::string(kAnswerPrefix) + base64url_encode(body.view());
}

// An answer has no secret part and no time window, so unlike decode_invitation this needs no clock
// and does not split the text after the prefix.
Result<signaling::Envelope> decode_answer(std::string_view token) {
  if (token.empty() || token.size() > kMaxTokenSize || !has_prefix(token, kAnswerPrefix))
    return fail(kErrAnswerInvalid);
  auto body = decode_canonical_base64(token.substr(kAnswerPrefix.size()));
  if (!body || body->empty() || body->size() > kMaxJsonSize) return fail(kErrAnswerInvalid);
  signaling::Envelope e;
  if (!decode_strict(body->view(), [&](json::Reader& r) { return signaling::read_envelope(r, e); }))
    return fail(kErrAnswerInvalid);
  if (!validate_signal_envelope(e)) return fail(kErrAnswerInvalid);
  return e;
}

}  // namespace cadrem::tunnel
