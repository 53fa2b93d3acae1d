// The chat store: the protected identity file and one SQLite database ("chat.db") whose rows are
// sealed with AES-256-GCM under the identity's storage key, bound to the row that holds them.
//
// Every operation takes the store's one lock while it touches the database, so operations never
// interleave. None reads outside it: a statement still open on the connection when another
// operation commits keeps SQLite from checkpointing its log, which then grows with every write.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/chat/model.h"
#include "chat/chat/sqlite.h"
#include "core/clock.h"
#include "core/error.h"
#include "crypto/crypto.h"

namespace cadrem::chat {

inline constexpr std::string_view kIdentityFile = "identity.dpapi";
inline constexpr std::string_view kDatabaseFile = "chat.db";
inline constexpr size_t kMaxIdentityFile = 16384;
inline constexpr size_t kMaxConversations = 64;

// Protection of key material for the current user: empty input is "CHAT_KEY_INVALID"; every
// failure of the platform's protection is "CHAT_KEY_UNAVAILABLE".
Result<Bytes> protect_key(ByteView plain);
Result<SecretBytes> unprotect_key(ByteView sealed);

// Conversation identifier → its manifests, epoch 1 first.
using Conversations = std::map<std::string, std::vector<Manifest>>;

struct Flags {
  bool paused = false;
  bool left = false;
  int64_t read_row = 0;
};

struct Record {
  int64_t row = 0;
  Message message;
};

// A message as the interface shows it: its own keys, then "delivered", "total", "receivedBy".
struct MessageView {
  Message message;
  int64_t delivered = 0;
  int64_t total = 0;
  std::vector<std::string> received_by;
};
void write_json(json::Writer& w, const MessageView& v);

struct Page {
  std::vector<MessageView> views;
  int64_t cursor = 0;  // the row to pass for the page before; 0 when this page is empty
};

struct ConnectionPolicy {
  int64_t expires_at = 0;  // Unix seconds; 0 = no end
  int64_t saved_at = 0;
};
void write_json(json::Writer& w, const ConnectionPolicy& p);
Status read_json(json::Reader& r, ConnectionPolicy& p);
// The policy for an expiry text: "permanent", or a duration of 60 s to 3,650 days.
Result<ConnectionPolicy> connection_expiry(std::string_view text, int64_t now_unix);
// Allowed from saved_at - 120 s on (a clock slightly behind) until expires_at.
bool policy_allows(const ConnectionPolicy& p, int64_t now_unix);

class Store {
 public:
  // Opens the store in `dir`, creating the folder (0700), the identity and the database as
  // needed. `name` names a new identity and is ignored when one exists.
  static Result<std::unique_ptr<Store>> open(const std::string& dir, std::string_view name);
  // Opens the database in `dir` with a given identity (also used by restore).
  static Result<std::unique_ptr<Store>> open_with_identity(const std::string& dir,
                                                           const Identity& identity);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // Later calls report no error.
  Status close();

  const Identity& identity() const { return identity_; }
  Member self() const { return identity_.member(); }
  const std::string& dir() const { return dir_; }

  // ---- conversations and flags ----
  Result<Conversations> manifests();
  Status put_manifest(const Manifest& m);
  // A conversation's records (each as put_manifest takes it), its connection policy from the
  // expiry text, and flags that are neither paused nor left, in one transaction: all or none.
  Status put_conversation(const std::vector<Manifest>& chain, std::string_view expiry,
                          int64_t now_unix);
  // A flags row that cannot be read reads as paused and left.
  Flags flags(const std::string& conv);
  Result<bool> archived(const std::string& conv);
  Status set_archived(const std::string& conv, bool archived);
  Status set_flag(const std::string& conv, bool paused, bool left);
  Status mark_read(const std::string& conv);
  int64_t unread(const std::string& conv);
  // The newest message row of the conversation (0 for none).
  Result<int64_t> newest_row(const std::string& conv);

  // ---- messages and receipts ----
  Result<Message> send(const Manifest& current, std::string_view body, const Clock& wall);
  // `admit`, when given, is asked before a message not yet stored is written; its error refuses
  // the message and is returned.
  Result<Receipt> receive(const Manifest& epoch, const Message& m,
                          const std::function<Status()>& admit = nullptr);
  Status put_receipt(const Manifest& epoch, const Receipt& r);
  Status recover_own(const Manifest& epoch, const Message& m);
  Result<std::vector<Record>> records(const std::string& conv, int64_t after, int64_t limit);
  Result<std::vector<Receipt>> receipts(const std::string& message_id);
  Result<Message> message(const std::string& message_id);
  Result<Page> messages(const std::string& conv, int64_t before);

  // ---- connection policies and profiles ----
  Status set_connection_expiry(const std::string& conv, std::string_view text, int64_t now_unix);
  Result<ConnectionPolicy> connection_policy(const std::string& conv);
  bool connection_allowed(const std::string& conv, int64_t now_unix);
  // The zero profile when none is stored.
  Result<Profile> profile(const std::string& member_id);
  Status accept_profile(const Member& peer, const Profile& p);
  Result<std::map<std::string, Profile>> profiles();
  // The local member's nickname (already normalised) under a new revision: the larger of
  // `now_ns` and the stored revision + 1. The same name again writes nothing.
  Status set_own_nickname(const std::string& name, int64_t now_ns);

  // ---- backups ----
  Result<Bytes> backup(std::string_view password);
  Result<Bytes> local_backup();
  Status validate_backup();

 private:
  Store(std::string dir, Identity identity, crypto::AesGcm aead, Database db);

  template <typename T>
  Result<Bytes> seal(std::string_view key, const T& record) const;
  template <typename T>
  Status decode(std::string_view key, ByteView sealed, T& record) const;

  Result<Conversations> manifests_locked();
  Status put_manifest_locked(const Manifest& m);
  Status put_policy_locked(const std::string& conv, const ConnectionPolicy& p);
  Result<std::optional<Message>> message_locked(const std::string& id);
  Status insert_message_locked(const Message& m);
  Result<std::vector<Receipt>> receipts_locked(const std::string& message_id);
  Result<std::vector<Record>> records_locked(const std::string& conv, int64_t after, int64_t limit);
  Result<Profile> profile_locked(const std::string& member_id);
  Status put_profile_locked(const Profile& p);
  Result<std::map<std::string, Profile>> profiles_locked();
  Result<Bytes> backup_locked(std::string_view password);

  std::mutex mu_;
  Database db_;
  Identity identity_;
  std::string dir_;
  crypto::AesGcm aead_;
};

// Restores a password backup into the chat folder `target` (no store may be open on it): the
// backup is staged beside the target, opened and validated there, then swapped in; the folder it
// replaced stays beside it as "<target>.previous-<32 hex>".
Status restore(const std::string& target, ByteView blob, std::string_view password);
// The account-bound form: {"localVersion":1,"key":<protected key>,"data":<password backup>}.
Status restore_local(const std::string& target, ByteView data);

}  // namespace cadrem::chat
