// The chat engine: the one object the desktop application drives chat through. It holds no chat
// data of its own (everything lives in the store and is read afresh); in memory it keeps the
// peer runs that connect the local member to every member it should reach, the current
// invitation, and the last connection or storage failure.
//
// Locks: `ops_` (sends and membership edits) before the store's lock; `mu_` only for short
// memory updates, never while the store, the network or `ops_` is used.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "chat/chat/dial.h"
#include "chat/chat/lan.h"
#include "chat/chat/quota.h"
#include "chat/chat/store.h"
#include "chat/chat/wire.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/steady_clock.h"
#include "core/task_group.h"
#include "pairing/shortpairing/session.h"
#include "peer/nativepairing/origins.h"

namespace cadrem::chat {

inline constexpr std::string_view kErrConnectionFailed = "CHAT_CONNECTION_FAILED";
inline constexpr std::string_view kErrInvitationExpired = "CHAT_INVITATION_EXPIRED";
inline constexpr std::string_view kErrInvitationVersion = "CHAT_INVITATION_VERSION";
inline constexpr std::string_view kErrJoinFailed = "CHAT_JOIN_FAILED";
inline constexpr std::string_view kErrWordsUnavailable = "CHAT_WORDS_UNAVAILABLE";
inline constexpr std::string_view kErrWordsClosed = "CHAT_WORDS_CLOSED";

// (context, meeting secret, creator) → the frame transport of a short-lived link.
using ShortDial =
    std::function<Result<std::shared_ptr<shortpairing::Transport>>(const Context&, ByteView, bool)>;

// The engine's clocks, times and limits; tests shorten the limits.
struct EngineOptions {
  EngineOptions(const Clock& wall, const SteadyClock& steady)
      : clock(&wall), steady_clock(&steady) {}

  // The wall clock of policies, nicknames and invitation expiry; the steady clock of every wait
  // and limit the engine sets.
  const Clock* clock;
  const SteadyClock* steady_clock;
  std::chrono::nanoseconds schedule_period = std::chrono::seconds(2);
  size_t max_runs = 32;
  std::chrono::nanoseconds connect_timeout = std::chrono::seconds(15);
  std::chrono::nanoseconds first_retry = std::chrono::seconds(1);
  std::chrono::nanoseconds max_retry = std::chrono::seconds(60);
  std::chrono::nanoseconds pass_interval = std::chrono::seconds(2);
  size_t reply_queue = 512;
  std::chrono::nanoseconds invite_lifetime = std::chrono::seconds(300);
  // Where invitation links are written and the only origin a joined link may name.
  std::string invitation_origin = std::string(nativepairing::kWebOrigin);
  std::chrono::nanoseconds invite_retry = std::chrono::seconds(2);
  std::chrono::nanoseconds joiner_ready_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds inviter_linger = std::chrono::seconds(5);
  std::chrono::nanoseconds words_poll = std::chrono::milliseconds(100);
  // What each other member may make this device store per conversation and period.
  QuotaLimits receive_quota;
};

// The wait before the next attempt after `delay`: delay itself plus `jitter_ms` (0..255), and
// the delay that follows it (doubled, at most `max`).
struct Backoff {
  std::chrono::nanoseconds wait;
  std::chrono::nanoseconds next;
};
Backoff backoff_step(std::chrono::nanoseconds delay, uint8_t jitter_ms,
                     std::chrono::nanoseconds max);

struct ConversationView {
  Manifest manifest;  // the latest, members shown under their nicknames
  int64_t connection_expires_at = 0;
  bool connection_expired = false;
  std::vector<std::string> online;
  bool paused = false;
  bool archived = false;
  bool left = false;
  int64_t unread = 0;
  int64_t newest_row = 0;  // orders the list; not written
};

struct Snapshot {
  Member self;
  std::vector<ConversationView> conversations;
  std::string error;
  LanStatus lan;
};
void write_json(json::Writer& w, const Snapshot& s);

struct InviteView {
  std::optional<WallTime> verification_deadline;
  int64_t attempts_remaining = 0;
  std::string id;
  std::string conversation;
  std::string link;
  std::string words;
  std::optional<std::vector<std::string>> qr;
  std::string phase;
  std::string code;
  std::optional<WallTime> expires_at;
  std::string error;
};
void write_json(json::Writer& w, const InviteView& v);

struct SessionMemory;
enum class InvitePhase;  // invitation.h

class Engine {
 public:
  // Starts the scheduler. `lan` may be null; `lan_error` (when set) is shown as the LAN
  // transport's failure to open. Creation never fails.
  static std::unique_ptr<Engine> create(const Context& ctx, Store& store, Dial dial,
                                        std::unique_ptr<Lan> lan, std::optional<Error> lan_error,
                                        EngineOptions options);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Ends every task and closes the LAN transport; the store stays open for its owner.
  void close();

