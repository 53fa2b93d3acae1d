/*
 * Writes and reads the invitation links through which a receiver gets the sender's secret. Both
 * directions first parse the caller's origin with origin_url, and both take their time limit from
 * file_invitation_deadline, so writer and reader agree on the longest life a link can have. The
 * writer puts the expiry in the query and the secret in the fragment; the reader checks every part
 * against the origin before it decodes the secret. Text copies of the secret held in local
 * variables are wiped on the way out.
 */
#include "transfer/filetransfer/invitation.h"

#include <charconv>

#include "peer/rendezvous/url.h"
#include "peer/signaling/signaling.h"
#include "transfer/filetransfer/errors.h"

namespace cadrem::filetransfer {
namespace {

using std::chrono::milliseconds;

WallTime from_unix_ms(int64_t ms) {
  return WallTime(std::chrono::duration_cast<WallTime::duration>(milliseconds(ms)));
}

Result<rendezvous::Url> origin_url(std::string_view origin) {
  if (origin.empty()) return fail(kErrProtocolInvalid);
  auto url = rendezvous::parse_url(origin);
  if (!url) return fail(kErrProtocolInvalid);
  return url;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// The one query member "inviteExpires" with a decimal value above 0.
std::optional<int64_t> expiry_of(std::string_view query) {
  size_t eq = query.find('=');
  if (eq == std::string_view::npos || query.substr(0, eq) != kInvitationExpiresKey) {
    return std::nullopt;
  }
  std::string_view value = query.substr(eq + 1);
  // The digits-only test comes first because from_chars would accept a leading minus. It also
  // refuses a second query member, since its "&" would be part of this value.
  if (value.empty() || value.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  // A number too large for int64_t comes back as an error in ec, so it is refused rather than
  // wrapped.
  if (ec != std::errc() || end != value.data() + value.size() || ms <= 0) return std::nullopt;
  return ms;
}

}  // namespace

WallTime file_invitation_deadline(WallTime now) {
  // The link carries whole milliseconds, so the deadline is cut to the same step; otherwise the
  // returned deadline could differ from the one a reader gets from the link.
  return std::chrono::time_point_cast<milliseconds>(now + kInvitationLifetime);
}

Result<Invitation> make_invitation_at(std::string_view origin, ByteView secret, WallTime now) {
  CADREM_ASSIGN(rendezvous::Url url, origin_url(origin));
  if (secret.size() != 32) return fail(kErrProtocolInvalid);
  auto text = signaling::encode_invitation_secret(secret);
  if (!text) return fail(kErrProtocolInvalid);
  Invitation inv;
  inv.deadline = file_invitation_deadline(now);
  inv.link = url.scheme + "://" + url.authority() + std::string(kInvitationPath) + "?" +
             std::string(kInvitationExpiresKey) + "=" + std::to_string(unix_ms(inv.deadline)) +
             "#" + std::string(kInvitationFragmentPrefix) + *text;
  // Only this separate copy is wiped; the link itself still contains the secret text.
  secure_wipe(*text);
  return inv;
}

Result<ParsedInvitation> parse_invitation_with_deadline(std::string_view origin,
                                                        std::string_view text, WallTime now) {
  CADREM_ASSIGN(rendezvous::Url want, origin_url(origin));
  WallTime deadline = file_invitation_deadline(now);
  auto url = rendezvous::parse_url(trim(text));
  if (!url) return fail(kErrInvitationInvalid);
  if (url->scheme != want.scheme || url->host != want.host || url->ipv6 != want.ipv6 ||
      url->port != want.port || url->userinfo || url->path != kInvitationPath || !url->fragment ||
      !url->fragment->starts_with(kInvitationFragmentPrefix) ||
      url->fragment->size() == kInvitationFragmentPrefix.size()) {
    // The wiper below is not set up yet on this path, so the fragment is wiped by hand.
    if (url->fragment) secure_wipe(*url->fragment);
    return fail(kErrInvitationInvalid);
  }
  std::string fragment = std::move(*url->fragment);
  WipeOnExit wipe(fragment);
  if (url->query && !url->query->empty()) {
    auto ms = expiry_of(*url->query);
    if (!ms) return fail(kErrInvitationInvalid);
    WallTime expires = from_unix_ms(*ms);
    if (expires < deadline) deadline = expires;
  }
  auto secret = signaling::parse_invitation_secret(
      std::string_view(fragment).substr(kInvitationFragmentPrefix.size()));
  if (!secret) return fail(kErrInvitationInvalid);
  // Tested last, so a malformed link that is also out of date is reported as invalid, not as
  // expired.
  if (now >= deadline) return fail(kErrInvitationExpired);  // the secret is wiped as it goes
  return ParsedInvitation{std::move(*secret), deadline};
}

}  // namespace cadrem::filetransfer
