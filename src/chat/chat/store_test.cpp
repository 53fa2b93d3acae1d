/*
 * Checks how the store opens, protects and keeps its files: identity, schema, file modes, log size
 * and sealed rows. Tests open a store in a folder of their own, often close it, alter the files or
 * rows from outside, and open or read again. Where an open must fail, they check the error code,
 * and some also check that the files are unchanged. The later tests reach into the database with
 * plain SQL to see what is readable and what no longer opens after being moved.
 */
#include "chat/chat/store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "chat/chat/testing/store_fixture.h"

namespace cadrem::chat {
namespace {

namespace fs = std::filesystem;
using platform::testing::mode_of;
using platform::testing::read_text;
using platform::testing::write_text;

// Adds a copy of the whole folder to the shared fixture, so that a test can show a failed open
// neither changed, added nor removed a file.
class ChatStore : public testing::StoreTest {
 protected:
  // Every file in the chat folder with its contents.
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(chat_dir())) {
      out[e.path().filename().string()] = read_text(e.path().string());
    }
    return out;
  }
};

TEST_F(ChatStore, AFreshStoreHasItsFilesAndSchema) {
  auto store = open("laptop");
  ASSERT_TRUE(store);
  EXPECT_EQ(mode_of(chat_dir()), 0700u);
  // The folder is closed to others and each file in it is readable and writable by its owner only.
  EXPECT_EQ(mode_of(chat_dir() + "/identity.dpapi"), 0600u);
  // The database and the two files SQLite keeps beside it, under the usual umask.
  for (const char* name : {"/chat.db", "/chat.db-wal", "/chat.db-shm"}) {
    EXPECT_EQ(mode_of(chat_dir() + name), 0600u) << name;
  }
  EXPECT_EQ(sql("PRAGMA user_version;"), "1");
  EXPECT_EQ(sql("PRAGMA journal_mode;"), "wal");
  // SQLite's own entries, such as its automatic indexes, are filtered out, leaving the store's
  // tables and its one named index.
  EXPECT_EQ(sql("SELECT name FROM sqlite_master WHERE type IN ('table','index') AND name NOT "
                "LIKE 'sqlite_%' ORDER BY name;"),
            "connection_policy\nflags\nmanifests\nmessages\nmessages_conv\nprofiles\nreceipts");
  EXPECT_EQ(store->identity().name, "laptop");
  EXPECT_TRUE(store->identity().valid());
  // The identity file holds no key in the clear.
  const std::string file = read_text(chat_dir() + "/identity.dpapi");
  // The field name stands for the whole plain text: the identity is JSON with a member called
  // private, so finding that word would mean it was written unprotected.
  EXPECT_EQ(file.find("private"), std::string::npos);
  EXPECT_TRUE(store->close());
  EXPECT_TRUE(store->close());  // a second close reports nothing
}

TEST_F(ChatStore, ReopeningKeepsTheIdentityAndItsName) {
  std::string id;
  {
    auto store = open("first");
    ASSERT_TRUE(store);
    id = store->self().id;
  }
  auto again = open("second");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->self().id, id);
  // The name passed to open() counts only when the identity is created. Later opens keep the one
  // stored with the keys.
  EXPECT_EQ(again->identity().name, "first");
}

