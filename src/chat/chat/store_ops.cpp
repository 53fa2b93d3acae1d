// The store's operations on conversations, messages, receipts and flags: where the rules between
// records hold (unbroken owner-signed chains, one message per identifier, unique sequences per
// author, receipts only from targets and only for the message as sent).
#include <algorithm>

#include "chat/chat/errors.h"
#include "chat/chat/store.h"
#include "core/ignore.h"
#include "core/rfc3339.h"

namespace cadrem::chat {

namespace {

// Before the first page: the newest message.
constexpr int64_t kNoCursor = int64_t{1} << 62;
// Rows in one page of messages(). With 120 rows in a conversation, the pages going back are rows
// 71 to 120, 21 to 70 and 1 to 20.
constexpr int64_t kPageSize = 50;

// The name a receipt is sealed under. Writers and receipts_locked must build it alike: the reader
// takes the member from the row's peer column, so a sealed value copied into another member's row
// does not open.
std::string receipt_key(std::string_view message, std::string_view member) {
  std::string k(message);
  k += '/';
  k += member;
  return k;
}

// Rolls back unless committed.
class Transaction {
 public:
  // When BEGIN fails no Transaction is made, so nothing is rolled back that was never begun.
  static Result<Transaction> begin(const Database& db) {
    CADREM_TRY(db.exec("BEGIN"));
    return Transaction(db);
  }
  // Moving hands over the duty to roll back. If the source stayed open, the moved-from object left
  // behind by begin() would roll back the transaction as it is destroyed.
  Transaction(Transaction&& o) noexcept : db_(o.db_), open_(o.open_) { o.open_ = false; }
  Transaction(const Transaction&) = delete;
  ~Transaction() {
    if (open_) ignore_result(db_.exec("ROLLBACK"), "the error that led here is the one reported");
  }
  Status commit() {
    // Cleared before COMMIT runs, so the destructor does not roll back a second time after the
    // failure path below has done it.
    open_ = false;
    auto r = db_.exec("COMMIT");
    // SQLite can keep a transaction open when COMMIT fails, for instance while the database is
    // busy, and the next BEGIN on this connection would then fail.
    if (!r) ignore_result(db_.exec("ROLLBACK"), "the commit's error is the one reported");
    return r;
  }

