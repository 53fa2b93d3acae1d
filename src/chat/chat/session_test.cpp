#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>

#include "chat/chat/errors.h"
#include "chat/chat/invitation.h"
#include "chat/chat/testing/engines.h"

namespace cadrem::chat {
namespace {

using testing::Device;
using testing::eventually;
using testing::ScriptedPeer;

// Engine A with conversations in its store, and a member B whom the test plays by hand.
class ChatSession : public ::testing::Test {
 protected:
  void SetUp() override { a = Device::make(home_.path("a"), "a", hook_.dial()); }

  Manifest group_with(std::vector<Member> others, Device* in = nullptr) {
    Device& d = in ? *in : a;
    others.insert(others.begin(), b.member());
    Manifest m = testing::manifest(d.store->identity(), others);
    EXPECT_TRUE(d.store->put_manifest(m));
    return m;
  }
  // B's side of the run that A's (or another device's) scheduler starts for B.
  std::unique_ptr<ScriptedPeer> connect_b(Device* to = nullptr) {
    Device& d = to ? *to : a;
    auto secret = peer_secret(b, d.store->self());
    const bool b_first = b.member().id < d.id();
    return ScriptedPeer::connect(ctx_, hook_, b.clone(), *secret, b_first, d.id());
  }

  Context ctx_ =
      Context::with_timeout(Context::background(), std::chrono::seconds(30), real_steady_clock())
          .first;
  platform::testing::TempHome home_;
  testing::LoopbackDial hook_;
  Device a;
  Identity b = testing::identity("b");
};

TEST_F(ChatSession, OffersWalkTheConversationInBatchesOf32) {
  Manifest m = group_with({});
  std::vector<std::string> ids;
  for (int i = 0; i < 70; ++i)
    ids.push_back(a.store->send(m, "m" + std::to_string(i), system_clock())->id);
  auto peer = connect_b();
  ASSERT_TRUE(peer);
  std::vector<std::pair<size_t, size_t>> expected = {{0, 32}, {32, 64}, {64, 70}, {0, 32}};
  for (auto [from, to] : expected) {
    auto offer = peer->read_kind("offer");
    ASSERT_TRUE(offer) << offer.error().text();
    EXPECT_EQ(offer->conversation, m.id);
    EXPECT_EQ(offer->ids, std::vector<std::string>(ids.begin() + static_cast<long>(from),
                                                   ids.begin() + static_cast<long>(to)));
  }
}

TEST_F(ChatSession, WantsAreAnsweredWithTheMessageAndItsReceipts) {
  Identity c = testing::identity("c");
  Manifest m = group_with({c.member()});
  auto mine = a.store->send(m, "for b and c", system_clock());
  Receipt by_c{mine->id, mine->hash(), c.member().id, std::nullopt};
  testing::sign_with(by_c, c);
  ASSERT_TRUE(a.store->put_receipt(m, by_c));
  auto peer = connect_b();
  ASSERT_TRUE(peer);
  // The records come first, then the offer.
  auto manifest = peer->read_kind("manifest");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->manifest->hash(), m.hash());
  ASSERT_TRUE(peer->read_kind("offer"));
  Packet want = make_packet("want", m.id);
  want.ids = {mine->id};
  ASSERT_TRUE(peer->send(want));
  auto msg = peer->read_kind("message");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->message->body, "for b and c");
  auto receipt = peer->read_kind("receipt");
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->receipt->member, c.member().id);

  // B's own message comes in and is answered with A's receipt.
  Message theirs = testing::message(b, m, "from b");
  Packet p = make_packet("message");
  p.message = theirs;
  ASSERT_TRUE(peer->send(p));
  auto answer = peer->read_kind("receipt");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->receipt->message, theirs.id);
  EXPECT_EQ(answer->receipt->member, a.id());
}

