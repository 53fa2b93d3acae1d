/*
 * Carries out conversation operations on the store and builds the snapshot that describes the
 * conversations to a reader. Membership changes make a new signed manifest, linked by hash to the
 * one before it, and ops_ serialises them with sending. mu_ is separate and guards the peer runs
 * and the last error. A background task starts in create and is waited for in close, after the
 * engine's own context has been cancelled.
 */
#include "chat/chat/engine.h"

#include <algorithm>

#include "chat/chat/errors.h"
#include "chat/chat/text.h"
#include "core/rfc3339.h"

namespace cadrem::chat {

namespace {

void write_time(json::Writer& w, std::string_view key, const std::optional<WallTime>& t) {
  w.member(key, t ? format_rfc3339(*t, Rfc3339Zone::kLocal) : std::string(kZeroTime));
}

}  // namespace

Backoff backoff_step(std::chrono::nanoseconds delay, uint8_t jitter_ms,
                     std::chrono::nanoseconds max) {
  // The first value is the wait to use now, the second the delay for the next step. With a delay
  // of 20 s, jitter of 200 and a max of 30 s, the wait is 20.2 s and the next delay 30 s, not 40.
  // Jitter is left out of the doubling, so it does not build up, and it may take a wait slightly
  // above max.
  return Backoff{delay + std::chrono::milliseconds(jitter_ms), std::min(2 * delay, max)};
}

void write_json(json::Writer& w, const Snapshot& s) {
  w.begin_object();
  w.key("self");
  write_json(w, s.self);
  w.key("conversations").begin_array();
  for (const ConversationView& c : s.conversations) {
    w.begin_object();
    write_json_fields(w, c.manifest);
    w.member("connectionExpiresAt", c.connection_expires_at)
        .member("connectionExpired", c.connection_expired);
    w.key("online").begin_array();
    for (const std::string& id : c.online) w.string(id);
    w.end_array();
    w.member("paused", c.paused)
        .member("archived", c.archived)
        .member("left", c.left)
        .member("unread", c.unread);
    w.end_object();
  }
  w.end_array();
  w.member("error", s.error);
  w.key("lan");
  write_json(w, s.lan);
  w.end_object();
}

void write_json(json::Writer& w, const InviteView& v) {
  w.begin_object();
  write_time(w, "verificationDeadline", v.verification_deadline);
  w.member("attemptsRemaining", v.attempts_remaining)
      .member("id", v.id)
      .member("conversation", v.conversation)
      .member("link", v.link)
      .member("words", v.words);
  w.key("qr");
  // null and an empty array stay distinct for the reader: null means that there is no value.
  if (v.qr) {
    w.begin_array();
    for (const std::string& q : *v.qr) w.string(q);
    w.end_array();
  } else {
    w.null();
  }
  w.member("phase", v.phase).member("code", v.code);
  write_time(w, "expiresAt", v.expires_at);
  w.member("error", v.error);
  w.end_object();
}

// ---- creation and end ----

std::unique_ptr<Engine> Engine::create(const Context& ctx, Store& store, Dial dial,
                                       std::unique_ptr<Lan> lan, std::optional<Error> lan_error,
                                       EngineOptions options) {
  // The opening error's own text is dropped: the page shows the one code.
  std::string lan_code = lan_error ? std::string(kErrLanUnavailable) : std::string();
  std::unique_ptr<Engine> e(
      new Engine(ctx, store, std::move(dial), std::move(lan), lan_code, std::move(options)));
  // Spawned here and not in the constructor, so the task starts on a fully built engine. The raw
  // pointer stays valid because the destructor calls close, which joins the task before the
  // members go away.
  e->tasks_.spawn([raw = e.get()] { raw->schedule(); });
  return e;
}

Engine::Engine(const Context& ctx, Store& store, Dial dial, std::unique_ptr<Lan> lan,
               std::string lan_error, EngineOptions options)
    : store_(store),
      dial_(std::move(dial)),
      lan_(std::move(lan)),
      lan_error_(std::move(lan_error)),
      options_(std::move(options)),
      quota_(*options_.steady_clock, options_.receive_quota) {
  // A child context lets close stop the engine's work without cancelling the caller's context,
  // while a cancelled caller still stops the engine.
  std::tie(ctx_, cancel_) = Context::with_cancel(ctx);
}

Engine::~Engine() { close(); }

// The order matters: work is cancelled and the LAN side closed before the join, which would
// otherwise wait for tasks that have no reason to end. call_once makes repeated calls harmless,
// and a concurrent second caller returns only when the first has finished.
void Engine::close() {
  std::call_once(close_once_, [this] {
    cancel_();
    if (lan_) lan_->close();
    tasks_.join();
  });
}

int64_t Engine::now_unix() const { return options_.clock->unix_seconds(); }

void Engine::report_failure(const Error& e) {
  std::lock_guard lock(mu_);
  last_error_ = e.is(kErrStorage) ? kErrStorage : kErrConnectionFailed;
}

// Without a LAN object, an error code means that opening it failed, and no code means that it was
// not wanted, so the two get different listener states.
LanStatus Engine::lan_status() {
  if (lan_) return lan_->status();
  LanStatus s;
  if (!lan_error_.empty()) {
    s.listener = "unavailable";
    s.listener_error = lan_error_;
  } else {
    s.listener = "disabled";
  }
  return s;
}

Result<Manifest> Engine::latest(const std::string& conv) {
  auto all = store_.manifests();
  if (!all) return std::unexpected(Error::wrap(kErrStorage, all.error()));
  auto it = all->find(conv);
  if (it == all->end()) return fail(kErrInvalid, "no such conversation");
  return it->second.back();
}

Result<Manifest> Engine::allowed(const std::string& conv, const std::string& peer) {
  CADREM_ASSIGN(Manifest m, latest(conv));
  Flags f = store_.flags(conv);
  // Both this device and the peer must be in the newest manifest. Unlike send, this also refuses a
  // paused conversation.
  if (f.paused || f.left || !m.find(store_.self().id) || !m.find(peer) ||
      !store_.connection_allowed(conv, now_unix())) {
    return fail(kErrDenied, "conversation not usable with this member");
  }
  return m;
}

// ---- snapshot ----

Result<Snapshot> Engine::snapshot() {
  auto all = store_.manifests();
  if (!all) return std::unexpected(Error::wrap(kErrStorage, all.error()));
  auto profiles = store_.profiles();
  if (!profiles) return std::unexpected(Error::wrap(kErrStorage, profiles.error()));
  Snapshot s;
  s.self = store_.self();
  if (auto p = profiles->find(s.self.id); p != profiles->end()) s.self.name = p->second.name;
  s.lan = lan_status();
  const int64_t now = now_unix();
  for (const auto& [conv, chain] : *all) {
    ConversationView v;
    v.manifest = chain.back();
    // Profile names replace those in this copy only. The stored manifest, whose hash links the
    // chain, keeps the names it was made with.
    for (Member& mm : v.manifest.members) {
      if (auto p = profiles->find(mm.id); p != profiles->end()) mm.name = p->second.name;
    }
    auto newest = store_.newest_row(conv);
    if (!newest) return std::unexpected(Error::wrap(kErrStorage, newest.error()));
    v.newest_row = *newest;
    Flags f = store_.flags(conv);
    const bool listed = v.manifest.find(s.self.id) != nullptr;
    v.paused = f.paused;
    // A device no longer listed in the newest manifest counts as having left, whatever its flag
    // says. A conversation that was left is then also shown as archived.
    v.left = listed ? f.left : true;
    auto archived = store_.archived(conv);
    if (!archived) return std::unexpected(Error::wrap(kErrStorage, archived.error()));
    v.archived = v.left || *archived;
    v.online.push_back(s.self.id);
    {
      // mu_ is held only while runs_ is read, not across the store calls around it.
      std::lock_guard lock(mu_);
      for (const Member& mm : v.manifest.members) {
        auto r = runs_.find(mm.id);
        if (mm.id != s.self.id && r != runs_.end() && r->second->online) v.online.push_back(mm.id);
      }
    }
    CADREM_ASSIGN(ConnectionPolicy policy, store_.connection_policy(conv));
    v.connection_expires_at = policy.expires_at;
    v.unread = store_.unread(conv);
    v.connection_expired = !store_.connection_allowed(conv, now);
    s.conversations.push_back(std::move(v));
  }
  std::sort(s.conversations.begin(), s.conversations.end(),
            [](const ConversationView& a, const ConversationView& b) {
              // Conversations still joined come first, then the newest row, then the id so that
              // ties keep a fixed order. Joined ones with rows 5 and 9 and a left one with row 20
              // come out as 9, 5, 20.
              if (a.left != b.left) return !a.left;
              if (a.newest_row != b.newest_row) return a.newest_row > b.newest_row;
              return a.manifest.id < b.manifest.id;
            });
  std::lock_guard lock(mu_);
  s.error = last_error_;
  return s;
}

// ---- conversation operations ----

Result<Message> Engine::send(const std::string& conv, std::string_view body) {
  CADREM_TRY(ctx_.check());
  // The membership methods take ops_ as well, so none of them can replace the manifest between
  // reading it here and storing the message made from it.
  std::lock_guard ops(ops_);
  CADREM_ASSIGN(Manifest m, latest(conv));
  Flags f = store_.flags(conv);
  // paused is not tested, so a message can still be handed to the store while the conversation is
  // paused.
  if (f.left || !m.find(store_.self().id) || !store_.connection_allowed(conv, now_unix())) {
    return fail(kErrDenied, "cannot send in this conversation");
  }
  return store_.send(m, body, *options_.clock);
}

Status Engine::pause(const std::string& conv, bool paused) {
  Flags f = store_.flags(conv);
  // set_flag takes both flags at once, so the current left value is read and passed back
  // unchanged.
  return store_.set_flag(conv, paused, f.left);
}

Status Engine::leave(const std::string& conv) { return store_.set_flag(conv, true, true); }

Status Engine::archive(const std::string& conv, bool archived) {
  CADREM_ASSIGN(Manifest m, latest(conv));
  // Only bringing a conversation back is restricted: snapshot shows a left one as archived anyway,
  // so clearing the flag would have no visible effect.
  if (!archived) {
    Flags f = store_.flags(conv);
    if (!m.find(store_.self().id) || f.left) return fail(kErrDenied, "left conversation");
  }
  return store_.set_archived(conv, archived);
}

Result<Page> Engine::messages(const std::string& conv, int64_t before) {
  return store_.messages(conv, before);
}

Status Engine::mark_read(const std::string& conv) { return store_.mark_read(conv); }

Status Engine::set_nickname(std::string_view name) {
  CADREM_TRY(ctx_.check());
  CADREM_ASSIGN(std::string normal, normalize_nickname(name));
  const auto now = options_.clock->now();
  const int64_t now_ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  return store_.set_own_nickname(normal, now_ns);
}

Result<Manifest> Engine::next_manifest_locked(const Manifest& m, std::vector<Member> members) {
  // Starting from a copy keeps id, kind and owner. previous must be the hash of m, the manifest
  // being replaced, and the epoch exactly one higher, as validate_backup demands of a chain.
  // Signing comes last, because a field changed afterwards would not match the signature.
  Manifest next = m;
  next.epoch = m.epoch + 1;
  next.previous = m.hash();
  next.members = std::move(members);
  next.signature.reset();
  CADREM_ASSIGN(next.signature, sign(next, store_.identity().private_key));
  return next;
}

Status Engine::remove_member(const std::string& conv, const std::string& member_id) {
  std::lock_guard ops(ops_);
  CADREM_ASSIGN(Manifest m, latest(conv));
  const std::string self_id = store_.self().id;
  if (m.kind != kKindGroup || m.owner != self_id || member_id == m.owner) {
    return fail(kErrDenied, "only the owner of a group removes a member");
  }
  std::vector<Member> kept;
  for (const Member& mm : m.members) {
    if (mm.id != member_id) kept.push_back(mm);
  }
  // Equal sizes mean that nothing was filtered out, so no new epoch is made for an id that is not
  // listed.
  if (kept.size() == m.members.size()) return fail(kErrInvalid, "not a member");
  CADREM_ASSIGN(Manifest next, next_manifest_locked(m, std::move(kept)));
  return store_.put_manifest(next);
}

// Returns the chain as it would look with p added, without storing it; add_member is the method
// that stores. If p is already listed under the same exchange key, the chain comes back unchanged.
Result<std::vector<Manifest>> Engine::pending_member(const std::string& conv, const Member& p) {
  std::lock_guard ops(ops_);
  auto all = store_.manifests();
  if (!all) return std::unexpected(Error::wrap(kErrStorage, all.error()));
  auto it = all->find(conv);
  if (it == all->end() || it->second.empty()) return fail(kErrInvalid, "no such conversation");
  std::vector<Manifest> chain = it->second;
  const Manifest& m = chain.back();
  if (m.owner != store_.self().id || !valid_member(p)) return fail(kErrDenied, "not the owner");
  if (const Member* listed = m.find(p.id)) {
    if (listed->exchange == p.exchange) return chain;
    return fail(kErrDenied, "member listed under another exchange key");
  }
  if (m.members.size() >= kMaxMembers ||
      (m.kind == kKindPrivate && m.members.size() >= kMaxPrivateMembers)) {
    return fail(kErrInvalid, "conversation full");
  }
  std::vector<Member> members = m.members;
  members.push_back(p);
  CADREM_ASSIGN(Manifest next, next_manifest_locked(m, std::move(members)));
  if (!next.valid()) return fail(kErrInvalid, "next manifest");
  // m refers to an element of chain, and push_back may move the elements, so m must not be used
  // from here on.
  chain.push_back(std::move(next));
  return chain;
}

// A repeated call for a member already listed under the same exchange key stores nothing and still
// returns the chain, so a retry adds no second epoch.
Result<std::vector<Manifest>> Engine::add_member(const std::string& conv, const Member& p) {
  std::lock_guard ops(ops_);
  CADREM_ASSIGN(Manifest m, latest(conv));
  if (m.owner != store_.self().id) return fail(kErrDenied, "not the owner");
  if (const Member* listed = m.find(p.id)) {
    if (listed->exchange != p.exchange) {
      return fail(kErrDenied, "member listed under another exchange key");
    }
  } else {
    std::vector<Member> members = m.members;
    members.push_back(p);
    CADREM_ASSIGN(Manifest next, next_manifest_locked(m, std::move(members)));
    CADREM_TRY(store_.put_manifest(next));
  }
  // Reads the chains again so that the result includes the manifest stored above.
  auto all = store_.manifests();
  if (!all) return std::unexpected(all.error());
  return (*all)[conv];
}

}  // namespace cadrem::chat
