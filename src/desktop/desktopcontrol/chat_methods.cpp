// Chat methods, the chat engine's life in the service, and the chat backups.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "chat/chat/dial.h"
#include "chat/chat/lan.h"
#include "chat/devicediscovery/discovery.h"
#include "core/ignore.h"
#include "core/random.h"
#include "core/rfc3339.h"
#include "core/secret_bytes.h"
#include "core/thread_annotations.h"
#include "desktop/desktopcontrol/chat.h"
#include "desktop/desktopcontrol/service.h"
#include "peer/nativepairing/keys.h"
#include "peer/nativepairing/link.h"
#include "platform/files/directory.h"

namespace cadrem::desktopcontrol {

namespace {

// read_at_most stops at its limit without an error, so the spare byte is what shows that a file is
// too big. A file of 300 MiB arrives as 268,435,457 bytes, one more than the 268,435,456 (256 MiB)
// that restore takes. With the limit set at exactly 256 MiB it would arrive cut short yet look
// like a file that fits.
inline constexpr size_t kMaxRestoreRead = 268'435'457;       // one byte past what restore takes
inline constexpr size_t kMaxLocalRestoreRead = 536'870'913;  // likewise for a local backup
inline constexpr auto kBackupAttemptGap = std::chrono::hours(1);

// The view borrows the bytes, so they must outlive it. It lets a password reach the store without
// a copy that would need wiping too.
std::string_view text_of(ByteView b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The dials' configuration; the issuer keys are fetched by the first dial that needs them,
// once for concurrent first dials, and again after a failed fetch.
chat::ConfigFunction key_loading_config(nativepairing::Config base) {
  // Held through a shared_ptr so that copies of the returned function work on one state: keys
  // loaded through one copy are there for the others.
  struct Shared {
    explicit Shared(nativepairing::Config c) : config(std::move(c)) {}
    Mutex mu;
    nativepairing::Config config GUARDED_BY(mu);
    bool loaded GUARDED_BY(mu) = false;
  };
  auto shared = std::make_shared<Shared>(std::move(base));
  return [shared](const Context& ctx) -> Result<nativepairing::Config> {
    // The lock stays held during the fetch. Concurrent first dials wait here and then find
    // `loaded` set, while a failed fetch returns before setting it, so the next dial tries again.
    MutexLock lock(shared->mu);
    if (!shared->loaded) {
      CADREM_ASSIGN(shared->config.issuers, nativepairing::load_keys(ctx, shared->config.issuer));
      shared->loaded = true;
    }
    // The caller gets its own copy, made under the lock, and can use it after the lock is gone.
    return shared->config;
  };
}

// Reads at most `limit` bytes of a file.
Result<SecretBytes> read_at_most(const std::string& path, size_t limit) {
  // Non-blocking, so that a pipe or device picked in the dialog cannot hold the call.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(platform::errno_error("open", errno));
  struct stat info {};
  // The check is made on the open descriptor, not on the path, so the file examined is the file
  // that is read.
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail(platform::kFileIo, "not a regular file");
  }
  SecretBytes out;
  Bytes chunk(1 << 16);
  Status st = ok();
  // Reaching the limit is not an error; the caller's limit decides what the length means. For
  // 268,435,457 bytes read in full chunks of 65,536 that is 4,096 rounds, then a last one with
  // `want` = 1.
  while (out.size() < limit) {
    size_t want = std::min(chunk.size(), limit - out.size());
    ssize_t n = ::read(fd, chunk.data(), want);
    if (n < 0) {
      // A signal interrupted the read before it got any data, so it is simply repeated.
      if (errno == EINTR) continue;
      st = std::unexpected(platform::errno_error("read", errno));
      break;
    }
    if (n == 0) break;
    out.append(ByteView(chunk.data(), static_cast<size_t>(n)));
  }
  // `chunk` is ordinary memory that held parts of the backup. Read errors leave the loop with
  // break instead of returning, so that they pass through this wipe and the close as well.
  secure_wipe(chunk);
  ::close(fd);
  if (!st) return std::unexpected(st.error());
  return out;
}

// Writes all of `data` to `fd` and flushes it to disk.
Status write_all_and_sync(int fd, ByteView data) {
  CADREM_TRY(platform::write_all(fd, data));
  // Success means that the data has reached the disk, not just the page cache. create_local_backup
  // relies on it: it gives the file its final name only afterwards.
  if (::fsync(fd) != 0) return std::unexpected(platform::errno_error("fsync", errno));
  return ok();
}

// Works on the text alone, so symbolic links are not resolved. "/home/a/x/../b/./" normalises to
// "/home/a/b/" and then loses its slash; the size check keeps a plain "/" whole.
std::string clean_path(const std::string& path) {
  std::string clean = std::filesystem::path(path).lexically_normal().string();
  while (clean.size() > 1 && clean.ends_with('/')) clean.pop_back();
  return clean;
}

}  // namespace

// The engine was created over a reference to the store, so it has to go while the store still
// exists. This may run in a chat call that was still holding the parts when stop_locked() let go
// of them.
ChatParts::~ChatParts() { engine.reset(); }

// The shared_ptr keeps the parts alive after the lock is released. A stop() in the meantime closes
// them under the caller but does not free them.
Result<std::shared_ptr<ChatParts>> ChatRuntime::manager() {
  MutexLock lock(chat_mu_);
  return manager_locked();
}

// Asks the gate on each call, even when chat is already running. A new set of parts is stored in
// `parts_` only once it is complete, so a failure on the way leaves no chat and the next call
// starts afresh.
Result<std::shared_ptr<ChatParts>> ChatRuntime::manager_locked() {
  CADREM_TRY(gate_.require_startup_access());
  // Parts whose context has ended belong to an earlier pass of the gate; they are closed below
  // before the same store is opened again.
  if (parts_ && !parts_->ctx.done()) return parts_;
  stop_locked();
  const ServiceConfig& c = config_;
  // With an empty base the store's path would begin at the root of the file system.
  if (c.base.empty()) return fail(kChatProfileUnavailable);
  auto parts = std::make_shared<ChatParts>();
  CADREM_ASSIGN(parts->store,
                chat::Store::open(c.base + "/" + std::string(kChatFolderName), device_name()));

  nativepairing::Config config(c.steady, c.wall, c.entropy);
  config.origin = c.values.service_origin;
  config.issuer = c.values.service_origin;
  if (!c.values.stun_server.empty()) {
    config.peer_base.ice_servers = std::vector<std::string>{"stun:" + c.values.stun_server};
  }
  // Both kinds of dial below get a copy of this getter, so issuer keys loaded for one also serve
  // the other.
  chat::ConfigFunction getter = key_loading_config(std::move(config));

  const Context ctx = gate_.startup_operation_context();
  // Kept with the parts so that a later manager_locked() can tell when this pass of the gate has
  // ended.
  parts->ctx = ctx;
  // Without the local network chat still runs over peer links; the state says why.
  std::unique_ptr<chat::Lan> lan;
  // Either `lan` or `lan_error` is filled, never both, and the engine is given the two together.
  std::optional<Error> lan_error;
  chat::LanOptions lan_options(c.wall, c.steady);
  lan_options.serve = devicediscovery::serve_with_ready;
  lan_options.find = [](const Context& find_ctx) { return devicediscovery::find(find_ctx); };
  auto opened =
      chat::Lan::open(ctx, *parts->store, c.chat_listen, c.chat_discovery, std::move(lan_options));
  if (opened) {
    lan = std::move(*opened);
  } else {
    lan_error = opened.error();
  }
  chat::EngineOptions engine_options(c.wall, c.steady);
  engine_options.invitation_origin = c.values.invitation_origin;
  parts->engine =
      chat::Engine::create(ctx, *parts->store, chat::native_dial(getter), std::move(lan),
                           std::move(lan_error), std::move(engine_options));
  // Set before the parts are stored in `parts_`, so a caller of manager() does not get an engine
  // without it. The transport takes over the link.
  parts->engine->short_dial =
      [getter](const Context& dial_ctx, ByteView secret,
               bool creator) -> Result<std::shared_ptr<shortpairing::Transport>> {
    CADREM_ASSIGN(nativepairing::Config cfg, getter(dial_ctx));
    CADREM_ASSIGN(std::unique_ptr<nativepairing::Link> link,
                  nativepairing::connect(dial_ctx, cfg, secret, creator));
    return std::shared_ptr<shortpairing::Transport>(
        std::make_shared<nativepairing::LinkTransport>(std::move(link)));
  };
  parts_ = parts;
  return parts;
}

void ChatRuntime::stop() {
  MutexLock lock(chat_mu_);
  stop_locked();
}

// Calling it again is harmless, as the exchange leaves `parts_` empty. Chat calls that took the
// parts earlier keep valid objects, but closed ones. The engine closes first because it works on
// the store.
void ChatRuntime::stop_locked() {
  std::shared_ptr<ChatParts> parts = std::exchange(parts_, nullptr);
  if (!parts) return;
  parts->engine->close();
  ignore_result(parts->store->close(),
                "nobody is left to tell; a later call sees the closed database");
}

// ---- backups ----

Result<BackupSettings> ChatRuntime::settings() {
  // Unlike save_settings() this does not ask the gate, so the settings can be shown before startup
  // access is given.
  MutexLock lock(backup_mu_);
  BackupSettings s;
  CADREM_TRY(load_backup_settings(config_.base, s));
  return s;
}

Result<BackupSettings> ChatRuntime::save_settings(std::string_view request) {
  CADREM_TRY(gate_.require_startup_access());
  MutexLock lock(backup_mu_);
  BackupSettings s;
  // The stored settings are loaded first and the request is laid over them. A stored file that
  // does not load therefore fails the save instead of being replaced with defaults.
  CADREM_TRY(load_backup_settings(config_.base, s));
  CADREM_ASSIGN(BackupSettings r, parse_backup_request(request));
  // Only these three come from the request. A "directory" in it has no effect, since the folder
  // changes through choose_directory() alone, and `last` and `error` stay as stored.
  s.enabled = r.enabled;
  s.hours = r.hours;
  s.keep = r.keep;
  CADREM_TRY(write_backup_settings(config_.base, s));
  return s;
}

Result<BackupSettings> ChatRuntime::choose_directory() {
  CADREM_TRY(gate_.require_startup_access());
  FileDialog d;
  d.title = "Cadrem backup folder";
  // The dialog runs before backup_mu_ is taken; otherwise a dialog left open would hold up the
  // other backup calls and the tick.
  CADREM_ASSIGN(std::string chosen, window_.show_dialog(DialogKind::kFolder, d));
  if (chosen.empty()) return fail(kBackupCancelled);
  // A relative folder would block every backup until the file is replaced by hand.
  if (!chosen.starts_with('/')) return fail(kBackupSettingsInvalid, "directory");
  MutexLock lock(backup_mu_);
  BackupSettings s;
  CADREM_TRY(load_backup_settings(config_.base, s));
  s.directory = clean_path(chosen);
  // They described the old folder. With `last` empty backup_tick() sees a backup as due, so the
  // new folder need not wait out the old interval.
  s.last.clear();
  s.error.clear();
  CADREM_TRY(write_backup_settings(config_.base, s));
  return s;
}

// The caller holds backup_mu_ and writes `settings` to disk itself. The data goes to a temporary
// file, is synced and only then renamed, so a backup's final name never stands for a half-written
// file.
Status ChatRuntime::create_local_backup(BackupSettings& settings) {
  // backup_tick() comes here without asking the gate itself, so this check is what keeps automatic
  // backups from running without access.
  CADREM_TRY(gate_.require_startup_access());
  Bytes data;
  {
    // Held only while the copy is taken from the store, so the slow disk work below blocks no chat
    // call. manager_locked() starts chat if it is not running.
    MutexLock lock(chat_mu_);
    CADREM_ASSIGN(auto parts, manager_locked());
    CADREM_ASSIGN(data, parts->store->local_backup());
  }
  // Declared after `data`, so it runs before `data` is destroyed, and it covers the early error
  // returns below too.
  struct Wipe {
    Bytes& b;
    ~Wipe() { secure_wipe(b); }
  } wipe{data};

  CADREM_TRY(platform::create_private_dirs(settings.directory));
  // Create, rename and unlink all go through this one descriptor, so they act on the same folder
  // even if its path is changed meanwhile.
  CADREM_ASSIGN(auto dir, platform::Directory::open(settings.directory));
  const std::string random = random_hex_id();
  const std::string temp = std::string(kBackupTempPrefix) + random + std::string(kTempSuffix);
  int fd =
      ::openat(dir.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(platform::errno_error("create", errno));
  Status written = write_all_and_sync(fd, data);
  // A close can report a write failure, so it counts too, but an earlier error is kept as the one
  // to report.
  if (::close(fd) != 0 && written) written = std::unexpected(platform::errno_error("close", errno));
  // One reading serves both the file name and `last`, so they agree: a name with 20260921T141320
  // goes with 2026-09-21T14:13:20Z.
  const WallTime now = config_.wall.now();
  const std::string prefix = local_backup_prefix(config_.base);
  const std::string name = local_backup_name(prefix, now, random);
  if (written && ::renameat(dir.fd(), temp.c_str(), dir.fd(), name.c_str()) != 0) {
    written = std::unexpected(platform::errno_error("rename", errno));
  }
  if (!written) {
    ignore_result(::unlinkat(dir.fd(), temp.c_str(), 0),
                  "the write's failure is the one to report");
    return written;
  }
  ignore_result(dir.sync(), "the backup is whole either way; a lost rename only loses this copy");
  // Set once the file has its final name. If pruning then fails, its error is returned although
  // the new backup stands and `last` has moved on.
  settings.last = format_rfc3339(now, Rfc3339Zone::kUtc, Rfc3339Fraction::kSeconds);
  // The prefix limits pruning to this installation's backups. With keep = 3 and five older ones,
  // the new backup and the two latest old ones remain.
  return prune_local_backups(settings.directory, prefix, settings.keep);
}

// Looks neither at `enabled` nor at the hourly gap, and does not count as an attempt for
// backup_tick().
Result<BackupSettings> ChatRuntime::backup_now() {
  CADREM_TRY(gate_.require_startup_access());
  MutexLock lock(backup_mu_);
  BackupSettings s;
  CADREM_TRY(load_backup_settings(config_.base, s));
  Status made = create_local_backup(s);
  s.error = made ? "" : std::string(kBackupFailed);
  // Written after a failure too, so that the settings show the error. If both steps fail, the
  // backup's error is the one returned.
  Status saved = write_backup_settings(config_.base, s);
  if (!made) return std::unexpected(made.error());
  if (!saved) return std::unexpected(saved.error());
  return s;
}

void ChatRuntime::backup_tick() {
  MutexLock lock(backup_mu_);
  BackupSettings s;
  if (!load_backup_settings(config_.base, s) || !s.enabled) return;
  // An empty or unreadable `last` counts as due. With hours = 24, a backup made 23 hours ago ends
  // the tick here and one made 24 hours ago does not.
  if (auto last = parse_rfc3339(s.last); last) {
    auto when = last->wall();
    if (when && config_.wall.now() - *when < std::chrono::hours(s.hours)) return;
  }
  const SteadyTime now = config_.steady.now();
  // Measured on the steady clock, so changes to the wall clock do not matter: 59 minutes after an
  // attempt is too early, 60 is enough. The mark lives in memory only, so a new process may try at
  // once.
  if (backup_attempt_ && now - *backup_attempt_ < kBackupAttemptGap) return;
  // Marked before the attempt, so that a failed one also waits out the hour instead of being
  // repeated at every tick.
  backup_attempt_ = now;
  Status made = create_local_backup(s);
  s.error = made ? "" : std::string(kBackupFailed);
  ignore_result(write_backup_settings(config_.base, s),
                "the next tick reads the old file and tries again");
}

Status ChatRuntime::restore_with(const std::function<Status(const std::string&)>& restore) {
  MutexLock backup(backup_mu_);
  MutexLock lock(chat_mu_);
  // The store must be closed before `restore` works on the folder it was opened from. Both locks
  // stay held until the end, so no chat call can reopen it and no backup can read it halfway.
  stop_locked();
  Status restored = restore(config_.base + "/" + std::string(kChatFolderName));
  // Done whether or not the restore worked, so that chat runs on after a wrong password. The
  // restore's own error is still reported first.
  auto reopened = manager_locked();
  if (!restored) return restored;
  if (!reopened) return std::unexpected(reopened.error());
  return ok();
}

Status ChatRuntime::restore_local() {
  CADREM_TRY(gate_.require_startup_access());
  FileDialog d;
  d.filter_name = "Cadrem local backup";
  d.filter_pattern = "*.backup";
  CADREM_ASSIGN(std::string path, window_.show_dialog(DialogKind::kOpen, d));
  if (path.empty()) return fail(kBackupCancelled);
  // The file is read before restore_with() stops chat, so an unreadable pick leaves the running
  // chat untouched.
  CADREM_ASSIGN(SecretBytes data, read_at_most(path, kMaxLocalRestoreRead));
  return restore_with(
      [&](const std::string& target) { return chat::restore_local(target, data.view()); });
}

Status ChatRuntime::export_backup(ByteView password) {
  // Called only for its error: if chat cannot run, no dialog is shown. The parts are fetched again
  // below because the dialog may stay open for long.
  CADREM_TRY(manager());
  FileDialog d;
  d.default_name = "cadrem-chat.backup";
  d.filter_name = "Cadrem encrypted backup";
  d.filter_pattern = "*.backup";
  CADREM_ASSIGN(std::string path, window_.show_dialog(DialogKind::kSave, d));
  if (path.empty()) return fail(kBackupCancelled);
  Bytes data;
  {
    // The store is the one running now: access revoked meanwhile is the gate's code.
    MutexLock lock(chat_mu_);
    CADREM_ASSIGN(auto parts, manager_locked());
    CADREM_ASSIGN(data, parts->store->backup(text_of(password)));
  }
  // Wipes the exported bytes on each way out from here, a failed open included.
  struct Wipe {
    Bytes& b;
    ~Wipe() { secure_wipe(b); }
  } wipe{data};
  // Never over an existing file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(platform::errno_error("create", errno));
  Status written = write_all_and_sync(fd, data);
  if (::close(fd) != 0 && written) written = std::unexpected(platform::errno_error("close", errno));
  // A cut-short backup is no backup: the file this call created goes again.
  if (!written) ignore_result(::unlink(path.c_str()), "the write's own error is the one reported");
  return written;
}

Status ChatRuntime::restore(ByteView password) {
  CADREM_TRY(gate_.require_startup_access());
  FileDialog d;
  d.filter_name = "Cadrem encrypted backup";
  d.filter_pattern = "*.backup";
  CADREM_ASSIGN(std::string path, window_.show_dialog(DialogKind::kOpen, d));
  if (path.empty()) return fail(kBackupCancelled);
  CADREM_ASSIGN(SecretBytes data, read_at_most(path, kMaxRestoreRead));
  // Capturing by reference is fine, as restore_with() calls the function before it returns and
  // does not keep it.
  return restore_with([&](const std::string& target) {
    return chat::restore(target, data.view(), text_of(password));
  });
}

namespace {

struct ChatPage {
  chat::Page page;
};

// The page's cursor goes out as "before", the name of the ChatMessages parameter that selects a
// page.
void write_json(json::Writer& w, const ChatPage& p) {
  w.begin_object().key("messages").begin_array();
  for (const auto& v : p.page.views) chat::write_json(w, v);
  w.end_array().member("before", p.page.cursor).end_object();
}

// Paused or left wins over who is online. Otherwise a single member online still counts as
// "waiting"; it takes two for "connected".
std::string_view conversation_status(const chat::ConversationView& c) {
  if (c.paused || c.left) return "stopped";
  return c.online.size() < 2 ? "waiting" : "connected";
}

// Chat methods that need the parts get them here, so each such call asks the gate again and may
// start chat.
Result<std::shared_ptr<ChatParts>> engine(ChatContext& c) { return c.chat.manager(); }

// ---- bound methods ----

Result<chat::Snapshot> ChatState(ChatContext& c) {
  CADREM_ASSIGN(auto parts, engine(c));
  CADREM_ASSIGN(chat::Snapshot snap, parts->engine->snapshot());
  // Recorded at each poll; the log adds a row only when the status changes, so two polls of a
  // waiting conversation give one "waiting" row.
  for (const auto& conversation : snap.conversations) {
    c.log.record(conversation.manifest.id, "collaboration", conversation_status(conversation), "");
  }
  return snap;
}

Result<chat::Snapshot> ChatSetNickname(ChatContext& c, std::string name) {
  CADREM_ASSIGN(auto parts, engine(c));
  CADREM_TRY(parts->engine->set_nickname(name));
  return parts->engine->snapshot();
}

Result<chat::InviteView> ChatInviteWithExpiry(ChatContext& c, std::string conversation,
                                              std::string kind, std::string name,
                                              std::string expiry) {
  // Inviting and joining make the gate check again instead of settling for the
  // require_startup_access() inside manager(). ChatInvite and ChatJoin get this by delegating to
  // the expiry forms.
  CADREM_TRY(c.gate.recheck_startup_access());
  CADREM_ASSIGN(auto parts, engine(c));
  return parts->engine->invite_with_expiry(conversation, kind, name, expiry);
}

Result<chat::InviteView> ChatInvite(ChatContext& c, std::string conversation, std::string kind,
                                    std::string name) {
  return ChatInviteWithExpiry(c, std::move(conversation), std::move(kind), std::move(name),
                              "permanent");
}

Result<chat::InviteView> ChatJoinWithExpiry(ChatContext& c, std::string input, std::string expiry) {
  CADREM_TRY(c.gate.recheck_startup_access());
  CADREM_ASSIGN(auto parts, engine(c));
  return parts->engine->join_with_expiry(input, expiry);
}

Result<chat::InviteView> ChatJoin(ChatContext& c, std::string input) {
  return ChatJoinWithExpiry(c, std::move(input), "permanent");
}

Result<chat::InviteView> ChatInvitation(ChatContext& c, std::string id) {
  CADREM_ASSIGN(auto parts, engine(c));
  return parts->engine->invitation(id);
}

Status ChatCancelInvite(ChatContext& c, std::string id) {
  CADREM_ASSIGN(auto parts, engine(c));
  return parts->engine->cancel_invite(id);
}

Status ChatConfirmWords(ChatContext& c, std::string id, std::string code) {
  CADREM_ASSIGN(auto parts, engine(c));
  return parts->engine->confirm_words(id, code);
}

Result<chat::Message> ChatSend(ChatContext& c, std::string conversation, std::string body) {
  CADREM_ASSIGN(auto parts, engine(c));
  return parts->engine->send(conversation, body);
}

Result<ChatPage> ChatMessages(ChatContext& c, std::string conversation, int64_t before) {
  CADREM_ASSIGN(auto parts, engine(c));
  // History is read straight from the store, without going through the engine.
  CADREM_ASSIGN(chat::Page page, parts->store->messages(conversation, before));
  return ChatPage{std::move(page)};
}

Status ChatRead(ChatContext& c, std::string conversation) {
  CADREM_ASSIGN(auto parts, engine(c));
  return parts->store->mark_read(conversation);
}

Status ChatPause(ChatContext& c, std::string conversation, bool paused) {
  CADREM_ASSIGN(auto parts, engine(c));
  return parts->engine->pause(conversation, paused);
}

Status ChatArchive(ChatContext& c, std::string conversation, bool archived) {
  CADREM_ASSIGN(auto parts, engine(c));
  return parts->engine->archive(conversation, archived);
}

Status ChatLeave(ChatContext& c, std::string conversation) {
  CADREM_ASSIGN(auto parts, engine(c));
  return parts->engine->leave(conversation);
}

Status ChatRemoveMember(ChatContext& c, std::string conversation, std::string member) {
  CADREM_ASSIGN(auto parts, engine(c));
  return parts->engine->remove_member(conversation, member);
}

Status ChatExportBackup(ChatContext& c, SecretBytes password) {
  // `password` belongs to this call and outlives the view, since the export finishes before the
  // call returns.
  return c.chat.export_backup(password.view());
}

Status ChatRestoreBackup(ChatContext& c, SecretBytes password) {
  return c.chat.restore(password.view());
}

Result<BackupSettings> ChatBackupSettings(ChatContext& c) { return c.chat.settings(); }

Result<BackupSettings> ChatSaveBackupSettings(ChatContext& c, std::string request) {
  return c.chat.save_settings(request);
}

Result<BackupSettings> ChatChooseBackupDirectory(ChatContext& c) {
  return c.chat.choose_directory();
}

Result<BackupSettings> ChatBackupNow(ChatContext& c) { return c.chat.backup_now(); }

Status ChatRestoreLocalBackup(ChatContext& c) { return c.chat.restore_local(); }

}  // namespace

void register_chat_methods(MethodTable& t, ChatContext& c) {
  t.add(method("ChatArchive", &ChatArchive, c, kRequiresAccess));
  t.add(method("ChatBackupNow", &ChatBackupNow, c, kRequiresAccess));
  // The one chat method registered without kRequiresAccess: it answers before the startup gate has
  // passed, with defaults if nothing has been saved.
  t.add(method("ChatBackupSettings", &ChatBackupSettings, c));
  t.add(method("ChatCancelInvite", &ChatCancelInvite, c, kRequiresAccess));
  t.add(method("ChatChooseBackupDirectory", &ChatChooseBackupDirectory, c, kRequiresAccess));
  t.add(method("ChatConfirmWords", &ChatConfirmWords, c, kRequiresAccess));
  t.add(method("ChatExportBackup", &ChatExportBackup, c, kRequiresAccess));
  t.add(method("ChatInvitation", &ChatInvitation, c, kRequiresAccess));
  t.add(method("ChatInvite", &ChatInvite, c, kRequiresAccess));
  t.add(method("ChatInviteWithExpiry", &ChatInviteWithExpiry, c, kRequiresAccess));
  t.add(method("ChatJoin", &ChatJoin, c, kRequiresAccess));
  t.add(method("ChatJoinWithExpiry", &ChatJoinWithExpiry, c, kRequiresAccess));
  t.add(method("ChatLeave", &ChatLeave, c, kRequiresAccess));
  t.add(method("ChatMessages", &ChatMessages, c, kRequiresAccess));
  t.add(method("ChatPause", &ChatPause, c, kRequiresAccess));
  t.add(method("ChatRead", &ChatRead, c, kRequiresAccess));
  t.add(method("ChatRemoveMember", &ChatRemoveMember, c, kRequiresAccess));
  t.add(method("ChatRestoreBackup", &ChatRestoreBackup, c, kRequiresAccess));
  t.add(method("ChatRestoreLocalBackup", &ChatRestoreLocalBackup, c, kRequiresAccess));
  t.add(method("ChatSaveBackupSettings", &ChatSaveBackupSettings, c, kRequiresAccess));
  t.add(method("ChatSend", &ChatSend, c, kRequiresAccess));
  t.add(method("ChatSetNickname", &ChatSetNickname, c, kRequiresAccess));
  t.add(method("ChatState", &ChatState, c, kRequiresAccess));
}

}  // namespace cadrem::desktopcontrol