TEST_F(ChatSession, PacketsThatEndTheSession) {
  Manifest m = group_with({});
  auto own = a.store->send(m, "x", system_clock());
  Manifest foreign = testing::manifest(b, {a.store->self()});
  struct Case {
    std::string what;
    Packet p;
  };
  Packet many = make_packet("offer", m.id);
  many.ids.assign(33, own->id);
  Packet want_missing = make_packet("want", m.id);
  want_missing.ids = {random_id()};
  Packet unknown_manifest = make_packet("manifest");
  unknown_manifest.manifest = foreign;
  Packet receipt_missing = make_packet("receipt");
  receipt_missing.receipt = Receipt{random_id(), "h", b.member().id, Bytes(64, 0)};
  Packet profile_without = make_packet("profile", m.id);
  for (const Case& c :
       std::vector<Case>{{"33 identifiers", many},
                         {"a want for what is not held", want_missing},
                         {"a record of a conversation not held", unknown_manifest},
                         {"a receipt for what is not held", receipt_missing},
                         {"a profile packet without a profile", profile_without},
                         {"a handshake packet", make_packet("hello")},
                         {"a leave to a non-owner", make_packet("leave", foreign.id)}}) {
    auto peer = connect_b();
    ASSERT_TRUE(peer) << c.what;
    ASSERT_TRUE(peer->send(c.p)) << c.what;
    // The engine closes the connection: reading runs into its end.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) gone = !peer->read();
    EXPECT_TRUE(gone) << c.what;
  }
  // A message of a paused conversation is dropped without an answer; the session goes on
  // (over another conversation that stays active).
  group_with({});
  ASSERT_TRUE(a.store->set_flag(m.id, true, false));
  auto peer = connect_b();
  ASSERT_TRUE(peer);
  Packet p = make_packet("message");
  p.message = testing::message(b, m, "while paused", 5);
  ASSERT_TRUE(peer->send(p));
  for (int pings = 0; pings < 3;) {
    auto got = peer->read();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_NE(got->type, "receipt");
    if (got->type == "ping") ++pings;
  }
  EXPECT_EQ(a.store->messages(m.id, 0)->views.size(), 1u);
}

// A device that takes two of B's messages per period: the third is refused without a receipt,
// the session goes on, and what B offers next is not asked for until the period turns.
TEST_F(ChatSession, MessagesPastTheQuotaAreRefusedAndNotAskedFor) {
  EngineOptions o = testing::fast_options();
  o.receive_quota = QuotaLimits{2, int64_t{1} << 20, std::chrono::hours(1)};
  Device limited = Device::make(home_.path("limited"), "limited", hook_.dial(), o);
  Manifest m = group_with({}, &limited);
  auto peer = connect_b(&limited);
  ASSERT_TRUE(peer);
  std::vector<Message> sent;
  for (int i = 1; i <= 3; ++i) {
    sent.push_back(testing::message(b, m, "b" + std::to_string(i), i));
    Packet p = make_packet("message");
    p.message = sent.back();
    ASSERT_TRUE(peer->send(p));
  }
  Packet offer = make_packet("offer", m.id);
  offer.ids = {sent[2].id, random_id()};
  ASSERT_TRUE(peer->send(offer));
  std::set<std::string> receipts;
  for (int pings = 0; pings < 3;) {
    auto got = peer->read();
    ASSERT_TRUE(got) << "the session ended: " << got.error().text();
    EXPECT_NE(got->type, "want");
    if (got->type == "receipt") receipts.insert(got->receipt->message);
    if (got->type == "ping") ++pings;
  }
  EXPECT_EQ(receipts, (std::set<std::string>{sent[0].id, sent[1].id}));
  EXPECT_EQ(limited.store->records(m.id, 0, 10)->size(), 2u);
}

// Three full groups whose messages carry seven receipts each: answering every offered
// identifier at once would need more than the 512 places of the reply queue.
TEST_F(ChatSession, FullGroupsWithReceiptsNeverOverflowTheReplyQueue) {
  std::vector<Identity> others;
  for (int i = 0; i < 6; ++i) others.push_back(testing::identity("o" + std::to_string(i)));
  std::vector<Member> members;
  for (const Identity& o : others) members.push_back(o.member());
  std::vector<Manifest> groups;
  std::vector<std::vector<std::string>> ids(3);
  for (int g = 0; g < 3; ++g) {
    groups.push_back(group_with(members));
    for (int i = 0; i < 32; ++i) {
      auto msg = a.store->send(groups[g], "m", system_clock());
      ids[g].push_back(msg->id);
      for (const Identity* who : {&b}) {
        Receipt r{msg->id, msg->hash(), who->member().id, std::nullopt};
        testing::sign_with(r, *who);
        ASSERT_TRUE(a.store->put_receipt(groups[g], r));
      }
      for (const Identity& o : others) {
        Receipt r{msg->id, msg->hash(), o.member().id, std::nullopt};
        testing::sign_with(r, o);
        ASSERT_TRUE(a.store->put_receipt(groups[g], r));
      }
    }
  }
  auto peer = connect_b();
  ASSERT_TRUE(peer);
  // How much of each offer fits depends on how many offers arrive between two passes, so
  // the offers are repeated until every receipt has come once; none may end the session. The
  // first round offers everything at once; later ones offer what still lacks a receipt, as a
  // peer would, so that the same leading identifiers cannot take the room in every round.
  std::set<std::pair<std::string, std::string>> receipts;
  std::map<std::string, size_t> receipts_of;
  for (int round = 0; round < 20 && receipts.size() < 3u * 32 * 7; ++round) {
    for (int g = 0; g < 3; ++g) {
      Packet offer = make_packet("offer", groups[g].id);
      for (const std::string& id : ids[g]) {
        if (receipts_of[id] < 7) offer.ids.push_back(id);
      }
      if (!offer.ids.empty()) {
        ASSERT_TRUE(peer->send(offer));
      }
    }
    for (int pings = 0; pings < 3;) {
      auto got = peer->read();
      ASSERT_TRUE(got) << "the session ended: " << got.error().text();
      if (got->type == "receipt" &&
          receipts.emplace(got->receipt->message, got->receipt->member).second) {
        ++receipts_of[got->receipt->message];
      }
      if (got->type == "ping") ++pings;
    }
  }
  EXPECT_EQ(receipts.size(), 3u * 32 * 7);
  auto s = a.engine->snapshot();
  EXPECT_EQ(s->error, "");
}

