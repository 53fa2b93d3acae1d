/*
 * Checks the rules the store enforces between manifests, messages, receipts and flags, using real
 * signatures and a real database. Each test builds a conversation from up to three identities,
 * passes it to the store's methods, and then looks at the returned error code or at the rows
 * through plain SQL. Altered records are mostly signed again after the change, so that a refusal
 * comes from the rule under test and not from a broken signature. Row counts after a refusal show
 * that nothing was left behind.
 */
#include <gtest/gtest.h>

#include "chat/chat/store.h"
#include "chat/chat/testing/store_fixture.h"

namespace cadrem::chat {
namespace {

using testing::sign_with;

// The store under test belongs to self, while peer and third exist only as keys that sign what
// they would have sent.
class ChatStoreOps : public testing::StoreTest {
 protected:
  void SetUp() override {
    store = open();
    ASSERT_TRUE(store);
    // The identity is created by the store when it opens, so self can only be filled in here. The
    // clone lets tests sign as the store's owner.
    self = store->identity().clone();
  }

  // A conversation of self, peer and third (owned by self unless `owner` says otherwise).
  Manifest conversation(const Identity* owner = nullptr) {
    // The owner is handed to the manifest separately, so it is left out of the others. With peer
    // as owner, the others are self and third.
    const Identity& o = owner ? *owner : self;
    std::vector<Member> others;
    for (const Identity* i : {&self, &peer, &third}) {
      if (i != &o) others.push_back(i->member());
    }
    Manifest m = testing::manifest(o, others);
    EXPECT_TRUE(store->put_manifest(m));
    return m;
  }

  // Signs with the key of whoever is passed, member or not, so that tests can also make
  // well-signed receipts from people who may not give one.
  Receipt receipt_by(const Identity& who, const Message& m) {
    Receipt r{m.id, m.hash(), who.member().id, std::nullopt};
    sign_with(r, who);
    return r;
  }

  std::unique_ptr<Store> store;
  Identity self;
  Identity peer = testing::identity("peer");
  Identity third = testing::identity("third");
};

TEST_F(ChatStoreOps, ManifestChains) {
  Manifest m1 = conversation();
  // A copy of what is stored writes nothing.
  const std::string before = sql("SELECT hex(sealed) FROM manifests;");
  // The sealed bytes are compared rather than the content, since sealing the same manifest again
  // would give other bytes and so reveal a rewrite.
  EXPECT_TRUE(store->put_manifest(m1));
  EXPECT_EQ(sql("SELECT hex(sealed) FROM manifests;"), before);

  // Another epoch 1, even with the same members in another order, conflicts.
  Manifest reordered = m1;
  std::swap(reordered.members[1], reordered.members[2]);
  sign_with(reordered, self);
  // Epoch 1 is already stored and the new order gives another hash, so this is a conflict, not a
  // repeat.
  EXPECT_TRUE(store->put_manifest(reordered).error().is("CHAT_MEMBERSHIP_CONFLICT"));

  Manifest m2 = testing::next_epoch(m1, self, {self.member(), peer.member()});
  Manifest m3 = testing::next_epoch(m2, self, {self.member()});
  // Only epoch 1 is stored, so epoch 3 skips one. The same m3 is accepted further down once m2 is
  // in place.
  EXPECT_TRUE(store->put_manifest(m3).error().is("CHAT_MEMBERSHIP_GAP"));

  // Variants of the next epoch that each break one link to the stored chain. The first three are
  // signed again, the third by the owner it claims.
  struct Case {
    std::string what;
    Manifest m;
  };
  Manifest bad_previous = m2;
  bad_previous.previous = m3.hash();
  sign_with(bad_previous, self);
  Manifest other_kind = m2;
  other_kind.kind = "private";
  sign_with(other_kind, self);
  Manifest other_owner = m2;
  other_owner.owner = peer.member().id;
  sign_with(other_owner, peer);
  // One bit of the signature is flipped below and the manifest is not signed again, so its content
  // is still that of m2.
  Manifest unsigned_m2 = m2;
  (*unsigned_m2.signature)[0] ^= 1;
  for (const Case& c : std::vector<Case>{{"previous", bad_previous},
                                         {"kind", other_kind},
                                         {"owner", other_owner},
                                         {"signature", unsigned_m2}}) {
    auto r = store->put_manifest(c.m);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().is("CHAT_INVALID_DATA")) << c.what;
  }
  Manifest first_with_previous = testing::manifest(self, {peer.member()});
  first_with_previous.previous = m1.hash();
  sign_with(first_with_previous, self);
  EXPECT_TRUE(store->put_manifest(first_with_previous).error().is("CHAT_INVALID_DATA"));

