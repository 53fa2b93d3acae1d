/*
 * Checks which expiry texts are accepted, when a policy lets members connect, and how the store
 * keeps policies and nickname profiles. The first two tests call the plain functions with fixed
 * times. The others open a real store, go through its public methods, and use raw SQL to damage
 * rows or drop a table, which shows which error the readers then report.
 */
#include <gtest/gtest.h>

#include "chat/chat/store.h"
#include "chat/chat/testing/store_fixture.h"

namespace cadrem::chat {
namespace {

using testing::sign_with;

TEST(ChatPolicy, ExpiryTexts) {
  constexpr int64_t kNow = 1'700'000'000;
  // An empty expires_at means that the text must be refused.
  struct Case {
    std::string text;
    std::optional<int64_t> expires_at;
  };
  // The shortest accepted span is 60 seconds and the longest is 87600 hours, which is 3,650 days.
  // One second less or one nanosecond more is refused, as is a number without a unit.
  for (const Case& c : std::vector<Case>{
           {"permanent", 0},
           {"1m", kNow + 60},
           {"60s", kNow + 60},
           {"24h", kNow + 86400},
           {"1.5h", kNow + 5400},
           {"90m0.9s", kNow + 5400},  // fractions of a second are cut off
           {"87600h", kNow + 315'360'000},
           {"59s", std::nullopt},
           {"-1h", std::nullopt},
           {"87600h1ns", std::nullopt},
           {"", std::nullopt},
           {"Permanent", std::nullopt},
           {"24", std::nullopt},
       }) {
    auto p = connection_expiry(c.text, kNow);
    if (c.expires_at) {
      ASSERT_TRUE(p) << c.text;
      EXPECT_EQ(p->expires_at, *c.expires_at) << c.text;
      EXPECT_EQ(p->saved_at, kNow);
    } else {
      ASSERT_FALSE(p) << c.text;
      EXPECT_TRUE(p.error().is("CHAT_INVALID_DATA"));
    }
  }
}

// Probes both sides of each edge: 120 seconds before the save is allowed and 121 is not, 3599
// seconds after it is allowed and 3600 is not. The permanent policy has no upper edge but keeps
// the lower one.
TEST(ChatPolicy, TheConnectionWindow) {
  constexpr int64_t T = 1'000'000;
  const ConnectionPolicy permanent{0, T};
  const ConnectionPolicy until{T + 3600, T};
  struct Case {
    const ConnectionPolicy* p;
    int64_t now;
    bool allowed;
  };
  for (const Case& c : std::vector<Case>{{&permanent, T - 120, true},
                                         {&permanent, T - 121, false},
                                         {&permanent, T + 100'000'000, true},
                                         {&until, T + 3599, true},
                                         {&until, T + 3600, false},
                                         {&until, T - 121, false}}) {
    EXPECT_EQ(policy_allows(*c.p, c.now), c.allowed) << c.now - T;
  }
}

class ChatProfiles : public testing::StoreTest {
 protected:
  // The assertion ends a test here if the store does not open, so the test bodies can dereference
  // it freely.
  void SetUp() override {
    store = open();
    ASSERT_TRUE(store);
  }
  // Signs whatever it is given, even a name that is not normalised. Refusals of such profiles
  // therefore come from the content and not from the signature.
  Profile profile_of(const Identity& who, std::string name, int64_t revision) {
    Member m = who.member();
    Profile p{"nickname.v1", m.id, m.public_key, std::move(name), revision, std::nullopt};
    sign_with(p, who);
    return p;
  }
  std::unique_ptr<Store> store;
  Identity peer = testing::identity("peer");
};

TEST_F(ChatProfiles, PoliciesOfStoredConversations) {
  // Only built here, not stored yet, so setting an expiry must fail until put_manifest has run.
  Manifest m = testing::manifest(store->identity(), {peer.member()});
  EXPECT_TRUE(store->connection_allowed(m.id, 5));  // no row allows
  auto missing = store->set_connection_expiry(m.id, "24h", 1000);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is("CHAT_INVALID_DATA"));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM connection_policy;"), "0");

