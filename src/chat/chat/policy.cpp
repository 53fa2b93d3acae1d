// Connection policies (until when a conversation's members may connect) and nickname profiles.
#include <algorithm>
#include <chrono>
#include <limits>

#include "chat/chat/errors.h"
#include "chat/chat/store.h"
#include "core/duration.h"

namespace cadrem::chat {

namespace {

// Compared exactly, so "Permanent" falls through to the duration parser and is refused there.
constexpr std::string_view kPermanent = "permanent";
// Both bounds are inclusive.
constexpr std::chrono::seconds kMinExpiry{60};
constexpr std::chrono::seconds kMaxExpiry{315'360'000};  // 3,650 days
// A clock this far behind the moment a policy was saved still connects.
constexpr int64_t kClockSlack = 120;

// The same string must go to seal and to decode. Changing its form would make the rows already
// stored unreadable.
std::string policy_key(std::string_view conv) {
  std::string k = "connection-policy/";
  k += conv;
  return k;
}

// Ties a sealed profile to its member: a blob copied into another member's row does not open under
// that row's key.
std::string profile_key(std::string_view member) {
  std::string k = "profile/";
  k += member;
  return k;
}

}  // namespace

void write_json(json::Writer& w, const ConnectionPolicy& p) {
  w.begin_object().member("expiresAt", p.expires_at).member("savedAt", p.saved_at).end_object();
}

Status read_json(json::Reader& r, ConnectionPolicy& p) {
  return json::read_object(
      r,
      {
          {"expiresAt", [&](json::Reader& r) { return json::read(r, p.expires_at); }},
          {"savedAt", [&](json::Reader& r) { return json::read(r, p.saved_at); }},
      },
      true);
}

// Turns a text into an absolute end time, where 0 stands for no end. At 1,700,000,000 the text
// "1.5h" gives 1,700,005,400. The bounds are compared before the cast to whole seconds, so
// "87600h1ns" is refused although it would be cut to the permitted maximum.
Result<ConnectionPolicy> connection_expiry(std::string_view text, int64_t now_unix) {
  ConnectionPolicy p{0, now_unix};
  if (text == kPermanent) return p;
  auto d = parse_duration(text);
  if (!d || *d < kMinExpiry || *d > kMaxExpiry) return fail(kErrInvalid, "connection expiry");
  p.expires_at = now_unix + std::chrono::duration_cast<std::chrono::seconds>(*d).count();
  return p;
}

// The window runs from 120 seconds before the save, inclusive, to the expiry, exclusive. Saved at
// 1000 with expiry 1060, it allows 880 to 1059. The lower bound applies to permanent policies too.
bool policy_allows(const ConnectionPolicy& p, int64_t now_unix) {
  return now_unix >= p.saved_at - kClockSlack && (p.expires_at == 0 || now_unix < p.expires_at);
}

// Parses the text before taking the lock, so a bad text never reaches the database. The manifest
// lookup and the write share one lock, so no other holder of mu_ can act between them.
Status Store::set_connection_expiry(const std::string& conv, std::string_view text,
                                    int64_t now_unix) {
  CADREM_ASSIGN(ConnectionPolicy p, connection_expiry(text, now_unix));
  std::lock_guard lock(mu_);
  auto all = manifests_locked();
  if (!all || all->find(conv) == all->end()) {
    return fail(kErrInvalid, "conversation has no membership record");
  }
  return put_policy_locked(conv, p);
}

// Like the other methods ending in _locked, it takes no lock itself: the caller holds mu_. A
// conversation has one row, and a later policy replaces the earlier one.
Status Store::put_policy_locked(const std::string& conv, const ConnectionPolicy& p) {
  CADREM_ASSIGN(Bytes sealed, seal(policy_key(conv), p));
  CADREM_ASSIGN(Statement ins,
                db_.prepare("INSERT INTO connection_policy(conv,sealed) VALUES(?,?) "
                            "ON CONFLICT(conv) DO UPDATE SET sealed=excluded.sealed"));
  return ins.bind(1, conv).bind_blob(2, sealed).run();
}

// Without a row it returns a default ConnectionPolicy, which allows connections. A row that does
// not decode is an error and must not be mistaken for a missing one.
Result<ConnectionPolicy> Store::connection_policy(const std::string& conv) {
  std::lock_guard lock(mu_);
  CADREM_ASSIGN(Statement q, db_.prepare("SELECT sealed FROM connection_policy WHERE conv=?"));
  CADREM_ASSIGN(bool found, q.bind(1, conv).step());
  ConnectionPolicy p;
  if (found) CADREM_TRY(decode(policy_key(conv), q.blob(0), p));
  return p;
}

// Any failure to read the policy counts as not allowed, whereas a missing row allows.
bool Store::connection_allowed(const std::string& conv, int64_t now_unix) {
  auto p = connection_policy(conv);
  return p && policy_allows(*p, now_unix);
}

// ---- profiles ----

Result<Profile> Store::profile(const std::string& member_id) {
  std::lock_guard lock(mu_);
  return profile_locked(member_id);
}

// Has three outcomes: no row gives the zero profile with revision 0, a readable row gives its
// profile, and a damaged row gives kErrInvalid. Database failures are wrapped as kErrStorage so
// that callers can tell them apart from bad data.
Result<Profile> Store::profile_locked(const std::string& member_id) {
  auto q = db_.prepare("SELECT sealed FROM profiles WHERE member=?");
  if (!q) return std::unexpected(Error::wrap(kErrStorage, q.error()));
  auto found = q->bind(1, member_id).step();
  if (!found) return std::unexpected(Error::wrap(kErrStorage, found.error()));
  Profile p;
  if (!*found) return p;
  // The order matters: decode fills p, and only then can its member be compared with the row's and
  // its signature be checked.
  if (!decode(profile_key(member_id), q->blob(0), p) || p.member != member_id || !p.valid()) {
    return fail(kErrInvalid, "stored profile");
  }
  return p;
}

Status Store::put_profile_locked(const Profile& p) {
  CADREM_ASSIGN(Bytes sealed, seal(profile_key(p.member), p));
  auto ins = db_.prepare(
      "INSERT INTO profiles(member,sealed) VALUES(?,?) ON CONFLICT(member) DO UPDATE SET "
      "sealed=excluded.sealed");
  Status r = ins ? ins->bind(1, p.member).bind_blob(2, sealed).run()
                 : Status(std::unexpected(ins.error()));
  if (!r) return std::unexpected(Error::wrap(kErrStorage, r.error()));
  return {};
}

// valid() shows that the profile is consistent with its own key, and the comparisons tie that key
// to the peer. The revision then decides. With 5 stored, 4 is ignored as a success, 6 replaces it,
// and 5 passes only if name and signature are identical. The first profile always gets in, because
// valid() refuses revision 0, which is what an absent row reports.
Status Store::accept_profile(const Member& peer, const Profile& p) {
  if (!p.valid() || p.member != peer.id || !equal_bytes(p.public_key, peer.public_key)) {
    return fail(kErrDenied, "profile does not speak for the peer");
  }
  if (p.member == self().id) return fail(kErrDenied, "profile of the local member");
  std::lock_guard lock(mu_);
  CADREM_ASSIGN(Profile stored, profile_locked(p.member));
  if (p.revision < stored.revision) return {};
  if (p.revision > stored.revision) return put_profile_locked(p);
  if (p.name == stored.name && p.signature == stored.signature) return {};
  return fail(kErrDenied, "two profiles under one revision");
}

Status Store::set_own_nickname(const std::string& name, int64_t now_ns) {
  const Member self_member = self();
  std::lock_guard lock(mu_);
  CADREM_ASSIGN(Profile stored, profile_locked(self_member.id));
  // Setting the same name again uses up no revision. The test for a revision above 0 keeps an
  // absent profile from counting as a match.
  if (stored.revision > 0 && stored.name == name) return {};
  // Must come before the addition below, which would overflow at the maximum.
  if (stored.revision == std::numeric_limits<int64_t>::max()) {
    return fail(kErrInvalid, "profile revisions used up");
  }
  // The revision is the current time, but at least one above the stored one, so it rises even if
  // the clock went back: with 1000 stored and now at 900 it becomes 1001.
  Profile p{std::string(kProfileKind),
            self_member.id,
            self_member.public_key,
            name,
            std::max(now_ns, stored.revision + 1),
            std::nullopt};
  // Signs last, because the signature covers the other fields.
  CADREM_ASSIGN(p.signature, sign(p, identity_.private_key));
  return put_profile_locked(p);
}

Result<std::map<std::string, Profile>> Store::profiles() {
  std::lock_guard lock(mu_);
  return profiles_locked();
}

// One damaged row fails the whole call, so callers never get a partial map.
Result<std::map<std::string, Profile>> Store::profiles_locked() {
  auto q = db_.prepare("SELECT member,sealed FROM profiles");
  if (!q) return std::unexpected(Error::wrap(kErrStorage, q.error()));
  std::map<std::string, Profile> out;
  for (bool first = true;; first = false) {
    auto more = q->step();
    // SQLite runs the query on its first step: a failure there is the query's.
    if (!more && first) return std::unexpected(Error::wrap(kErrStorage, more.error()));
    if (!more) return std::unexpected(more.error());
    if (!*more) return out;
    const std::string member = q->text(0);
    Profile p;
    if (!decode(profile_key(member), q->blob(1), p) || p.member != member || !p.valid()) {
      return fail(kErrInvalid, "stored profile");
    }
    out.emplace(member, std::move(p));
  }
}

}  // namespace cadrem::chat
