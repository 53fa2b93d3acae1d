// The service's chat: the engine and its store, made on the first chat call (or backup) after
// the startup gate passed and stopped when access is revoked or the window closes; the local
// backups on a schedule and on request; password-protected export and restore.
//
// Locks, in order: backup_mu_ (every read and write of the backup settings and every local
// backup) before chat_mu_ (the engine and store references; held while chat is made, stopped or
// restored and while a backup of the store is taken) before the gate's lock. Ordinary chat
// calls take the parts under chat_mu_ and run outside it, so a slow send blocks no other call.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "chat/chat/engine.h"
#include "chat/chat/store.h"
#include "core/context.h"
#include "core/error.h"
#include "core/steady_clock.h"
#include "core/thread_annotations.h"
#include "desktop/desktopcontrol/backups.h"

namespace cadrem::desktopcontrol {

struct ServiceConfig;
class StartupGate;
class AppWindow;

// The store and the engine that runs on it; the engine goes first.
struct ChatParts {
  Context ctx;  // the gate pass's; parts whose context ended are made again
  std::unique_ptr<chat::Store> store;
  std::unique_ptr<chat::Engine> engine;
  ~ChatParts();
};

class ChatRuntime {
 public:
  ChatRuntime(const ServiceConfig& config, StartupGate& gate, AppWindow& window)
      : config_(config), gate_(gate), window_(window) {}
  ~ChatRuntime() { stop(); }
  ChatRuntime(const ChatRuntime&) = delete;
  ChatRuntime& operator=(const ChatRuntime&) = delete;

  // The running chat, made when there is none (the gate's code without startup access).
  Result<std::shared_ptr<ChatParts>> manager();
  // Closes the engine, then the store, and forgets both.
  void stop();

  // The backup methods.
  Result<BackupSettings> settings();
  Result<BackupSettings> save_settings(std::string_view request);
  Result<BackupSettings> choose_directory();
  Result<BackupSettings> backup_now();
  Status restore_local();
  Status export_backup(ByteView password);
  Status restore(ByteView password);
  // The automatic backup: at most one attempt an hour, none before `hours` since the last.
  void backup_tick();

 private:
  Result<std::shared_ptr<ChatParts>> manager_locked() REQUIRES(chat_mu_);
  void stop_locked() REQUIRES(chat_mu_);
  // Sets `last` on success.
  Status create_local_backup(BackupSettings& settings) REQUIRES(backup_mu_);
  Status restore_with(const std::function<Status(const std::string&)>& restore);

  const ServiceConfig& config_;
  StartupGate& gate_;
  AppWindow& window_;
  Mutex backup_mu_ ACQUIRED_BEFORE(chat_mu_);
  std::optional<SteadyTime> backup_attempt_ GUARDED_BY(backup_mu_);
  Mutex chat_mu_;
  std::shared_ptr<ChatParts> parts_ GUARDED_BY(chat_mu_);
};

}  // namespace cadrem::desktopcontrol