  // The true m2 still fits as epoch 2, which shows that none of the refused variants was stored in
  // its place.
  ASSERT_TRUE(store->put_manifest(m2));
  ASSERT_TRUE(store->put_manifest(m3));
  auto all = store->manifests();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->at(m1.id).size(), 3u);
  EXPECT_EQ(all->at(m1.id)[2].hash(), m3.hash());
}

TEST_F(ChatStoreOps, AtMost64Conversations) {
  std::vector<Manifest> stored;
  for (int i = 0; i < 64; ++i) {
    stored.push_back(testing::manifest(self, {peer.member()}));
    ASSERT_TRUE(store->put_manifest(stored.back())) << i;
  }
  auto r = store->put_manifest(testing::manifest(self, {peer.member()}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is("CHAT_CONVERSATION_LIMIT"));
  // At the limit a new conversation is refused, but one already stored still takes its second
  // epoch.
  EXPECT_TRUE(store->put_manifest(testing::next_epoch(stored[5], self, {self.member()})));
}

TEST_F(ChatStoreOps, SendNumbersOwnMessages) {
  Manifest m = conversation();
  for (int64_t seq : {1, 2, 3}) {
    auto sent = store->send(m, "message " + std::to_string(seq), system_clock());
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(sent->sequence, seq);
    EXPECT_TRUE(sent->valid(m));
    EXPECT_EQ(sent->targets.size(), 2u);
  }
  // Empty, blank and 4001 characters: bodies that the message's own validity check turns down
  // after signing.
  for (std::string body : {std::string(""), std::string(" \n "), std::string(4001, 'x')}) {
    EXPECT_TRUE(store->send(m, body, system_clock()).error().is("CHAT_INVALID_DATA")) << body.size();
  }
  // With self as the only member there are no targets, and send() refuses a message that nobody
  // would receive.
  Manifest alone = testing::manifest(self, {});
  ASSERT_TRUE(store->put_manifest(alone));
  EXPECT_TRUE(store->send(alone, "hello?", system_clock()).error().is("CHAT_INVALID_DATA"));
  // The three accepted messages remain the only rows, so the refused ones never reached the
  // insert.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM messages;"), "3");
}

TEST_F(ChatStoreOps, ReceiveStoresOnceAndAnswersWithOneReceipt) {
  Manifest m = conversation(&peer);
  Message msg = testing::message(peer, m, "hello");
  auto r1 = store->receive(m, msg);
  ASSERT_TRUE(r1) << r1.error().text();
  auto r2 = store->receive(m, msg);
  ASSERT_TRUE(r2);
  // The second answer must match the first in full, signature included, although receive() builds
  // the receipt again.
  EXPECT_EQ(canonical_json(*r1), canonical_json(*r2));
  EXPECT_EQ(r1->hash, msg.hash());
  EXPECT_TRUE(verify_own_signature(*r1, self.member().public_key));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM messages;"), "1");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM receipts;"), "1");

  // The same identifier with another body.
  Message changed = msg;
  changed.body = "changed";
  sign_with(changed, peer);
  // The changed message is validly signed, so it passes the validity check and is stopped by the
  // hash comparison with the stored one.
  EXPECT_TRUE(store->receive(m, changed).error().is("CHAT_INVALID_DATA"));

  // A sequence number the author already used: the database refuses, nothing is stored.
  Message taken = testing::message(peer, m, "again", msg.sequence);
  // The identifier is new, so the message gets as far as the insert. The failure there ends the
  // transaction, and no receipt is written either.
  auto dup = store->receive(m, taken);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().is("CHAT_DATABASE_FAILED")) << dup.error().text();
  EXPECT_EQ(sql("SELECT COUNT(*) FROM messages;"), "1");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM receipts;"), "1");

  // Not valid, or not addressed to this member.
  Manifest without_self = testing::manifest(peer, {third.member()});
  EXPECT_TRUE(store->receive(without_self, testing::message(peer, without_self, "x"))
                  .error()
                  .is("CHAT_ACCESS_DENIED"));
  // Number 2 is still free and the body changes after signing, so only the signature can be the
  // reason for the refusal.
  Message forged = testing::message(peer, m, "x", 2);
  forged.body = "y";
  EXPECT_TRUE(store->receive(m, forged).error().is("CHAT_ACCESS_DENIED"));
}