  // Set by the creator right after creation, before any invitation starts.
  ShortDial short_dial;

  Result<Snapshot> snapshot();
  Result<Message> send(const std::string& conv, std::string_view body);
  Status pause(const std::string& conv, bool paused);
  Status archive(const std::string& conv, bool archived);
  Status remove_member(const std::string& conv, const std::string& member_id);
  Result<Page> messages(const std::string& conv, int64_t before);
  Status mark_read(const std::string& conv);
  Status leave(const std::string& conv);
  Status set_nickname(std::string_view name);

  Result<InviteView> invite_with_expiry(const std::string& conv, std::string_view kind,
                                        std::string_view name, std::string_view expiry);
  Result<InviteView> invite(const std::string& conv, std::string_view kind, std::string_view name);
  Result<InviteView> join_with_expiry(std::string_view input, std::string_view expiry);
  Result<InviteView> join(std::string_view input);
  Result<InviteView> invitation(const std::string& id);
  Status cancel_invite(const std::string& id);
  Status confirm_words(const std::string& id, std::string_view code);

  // ---- used by the sync session, the scheduler and the invitations ----
  // Records a failure of background work for the snapshot.
  void report_failure(const Error& e);
  LanStatus lan_status();
  Result<Manifest> latest(const std::string& conv);
  Result<Manifest> allowed(const std::string& conv, const std::string& peer);
  Result<std::vector<Manifest>> add_member(const std::string& conv, const Member& p);
  Result<std::vector<Manifest>> pending_member(const std::string& conv, const Member& p);
  Store& store() { return store_; }
  const EngineOptions& options() const { return options_; }

  // One sync session over an authenticated connection; always ends with an error.
  Error session(const Context& ctx, Wire& w, const Member& peer);

 private:
  struct PeerRun {
    Canceler cancel;
    bool online = false;
  };
  struct Invitation;

  Engine(const Context& ctx, Store& store, Dial dial, std::unique_ptr<Lan> lan,
         std::string lan_error, EngineOptions options);

  int64_t now_unix() const;
  // Membership edits; ops_ held.
  Result<Manifest> next_manifest_locked(const Manifest& m, std::vector<Member> members);

  // Scheduler.
  void schedule();
  void reconcile();
  void run_peer(Context ctx, Member p, std::shared_ptr<PeerRun> run);

  // Sync session.
  Status pass(Wire& w, const Member& peer, SessionMemory& memory);
  Status accept(Wire& w, const Member& peer, const Packet& p);
  Status accept_ids(Wire& w, const Member& peer, const Packet& p);

  // Invitations.
  void invite_phase(const std::shared_ptr<Invitation>& in, InvitePhase phase,
                    std::string_view error);
  void offer(Context ctx, std::shared_ptr<Invitation> in);
  void joiner(Context ctx, std::shared_ptr<Invitation> in);
  Status invite_connect(const Context& ctx, const std::shared_ptr<Invitation>& in, bool creator);
  Status words(const Context& ctx, const std::shared_ptr<Invitation>& in, bool creator);
  void replace_invitation(std::shared_ptr<Invitation> in);

  Context ctx_;
  Canceler cancel_;
  Store& store_;
  const Dial dial_;
  std::unique_ptr<Lan> lan_;
  const std::string lan_error_;
  const EngineOptions options_;
  ReceiveQuota quota_;

  std::mutex mu_;
  std::mutex ops_;
  std::map<std::string, std::shared_ptr<PeerRun>> runs_;
  std::map<std::string, std::shared_ptr<Invitation>> invites_;
  std::string last_error_;

  std::once_flag close_once_;
  TaskGroup tasks_;
};

}  // namespace cadrem::chat
