/*
 * Turns an invitation into link text and reads such text back. Both directions take the path from
 * mode_path, so a link built for a mode is accepted under that mode. Reading checks the origin
 * first, then the path, the query and the secret, and stops at the first misfit. The query's mode
 * key is written for the page and not looked at when a link is read.
 */
#include "orchestration/desktoppairing/link.h"

#include <array>
#include <limits>
#include <vector>

#include "orchestration/desktoppairing/errors.h"
#include "peer/signaling/signaling.h"

namespace cadrem::desktoppairing {
namespace {

// Searched by parse_join_link to tell another mode's path from an unknown one. A mode missing here
// would be reported as an invalid link instead of a mismatch.
constexpr std::array<Mode, 5> kModes{Mode::kSsh, Mode::kTunnel, Mode::kCollaboration, Mode::kScreen,
                                     Mode::kRemote};

// Digits only, at least 1, within 64 bits.
std::optional<int64_t> parse_positive_decimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    // Tested before multiplying, so v never overflows. For the digit 7 the bound is
    // 922337203685477580, which still reaches the largest int64_t; for 8 it is one less, and the
    // same v is refused.
    if (v > (std::numeric_limits<int64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Catches "0" and "000"; leading zeros are otherwise accepted, so "007" is 7.
  if (v < 1) return std::nullopt;
  return v;
}

}  // namespace

std::string_view mode_path(Mode mode) {
  switch (mode) {
    case Mode::kSsh:
      return kPathSsh;
    case Mode::kTunnel:
      return kPathTunnel;
    case Mode::kCollaboration:
      return kPathSessions;
    case Mode::kScreen:
      return kPathScreen;
    case Mode::kRemote:
      return kPathRemote;
  }
  return "";
}

Result<std::string> build_link(const rendezvous::Url& origin, Mode mode, const LinkQuery& query,
                               ByteView secret) {
  CADREM_ASSIGN(std::string encoded, signaling::encode_invitation_secret(secret));
  rendezvous::Url u = origin;
  u.userinfo.reset();
  u.path = std::string(mode_path(mode));
  std::vector<rendezvous::QueryPair> pairs;
  // The pairs are pushed unsorted, mode before inviteExpires; encode_query puts the keys in order.
  if (!query.mode.empty()) pairs.push_back({std::string(kKeyMode), std::string(query.mode)});
  if (query.invite_expires_ms)
    pairs.push_back({std::string(kKeyInviteExpires), std::to_string(*query.invite_expires_ms)});
  if (query.remember) pairs.push_back({std::string(kKeyRemember), "1"});
  if (pairs.empty()) {
    u.query.reset();
  } else {
    u.query = rendezvous::encode_query(std::move(pairs));
  }
  u.fragment = std::string(kFragmentPrefix) + encoded;
  std::string out = u.text();
  // Wipes the separate copy of the encoded secret; the returned link still carries it, so the
  // caller must treat that text as secret too.
  secure_wipe(encoded);
  return out;
}

Result<JoinLink> parse_join_link(const rendezvous::Url& link, const rendezvous::Url& origin,
                                 Mode mode) {
  // The fragment's presence is tested before it is read, and its prefix here, which the substr for
  // the secret below relies on.
  const bool fits = link.scheme == origin.scheme && link.authority() == origin.authority() &&
                    !link.userinfo && link.fragment &&
                    std::string_view(*link.fragment).starts_with(kFragmentPrefix);
  if (!fits) return fail(kErrLinkInvalid);
  if (link.path != mode_path(mode)) {
    for (Mode other : kModes)
      if (link.path == mode_path(other)) return fail(kErrFeatureMismatch);
    return fail(kErrLinkInvalid);
  }
  JoinLink out;
  if (link.query) {
    auto pairs = rendezvous::parse_query(*link.query);
    if (!pairs) return fail(kErrLinkInvalid, "query");
    const auto expires = rendezvous::query_values(*pairs, kKeyInviteExpires);
    // A repeated expiry is ambiguous and refused, whereas a repeated remember counts by its first
    // value.
    if (expires.size() > 1) return fail(kErrLinkInvalid, "inviteExpires");
    if (expires.size() == 1) {
      out.invite_expires_ms = parse_positive_decimal(expires.front());
      if (!out.invite_expires_ms) return fail(kErrLinkInvalid, "inviteExpires");
    }
    const auto remember = rendezvous::query_values(*pairs, kKeyRemember);
    out.remember = !remember.empty() && remember.front() == "1";
  }
  auto secret = signaling::parse_invitation_secret(
      std::string_view(*link.fragment).substr(kFragmentPrefix.size()));
  if (!secret) return fail(kErrLinkInvalid, "secret");
  out.secret = std::move(*secret);
  return out;
}

}  // namespace cadrem::desktoppairing