TEST_F(ChatStoreOps, ReceiptsOnlyFromTargetsForTheMessageAsSent) {
  Manifest m = conversation();
  auto sent = store->send(m, "hello", system_clock());
  ASSERT_TRUE(sent);
  Receipt good = receipt_by(peer, *sent);

  Receipt not_stored = good;
  // Signed again for the new identifier, so the missing message is the only thing wrong with it.
  not_stored.message = random_id();
  sign_with(not_stored, peer);
  EXPECT_TRUE(store->put_receipt(m, not_stored).error().is("CHAT_DATABASE_NO_ROW"));

  Identity outsider = testing::identity();
  // The next epoch of the same conversation with the outsider added. It lets a receipt pass the
  // member lookup and fail on the later checks.
  Manifest with_outsider = testing::next_epoch(
      m, self, {self.member(), peer.member(), third.member(), outsider.member()});
  Receipt wrong_hash = good;
  wrong_hash.hash = std::string(64, '0');
  sign_with(wrong_hash, peer);
  Receipt wrong_signature = good;
  (*wrong_signature.signature)[3] ^= 1;
  // Each case pairs a receipt with the manifest it is judged by, because the same good receipt
  // must fail under another epoch.
  struct Case {
    std::string what;
    Manifest epoch;
    Receipt r;
  };
  for (const Case& c : std::vector<Case>{
           {"not a target (nor in the epoch)", m, receipt_by(outsider, *sent)},
           {"not a target (but in the manifest given)", with_outsider, receipt_by(outsider, *sent)},
           {"the author itself", m, receipt_by(self, *sent)},
           {"another hash", m, wrong_hash},
           {"a broken signature", m, wrong_signature},
           {"another epoch", with_outsider, good},
       }) {
    auto r = store->put_receipt(c.epoch, c.r);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().is("CHAT_ACCESS_DENIED")) << c.what;
  }
  ASSERT_TRUE(store->put_receipt(m, good));
  // A repeat is accepted, and the single receipt read back shows that it added no row.
  ASSERT_TRUE(store->put_receipt(m, good));
  auto rs = store->receipts(sent->id);
  ASSERT_TRUE(rs);
  ASSERT_EQ(rs->size(), 1u);
  EXPECT_EQ(rs->front().member, peer.member().id);
}

TEST_F(ChatStoreOps, RecoverOwn) {
  Manifest m = conversation();
  Message own = testing::message(self, m, "mine from another device");
  EXPECT_TRUE(store->recover_own(m, own));
  EXPECT_TRUE(store->recover_own(m, own));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM messages;"), "1");
  // Recovering is not receiving: the store does not acknowledge its own message.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM receipts;"), "0");
  Message changed = own;
  changed.body = "other";
  sign_with(changed, self);
  EXPECT_TRUE(store->recover_own(m, changed).error().is("CHAT_INVALID_DATA"));
  // The peer's message is valid in this epoch, so it is refused for its author alone.
  EXPECT_TRUE(
      store->recover_own(m, testing::message(peer, m, "theirs")).error().is("CHAT_ACCESS_DENIED"));
}

TEST_F(ChatStoreOps, FlagsArchiveAndUnread) {
  // Owned by the peer, which makes no difference to the flags: storing a manifest writes no flags
  // row, so the defaults are read first.
  Manifest m = conversation(&peer);
  Flags none = store->flags(m.id);
  EXPECT_FALSE(none.paused);
  EXPECT_FALSE(none.left);
  EXPECT_EQ(store->unread(m.id), 0);

  ASSERT_TRUE(store->receive(m, testing::message(peer, m, "one", 1)));
  ASSERT_TRUE(store->receive(m, testing::message(peer, m, "two", 2)));
  ASSERT_TRUE(store->send(m, "mine", system_clock()));
  EXPECT_EQ(store->unread(m.id), 2);  // own messages never count
  ASSERT_TRUE(store->mark_read(m.id));
  EXPECT_EQ(store->unread(m.id), 0);
  // Also number 1, like the peer's first message, which is allowed because sequences are counted
  // per author.
  ASSERT_TRUE(store->receive(m, testing::message(third, m, "three", 1)));
  EXPECT_EQ(store->unread(m.id), 1);

  ASSERT_TRUE(store->set_flag(m.id, true, true));
  Flags left = store->flags(m.id);
  EXPECT_TRUE(left.paused);
  EXPECT_TRUE(left.left);
  // Setting paused and left does not move the read mark set earlier.
  EXPECT_GT(left.read_row, 0);
  EXPECT_TRUE(store->set_archived(m.id, true));
  EXPECT_EQ(store->archived(m.id), true);
  // Leaving the conversation blocks the way out of the archive, and the refused call leaves the
  // archived mark in place.
  EXPECT_TRUE(store->set_archived(m.id, false).error().is("CHAT_ACCESS_DENIED"));
  EXPECT_EQ(store->archived(m.id), true);

  // Flags that cannot be read count as paused and left.
  sql("DROP TABLE flags;");
  Flags broken = store->flags(m.id);
  EXPECT_TRUE(broken.paused);
  EXPECT_TRUE(broken.left);
  // This tests the Result, not the flag: archived() reports an error where flags() falls back to
  // paused and left.
  EXPECT_FALSE(store->archived(m.id));
}

