/*
 * Checks password backups and account-bound backups by making them from a small store and
 * restoring them into another folder. The fixture fills the source store with one conversation, a
 * received message and a sent one; the tests then back it up, damage the blob or the database, and
 * restore. Refusals are judged by their error code and, in the shared helper, by the target and
 * its neighbours staying as they were. The blob is also opened from its raw offsets, so a change
 * of layout shows up even if backup and restore still agree with each other.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "chat/chat/store.h"
#include "chat/chat/testing/store_fixture.h"
#include "core/encoding.h"
#include "core/random.h"

namespace cadrem::chat {
namespace {

namespace fs = std::filesystem;
using platform::testing::read_text;

constexpr std::string_view kPassword = "correct horse battery";

class ChatBackup : public testing::StoreTest {
 protected:
  void SetUp() override {
    store = open("source device");
    ASSERT_TRUE(store);
    conv = testing::manifest(peer, {store->self()});
    ASSERT_TRUE(store->put_manifest(conv));
    incoming = testing::message(peer, conv, "hello from the peer");
    ASSERT_TRUE(store->receive(conv, incoming));
    auto sent = store->send(conv, "hello back", system_clock());
    ASSERT_TRUE(sent);
    outgoing = *sent;
  }

  std::string target() const { return home_.path("Restored"); }

  // Names in the folder that holds the target.
  std::set<std::string> beside_target() const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(fs::path(target()).parent_path())) {
      out.insert(e.path().filename().string());
    }
    return out;
  }

  // Maps file names to contents, so comparing two calls shows a file added, removed or changed. A
  // missing target and an empty one both give an empty map; beside_target tells those two apart.
  std::map<std::string, std::string> target_files() const {
    std::map<std::string, std::string> out;
    if (!fs::exists(target())) return out;
    for (const auto& e : fs::directory_iterator(target())) {
      out[e.path().filename().string()] = read_text(e.path().string());
    }
    return out;
  }

  // The backup's record, opened the way an independent reader would.
  std::string open_blob(const Bytes& blob, std::string_view password) {
    // Offsets and scrypt parameters are written out as numbers instead of sharing the constants of
    // the code under test, so a change there fails here.
    auto key = crypto::scrypt(as_bytes(password), ByteView(blob).subspan(21, 16), 32768, 8, 1, 32);
    auto aead = crypto::AesGcm::create(*key);
    auto plain = aead->open(ByteView(blob).subspan(37, 12), ByteView(blob).subspan(49),
                            ByteView(blob).first(49));
    return plain ? std::string(plain->chars()) : std::string();
  }

  // Seals a record into the source store's database as the store itself would.
  std::string sealed_hex(const std::string& json, const std::string& key) {
    // The result is nonce, ciphertext and tag in hex, ready for an SQL X'' literal. key is the
    // associated data that ties the value to its row: the message id, or for a receipt the message
    // id and the peer joined by a slash.
    auto aead = crypto::AesGcm::create(store->identity().storage);
    Bytes nonce = random_bytes(12);
    auto ct = aead->seal(nonce, as_bytes(json), as_bytes(key));
    nonce.insert(nonce.end(), ct->begin(), ct->end());
    return hex_encode(nonce);
  }

  // Compares the target's files and the names around it before and after a restore with the right
  // password, so a stray staging or previous folder fails the test as well as a wrong code does.
  void expect_refused(const Bytes& blob, std::string_view code) {
    const auto before = target_files();
    const auto names = beside_target();
    auto r = restore(target(), blob, kPassword);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(code)) << r.error().text();
    EXPECT_EQ(target_files(), before);
    EXPECT_EQ(beside_target(), names);
  }

  std::unique_ptr<Store> store;
  Identity peer = testing::identity("peer");
  Manifest conv;
  Message incoming;
  Message outgoing;
};

TEST_F(ChatBackup, TheBlobAndItsRecord) {
  auto blob = store->backup(kPassword);
  ASSERT_TRUE(blob) << blob.error().text();
  EXPECT_EQ(as_chars(ByteView(*blob).first(21)), "CADREM-CHAT-BACKUP-1\n");
  const std::string record = open_blob(*blob, kPassword);
  ASSERT_FALSE(record.empty());
  EXPECT_EQ(blob->size(), 49 + record.size() + 16);
  auto v = json::parse(record);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->members[0].first, "version");
  EXPECT_EQ(v->find("version")->text, "1");
  EXPECT_EQ(v->find("identity")->find("name")->text, "source device");
  auto db = base64_decode(v->find("database")->text);
  ASSERT_TRUE(db);
  // The length 16 is given because the SQLite file header ends in a NUL byte, which a string_view
  // made from the literal alone would cut off.
  EXPECT_EQ(as_chars(ByteView(*db).first(16)), std::string_view("SQLite format 3\0", 16));

  auto again = store->backup(kPassword);
  ASSERT_TRUE(again);
  // Two backups of the same data under the same password must differ in salt, nonce and
  // ciphertext, since repeating a key and nonce pair would break GCM.
  EXPECT_NE(Bytes(blob->begin() + 21, blob->begin() + 37),
            Bytes(again->begin() + 21, again->begin() + 37));
  EXPECT_NE(Bytes(blob->begin() + 37, blob->begin() + 49),
            Bytes(again->begin() + 37, again->begin() + 49));
  EXPECT_NE(Bytes(blob->begin() + 49, blob->end()), Bytes(again->begin() + 49, again->end()));

  for (const auto& e : fs::directory_iterator(chat_dir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".snapshot-")) << e.path();
  }
}

TEST_F(ChatBackup, PasswordLengths) {
  // One below and one above the allowed range of 12 to 1024; the lengths 1024 and 12 used further
  // down are its ends.
  for (size_t n : {size_t{11}, size_t{1025}}) {
    const std::string pw(n, 'p');
    EXPECT_TRUE(store->backup(pw).error().is("CHAT_BACKUP_PASSWORD_LENGTH")) << n;
  }
  auto blob = store->backup(std::string(1024, 'p'));
  ASSERT_TRUE(blob);
  for (size_t n : {size_t{11}, size_t{1025}}) {
    EXPECT_TRUE(
        restore(target(), *blob, std::string(n, 'p')).error().is("CHAT_BACKUP_PASSWORD_LENGTH"))
        << n;
  }
  EXPECT_TRUE(restore(target(), *blob, std::string(1024, 'p')));
  auto twelve = store->backup(std::string(12, 'p'));
  ASSERT_TRUE(twelve);
  EXPECT_FALSE(open_blob(*twelve, std::string(12, 'p')).empty());
}

TEST_F(ChatBackup, DamagedBlobsAndWrongPasswords) {
  auto blob = store->backup(kPassword);
  ASSERT_TRUE(blob);
  // 64 bytes are the header and 15 more, one short of a tag, so the size test refuses them. 65
  // bytes pass it and fail in decryption instead, which gives the other code.
  expect_refused(Bytes(blob->begin(), blob->begin() + 64), "CHAT_INVALID_DATA");
  expect_refused(Bytes(blob->begin(), blob->begin() + 65), "CHAT_BACKUP_PASSWORD_OR_DATA");
  Bytes magic = *blob;
  // Turns the R of CADREM into r and leaves the size alone.
  magic[3] ^= 0x20;
  expect_refused(magic, "CHAT_INVALID_DATA");
  // These are the first and last bytes of the salt and of the nonce, the first byte of the
  // ciphertext and the last of the tag. A changed salt also yields another key.
  for (size_t at : {size_t{21}, size_t{36}, size_t{37}, size_t{48}, size_t{49}, blob->size() - 1}) {
    Bytes changed = *blob;
    changed[at] ^= 1;
    expect_refused(changed, "CHAT_BACKUP_PASSWORD_OR_DATA");
  }
  const auto names = beside_target();
  // Sixteen characters are within the limits, so this reaches decryption and is not refused for
  // its length.
  auto wrong = restore(target(), *blob, "not the password");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is("CHAT_BACKUP_PASSWORD_OR_DATA"));
  EXPECT_EQ(beside_target(), names);
}

TEST_F(ChatBackup, RestoreSwapsInTheBackupAndKeepsThePreviousFolder) {
  auto blob = store->backup(kPassword);
  ASSERT_TRUE(blob);
  const std::string source_id = store->self().id;

  // Into a folder that does not exist yet: no previous folder.
  ASSERT_TRUE(restore(target(), *blob, kPassword));
  for (const std::string& name : beside_target()) {
    EXPECT_FALSE(name.starts_with("Restored.previous-")) << name;
    EXPECT_FALSE(name.starts_with(".chat-restore-")) << name;
  }
  // Over an existing store of another identity.
  fs::remove_all(target());
  {
    // The inner scope destroys this store before restore moves its folder away.
    auto other = Store::open(target(), "other device");
    ASSERT_TRUE(other);
  }
  // Read before the restore, to show later that the folder moved aside is the old one.
  const std::string old_identity = read_text(target() + "/identity.dpapi");
  ASSERT_TRUE(restore(target(), *blob, kPassword));
  std::vector<std::string> previous;
  for (const std::string& name : beside_target()) {
    EXPECT_FALSE(name.starts_with(".chat-restore-")) << name;
    if (name.starts_with("Restored.previous-")) previous.push_back(name);
  }
  ASSERT_EQ(previous.size(), 1u);
  const std::string suffix = previous[0].substr(std::string("Restored.previous-").size());
  EXPECT_EQ(suffix.size(), 32u);
  EXPECT_TRUE(hex_decode(suffix, true));
  EXPECT_EQ(read_text(home_.path(previous[0]) + "/identity.dpapi"), old_identity);

  // The folder already has an identity, so the name passed here must have no effect; the check for
  // "source device" below proves it.
  auto restored = Store::open(target(), "ignored");
  ASSERT_TRUE(restored) << restored.error().text();
  EXPECT_EQ((*restored)->self().id, source_id);
  EXPECT_EQ((*restored)->identity().name, "source device");
  auto page = (*restored)->messages(conv.id, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->views.size(), 2u);
  EXPECT_EQ(page->views[0].message.body, "hello from the peer");
  EXPECT_EQ(page->views[0].delivered, 1);
}

TEST_F(ChatBackup, InconsistentBackupsLeaveTheTargetUnchanged) {
  { ASSERT_TRUE(Store::open(target(), "target device")); }
  struct Case {
    std::string what;
    std::string script;
    std::string code;
  };
  const std::string self_id = store->self().id;
  // A receipt, validly sealed, by the author of the message (not one of its targets).
  Receipt by_author{incoming.id, incoming.hash(), peer.member().id, std::nullopt};
  // The signature is genuine, so the receipt has to be refused for who made it and not for a bad
  // signature.
  testing::sign_with(by_author, peer);
  // A message of epoch 2, which has no membership record.
  Manifest epoch2 = testing::next_epoch(conv, peer, conv.members);
  // The stored chain ends at epoch 1, as epoch2 is not put into the store, so this message points
  // beyond it.
  Message later = testing::message(peer, epoch2, "from a missing epoch", 2);
  const std::vector<Case> cases = {
      {"schema version 2", "PRAGMA user_version=2;", "CHAT_DATABASE_VERSION"},
      {"a receipt by a non-target",
       "INSERT INTO receipts(msg,peer,sealed) VALUES('" + incoming.id + "','" + peer.member().id +
           "',X'" + sealed_hex(canonical_json(by_author), incoming.id + "/" + peer.member().id) +
           "');",
       "CHAT_INVALID_DATA"},
      {"a message of a missing epoch",
       "INSERT INTO messages(id,conv,author,seq,sealed) VALUES('" + later.id + "','" + conv.id +
           "','" + later.author + "',2,X'" + sealed_hex(canonical_json(later), later.id) + "');",
       "CHAT_INVALID_DATA"},
  };
  for (const Case& c : cases) {
    sql(c.script);
    // backup copies the database without validating it, so the inconsistency reaches the blob and
    // restore must find it.
    auto blob = store->backup(kPassword);
    ASSERT_TRUE(blob) << c.what;
    SCOPED_TRACE(c.what);
    expect_refused(*blob, c.code);
    // Undoes the case, so that the next one fails for its own reason alone.
    sql("PRAGMA user_version=1;");
    sql("DELETE FROM receipts WHERE peer='" + peer.member().id +
        "'; DELETE FROM messages WHERE id='" + later.id + "';");
  }
}

TEST_F(ChatBackup, ASnapshotAbove128MiBIsRefusedAndRemoved) {
  // The big row is live data, so VACUUM INTO copies it and the snapshot exceeds 128 MiB. The
  // refusal comes after the file exists, which is why its removal is checked too.
  sql("CREATE TABLE big(b BLOB); INSERT INTO big VALUES(zeroblob(129*1024*1024));");
  auto r = store->backup(kPassword);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is("CHAT_BACKUP_TOO_LARGE")) << r.error().text();
  for (const auto& e : fs::directory_iterator(chat_dir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".snapshot-")) << e.path();
  }
}

TEST_F(ChatBackup, LocalBackupsAreBoundToTheAccount) {
  auto local = store->local_backup();
  ASSERT_TRUE(local) << local.error().text();
  auto v = json::parse(*local);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->members.size(), 3u);
  EXPECT_EQ(v->members[0].first, "localVersion");
  EXPECT_EQ(v->members[1].first, "key");
  EXPECT_EQ(v->members[2].first, "data");

  for (std::string bad :
       {std::string("{"), std::string(R"({"localVersion":2,"key":"","data":""})")}) {
    EXPECT_TRUE(restore_local(target(), as_bytes(bad)).error().is("CHAT_LOCAL_BACKUP_INVALID"))
        << bad;
  }
  EXPECT_TRUE(restore_local(target(), as_bytes(R"({"localVersion":1,"key":"","data":""})"))
                  .error()
                  .is("CHAT_LOCAL_BACKUP_ACCOUNT"));

  { ASSERT_TRUE(Store::open(target(), "target device")); }
  // The key inside the backup was protected for the first account, so unwrapping it fails and the
  // target is not touched.
  home_.switch_to("another-account");
  const auto before = target_files();
  auto other = restore_local(target(), *local);
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is("CHAT_LOCAL_BACKUP_ACCOUNT")) << other.error().text();
  EXPECT_EQ(target_files(), before);
}

TEST_F(ChatBackup, ALocalBackupRestoresUnderTheSameAccount) {
  auto local = store->local_backup();
  ASSERT_TRUE(local);
  ASSERT_TRUE(restore_local(target(), *local));
  auto restored = Store::open(target(), "x");
  ASSERT_TRUE(restored);
  EXPECT_EQ((*restored)->self().id, store->self().id);
}

}  // namespace
}  // namespace cadrem::chat