  ASSERT_TRUE(store->put_manifest(m));
  EXPECT_TRUE(store->set_connection_expiry(m.id, "59s", 1000).error().is("CHAT_INVALID_DATA"));
  // Saved at 1000, one minute gives 1060: second 1059 is still inside and 1060 is already outside.
  ASSERT_TRUE(store->set_connection_expiry(m.id, "1m", 1000));
  auto p = store->connection_policy(m.id);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->expires_at, 1060);
  EXPECT_EQ(p->saved_at, 1000);
  EXPECT_TRUE(store->connection_allowed(m.id, 1059));
  EXPECT_FALSE(store->connection_allowed(m.id, 1060));

  // A damaged policy row closes the conversation to connections.
  sql("UPDATE connection_policy SET sealed=X'00';");
  // Second 1000 lies inside the window saved above, so only the damaged row can explain the
  // refusal.
  EXPECT_FALSE(store->connection_allowed(m.id, 1000));
  EXPECT_TRUE(store->connection_policy(m.id).error().is("CHAT_INVALID_DATA"));
}

// Equal revisions are accepted only for an identical profile. An older one returns success but
// leaves the stored name as it is.
TEST_F(ChatProfiles, AcceptingProfilesByRevision) {
  Member pm = peer.member();
  ASSERT_TRUE(store->accept_profile(pm, profile_of(peer, "Pat", 5)));
  EXPECT_TRUE(store->accept_profile(pm, profile_of(peer, "Pat", 5)));    // the same again
  EXPECT_TRUE(store->accept_profile(pm, profile_of(peer, "Older", 4)));  // ignored
  EXPECT_EQ(store->profile(pm.id)->name, "Pat");
  EXPECT_TRUE(
      store->accept_profile(pm, profile_of(peer, "Other", 5)).error().is("CHAT_ACCESS_DENIED"));
  ASSERT_TRUE(store->accept_profile(pm, profile_of(peer, "Newer", 6)));
  EXPECT_EQ(store->profile(pm.id)->name, "Newer");

  Identity other = testing::identity();
  const Identity& self = store->identity();
  struct Case {
    std::string what;
    Member from;
    Profile p;
  };
  // Revision 9 is above the stored 6, so the revision would not stop any of these profiles. The
  // second case passes the local member as the peer as well, so the peer comparison succeeds and
  // the rule about the local member must refuse it.
  Profile spaced = profile_of(peer, " Pat ", 9);
  for (const Case& c : std::vector<Case>{
           {"another member's profile", pm, profile_of(other, "Eve", 9)},
           {"the local member's profile", self.member(), profile_of(self, "Me", 9)},
           {"not normalised", pm, spaced},
       }) {
    auto r = store->accept_profile(c.from, c.p);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().is("CHAT_ACCESS_DENIED")) << c.what;
  }
  auto all = store->profiles();
  ASSERT_TRUE(all);
  // Only the peer's row exists, so the refused profiles left nothing behind.
  EXPECT_EQ(all->size(), 1u);
  EXPECT_EQ(store->profile(other.member().id)->revision, 0);  // none stored: the zero profile
}

TEST_F(ChatProfiles, ADamagedProfileRowFailsTheReaders) {
  Identity other = testing::identity();
  ASSERT_TRUE(store->accept_profile(peer.member(), profile_of(peer, "Pat", 1)));
  ASSERT_TRUE(store->accept_profile(other.member(), profile_of(other, "Oli", 1)));
  // Pat's row moved under Oli's key no longer opens.
  sql("UPDATE profiles SET sealed=(SELECT sealed FROM profiles WHERE member='" + peer.member().id +
      "') WHERE member='" + other.member().id + "';");
  EXPECT_TRUE(store->profiles().error().is("CHAT_INVALID_DATA"));
  // Even a newer, valid profile does not overwrite the damaged row, because accepting one reads
  // the stored row first. The other member's row is unaffected and still takes revision 2.
  EXPECT_TRUE(store->accept_profile(other.member(), profile_of(other, "Oli", 2))
                  .error()
                  .is("CHAT_INVALID_DATA"));
  EXPECT_TRUE(store->accept_profile(peer.member(), profile_of(peer, "Pat", 2)));
  // With the table gone the query itself fails, which must be reported as a storage failure and
  // not as invalid data.
  sql("DROP TABLE profiles;");
  EXPECT_TRUE(store->profiles().error().is("CHAT_STORAGE_FAILED"));
}

}  // namespace
}  // namespace cadrem::chat
