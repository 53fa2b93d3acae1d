/*
 * Drives the authority through apply() and checks the returned status, the snapshot and the JSON
 * form. The fixture builds each request from a fresh snapshot, so by default it carries current
 * versions and an unused id, and a test then spoils just the part it is about. Requests built
 * before a change is applied go stale, so the order of building and applying matters. The local
 * flag of apply() chooses between the provider's user and the joiner.
 */
#include "terminal/networkconfig/authority.h"

#include <gtest/gtest.h>

#include "terminal/networkconfig/errors.h"

namespace cadrem::networkconfig {
namespace {

std::vector<std::string> targets(size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back("127.0.0.1:" + std::to_string(2000 + i));
  return out;
}

// Builds requests against the authority's current versions, each with a fresh id.
class Fixture {
 public:
  explicit Fixture(size_t n = 2) : a(targets(n)) {}

  // The kind goes through request_kind, so a misspelt one becomes kUnknown without an error here.
  Request based(std::string kind) {
    const Snapshot s = a.snapshot();
    Request r;
    r.id = "r" + std::to_string(++next_);
    r.kind = request_kind(kind);
    r.version = s.version;
    r.grant_version = s.grant_version;
    return r;
  }
  // An edit replaces the whole service, so it starts from the current one and `change` touches
  // only what the test needs. An index past the end throws from at(); tests of bad indexes use
  // based() instead.
  Request edit(int64_t index, auto change) {
    Request r = based("edit");
    r.index = index;
    r.service = a.snapshot().services.at(static_cast<size_t>(index));
    change(r.service);
    return r;
  }
  // Sent as the provider's user and starting from the current grant, so rights that `change`
  // leaves alone keep their value. Success steps both versions and empties the queue.
  Status grant(auto change) {
    Request r = based("grant");
    r.grant = a.snapshot().grant;
    change(r.grant);
    return a.apply(r, true).second;
  }
  // Gives the same text the authority records as its result.
  static std::string code(const Status& st) { return st ? "applied" : st.error().code(); }