// Each case starts from a store that opened properly, then spoils only the identity file. The
// database is there throughout, so opening must not treat the folder as new and make fresh keys.
TEST_F(ChatStore, IdentityFileRefusals) {
  struct Case {
    std::string what;
    std::function<void()> prepare;
    std::string code;
  };
  // The first case prepares nothing, since the loop has already removed the identity file. The two
  // sizes stand on either side of the limit, and the different codes show that the smaller file
  // was read and the larger one was not accepted at all.
  std::vector<Case> cases = {
      {"database without identity", [] {}, "CHAT_KEY_MISSING"},
      {"16,385 bytes", [&] { write_text(chat_dir() + "/identity.dpapi", std::string(16385, 'x')); },
       "CHAT_INVALID_DATA"},
      {"16,384 bytes are read (and do not open)",
       [&] { write_text(chat_dir() + "/identity.dpapi", std::string(16384, 'x')); },
       "CHAT_KEY_UNAVAILABLE"},
      {"empty", [&] { write_text(chat_dir() + "/identity.dpapi", ""); }, "CHAT_KEY_INVALID"},
  };
  for (const Case& c : cases) {
    fs::remove_all(chat_dir());
    {
      // Opened in a block of its own, so the store is gone before its files are touched.
      auto store = open();
      ASSERT_TRUE(store);
    }
    fs::remove(chat_dir() + "/identity.dpapi");
    c.prepare();
    auto before = snapshot();
    auto r = Store::open(chat_dir(), "x");
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().is(c.code)) << c.what << ": " << r.error().text();
    // A refused open leaves every file as it was, and above all writes no new identity over the
    // unreadable one.
    EXPECT_EQ(snapshot(), before) << c.what;
  }
}

TEST_F(ChatStore, AnIdentityOfAnotherAccountDoesNotOpen) {
  { ASSERT_TRUE(open()); }
  // The files stay the same and only the account changes, so the failure comes from the protection
  // of the key, not from its content.
  home_.switch_to("other-user");
  auto r = Store::open(chat_dir(), "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is("CHAT_KEY_UNAVAILABLE")) << r.error().text();
}

TEST_F(ChatStore, AnIdentityThatIsNotValidJsonOrKeys) {
  fs::create_directories(chat_dir());
  for (std::string plain :
       {std::string("not json"),
        std::string(R"({"private":"AAAA","exchange":"","storage":"","name":""})")}) {
    // Protected properly first, so that opening gets past that step and fails on what is inside:
    // text that is not JSON, then JSON whose keys are not valid.
    auto sealed = protect_key(as_bytes(plain));
    ASSERT_TRUE(sealed);
    write_text(chat_dir() + "/identity.dpapi", to_string(*sealed));
    auto r = Store::open(chat_dir(), "x");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is("CHAT_INVALID_DATA")) << r.error().text();
  }
}

TEST_F(ChatStore, ALeftoverTemporaryIdentityDoesNotStopTheNextOpen) {
  // What an interrupted first open leaves: a partial temporary file and nothing else.
  fs::create_directories(chat_dir());
  // No database is present, unlike in the refusal cases, so the folder still counts as new and an
  // identity is created beside the leftover.
  write_text(chat_dir() + "/.identity-12345.tmp", "partial");
  auto store = open("device");
  ASSERT_TRUE(store);
  EXPECT_TRUE(store->identity().valid());
  EXPECT_TRUE(fs::exists(chat_dir() + "/identity.dpapi"));
}

TEST_F(ChatStore, DatabaseFilesLeftOpenToOthersAreNarrowedOnOpen) {
  std::string id;
  {
    auto store = open();
    ASSERT_TRUE(store);
    id = store->self().id;
    // What an older version left after a crash: the three files as SQLite made them.
    fs::copy(chat_dir(), home_.path("older"));
  }
  // The copy was taken while the store was open, because SQLite removes the log and the shared
  // memory file when the last connection closes. All three are then opened to other users before
  // the second open.
  for (const char* name : {"/chat.db", "/chat.db-wal", "/chat.db-shm"}) {
    ASSERT_TRUE(fs::exists(home_.path("older") + name)) << name;
    ::chmod((home_.path("older") + name).c_str(), 0644);
  }
  auto again = Store::open(home_.path("older"), "x");
  ASSERT_TRUE(again) << again.error().text();
  // The same identity shows that the copied folder was really opened and not set up anew.
  EXPECT_EQ((*again)->self().id, id);
  for (const char* name : {"/chat.db", "/chat.db-wal", "/chat.db-shm"}) {
    EXPECT_EQ(mode_of(home_.path("older") + name), 0600u) << name;
  }
}

