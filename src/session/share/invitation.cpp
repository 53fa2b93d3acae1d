/*
 * Turns an invitation into a link and back, and an answer envelope into a token and back. Writing
 * goes from JSON through base64url into a URL fragment or behind a prefix. Reading a link peels
 * the layers off in order, then encodes the parsed record again and compares bytes, so the writer
 * also defines what the reader accepts. Terms and expiry are judged last, on a record already
 * known to be canonical. Nothing is kept between calls, and the current time comes from the
 * caller.
 */
#include "session/share/invitation.h"

#include <algorithm>

#include "core/encoding.h"
#include "core/json.h"
#include "peer/rendezvous/url.h"
#include "peer/signaling/signaling.h"
#include "session/share/errors.h"
#include "session/share/options.h"

namespace cadrem::share {
namespace {

// The order and set of keys are part of the format: decode_v2_invitation compares a received
// record with this output, so any change here makes it refuse links written before the change.
void write_invitation(json::Writer& w, const Invitation& inv) {
  w.begin_object()
      .member("schema", inv.schema)
      .member("profile", inv.profile)
      .member("resource", inv.resource)
      .member("expiresAtUnixMs", inv.expires_at_unix_ms)
      .member("durationMs", inv.duration_ms)
      .member("maxStreams", inv.max_streams)
      .member("maxBytes", inv.max_bytes)
      .member("maxFrameBytes", inv.max_frame_bytes)
      .key("offer");
  signaling::write_json(w, inv.offer);
  w.end_object();
}

// The handlers fill `inv` directly, so a failure midway leaves it partly written and the caller
// must discard it. A key added here needs its counterpart in write_invitation, or the canonical
// check fails.
Status read_invitation(json::Reader& r, Invitation& inv) {
  return json::read_object(
      r,
      {{"schema", [&](json::Reader& x) { return json::read(x, inv.schema); }},
       {"profile", [&](json::Reader& x) { return json::read(x, inv.profile); }},
       {"resource", [&](json::Reader& x) { return json::read(x, inv.resource); }},
       {"expiresAtUnixMs", [&](json::Reader& x) { return json::read(x, inv.expires_at_unix_ms); }},
       {"durationMs", [&](json::Reader& x) { return json::read(x, inv.duration_ms); }},
       {"maxStreams", [&](json::Reader& x) { return json::read(x, inv.max_streams); }},
       {"maxBytes", [&](json::Reader& x) { return json::read(x, inv.max_bytes); }},
       {"maxFrameBytes", [&](json::Reader& x) { return json::read(x, inv.max_frame_bytes); }},
       {"offer", [&](json::Reader& x) { return signaling::read_envelope(x, inv.offer); }}});
}

// One code for every refusal: which rule a pasted link broke is not shown.
std::unexpected<Error> v2_invalid(const char*) { return fail(kErrV2InvitationInvalid); }

}  // namespace

Result<SecretBytes> encode_invitation_json(const Invitation& inv) {
  json::Writer w;
  write_invitation(w, inv);
  if (w.size() == 0) return fail(kErrInvitationInvalid);
  return w.take_secret();
}

Result<std::string> encode_invitation(std::string_view connect_url, ByteView secret,
                                      const Invitation& inv) {
  // The secret is checked before the record and the URL, so a 31-byte secret with an unusable URL
  // reports the length error.
  CADREM_ASSIGN(std::string secret_text, signaling::encode_invitation_secret(secret));
  CADREM_ASSIGN(SecretBytes record, encode_invitation_json(inv));
  if (record.empty() || record.size() > kMaxInvitationJson) return fail(kErrInvitationTooLarge);
  auto url = rendezvous::parse_url(connect_url);
  if (!url) return fail(kErrConnectUrlInvalid);
  std::string fragment = std::string(kFragmentV1) + secret_text + "." +
                         base64url_encode(ByteView(record.data(), record.size()));
  // Base64url grows the record by a third, so this limit is reached before the one on the JSON.
  // Prefix, secret and dot take 6 + 43 + 1 = 50 characters, leaving 65,486 for the record, which
  // is 49,114 bytes.
  if (fragment.size() > kMaxFragment) return fail(kErrInvitationTooLarge);
  url->fragment = std::move(fragment);
  return url->text();
}

Result<DecodedInvitation> decode_v2_invitation(std::string_view link, WallTime now) {
  if (link.size() > kMaxToken) return v2_invalid("too long");
  auto url = rendezvous::parse_url(link);
  if (!url || !url->fragment) return v2_invalid("not a link");
  std::string fragment = std::move(*url->fragment);
  // Moving the string out leaves the optional engaged; the reset removes the fragment altogether,
  // so that the connect URL is validated on its own.
  url->fragment.reset();
  if (!validate_connect_url(url->text())) return v2_invalid("connect URL");
  if (!std::string_view(fragment).starts_with(kFragmentV2)) return v2_invalid("version");
  const std::string_view rest = std::string_view(fragment).substr(kFragmentV2.size());
  const size_t dot = rest.find('.');
  // Exactly one dot may follow the prefix. Base64url has no dot in its alphabet, so the split
  // between secret and record is unambiguous.
  if (dot == std::string_view::npos || rest.find('.', dot + 1) != std::string_view::npos) {
    return v2_invalid("pieces");
  }
  DecodedInvitation out;
  auto secret = signaling::parse_invitation_secret(rest.substr(0, dot));
  if (!secret) return v2_invalid("secret");
  out.secret = std::move(*secret);
  SecretBytes record;
  const std::string_view record_text = rest.substr(dot + 1);
  if (!base64url_decode_secret(record_text, record) || record.empty() ||
      record.size() > kMaxInvitationJson) {
    return v2_invalid("record encoding");
  }
  Invitation& inv = out.invitation;
  if (!signaling::decode_strict_json(ByteView(record.data(), record.size()),
                                     [&](json::Reader& r) { return read_invitation(r, inv); })) {
    return v2_invalid("record");
  }
  // Parsing alone would let several texts stand for one invitation. A space after the opening
  // brace changes no field, but the re-encoded record is a byte shorter and the link is refused.
  auto again = encode_invitation_json(inv);
  if (!again || !std::ranges::equal(again->view(), record.view())) {
    return v2_invalid("record not canonical");
  }
  // Version 2 has fixed terms: all but the duration must match exactly, and that may run from
  // 60,000 to 1,800,000 ms, both ends included.
  if (inv.schema != kInvitationSchema || inv.profile != kProfile || inv.resource != kResource ||
      inv.max_bytes != kV2MaxBytes || inv.max_streams != 1 ||
      inv.max_frame_bytes != kMaxFrameBytes || inv.duration_ms < 60'000 ||
      inv.duration_ms > 1'800'000) {
    return v2_invalid("terms");
  }
  const int64_t now_ms = unix_ms(now);
  // An expiry equal to now is already too late, while one exactly 1,860,000 ms ahead still passes.
  // With now at 1,700,000,000,000, the last accepted value is 1,700,001,860,000.
  if (inv.expires_at_unix_ms <= now_ms || inv.expires_at_unix_ms - now_ms > kMaxExpiryAheadMs) {
    return v2_invalid("expiry");
  }
  return out;
}

Status validate_invitation(std::string_view link, WallTime now) {
  auto d = decode_v2_invitation(link, now);
  if (!d) return fail(d.error());
  d->secret.clear();
  return ok();
}

Result<signaling::Envelope> decode_answer(std::string_view token) {
  // The size limit counts the prefix as well, so at most 65,519 characters can follow its 17. The
  // prefix test also keeps the substr below in range.
  if (token.size() > kMaxToken || !token.starts_with(kAnswerPrefix)) {
    return fail(kErrAnswerInvalid);
  }
  SecretBytes bytes;
  if (!base64url_decode_secret(token.substr(kAnswerPrefix.size()), bytes) || bytes.empty()) {
    return fail(kErrAnswerInvalid);
  }
  // Unlike the link's record, the envelope is not encoded again for comparison, so its keys may
  // come in another order.
  auto e = signaling::parse_envelope_json(ByteView(bytes.data(), bytes.size()));
  if (!e) return fail(kErrAnswerInvalid);
  return std::move(*e);
}

Status validate_answer(std::string_view token) {
  CADREM_TRY(decode_answer(token));
  return ok();
}

std::string encode_answer(const signaling::Envelope& e) {
  json::Writer w;
  signaling::write_json(w, e);
  SecretBytes json = w.take_secret();
  return std::string(kAnswerPrefix) + base64url_encode(ByteView(json.data(), json.size()));
}

}  // namespace cadrem::share