  Authority a;
  int next_ = 0;
};

TEST(NetworkAuthority, FreshStateIsWrittenExactly) {
  Authority a({"127.0.0.1:22", "[::1]:8080"});
  // The whole text is compared, so a change to key order, key names or default values shows up
  // here.
  EXPECT_EQ(
      to_json(a.snapshot()),
      R"({"localPaused":null,"protocol":"cadrem.network.config.v1","supported":true,"version":1,)"
      R"("grantVersion":1,"grant":{"enabled":false,"direct":false,"pause":true,"name":true,)"
      R"("limits":true,"maxConnections":32,"maxIdleSeconds":3600},"services":[)"
      R"({"target":"127.0.0.1:22","name":"","paused":false,"maxConnections":32,"idleSeconds":0},)"
      R"({"target":"[::1]:8080","name":"","paused":false,"maxConnections":32,"idleSeconds":0}],)"
      R"("pending":[],"result":"","resultId":""})");
  // And it reads back to the same record, nulls standing for empty lists.
  auto back = from_json<Snapshot>(to_json(a.snapshot()));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, a.snapshot());
  // Absent keys and an unknown one are accepted too.
  auto nulls = from_json<Snapshot>(R"({"services":null,"pending":null,"extra":[1]})");
  ASSERT_TRUE(nulls);
  EXPECT_TRUE(nulls->services.empty());
}

TEST(NetworkAuthority, PermissionQueuedThenApprovedEnablesTheGrant) {
  Fixture f;
  // The fresh grant has the name right but isn't enabled, and without that no remote edit passes.
  auto [s1, st1] = f.a.apply(f.edit(0, [](Service& s) { s.name = "db"; }), false);
  EXPECT_EQ(Fixture::code(st1), kForbidden);
  EXPECT_EQ(s1.result, kForbidden);
  EXPECT_EQ(s1.result_id, "r1");

  Request perm = f.based("permission");
  auto [s2, st2] = f.a.apply(perm, false);
  ASSERT_TRUE(st2);
  ASSERT_EQ(s2.pending.size(), 1u);
  EXPECT_EQ(s2.pending[0], perm);
  EXPECT_EQ(Fixture::code(f.a.apply(f.based("permission"), false).second), kAlreadyPending);
  // Asking for permission is the joiner's part; the provider's user has the grant itself to
  // change.
  EXPECT_EQ(Fixture::code(f.a.apply(f.based("permission"), true).second), kRole);

  Request d = f.based("decision");
  d.request_id = perm.id;
  d.approve = true;
  EXPECT_EQ(Fixture::code(f.a.apply(d, false).second), kForbidden);
  // The refused attempt has used up the first id, so the same decision needs a new one or would
  // fail as a duplicate.
  d.id = "approve";
  auto [s3, st3] = f.a.apply(d, true);
  ASSERT_TRUE(st3);
  EXPECT_TRUE(s3.grant.enabled);
  // One step from 1 to 2: queueing the permission and the refusals in between moved neither
  // counter.
  EXPECT_EQ(s3.version, 2u);
  EXPECT_EQ(s3.grant_version, 2u);
  EXPECT_TRUE(s3.pending.empty());
  EXPECT_EQ(s3.result, "applied");
}

TEST(NetworkAuthority, RemoteEditsStayInsideTheGrant) {
  Fixture f;
  // `direct` makes allowed edits apply at once; the idle ceiling stays at its default of 3600.
  ASSERT_TRUE(f.grant([](Grant& g) {
    g.enabled = true;
    g.direct = true;
    g.max_connections = 8;
  }));
  struct Case {
    const char* name;
    std::function<void(Service&)> change;
    std::string_view code;
  } cases[] = {
      // The service still allows 32 connections, above the ceiling of 8.
      {"rename only", [](Service& s) { s.name = "web"; }, kForbidden},
      {"within ceilings",
       [](Service& s) {
         s.max_connections = 8;
         s.idle_seconds = 600;
       },
       ""},
      {"idle taken away", [](Service& s) { s.idle_seconds = 0; }, kForbidden},
      {"idle above ceiling", [](Service& s) { s.idle_seconds = 3601; }, kForbidden},
      {"target changed", [](Service& s) { s.target = "127.0.0.1:1"; }, kBounds},
      {"name too long", [](Service& s) { s.name.assign(129, 'x'); }, kBounds},
      {"negative idle", [](Service& s) { s.idle_seconds = -1; }, kBounds},
      {"no connections", [](Service& s) { s.max_connections = 0; }, kBounds},
  };
  // The cases share one fixture and depend on their order. "within ceilings" leaves service 0 at 8
  // connections and 600 seconds, so the later idle cases fail for their idle value alone and not
  // for the old 32 connections.
  for (const auto& c : cases) {
    EXPECT_EQ(Fixture::code(f.a.apply(f.edit(0, c.change), false).second),
              c.code.empty() ? "applied" : c.code)
        << c.name;
  }
  // A service already without idle time-out may be left at 0.
  EXPECT_TRUE(f.a.apply(f.edit(1, [](Service& s) { s.max_connections = 4; }), false).second);

  // Service 1 now has 4 connections and no time-out, which is within the ceilings, so the missing
  // pause right is the only ground for refusal.
  ASSERT_TRUE(f.grant([](Grant& g) { g.pause = false; }));
  EXPECT_EQ(Fixture::code(f.a.apply(f.edit(1, [](Service& s) { s.paused = true; }), false).second),
            kForbidden);
  // The provider's own user may set any value in range, whatever the grant says.
  auto [s, st] = f.a.apply(f.edit(1,
                                  [](Service& s) {
                                    s.paused = true;
                                    s.max_connections = 32;
                                    s.idle_seconds = 0;
                                  }),
                           true);
  ASSERT_TRUE(st);
  EXPECT_TRUE(s.services[1].paused);
  // The target is fixed even for the provider's user; this check comes before the local exception.
  EXPECT_EQ(Fixture::code(f.a.apply(f.edit(1, [](Service& s) { s.target = "x"; }), true).second),
            kBounds);
}

TEST(NetworkAuthority, QueuedEditsWaitForADecision) {
  // Sixteen services fill the queue with one edit each, and the seventeenth is there to meet the
  // full queue.
  Fixture f(17);
  // `direct` stays off, so permitted edits are queued instead of applied.
  ASSERT_TRUE(f.grant([](Grant& g) { g.enabled = true; }));
  const uint64_t version = f.a.snapshot().version;

  Request first = f.edit(0, [](Service& s) { s.name = "zero"; });
  auto [s, st] = f.a.apply(first, false);
  ASSERT_TRUE(st);
  // The result says "applied" though the edit only waits; the unchanged version tells the two
  // apart.
  EXPECT_EQ(s.result, "applied");
  EXPECT_EQ(s.version, version);
  ASSERT_EQ(s.pending.size(), 1u);
  EXPECT_EQ(Fixture::code(f.a.apply(f.edit(0, [](Service& s) { s.name = "again"; }), false).second),
            kAlreadyPending);
  std::vector<std::string> queued;
  // Indexes 1 to 15 add fifteen edits to the first, which makes the 16 of kMaxPending.
  for (int64_t i = 1; i < 16; ++i) {
    Request r = f.edit(i, [](Service& s) { s.paused = true; });
    queued.push_back(r.id);
    ASSERT_TRUE(f.a.apply(r, false).second) << i;
  }
  EXPECT_EQ(Fixture::code(f.a.apply(f.edit(16, [](Service& s) { s.paused = true; }), false).second),
            kQueueFull);
  // No other permission waits, so it is the size limit that answers here.
  EXPECT_EQ(Fixture::code(f.a.apply(f.based("permission"), false).second), kQueueFull);

  // A rejection removes one and changes no version; withdrawing ignores stale versions.
  Request reject = f.based("decision");
  // `approve` is left at its default, which rejects.
  reject.request_id = queued[0];
  ASSERT_TRUE(f.a.apply(reject, true).second);
  Request withdraw = f.based("withdraw");
  withdraw.version = 99;
  withdraw.request_id = queued[1];
  ASSERT_TRUE(f.a.apply(withdraw, false).second);
  // Sixteen less the rejected and the withdrawn one.
  EXPECT_EQ(f.a.snapshot().pending.size(), 14u);
  EXPECT_EQ(f.a.snapshot().version, version);
  // A new id gets the request past the duplicate check, so the missing target is what is reported.
  withdraw.id = "gone";
  EXPECT_EQ(Fixture::code(f.a.apply(withdraw, false).second), kRequestMissing);

  // Approving applies the edit with the remote checks, and every applied change empties the queue.
  Request approve = f.based("decision");
  approve.request_id = first.id;
  approve.approve = true;
  auto [after, ok] = f.a.apply(approve, true);
  ASSERT_TRUE(ok);
  EXPECT_EQ(after.services[0].name, "zero");
  EXPECT_EQ(after.version, version + 1);
  // The grant set at the start made this 2; an approved edit steps only the general version.
  EXPECT_EQ(after.grant_version, 2u);
  EXPECT_TRUE(after.pending.empty());
}

TEST(NetworkAuthority, ApprovalOfAStaleRequestConflicts) {
  Fixture f;
  ASSERT_TRUE(f.grant([](Grant& g) { g.enabled = true; }));
  Request queued = f.edit(0, [](Service& s) { s.name = "a"; });
  ASSERT_TRUE(f.a.apply(queued, false).second);
  ASSERT_TRUE(f.a.apply(f.edit(1, [](Service& s) { s.name = "b"; }), true).second);
  // The local edit emptied the queue, so the request is gone.
  Request approve = f.based("decision");
  approve.request_id = queued.id;
  approve.approve = true;
  // The decision was built from current versions, so it passes the version check and fails at the
  // lookup.
  EXPECT_EQ(Fixture::code(f.a.apply(approve, true).second), kRequestMissing);
}

TEST(NetworkAuthority, RefusesMalformedRequests) {
  Fixture f;
  // All requests are built up front at version 1. They stay current through the loop because each
  // case is refused and so no version moves.
  Request stale = f.based("edit");
  stale.version = 7;
  Request no_id = f.based("grant");
  no_id.id = "";
  Request long_id = f.based("grant");
  // One byte over kMaxIdBytes.
  long_id.id.assign(81, 'a');
  Request bad_grant = f.based("grant");
  bad_grant.grant.max_connections = 33;
  Request bad_idle = f.based("grant");
  bad_idle.grant.max_idle_seconds = -1;
  // A known kind, but one the authority has no branch for, so it ends like an unknown one.
  Request unknown = f.based("local-pause");
  Request index = f.based("edit");
  // Two services have indexes 0 and 1, so 2 is the first past the end.
  index.index = 2;
  struct Case {
    const char* name;
    Request r;
    bool local;
    std::string_view code;
  } cases[] = {
      {"stale", stale, false, kVersionConflict},
      {"no id", no_id, true, kRequestInvalid},
      {"long id", long_id, true, kRequestInvalid},
      {"grant bounds", bad_grant, true, kBounds},
      {"negative idle ceiling", bad_idle, true, kBounds},
      {"remote grant", f.based("grant"), false, kForbidden},
      {"unknown kind", unknown, true, kOperationInvalid},
      {"index", index, true, kTargetInvalid},
  };
  for (const auto& c : cases) {
    auto [s, st] = f.a.apply(c.r, c.local);
    EXPECT_EQ(Fixture::code(st), c.code) << c.name;
    // Even an id refused as empty or too long is echoed with the result.
    EXPECT_EQ(s.result_id, c.r.id) << c.name;
    EXPECT_EQ(s.version, 1u) << c.name;
  }
}

// The kind is text only in JSON: each known text reads to its kind and is written back the same;
// any other text, another case included, reads as unknown and is refused.
TEST(NetworkAuthority, RequestKindsAtTheJsonEdge) {
  auto read = [](std::string_view text) {
    return from_json<Request>(R"({"id":"k","version":1,"grantVersion":1,"kind":")" +
                              std::string(text) + R"("})");
  };
  for (std::string_view text :
       {"edit", "grant", "decision", "permission", "withdraw", "local-pause"}) {
    auto r = read(text);
    ASSERT_TRUE(r) << text;
    EXPECT_NE(r->kind, RequestKind::kUnknown) << text;
    EXPECT_NE(to_json(*r).find(R"("kind":")" + std::string(text) + '"'), std::string::npos) << text;
  }
  Fixture f;
  int n = 0;
  for (std::string_view text : {"Edit", "bogus", ""}) {
    auto r = read(text);
    ASSERT_TRUE(r) << text;
    EXPECT_EQ(r->kind, RequestKind::kUnknown) << text;
    // Gives k1, k2 and k3; with a shared id the second request would fail as a duplicate before
    // its kind was looked at.
    r->id += std::to_string(++n);
    EXPECT_EQ(Fixture::code(f.a.apply(*r, true).second), kOperationInvalid) << text;
  }
}

TEST(NetworkAuthority, IdsAreRememberedForTheLast512) {
  Fixture f;
  Request r = f.based("grant");
  r.id = "once";
  r.grant.max_connections = 0;  // refused, but the id is used up all the same
  EXPECT_EQ(Fixture::code(f.a.apply(r, true).second), kBounds);
  r.grant.max_connections = 1;
  EXPECT_EQ(Fixture::code(f.a.apply(r, true).second), kDuplicate);
  // With "once" these make exactly 512 ids, so nothing has been dropped yet.
  for (int i = 0; i < 511; ++i) (void)f.a.apply(f.based("withdraw"), true);  // refused: no ids
  // A duplicate is refused before it is recorded, so retrying doesn't move "once" to the back of
  // the line.
  EXPECT_EQ(Fixture::code(f.a.apply(r, true).second), kDuplicate);
  (void)f.a.apply(f.based("withdraw"), true);  // the 512th newer id pushes "once" out
  // Nothing has been applied since the request was built, so its versions still match.
  EXPECT_TRUE(f.a.apply(r, true).second);
}

}  // namespace
}  // namespace cadrem::networkconfig