// Messages near the body limit, written while the page reads beside them (the snapshot's one
// read outside the store's lock): the log is checkpointed and cut back, not left at its peak.
TEST_F(ChatStore, ABurstOfWritesLeavesASmallLog) {
  auto store = open();
  ASSERT_TRUE(store);
  Identity peer = testing::identity();
  Manifest m = testing::manifest(store->identity(), {peer.member()});
  ASSERT_TRUE(store->put_manifest(m));
  std::atomic<bool> done{false};
  // Reads every millisecond from a second thread while messages are written, since a read in
  // progress can hold up a checkpoint and let the log grow.
  std::thread reader([&] {
    while (!done) {
      EXPECT_TRUE(store->newest_row(m.id));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  const std::string body(3900, 'w');
  // Used only in the message of the last check, to show how far the log had grown if it ends too
  // large.
  uintmax_t peak = 0;
  // Some 5 MiB of log when nothing is checkpointed.
  for (int i = 0; i < 160; ++i) {
    ASSERT_TRUE(store->send(m, body, system_clock()));
    peak = std::max(peak, fs::file_size(db_path() + "-wal"));
  }
  done = true;
  // The reader must be joined before the function ends, and the send after it gives the store one
  // more write with no reader beside it.
  reader.join();
  ASSERT_TRUE(store->send(m, body, system_clock()));
  // The bound is 614,400 bytes. The 161 bodies of 3900 characters come to 627,900, so the file
  // passes it only when nearly all have moved from the log into the database.
  EXPECT_GT(fs::file_size(db_path()), uintmax_t{600} << 10);
  // The bound is 2 MiB, well below what the log would reach if it were never checkpointed.
  EXPECT_LE(fs::file_size(db_path() + "-wal"), uintmax_t{2} << 20) << "peak " << peak;
}

TEST_F(ChatStore, SchemaVersionAboveOneIsLeftUntouched) {
  { ASSERT_TRUE(open()); }
  // Raised from outside to a version this store does not know. The open must refuse it before
  // writing, which the comparison of the file's bytes confirms.
  sql("PRAGMA user_version=2;");
  const std::string before = read_text(db_path());
  auto r = Store::open(chat_dir(), "x");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is("CHAT_DATABASE_VERSION"));
  EXPECT_EQ(sql("PRAGMA user_version;"), "2");
  EXPECT_EQ(read_text(db_path()), before);
}

TEST_F(ChatStore, AFlagsTableWithoutArchivedIsMigratedOnce) {
  { ASSERT_TRUE(open()); }
  // Rebuilds the table without the archived column and with two rows, so that the migration has
  // existing values to keep.
  sql("DROP TABLE flags; CREATE TABLE flags(conv TEXT PRIMARY KEY,paused INTEGER NOT NULL DEFAULT "
      "0,leftchat INTEGER NOT NULL DEFAULT 0,readrow INTEGER NOT NULL DEFAULT 0); INSERT INTO "
      "flags(conv,paused) VALUES('a',1),('b',0);");
  { ASSERT_TRUE(open()); }
  // Both rows keep their paused value and get 0 for archived.
  EXPECT_EQ(sql("SELECT conv,paused,archived FROM flags ORDER BY conv;"), "a|1|0\nb|0|0");
  // The stored table definition is compared as text, so a second open that altered the table again
  // would show up here.
  const std::string schema = sql("SELECT sql FROM sqlite_master WHERE name='flags';");
  { ASSERT_TRUE(open()); }
  EXPECT_EQ(sql("SELECT sql FROM sqlite_master WHERE name='flags';"), schema);
  EXPECT_EQ(sql("PRAGMA user_version;"), "1");
}

TEST_F(ChatStore, RowsAreSealedAndBoundToTheirRow) {
  auto store = open();
  ASSERT_TRUE(store);
  Identity peer = testing::identity("Zebedee");
  Identity third = testing::identity("third");
  Manifest m = testing::manifest(store->identity(), {peer.member(), third.member()}, "group",
                                 "Quintessence");
  ASSERT_TRUE(store->put_manifest(m));
  auto mine = store->send(m, "the secret body", system_clock());
  ASSERT_TRUE(mine) << mine.error().text();
  auto other = store->send(m, "another body", system_clock());
  ASSERT_TRUE(other);
  Message theirs = testing::message(peer, m, "their body");
  ASSERT_TRUE(store->receive(m, theirs));
  Receipt r1{mine->id, mine->hash(), peer.member().id, std::nullopt};
  testing::sign_with(r1, peer);
  ASSERT_TRUE(store->put_receipt(m, r1));

  // Names, keys, bodies and signatures exist only sealed.
  const std::string dump = sql(".dump");
  // The dump covers every table as SQL text. The member's name, the conversation's name and the
  // creation time are looked for as well as the bodies.
  for (const std::string& secret : {std::string("secret body"), std::string("their body"),
                                    std::string("Zebedee"), m.name, mine->created}) {
    EXPECT_EQ(dump.find(secret), std::string::npos) << secret;
  }
  // The dump writes blobs as hexadecimal, where a plain search would miss a body, so the sealed
  // bytes are searched directly too.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM messages WHERE instr(sealed, 'secret') > 0;"), "0");

  // A receipt's sealed value copied into another member's receipt row no longer opens.
  const std::string mine_id = mine->id;
  // The value itself is untouched and only the peer column differs. It fails because receipts are
  // opened under a name made of the message and that column.
  sql("INSERT INTO receipts(msg,peer,sealed) SELECT msg,'" + third.member().id +
      "',sealed FROM receipts WHERE msg='" + mine_id + "' AND peer='" + peer.member().id + "';");
  auto rs = store->receipts(mine_id);
  ASSERT_FALSE(rs);
  EXPECT_TRUE(rs.error().is("CHAT_INVALID_DATA"));
  // A message's value in another message's row, or an altered byte, does not open either.
  sql("UPDATE messages SET sealed=(SELECT sealed FROM messages WHERE id='" + mine_id +
      "') WHERE id='" + other->id + "';");
  // Messages are opened under their identifier, so a value that is valid in its own row is refused
  // in another.
  auto moved = store->message(other->id);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(moved.error().is("CHAT_INVALID_DATA"));
  // Replaces the 21st byte and keeps the length, so the value is altered but not cut short.
  sql("UPDATE manifests SET sealed=substr(sealed,1,20) || X'00' || substr(sealed,22);");
  auto altered = store->manifests();
  ASSERT_FALSE(altered);
  EXPECT_TRUE(altered.error().is("CHAT_INVALID_DATA"));
}

TEST_F(ChatStore, TwoSealsOfOneRecordDiffer) {
  auto store = open();
  ASSERT_TRUE(store);
  Identity peer = testing::identity();
  Manifest m = testing::manifest(store->identity(), {peer.member()});
  ASSERT_TRUE(store->put_manifest(m));
  // The same policy is saved twice with the same time, so any difference between the two stored
  // values comes from the sealing and not from the content.
  ASSERT_TRUE(store->set_connection_expiry(m.id, "permanent", 1000));
  const std::string first = sql("SELECT hex(sealed) FROM connection_policy;");
  ASSERT_TRUE(store->set_connection_expiry(m.id, "permanent", 1000));
  const std::string second = sql("SELECT hex(sealed) FROM connection_policy;");
  EXPECT_NE(first, second);
  auto p = store->connection_policy(m.id);
  ASSERT_TRUE(p);
  // The second save replaced the first and still opens to the same content, although its bytes
  // differ.
  EXPECT_EQ(p->saved_at, 1000);
}

}  // namespace
}  // namespace cadrem::chat