 private:
  explicit Transaction(const Database& db) : db_(db) {}
  // Held by reference, so the database must outlive the transaction. Callers take mu_ first and
  // begin afterwards, so on an early return the rollback runs before the mutex is released.
  const Database& db_;
  bool open_ = true;
};

}  // namespace

// The message's own fields and the delivery fields share one object. The object is therefore
// opened and closed here, and write_json_fields only adds members to it.
void write_json(json::Writer& w, const MessageView& v) {
  w.begin_object();
  write_json_fields(w, v.message);
  w.member("delivered", v.delivered).member("total", v.total);
  w.key("receivedBy").begin_array();
  for (const std::string& id : v.received_by) w.string(id);
  w.end_array();
  w.end_object();
}

// ---- conversations ----

Result<Conversations> Store::manifests() {
  std::lock_guard lock(mu_);
  return manifests_locked();
}

// The caller holds mu_. Ordering by epoch puts the latest manifest of each conversation last,
// which put_manifest_locked relies on when it takes back(). One bad row fails the whole read, and
// with it every put of a manifest.
Result<Conversations> Store::manifests_locked() {
  CADREM_ASSIGN(Statement q,
                db_.prepare("SELECT conv,epoch,sealed FROM manifests ORDER BY conv,epoch"));
  Conversations out;
  for (;;) {
    CADREM_ASSIGN(bool more, q.step());
    if (!more) return out;
    const std::string conv = q.text(0);
    const int64_t epoch = q.int64(1);
    Manifest m;
    // The seal is bound to the conversation only, not to the epoch. Comparing m.epoch with the
    // column is what catches two sealed values swapped between epochs of one conversation.
    if (!decode(conv, q.blob(2), m) || m.id != conv || m.epoch != epoch || !m.valid()) {
      return fail(kErrInvalid, "stored manifest");
    }
    out[conv].push_back(std::move(m));
  }
}

Status Store::put_manifest(const Manifest& m) {
  std::lock_guard lock(mu_);
  return put_manifest_locked(m);
}

// Stores a chain, its connection policy and cleared flags together or not at all. The chain must
// run from older to newer epochs, since each manifest is checked against those already stored.
// Epochs the store already has pass as unchanged, so a chain that overlaps the stored one is
// accepted.
Status Store::put_conversation(const std::vector<Manifest>& chain, std::string_view expiry,
                               int64_t now_unix) {
  CADREM_ASSIGN(ConnectionPolicy policy, connection_expiry(expiry, now_unix));
  if (chain.empty()) return fail(kErrInvalid, "no membership record");
  std::lock_guard lock(mu_);
  // The lock comes before BEGIN because the connection is shared: a statement from another thread
  // would otherwise land inside this transaction and be rolled back with it.
  CADREM_ASSIGN(Transaction tx, Transaction::begin(db_));
  for (const Manifest& m : chain) CADREM_TRY(put_manifest_locked(m));
  const std::string& conv = chain.front().id;
  CADREM_TRY(put_policy_locked(conv, policy));
  // An existing row loses only its paused and left marks. Its archived and readrow values stay as
  // they were.
  CADREM_ASSIGN(Statement flags,
                db_.prepare("INSERT INTO flags(conv,paused,leftchat) VALUES(?,0,0) ON "
                            "CONFLICT(conv) DO UPDATE SET paused=0,leftchat=0"));
  CADREM_TRY(flags.bind(1, conv).run());
  return tx.commit();
}

// The caller holds mu_. The stored epochs are taken to run from 1 to n without holes, so n is both
// the count and the latest epoch. With n = 2, epoch 1 or 2 must equal the stored one, epoch 3 is
// appended and epoch 4 is a gap.
Status Store::put_manifest_locked(const Manifest& m) {
  if (!m.valid()) return fail(kErrInvalid, "manifest");
  CADREM_ASSIGN(Conversations all, manifests_locked());
  auto it = all.find(m.id);
  const std::vector<Manifest>* chain = it == all.end() ? nullptr : &it->second;
  const int64_t n = chain ? static_cast<int64_t>(chain->size()) : 0;
  if (m.epoch <= n) {
    for (const Manifest& stored : *chain) {
      if (stored.epoch == m.epoch) {
        // The same manifest again is a success without a write, so a repeated delivery does no
        // harm.
        if (stored.hash() == m.hash()) return {};
        break;
      }
    }
    return fail(kErrMembershipConflict);
  }
  if (m.epoch > n + 1) return fail(kErrMembershipGap);
  if (n > 0) {
    const Manifest& last = chain->back();
    // The previous hash ties each epoch to the one before it, while owner and kind stay fixed for
    // the life of the conversation.
    if (m.previous != last.hash() || m.owner != last.owner || m.kind != last.kind) {
      return fail(kErrInvalid, "manifest does not continue the chain");
    }
  } else {
    if (!m.previous.empty()) return fail(kErrInvalid, "first epoch with a previous hash");
    // Checked for a first epoch only, so conversations already stored can still gain epochs when
    // the limit is reached.
    if (all.size() >= kMaxConversations) return fail(kErrConversationLimit);
  }
  CADREM_ASSIGN(Bytes sealed, seal(m.id, m));
  CADREM_ASSIGN(Statement ins,
                db_.prepare("INSERT INTO manifests(conv,epoch,sealed) VALUES(?,?,?)"));
  return ins.bind(1, m.id).bind(2, m.epoch).bind_blob(3, sealed).run();
}

// ---- flags ----

Flags Store::flags(const std::string& conv) {
  std::lock_guard lock(mu_);
  auto q = db_.prepare("SELECT paused,leftchat,readrow FROM flags WHERE conv=?");
  // Failures are answered with paused and left set instead of an error, so a conversation whose
  // flags cannot be read is treated as stopped. A conversation that merely has no row gets the
  // defaults below.
  if (!q) return Flags{true, true, 0};
  q->bind(1, conv);
  auto found = q->step();
  if (!found) return Flags{true, true, 0};
  if (!*found) return Flags{};
  return Flags{q->int64(0) != 0, q->int64(1) != 0, q->int64(2)};
}

// Unlike flags(), a database error is returned to the caller here. A conversation without a row
// counts as not archived.
Result<bool> Store::archived(const std::string& conv) {
  std::lock_guard lock(mu_);
  CADREM_ASSIGN(Statement q, db_.prepare("SELECT archived FROM flags WHERE conv=?"));
  CADREM_ASSIGN(bool found, q.bind(1, conv).step());
  return found && q.int64(0) != 0;
}

// A conversation that was left can be archived but not brought back, so only the way out of the
// archive looks at leftchat.
Status Store::set_archived(const std::string& conv, bool archived) {
  std::lock_guard lock(mu_);
  if (!archived) {
    CADREM_ASSIGN(Statement q, db_.prepare("SELECT leftchat FROM flags WHERE conv=?"));
    CADREM_ASSIGN(bool found, q.bind(1, conv).step());
    if (found && q.int64(0) != 0) return fail(kErrDenied, "the conversation was left");
  }
  CADREM_ASSIGN(Statement ins,
                db_.prepare("INSERT INTO flags(conv,archived) VALUES(?,?) ON CONFLICT(conv) DO "
                            "UPDATE SET archived=excluded.archived"));
  return ins.bind(1, conv).bind(2, int64_t{archived ? 1 : 0}).run();
}

// Writes both marks at once. A caller that wants to change one must pass the present value of the
// other, or it is overwritten.
Status Store::set_flag(const std::string& conv, bool paused, bool left) {
  std::lock_guard lock(mu_);
  CADREM_ASSIGN(Statement ins,
                db_.prepare("INSERT INTO flags(conv,paused,leftchat) VALUES(?,?,?) ON "
                            "CONFLICT(conv) DO UPDATE SET "
                            "paused=excluded.paused,leftchat=excluded.leftchat"));
  return ins.bind(1, conv).bind(2, int64_t{paused ? 1 : 0}).bind(3, int64_t{left ? 1 : 0}).run();
}

// Moves the read mark to the conversation's highest rowid, or to 0 when it has no messages. The
// maximum is taken inside the insert itself, so no message can slip in between reading and storing
// it.
Status Store::mark_read(const std::string& conv) {
  std::lock_guard lock(mu_);
  CADREM_ASSIGN(Statement ins,
                db_.prepare("INSERT INTO flags(conv,readrow) VALUES(?,COALESCE((SELECT MAX(rowid) "
                            "FROM messages WHERE conv=?),0)) ON CONFLICT(conv) DO UPDATE SET "
                            "readrow=excluded.readrow"));
  return ins.bind(1, conv).bind(2, conv).run();
}

int64_t Store::unread(const std::string& conv) {
  // flags() takes mu_ itself, so it is called before the lock below. A mark_read that runs between
  // the two is not seen until the next call.
  const int64_t read_row = flags(conv).read_row;
  const std::string self_id = self().id;
  std::lock_guard lock(mu_);
  // Counts messages of others above the read mark. Rows 1 and 2 from a peer and row 3 of one's own
  // give 2 while the mark is 0.
  auto q = db_.prepare("SELECT COUNT(*) FROM messages WHERE conv=? AND author<>? AND rowid>?");
  if (!q) return 0;
  q->bind(1, conv).bind(2, self_id).bind(3, read_row);
  auto found = q->step();
  return found && *found ? q->int64(0) : 0;
}

// Gives 0 for a conversation without messages: an aggregate query yields one row even over
// nothing, and COALESCE turns its NULL into 0.
Result<int64_t> Store::newest_row(const std::string& conv) {
  std::lock_guard lock(mu_);
  CADREM_ASSIGN(Statement q,
                db_.prepare("SELECT COALESCE(MAX(rowid),0) FROM messages WHERE conv=?"));
  CADREM_TRY(q.bind(1, conv).row());
  return q.int64(0);
}

// ---- messages ----

// The stored message of an identifier, none when there is none; a row that does not open is
// "CHAT_INVALID_DATA". Its statement is done when it returns: a read still open on the connection
// when a write commits keeps SQLite from checkpointing, and the log then grows with every write.
Result<std::optional<Message>> Store::message_locked(const std::string& id) {
  CADREM_ASSIGN(Statement q, db_.prepare("SELECT sealed FROM messages WHERE id=?"));
  CADREM_ASSIGN(bool found, q.bind(1, id).step());
  if (!found) return std::optional<Message>();
  Message m;
  if (!decode(id, q.blob(0), m)) return fail(kErrInvalid, "stored message");
  return std::optional<Message>(std::move(m));
}

// The caller holds mu_. Conversation, author and sequence are stored beside the sealed value so
// that queries can filter and number without opening it. A sequence the author has already used is
// refused by the database.
Status Store::insert_message_locked(const Message& m) {
  CADREM_ASSIGN(Bytes sealed, seal(m.id, m));
  CADREM_ASSIGN(Statement ins,
                db_.prepare("INSERT INTO messages(id,conv,author,seq,sealed) VALUES(?,?,?,?,?)"));
  return ins.bind(1, m.id)
      .bind(2, m.conversation)
      .bind(3, m.author)
      .bind(4, m.sequence)
      .bind_blob(5, sealed)
      .run();
}

// Builds, signs and stores an own message. The number is one above the highest this author has in
// the conversation, and the lock is held from reading it to the insert, so two sends cannot take
// the same one.
Result<Message> Store::send(const Manifest& current, std::string_view body, const Clock& wall) {
  const Member self_member = self();
  std::lock_guard lock(mu_);
  Message m;
  {
    CADREM_ASSIGN(Statement q, db_.prepare("SELECT COALESCE(MAX(seq),0)+1 FROM messages WHERE "
                                           "conv=? AND author=?"));
    CADREM_TRY(q.bind(1, current.id).bind(2, self_member.id).row());
    m.sequence = q.int64(0);
  }
  m.id = random_id();
  m.conversation = current.id;
  m.author = self_member.id;
  m.epoch = current.epoch;
  m.created = format_rfc3339(wall.now());
  m.body = std::string(body);
  for (const Member& mm : current.members) {
    if (mm.id != self_member.id) m.targets.push_back(mm.id);
  }
  // Sorted before signing, so the list does not depend on the order of members in the manifest.
  std::sort(m.targets.begin(), m.targets.end());
  // The signature covers the fields set above, so any change to them has to come before this line.
  // The validity check follows because it needs the signature.
  CADREM_ASSIGN(m.signature, sign(m, identity_.private_key));
  if (m.targets.empty() || !m.valid(current)) return fail(kErrInvalid, "message");
  CADREM_TRY(insert_message_locked(m));
  return m;
}

// Stores a message from another member together with this member's receipt, and returns the
// receipt. A repeated delivery of the same content gets a receipt again, so a sender that missed
// the first answer can simply retry.
Result<Receipt> Store::receive(const Manifest& epoch, const Message& m,
                               const std::function<Status()>& admit) {
  const Member self_member = self();
  if (!m.valid(epoch) || !m.is_target(self_member.id)) {
    return fail(kErrDenied, "message not valid for this member");
  }
  const std::string hash = m.hash();
  std::lock_guard lock(mu_);
  CADREM_ASSIGN(Transaction tx, Transaction::begin(db_));
  CADREM_ASSIGN(std::optional<Message> stored, message_locked(m.id));
  if (!stored) {
    // Asked only for a message not yet stored, so a repeat is not put to it again. It runs with
    // mu_ held and the transaction open: it must not call a method that takes the lock, and its
    // error leaves nothing stored.
    if (admit) CADREM_TRY(admit());
    CADREM_TRY(insert_message_locked(m));
  } else if (stored->hash() != hash) {
    return fail(kErrInvalid, "message identifier stored with other content");
  }
  // Made and signed on each delivery, while the insert below keeps the row that is already there.
  Receipt r{m.id, hash, self_member.id, std::nullopt};
  CADREM_ASSIGN(r.signature, sign(r, identity_.private_key));
  CADREM_ASSIGN(Bytes sealed, seal(receipt_key(m.id, self_member.id), r));
  CADREM_ASSIGN(Statement ins, db_.prepare("INSERT INTO receipts(msg,peer,sealed) VALUES(?,?,?) "
                                           "ON CONFLICT(msg,peer) DO NOTHING"));
  CADREM_TRY(ins.bind(1, r.message).bind(2, r.member).bind_blob(3, sealed).run());
  CADREM_TRY(tx.commit());
  return r;
}

// A receipt for an unknown message gives the no-row error. Every mismatch after that gives the
// same denial, and a second receipt from one member succeeds without replacing the first.
Status Store::put_receipt(const Manifest& epoch, const Receipt& r) {
  std::lock_guard lock(mu_);
  CADREM_ASSIGN(std::optional<Message> found, message_locked(r.message));
  if (!found) return fail(kErrNoRow);
  const Message& stored = *found;
  const Member* member = epoch.find(r.member);
  // The manifest must be the one the message was sent under, because the member's public key is
  // taken from it. The null test has to stay first, since the signature check reads through the
  // pointer.
  if (member == nullptr || epoch.id != stored.conversation || epoch.epoch != stored.epoch ||
      !stored.is_target(r.member) || r.hash != stored.hash() ||
      !verify_own_signature(r, member->public_key)) {
    return fail(kErrDenied, "receipt does not match the message");
  }
  CADREM_ASSIGN(Bytes sealed, seal(receipt_key(r.message, r.member), r));
  CADREM_ASSIGN(Statement ins, db_.prepare("INSERT INTO receipts(msg,peer,sealed) VALUES(?,?,?) "
                                           "ON CONFLICT(msg,peer) DO NOTHING"));
  return ins.bind(1, r.message).bind(2, r.member).bind_blob(3, sealed).run();
}

// Puts back an own message that this store lacks, without making a receipt. Its sequence is kept,
// so send() goes on from there: after recovering number 7 as the highest, the next message is 8.
Status Store::recover_own(const Manifest& epoch, const Message& m) {
  if (m.author != self().id || !m.valid(epoch)) return fail(kErrDenied, "not an own message");
  std::lock_guard lock(mu_);
  CADREM_ASSIGN(std::optional<Message> stored, message_locked(m.id));
  if (!stored) return insert_message_locked(m);
  if (stored->hash() != m.hash()) {
    return fail(kErrInvalid, "message identifier stored with other content");
  }
  return {};
}

Result<std::vector<Record>> Store::records(const std::string& conv, int64_t after, int64_t limit) {
  std::lock_guard lock(mu_);
  return records_locked(conv, after, limit);
}

Result<std::vector<Record>> Store::records_locked(const std::string& conv, int64_t after,
                                                  int64_t limit) {
  // A limit of 0 becomes 1 and one of 500 becomes 100. The bound after is exclusive, so a reader
  // continues by passing the row of the last record it got.
  limit = std::clamp<int64_t>(limit, 1, 100);
  CADREM_ASSIGN(Statement q, db_.prepare("SELECT rowid,id,sealed FROM messages WHERE conv=? AND "
                                         "rowid>? ORDER BY rowid LIMIT ?"));
  q.bind(1, conv).bind(2, after).bind(3, limit);
  std::vector<Record> out;
  for (;;) {
    CADREM_ASSIGN(bool more, q.step());
    if (!more) return out;
    Record rec;
    rec.row = q.int64(0);
    CADREM_TRY(decode(q.text(1), q.blob(2), rec.message));
    out.push_back(std::move(rec));
  }
}

Result<std::vector<Receipt>> Store::receipts(const std::string& message_id) {
  std::lock_guard lock(mu_);
  return receipts_locked(message_id);
}

// The caller holds mu_. The query has no ORDER BY, so callers must not rely on the order of
// receipts.
Result<std::vector<Receipt>> Store::receipts_locked(const std::string& message_id) {
  CADREM_ASSIGN(Statement q, db_.prepare("SELECT peer,sealed FROM receipts WHERE msg=?"));
  q.bind(1, message_id);
  std::vector<Receipt> out;
  for (;;) {
    CADREM_ASSIGN(bool more, q.step());
    if (!more) return out;
    Receipt r;
    CADREM_TRY(decode(receipt_key(message_id, q.text(0)), q.blob(1), r));
    out.push_back(std::move(r));
  }
}

Result<Message> Store::message(const std::string& message_id) {
  std::lock_guard lock(mu_);
  CADREM_ASSIGN(Statement q, db_.prepare("SELECT sealed FROM messages WHERE id=?"));
  // A missing message is an error here, where message_locked returns an empty optional.
  CADREM_TRY(q.bind(1, message_id).row());
  Message m;
  CADREM_TRY(decode(message_id, q.blob(0), m));
  return m;
}

// Returns the page just before a row, oldest message first. The caller passes the page's cursor
// back to go further and must stop at an empty page, because any value below 1 starts again at the
// newest message.
Result<Page> Store::messages(const std::string& conv, int64_t before) {
  if (before < 1) before = kNoCursor;
  std::vector<Record> recs;
  {
    // The block frees the lock and the statement before receipts() takes the lock again for each
    // message. A receipt that arrives in between is counted, so the page is not one snapshot.
    std::lock_guard lock(mu_);
    // Descending order makes LIMIT keep the newest rows below the cursor. The list is turned round
    // afterwards, so its front is the lowest row and serves as the next cursor.
    CADREM_ASSIGN(Statement q, db_.prepare("SELECT rowid,id,sealed FROM messages WHERE conv=? AND "
                                           "rowid<? ORDER BY rowid DESC LIMIT ?"));
    q.bind(1, conv).bind(2, before).bind(3, kPageSize);
    for (;;) {
      CADREM_ASSIGN(bool more, q.step());
      if (!more) break;
      Record rec;
      rec.row = q.int64(0);
      CADREM_TRY(decode(q.text(1), q.blob(2), rec.message));
      recs.push_back(std::move(rec));
    }
  }
  std::reverse(recs.begin(), recs.end());
  Page page;
  if (!recs.empty()) page.cursor = recs.front().row;
  for (Record& rec : recs) {
    CADREM_ASSIGN(std::vector<Receipt> rs, receipts(rec.message.id));
    MessageView v;
    v.delivered = static_cast<int64_t>(rs.size());
    // Read before the message is moved into the view further down, which leaves the record's
    // targets unspecified.
    v.total = static_cast<int64_t>(rec.message.targets.size());
    for (const Receipt& r : rs) v.received_by.push_back(r.member);
    v.message = std::move(rec.message);
    page.views.push_back(std::move(v));
  }
  return page;
}

}  // namespace cadrem::chat