// Rows number from 1 to 120 here because the store is fresh and holds one conversation, so row,
// sequence and body number agree.
TEST_F(ChatStoreOps, PagesOfHistoryAndRecords) {
  Manifest m = conversation(&peer);
  std::vector<Message> sent;
  for (int i = 1; i <= 120; ++i) {
    sent.push_back(testing::message(peer, m, "m" + std::to_string(i), i));
    ASSERT_TRUE(store->receive(m, sent.back()));
  }
  // Index 119 is message 120. It is the only one with a second receipt, next to the one self makes
  // on receiving.
  Receipt third_saw = receipt_by(third, sent[119]);
  ASSERT_TRUE(store->put_receipt(m, third_saw));

  struct Expect {
    int64_t before;
    int first, last;  // rows
    int64_t cursor;
  };
  // Each cursor is the before value of the next case. The last one asks for rows below 1 and gets
  // an empty page, for which -1 - 0 + 1 gives the size 0.
  for (const Expect& e : {Expect{0, 71, 120, 71}, Expect{71, 21, 70, 21}, Expect{21, 1, 20, 1},
                          Expect{1, 0, -1, 0}}) {
    auto page = store->messages(m.id, e.before);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(page->cursor, e.cursor) << e.before;
    ASSERT_EQ(page->views.size(), static_cast<size_t>(e.last - e.first + 1)) << e.before;
    for (size_t i = 0; i < page->views.size(); ++i) {
      EXPECT_EQ(page->views[i].message.body, "m" + std::to_string(e.first + static_cast<int>(i)));
    }
  }
  auto newest = store->messages(m.id, 0);
  ASSERT_TRUE(newest);
  const MessageView& last = newest->views.back();
  EXPECT_EQ(last.delivered, 2);  // self and third
  EXPECT_EQ(last.total, 2);
  json::Writer w;
  write_json(w, newest->views.front());
  const std::string text = w.str();
  EXPECT_NE(text.find(R"("signature":")"), std::string::npos);
  // The front of the page is message 71, which only self has acknowledged, hence one delivered out
  // of two targets. The comparison also fixes the order of the fields at the end of the object.
  EXPECT_TRUE(
      text.ends_with(R"(,"delivered":1,"total":2,"receivedBy":[")" + self.member().id + "\"]}"))
      << text;

  auto empty = store->messages(random_id(), 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->views.empty());
  EXPECT_EQ(empty->cursor, 0);

  // Limits outside 1 to 100 are pulled to the nearer bound instead of being refused.
  EXPECT_EQ(store->records(m.id, 0, 0)->size(), 1u);
  EXPECT_EQ(store->records(m.id, 0, 500)->size(), 100u);
  auto tail = store->records(m.id, 100, 100);
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->size(), 20u);
  // The bound is exclusive: after row 100 the records start at row 101, and 20 are left.
  EXPECT_EQ(tail->front().row, 101);
  EXPECT_EQ(store->newest_row(m.id), 120);
  EXPECT_EQ(store->newest_row(random_id()), 0);
}

// An own message gets no receipt from its author, so the list must be written as an empty array
// and not left out.
TEST_F(ChatStoreOps, AMessageWithoutReceipts) {
  Manifest m = conversation();
  ASSERT_TRUE(store->send(m, "lonely", system_clock()));
  auto page = store->messages(m.id, 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->views.size(), 1u);
  json::Writer w;
  write_json(w, page->views[0]);
  EXPECT_TRUE(w.str().ends_with(R"("delivered":0,"total":2,"receivedBy":[]})")) << w.str();
}

}  // namespace
}  // namespace cadrem::chat