TEST_F(ChatSession, ThirtyThreeDesiredMembersGiveThirtyTwoRuns) {
  std::vector<Identity> others;
  for (int g = 0; g < 5; ++g) {
    std::vector<Member> members;
    for (int i = 0; i < 7 && others.size() < 33; ++i) {
      others.push_back(testing::identity());
      members.push_back(others.back().member());
    }
    if (members.empty()) break;
    Manifest m = testing::manifest(a.store->identity(), members);
    ASSERT_TRUE(a.store->put_manifest(m));
  }
  ASSERT_EQ(others.size(), 33u);
  ASSERT_TRUE(eventually([&] { return hook_.distinct_secrets() >= 32; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  EXPECT_EQ(hook_.distinct_secrets(), 32u);
}

class ChatHandshake : public ChatSession {
 protected:
  // The test plays the inviter of `secret`: it reads the joiner's hello and sends `chain`.
  void play_inviter(ByteView secret, const Identity& owner, const std::vector<Manifest>& chain,
                    bool final_ready = true) {
    auto peer = ScriptedPeer::connect(ctx_, hook_, owner.clone(), secret, true);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->read_kind("hello"));
    Packet hello = make_packet("hello");
    hello.member = owner.member();
    ASSERT_TRUE(peer->send(hello));
    for (const Manifest& m : chain) {
      Packet p = make_packet("manifest");
      p.manifest = m;
      if (!peer->send(p)) return;  // the joiner gave up
    }
    if (!peer->send(make_packet("ready", chain.back().id))) return;
    auto answer = peer->read();
    if (answer && final_ready) (void)peer->send(make_packet("ready", chain.back().id));
    (void)peer->read();  // until the joiner closes
  }
  std::string join(const SecretBytes& secret) {
    auto view = a.engine->join(invitation_link(nativepairing::kWebOrigin, secret));
    EXPECT_TRUE(view);
    return view ? view->id : "";
  }
  std::string phase_of(const std::string& id) { return a.engine->invitation(id)->phase; }
};

TEST_F(ChatHandshake, TheJoinerChecksTheChain) {
  Identity owner = testing::identity("owner");
  const Member joiner = a.store->self();
  Manifest m1 = testing::manifest(owner, {});
  Manifest m2 = testing::next_epoch(m1, owner, {owner.member(), joiner});
  Manifest m3 = testing::next_epoch(m2, owner, {owner.member(), joiner});
  Manifest m4 = testing::next_epoch(m3, owner, {owner.member(), joiner});
  std::vector<Manifest> long_chain = {m1};
  while (long_chain.size() < 257) {
    long_chain.push_back(testing::next_epoch(long_chain.back(), owner, {owner.member(), joiner}));
  }
  Identity other = testing::identity();
  Manifest not_admitted = testing::next_epoch(m1, owner, {owner.member(), other.member()});
  struct Case {
    std::string what;
    std::vector<Manifest> chain;
  };
  for (const Case& c : std::vector<Case>{{"epochs 1, 2, 4", {m1, m2, m4}},
                                         {"257 records", long_chain},
                                         {"the joiner is not listed", {m1, not_admitted}}}) {
    SecretBytes secret = random_secret(32);
    const std::string id = join(secret);
    play_inviter(secret, owner, c.chain);
    ASSERT_TRUE(eventually([&] { return phase_of(id) == "failed"; })) << c.what << phase_of(id);
    EXPECT_EQ(a.engine->invitation(id)->error, "CHAT_JOIN_FAILED");
    EXPECT_TRUE(a.store->manifests()->empty()) << c.what;
  }
  // A good chain is stored, active and with the joiner's expiry.
  SecretBytes secret = random_secret(32);
  const std::string id = join(secret);
  play_inviter(secret, owner, {m1, m2, m3});
  ASSERT_TRUE(eventually([&] { return phase_of(id) == "connected"; }));
  EXPECT_EQ(a.store->manifests()->at(m1.id).size(), 3u);
  EXPECT_FALSE(a.store->flags(m1.id).paused);
}

TEST_F(ChatHandshake, AFailedJoinLeavesTheStoreAsItWas) {
  Identity owner = testing::identity("owner");
  const Member joiner = a.store->self();
  Manifest m1 = testing::manifest(owner, {});
  Manifest m2 = testing::next_epoch(m1, owner, {owner.member(), joiner});
  Manifest m3 = testing::next_epoch(m2, owner, {owner.member(), joiner});
  // Joined once, then left by the user.
  SecretBytes first = random_secret(32);
  std::string id = join(first);
  play_inviter(first, owner, {m1, m2});
  ASSERT_TRUE(eventually([&] { return phase_of(id) == "connected"; }));
  ASSERT_TRUE(a.engine->leave(m1.id));

  // The policy write fails: neither the new record nor any flag change stays.
  testing::sqlite(home_.path("a") + "/chat.db",
                  "CREATE TRIGGER refuse BEFORE INSERT ON connection_policy BEGIN SELECT "
                  "RAISE(ABORT,'refused'); END; CREATE TRIGGER refuse2 BEFORE UPDATE ON "
                  "connection_policy BEGIN SELECT RAISE(ABORT,'refused'); END;");
  SecretBytes again = random_secret(32);
  id = join(again);
  play_inviter(again, owner, {m1, m2, m3});
  ASSERT_TRUE(eventually([&] { return phase_of(id) == "failed"; })) << phase_of(id);
  Flags f = a.store->flags(m1.id);
  EXPECT_TRUE(f.paused);
  EXPECT_TRUE(f.left);
  EXPECT_EQ(a.store->manifests()->at(m1.id).size(), 2u);

  // A new conversation whose policy cannot be written is not created at all.
  auto created = a.engine->invite("", "group", "new");
  ASSERT_FALSE(created);
  EXPECT_EQ(a.store->manifests()->size(), 1u);
  SecretBytes third = random_secret(32);
  Manifest fresh = testing::manifest(owner, {joiner});
  id = join(third);
  play_inviter(third, owner, {fresh});
  ASSERT_TRUE(eventually([&] { return phase_of(id) == "failed"; }));
  EXPECT_EQ(a.store->manifests()->count(fresh.id), 0u);
}

TEST_F(ChatHandshake, TheJoinerTriesOnceTheInviterRetries) {
  // A joiner whose handshake is refused ends in "failed" without dialling again.
  Identity owner = testing::identity("owner");
  SecretBytes secret = random_secret(32);
  const std::string id = join(secret);
  {
    auto peer = ScriptedPeer::connect(ctx_, hook_, owner.clone(), secret, true);
    ASSERT_TRUE(peer);
    ASSERT_TRUE(peer->read_kind("hello"));
    ASSERT_TRUE(peer->send(make_packet("ready", random_id())));  // not a hello
  }
  ASSERT_TRUE(eventually([&] { return phase_of(id) == "failed"; }));
  const int calls = hook_.calls();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(hook_.calls(), calls);

  // An inviter whose attempt fails shows "retrying" and dials again.
  auto view = a.engine->invite("", "group", "g");
  ASSERT_TRUE(view);
  auto link = parse_invitation(nativepairing::kWebOrigin, view->link);
  {
    auto peer = ScriptedPeer::connect(ctx_, hook_, b.clone(), link->secret, false);
    ASSERT_TRUE(peer);
    Packet hello = make_packet("hello");
    hello.member = owner.member();  // another member than the TLS key
    ASSERT_TRUE(peer->send(hello));
  }
  ASSERT_TRUE(eventually([&] { return phase_of(view->id) == "retrying"; }));
  EXPECT_EQ(a.engine->invitation(view->id)->error, "CHAT_CONNECTION_FAILED");
  // The next attempt admits a joiner that shows its own member record.
  auto peer = ScriptedPeer::connect(ctx_, hook_, b.clone(), link->secret, false);
  ASSERT_TRUE(peer);
  Packet hello = make_packet("hello");
  hello.member = b.member();
  ASSERT_TRUE(peer->send(hello));
  std::vector<Manifest> chain;
  for (;;) {
    auto p = peer->read();
    ASSERT_TRUE(p);
    if (p->type == "manifest") chain.push_back(*p->manifest);
    if (p->type == "ready") break;
  }
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_TRUE(chain[1].find(b.member().id));
  ASSERT_TRUE(peer->send(make_packet("ready", view->conversation)));
  ASSERT_TRUE(peer->read_kind("ready"));
  ASSERT_TRUE(eventually([&] { return phase_of(view->id) == "connected"; }));
  EXPECT_EQ(a.engine->latest(view->conversation)->epoch, 2);
}

}  // namespace
}  // namespace cadrem::chat
