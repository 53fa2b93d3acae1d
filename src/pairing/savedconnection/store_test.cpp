/*
 * Runs the saved-connection store against a real folder under a temporary home, with a clock the
 * tests set by hand. The fixture builds a new Store on each call of store(), so what one call sees
 * of an earlier one has gone through the sealed file on disk. Helpers read that file behind the
 * store's back, to check the exact JSON, or write it, to plant states the store would not produce
 * itself. Tests that need a store call identity() first, because put and set_state do not create
 * one. The last tests compete for the lock file from a child process and from several threads.
 */
#include "pairing/savedconnection/store.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "core/encoding.h"
#include "core/json.h"
#include "core/random.h"
#include "crypto/crypto.h"
#include "pairing/savedconnection/errors.h"
#include "platform/files/data_protection.h"
#include "platform/files/file_lock.h"
#include "platform/files/testing/home.h"

namespace cadrem::savedconnection {
namespace {

using namespace std::chrono_literals;
using platform::testing::mode_of;
using platform::testing::TempHome;
namespace fs = std::filesystem;

// The start of the fake clock and the default creation time of grants. The expected JSON in
// FirstIdentityCreatesAnOwnerOnlyStore spells the same number out, so the two must change
// together.
constexpr int64_t T = 1'700'000'000;

// The id is n as 32 lower-case hex digits, so 0xabc gives 29 zeros and then "abc". Two calls with
// one n share the id but not the keys, which are drawn anew; the duplicate-id tests rely on that.
// An expiry of 0 means the grant does not expire.
Grant make_grant(int n, int64_t created = T, int64_t expires = 0) {
  Grant g;
  char id[33];
  std::snprintf(id, sizeof id, "%032x", n);
  g.id = id;
  g.feature = "screen";
  g.action = "provide";
  g.endpoint = R"(screen.v2:{"minutes":30,"source":"primary"})";
  g.peer_public_key = random_secret(32);
  g.secret = random_secret(32);
  g.created_at = created;
  g.expires_at = expires;
  return g;
}

class StoreTest : public ::testing::Test {
 protected:
  // Computes the folder's path without creating the folder, so each test starts with no store at
  // all.
  StoreTest() : clock_(T), dir_(home_.path("Cadrem/Desktop/saved-connections-v1")) {}

  // Each call gives a Store with its own mutex, so two results of store() are kept apart by the
  // lock file alone. The result is dereferenced unchecked, which holds because dir_ is an
  // acceptable name.
  Store store() { return *Store::open(dir_, clock_); }
  std::string file() const { return dir_ + "/" + kStoreFileName; }

  // The store's JSON text, unsealed the way the store does it.
  std::string document_text() const {
    // Reads without taking the store's lock, so call it only while no other thread or process is
    // working on the store.
    auto sealed = platform::testing::read_text(file());
    auto text = platform::unprotect_for_user(as_bytes(sealed));
    EXPECT_TRUE(text) << text.error().text();
    return text ? std::string(text->chars()) : std::string();
  }
  json::Value document() const { return *json::parse(document_text()); }
  int64_t last_clock() const { return *document().find("lastClock")->as_int64(); }
  // The document's change counter: 0 after the first identity(), then one higher for each put or
  // set_state that succeeds. Refused calls leave it alone, which is how tests tell that nothing
  // was written.
  uint64_t epoch() const { return *document().find("epoch")->as_uint64(); }
  // Seals and writes any JSON text as the store file.
  void write_document(std::string_view text) {
    auto sealed = platform::protect_for_user(as_bytes(text));
    ASSERT_TRUE(sealed);
    platform::testing::write_text(file(), std::string(as_chars(*sealed)), 0600);
  }

  // Replaces the grants of the current document (written as the store writes them).
  void write_grants(const std::vector<Grant>& grants) {
    // Keeps the current document up to the "grants" key, with its private key, lastClock and
    // epoch, and appends a new array and the closing brace. This works because "grants" is the
    // document's last key. The epoch is not raised, and a grant's pending flag is not written.
    std::string text = document_text();
    json::Writer w;
    w.begin_array();
    for (const auto& g : grants) {
      w.begin_object();
      w.member("id", g.id).member("feature", g.feature).member("action", g.action);
      w.member("endpoint", g.endpoint).member("name", g.name);
      w.key("peerPublicKey").base64(g.peer_public_key);
      w.key("secret").base64(g.secret);
      w.member("createdAt", g.created_at).member("expiresAt", g.expires_at);
      w.member("paused", g.paused).member("revoked", g.revoked);
      w.end_object();
    }
    w.end_array();
    size_t at = text.find("\"grants\":");
    write_document(text.substr(0, at) + "\"grants\":" + w.str() + "}");
  }

  // Every operation must fail with `code` (Get's refusal of a malformed id aside).
  void expect_every_operation_fails(std::string_view code, const std::string& why) {
    // The put uses id 99 so that it cannot be mistaken for a clash with grant 1, which some
    // callers have already stored. The checks are EXPECTs, so one wrong answer does not hide the
    // others, and `why` names the case.
    Store s = store();
    std::string id = make_grant(1).id;
    EXPECT_TRUE(s.identity().error().is(code)) << why;
    EXPECT_TRUE(s.list().error().is(code)) << why;
    EXPECT_TRUE(s.get(id).error().is(code)) << why;
    EXPECT_TRUE(s.put(make_grant(99)).error().is(code)) << why;
    EXPECT_TRUE(s.set_state(id, "pause").error().is(code)) << why;
  }

  // Declared before dir_ on purpose: members are initialised in this order, and dir_ is computed
  // from home_.
  TempHome home_;
  FakeClock clock_;
  std::string dir_;
};

TEST_F(StoreTest, OpenChecksTheNameOnly) {
  // "/tmp/.." is in the list because it resolves to the root, although it does not look like it.
  for (const char* bad : {"", "   ", "\t\n", "/", "//", "/tmp/.."})
    EXPECT_TRUE(Store::open(bad, clock_).error().is(kErrStore)) << bad;
  // A relative name is made absolute against the current folder and loses its trailing slash. The
  // check on "some" shows that opening created nothing.
  auto rel = Store::open("some/relative/dir/", clock_);
  ASSERT_TRUE(rel);
  EXPECT_EQ(rel->dir(), (fs::current_path() / "some/relative/dir").string());
  EXPECT_FALSE(fs::exists("some"));
}

TEST_F(StoreTest, AbsentStore) {
  Store s = store();
  // Without a store, reading is not an error: list is empty and get denies the id as it would an
  // unknown one. The writing calls report kNotFound instead, and none of them leaves a folder
  // behind.
  auto list = s.list();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(fs::exists(dir_));
  EXPECT_TRUE(s.get(make_grant(1).id).error().is(kErrDenied));
  EXPECT_TRUE(s.put(make_grant(1)).error().is(platform::kNotFound));
  EXPECT_TRUE(s.set_state(make_grant(1).id, "pause").error().is(platform::kNotFound));
  EXPECT_FALSE(fs::exists(dir_));
}

TEST_F(StoreTest, FirstIdentityCreatesAnOwnerOnlyStore) {
  auto key = store().identity();
  ASSERT_TRUE(key) << key.error().text();
  ASSERT_EQ(key->size(), 64u);
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(mode_of(file()), 0600u);
  EXPECT_TRUE(fs::is_regular_file(dir_ + "/" + kLockFileName));
  EXPECT_EQ(fs::file_size(dir_ + "/" + kLockFileName), 0u);
  // Pins the exact text, key order included. write_grants depends on "grants" coming last.
  EXPECT_EQ(document_text(), R"({"version":1,"privateKey":")" + base64_encode(key->view()) +
                                 R"(","lastClock":1700000000,"epoch":0,"grants":[]})");
  // The identity is consistent and never replaced.
  auto derived = crypto::ed25519_from_seed(key->view().first(32));
  // Deriving from the seed, the first 32 bytes, must give back the whole 64-byte key, which proves
  // that the stored public half belongs to the seed.
  EXPECT_EQ(derived->private_key, *key);
  clock_.set_unix(T + 5);
  auto again = store().identity();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *key);
  EXPECT_EQ(last_clock(), T + 5);
}

TEST_F(StoreTest, IdentityNeverAdoptsAFolderWithOtherEntries) {
  // The folder is there without a store file but with a leftover entry. identity() must refuse it
  // rather than start a new identity among files it did not put there.
  fs::create_directories(dir_);
  platform::testing::write_text(dir_ + "/.saved-connections-1.tmp", "left over");
  EXPECT_TRUE(store().identity().error().is(kErrStore));
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(StoreTest, FolderMustBeOwnerOnly) {
  ASSERT_TRUE(store().identity());
  ::chmod(dir_.c_str(), 0755);
  // list and put refuse a folder that has become readable to others and do not repair it;
  // tightening the mode is left to identity().
  EXPECT_TRUE(store().list().error().is(kErrStore));
  EXPECT_TRUE(store().put(make_grant(1)).error().is(kErrStore));
  // Identity applies the owner-only rule again, as it does every time.
  ASSERT_TRUE(store().identity());
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_TRUE(store().list());

  // The real folder behind the link is still intact and owner-only, so the link itself is what
  // gets refused, by identity() too.
  fs::rename(dir_, dir_ + ".real");
  fs::create_directory_symlink(dir_ + ".real", dir_);
  expect_every_operation_fails(kErrStore, "folder is a symlink");
}

TEST_F(StoreTest, UnacceptableStoreFilesAreRefused) {
  ASSERT_TRUE(store().identity());
  ASSERT_TRUE(store().put(make_grant(1)));
  const std::string good = document_text();
  // Works on its own copy and changes the first match only. The check on `at` keeps a case from
  // quietly testing an unspoiled document when the text it looks for has changed.
  auto replace = [&](std::string text, std::string_view from, std::string_view to) {
    size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
  };
  // The private key with its public half from another key.
  auto doc = document();
  // The key keeps its 64 bytes, but bytes 32 to 63 now come from another pair, so a length check
  // alone would accept it.
  auto key = *base64_decode(doc.find("privateKey")->text);
  auto other = crypto::ed25519_generate();
  std::copy(other.public_key.begin(), other.public_key.end(), key.begin() + 32);
  // Cuts out the one stored grant, braces included. With "[{" at 10 and "}]" at 50, it starts at
  // 11 and takes 40 characters, 11 to 50, which ends on the closing brace.
  const std::string grant_json =
      good.substr(good.find("[{") + 1, good.rfind("}]") - good.find("[{"));

  // Each case leaves one fault at the store file's path. Where the content is not the point, as
  // with the mode and symlink cases, the good document is written first so that nothing else can
  // cause the refusal.
  struct Case {
    std::string why;
    std::function<void()> spoil;
  } cases[] = {
      {"empty file", [&] { platform::testing::write_text(file(), "", 0600); }},
      {"folder in its place",
       [&] {
         fs::remove(file());
         fs::create_directory(file());
       }},
      {"over 512 KiB", [&] { platform::testing::write_text(file(), std::string(524'289, 'x')); }},
      {"sealed for another user",
       [&] {
         // The other home is in force while the text is sealed, and LOCALAPPDATA is then pointed
         // at this home's root for the reading. dir_ was fixed in the constructor, so the file
         // still lands in the same place.
         home_.switch_to("other");
         write_document(good);
         ::setenv("LOCALAPPDATA", home_.root().c_str(), 1);
       }},
      {"not sealed", [&] { platform::testing::write_text(file(), good); }},
      {"unknown key",
       [&] { write_document(replace(good, "{\"version\"", "{\"x\":1,\"version\"")); }},
      {"second value", [&] { write_document(good + "{}"); }},
      {"version 2", [&] { write_document(replace(good, "\"version\":1", "\"version\":2")); }},
      {"lastClock 0",
       [&] { write_document(replace(good, "\"lastClock\":1700000000", "\"lastClock\":0")); }},
      {"inconsistent key",
       [&] { write_document(replace(good, doc.find("privateKey")->text, base64_encode(key))); }},
      {"two grants with one id",
       [&] { write_document(replace(good, "}]", "}," + grant_json + "]")); }},
      {"grant with a bad endpoint",
       [&] { write_document(replace(good, "\"screen.v2:", "\"password screen.v2:")); }},
      {"mode 0644",
       [&] {
         write_document(good);
         ::chmod(file().c_str(), 0644);
       }},
      {"symlink",
       [&] {
         write_document(good);
         fs::rename(file(), file() + ".real");
         fs::create_symlink(file() + ".real", file());
       }},
  };
  for (const auto& c : cases) {
    // remove_all, because the previous case may have left a folder or a symlink here. Removing a
    // link spares its target, so the ".real" file needs its own removal.
    fs::remove_all(file());
    fs::remove_all(file() + ".real");
    c.spoil();
    expect_every_operation_fails(kErrStore, c.why);
  }

  // Changing the owner needs root. The skip comes after the table, so the cases above have run
  // either way.
  auto nobody = platform::testing::foreign_user();
  if (!nobody) GTEST_SKIP() << "needs root to hand the store to another user";
  fs::remove_all(file());
  write_document(good);
  ASSERT_EQ(::chown(file().c_str(), *nobody, *nobody), 0);
  expect_every_operation_fails(kErrStore, "store file owned by another user");
  fs::remove_all(file());
  write_document(good);
  ASSERT_EQ(::chown(dir_.c_str(), *nobody, *nobody), 0);
  expect_every_operation_fails(kErrStore, "folder owned by another user");
}

TEST_F(StoreTest, ClockMayStandTwoMinutesBehind) {
  ASSERT_TRUE(store().identity());
  Grant g = make_grant(1);
  ASSERT_TRUE(store().put(g));

  // Exactly 120 seconds behind the stored time is still accepted and 121 is not. The stored time
  // stays at T in both cases: it does not move back with the clock.
  clock_.set_unix(T - 120);
  EXPECT_TRUE(store().list());
  EXPECT_TRUE(store().get(g.id));
  EXPECT_EQ(last_clock(), T);

  clock_.set_unix(T - 121);
  EXPECT_TRUE(store().identity().error().is(kErrClock));
  EXPECT_TRUE(store().list().error().is(kErrClock));
  EXPECT_TRUE(store().put(make_grant(2)).error().is(kErrClock));
  EXPECT_TRUE(store().set_state(g.id, "pause").error().is(kErrClock));
  // get reports one outward code, kErrDenied, with the cause joined to it: is() finds both, while
  // code() gives the denial.
  auto denied = store().get(g.id);
  EXPECT_TRUE(denied.error().is(kErrDenied));
  EXPECT_TRUE(denied.error().is(kErrClock));
  EXPECT_EQ(denied.error().code(), kErrDenied);
  EXPECT_EQ(last_clock(), T);

  // Moving on is stored by every kind of read that succeeds...
  int64_t t = T;
  // The clock moves 5 seconds before each operation, so the stored time must read T + 5, T + 10
  // and T + 15 in turn. An operation that failed to store it would leave the previous value.
  for (auto op : std::initializer_list<std::function<bool(Store&)>>{
           [](Store& s) { return s.list().has_value(); },
           [](Store& s) { return s.identity().has_value(); },
           [&](Store& s) { return s.get(g.id).has_value(); }}) {
    t += 5;
    clock_.set_unix(t);
    Store s = store();
    EXPECT_TRUE(op(s));
    EXPECT_EQ(last_clock(), t);
  }
  // ...but not by a denied Get.
  clock_.set_unix(t + 5);
  // The clock stands at T + 20 here, but the refusal leaves the stored T + 15 in place.
  EXPECT_TRUE(store().get(make_grant(7).id).error().is(kErrDenied));
  EXPECT_EQ(last_clock(), t);
  clock_.set_unix(0);
  EXPECT_TRUE(store().list().error().is(kErrClock));
}

TEST_F(StoreTest, PutKeepsGrantsInOrderAndRefusesBadOnes) {
  auto key = store().identity();
  ASSERT_TRUE(key);
  // Exactly the longest lifetime, which is allowed; the first entry of the table below goes one
  // second past it.
  Grant a = make_grant(1, T, T + kMaxGrantLifetime);
  Grant b = make_grant(2);
  b.peer_public_key = a.peer_public_key.clone();  // only ids must be unique
  ASSERT_TRUE(store().put(a));
  ASSERT_TRUE(store().put(b));
  EXPECT_TRUE(store().put(make_grant(1)).error().is(kErrExists));
  auto list = store().list();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, a.id);
  EXPECT_EQ((*list)[0].secret, a.secret);
  EXPECT_EQ((*list)[0].expires_at, T + kMaxGrantLifetime);
  EXPECT_EQ((*list)[1].id, b.id);
  // Two grants stored and one duplicate refused: the refusal did not count as a change.
  EXPECT_EQ(epoch(), 2u);

  // A view into `key`, not a copy, so `key` has to outlive the table whose "own key" entry uses
  // it.
  ByteView own_public = key->view().subspan(32);
  std::vector<std::pair<const char*, std::function<void(Grant&)>>> bad = {
      {"31 days", [](Grant& g) { g.expires_at = g.created_at + kMaxGrantLifetime + 1; }},
      {"expires at creation", [](Grant& g) { g.expires_at = g.created_at; }},
      {"negative expiry", [](Grant& g) { g.expires_at = -1; }},
      {"created 0", [](Grant& g) { g.created_at = 0; }},
      {"zero secret", [](Grant& g) { g.secret = SecretBytes(32); }},
      {"zero peer key", [](Grant& g) { g.peer_public_key = SecretBytes(32); }},
      {"own key", [&](Grant& g) { g.peer_public_key = SecretBytes(own_public); }},
      {"short secret", [](Grant& g) { g.secret.resize(31); }},
      {"name of 81 bytes", [](Grant& g) { g.name = std::string(81, 'n'); }},
      {"name with a trailing blank", [](Grant& g) { g.name = "laptop "; }},
      {"name with a line feed", [](Grant& g) { g.name = "lap\ntop"; }},
      {"action Provide", [](Grant& g) { g.action = "Provide"; }},
      {"id of 31", [](Grant& g) { g.id.pop_back(); }},
      {"empty feature", [](Grant& g) { g.feature.clear(); }},
      {"endpoint with a password", [](Grant& g) { g.endpoint = "ssh?PASSWORD=x"; }},
      {"url with user information", [](Grant& g) { g.endpoint = "ssh://root@host/"; }},
  };
  // Each entry spoils one thing in an otherwise good grant. Id 50 is not in the store, so the
  // refusal cannot be about a duplicate, and the count of 2 at the end shows that none slipped in.
  for (auto& [why, spoil] : bad) {
    Grant g = make_grant(50);
    spoil(g);
    EXPECT_TRUE(store().put(g).error().is(kErrStore)) << why;
  }
  EXPECT_EQ(store().list()->size(), 2u);
}

TEST_F(StoreTest, CapacityCountsEveryGrant) {
  ASSERT_TRUE(store().identity());
  std::vector<Grant> full;
  // Planted directly in the file with ids 1 to 127, which spares 127 full store cycles. They are
  // revoked and also expire at T + 10, so they are as dead as a grant can be and must still take
  // up room.
  for (int i = 0; i < 127; ++i) {
    full.push_back(make_grant(i + 1, T, T + 10));
    full.back().revoked = true;
  }
  write_grants(full);
  ASSERT_TRUE(store().put(make_grant(200, T, T + 10)));  // the 128th
  clock_.set_unix(T + 20);                               // all revoked or expired, still counted
  EXPECT_TRUE(store().put(make_grant(500)).error().is(kErrCapacity));
  EXPECT_TRUE(store().put(make_grant(1)).error().is(kErrExists));  // the id check comes first
  EXPECT_EQ(store().list()->size(), 128u);
}

TEST_F(StoreTest, DocumentSizeIsBounded) {
  ASSERT_TRUE(store().identity());
  // The prefix has 10 characters, so the endpoint comes to 4,096 bytes.
  auto big = [](int n) {
    Grant g = make_grant(n);
    g.endpoint = "screen.v2:" + std::string(4086, 'e');
    return g;
  };
  // About 4.3 KiB of JSON per grant: 120 of them pass 512 KiB.
  std::vector<Grant> grants;
  // 110 grants at about 4.3 KiB come to roughly 473 KiB, which is under the limit, so just the
  // last few have to go through put.
  for (int i = 0; i < 110; ++i) grants.push_back(big(i + 1));
  write_grants(grants);
  int stored = 110;
  Status last;
  // Stops at the first refusal. Reaching 128 instead would leave `last` a success and fail the
  // assertion below, so a kErrCapacity here comes from the document's size and not from the number
  // of grants.
  while (last && stored < 128) {
    last = store().put(big(stored + 1));
    if (last) ++stored;
  }
  ASSERT_FALSE(last);
  EXPECT_TRUE(last.error().is(kErrCapacity));
  // The refused put must leave the earlier document whole, with the grants counted so far.
  EXPECT_EQ(store().list()->size(), static_cast<size_t>(stored));
}

TEST_F(StoreTest, GetHonoursExpiryStateAndExactIds) {
  ASSERT_TRUE(store().identity());
  Grant g = make_grant(0xabc, T, T + 100);
  // Upper-case hex is a valid id, but ids are compared exactly, so the lower-case spelling below
  // names no grant.
  g.id = "ABCDEF00000000000000000000000000";
  ASSERT_TRUE(store().put(g));
  // The expiry second is itself outside the lifetime: with expires_at at T + 100, the grant works
  // at T + 99 and is denied at T + 100.
  clock_.set_unix(T + 99);
  auto got = store().get(g.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->secret, g.secret);
  EXPECT_EQ(got->endpoint, g.endpoint);
  EXPECT_TRUE(store().get("abcdef00000000000000000000000000").error().is(kErrDenied));
  clock_.set_unix(T + 100);
  EXPECT_TRUE(store().get(g.id).error().is(kErrDenied));

  Grant forever = make_grant(2);
  ASSERT_TRUE(store().put(forever));
  clock_.set_unix(T + 10 * kMaxGrantLifetime);
  EXPECT_TRUE(store().get(forever.id));

  // Malformed ids are refused before the disk is touched, even when the store is broken.
  platform::testing::write_text(file(), "garbage");
  // One digit short, one too many, and the right length with a character that is not hex. Getting
  // kErrDenied here, with a garbage file in place, shows that the id is checked first.
  for (const char* bad : {"0000000000000000000000000000000", "000000000000000000000000000000000",
                          "0000000000000000000000000000000g"}) {
    EXPECT_TRUE(store().get(bad).error().is(kErrDenied)) << bad;
    EXPECT_TRUE(store().set_state(bad, "pause").error().is(kErrDenied)) << bad;
  }
  // A well-formed id does get as far as the file, and so meets the broken store.
  EXPECT_TRUE(store().get(forever.id).error().is(kErrStore));
}

TEST_F(StoreTest, PauseResumeRevoke) {
  ASSERT_TRUE(store().identity());
  Grant g = make_grant(1, T, T + 100);
  ASSERT_TRUE(store().put(g));
  // Reads the flags through list, because get refuses paused and revoked grants.
  auto flags = [&] {
    auto list = store().list();
    return std::pair{(*list)[0].paused, (*list)[0].revoked};
  };

  ASSERT_TRUE(store().set_state(g.id, "pause"));
  EXPECT_EQ(flags(), std::pair(true, false));
  EXPECT_TRUE(store().get(g.id).error().is(kErrDenied));
  ASSERT_TRUE(store().set_state(g.id, "resume"));
  ASSERT_TRUE(store().set_state(g.id, "resume"));  // written even without a change
  // The put, the pause and the two resumes make 4; the second resume counts although it changed
  // nothing.
  EXPECT_EQ(epoch(), 4u);
  EXPECT_TRUE(store().get(g.id));

  uint64_t before = epoch();
  EXPECT_TRUE(store().set_state(g.id, "delete").error().is(kErrStore));
  EXPECT_EQ(epoch(), before);
  EXPECT_TRUE(store().set_state(make_grant(9).id, "pause").error().is(kErrDenied));

  clock_.set_unix(T + 100);  // expired: may still be paused, never resumed
  ASSERT_TRUE(store().set_state(g.id, "pause"));
  EXPECT_TRUE(store().set_state(g.id, "resume").error().is(kErrDenied));
  ASSERT_TRUE(store().set_state(g.id, "revoke"));
  // The grant was paused when it was revoked. Revoking clears the pause, is final for pause and
  // resume, and may be repeated without an error.
  EXPECT_EQ(flags(), std::pair(false, true));
  EXPECT_TRUE(store().set_state(g.id, "pause").error().is(kErrDenied));
  EXPECT_TRUE(store().set_state(g.id, "resume").error().is(kErrDenied));
  EXPECT_TRUE(store().set_state(g.id, "revoke"));
}

TEST_F(StoreTest, PendingGrantLivesUntilConfirmedOrItsLimit) {
  ASSERT_TRUE(store().identity());
  Grant pending = make_grant(1);  // meant to be permanent
  pending.pending = true;
  Grant plain = make_grant(2);
  ASSERT_TRUE(store().put(pending));
  ASSERT_TRUE(store().put(plain));
  // Only the pending grant carries the key.
  std::string text = document_text();
  // The first and the last match coincide, so the key occurs no more than once. Two failed
  // searches would also be equal, so the next check is needed to show that it is there, right
  // after "revoked".
  EXPECT_EQ(text.find("\"pending\":true"), text.rfind("\"pending\""));
  EXPECT_NE(text.find("\"revoked\":false,\"pending\":true}"), std::string::npos);

  auto got = store().get(pending.id);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->pending);
  // The limit itself is already too late. From then on the grant can be neither used, confirmed
  // nor resumed, while the plain one without an expiry goes on working.
  clock_.set_unix(T + kPendingLifetime);
  EXPECT_TRUE(store().get(pending.id).error().is(kErrDenied));
  EXPECT_TRUE(store().confirm(pending.id).error().is(kErrDenied));
  EXPECT_TRUE(store().set_state(pending.id, "resume").error().is(kErrDenied));
  EXPECT_TRUE(store().get(plain.id));

  // Created at the clock's present time, so its pending period starts now and not at T.
  Grant second = make_grant(3, T + kPendingLifetime);
  second.pending = true;
  ASSERT_TRUE(store().put(second));
  ASSERT_TRUE(store().confirm(second.id));
  ASSERT_TRUE(store().confirm(second.id));  // nothing more to do
  // Two pending lifetimes after the second grant was created, so it survives only because confirm
  // lifted the limit.
  clock_.set_unix(T + 3 * kPendingLifetime);
  auto confirmed = store().get(second.id);
  ASSERT_TRUE(confirmed);
  EXPECT_FALSE(confirmed->pending);
  EXPECT_TRUE(store().confirm(make_grant(9).id).error().is(kErrDenied));
}

// Holds store.lock from a child process for `hold`; returns once the child has it.
pid_t hold_lock_in_child(const std::string& path, std::chrono::milliseconds hold) {
  // The pipe carries one byte from the child, sent after it has tried for the lock. The parent's
  // read waits for that byte, so the caller never starts before the lock is taken.
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    // The child opens the file itself, since a flock belongs to the open file and not to the path.
    // The lock goes when the child ends, and _exit ends it without running the destructors and
    // exit handlers it inherited from the test.
    int fd = ::open(path.c_str(), O_RDWR);
    char ok = (fd >= 0 && ::flock(fd, LOCK_EX) == 0) ? 1 : 0;
    (void)!::write(ready[1], &ok, 1);
    // Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500,000,000 ns.
    struct timespec ts = {static_cast<time_t>(hold.count() / 1000),
                          static_cast<long>(hold.count() % 1000) * 1'000'000};
    ::nanosleep(&ts, nullptr);
    ::_exit(0);
  }
  ::close(ready[1]);
  // Stays 0 if the child dies before writing. The parent has closed its own write end, so the read
  // then returns at once and the function reports -1.
  char ok = 0;
  (void)!::read(ready[0], &ok, 1);
  ::close(ready[0]);
  return ok ? pid : -1;
}

TEST_F(StoreTest, AnotherProcessHoldingTheLock) {
  ASSERT_TRUE(store().identity());
  const std::string lock = dir_ + "/" + kLockFileName;
  // The first hold outlasts the store's patience of about half a second, the second ends well
  // within it. The bounds below sit slightly under the nominal times because the child's hold
  // begins before the measurement does.
  for (auto [hold, busy] : {std::pair{1500ms, true}, std::pair{150ms, false}}) {
    pid_t child = hold_lock_in_child(lock, hold);
    ASSERT_GT(child, 0);
    auto start = std::chrono::steady_clock::now();
    auto r = store().list();
    auto waited = std::chrono::steady_clock::now() - start;
    if (busy) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), kStoreBusy);
      EXPECT_GE(waited, 490ms);
      EXPECT_LT(waited, 1500ms);  // gave up rather than waiting for the holder
    } else {
      EXPECT_TRUE(r) << r.error().text();
      EXPECT_GE(waited, 100ms);
    }
    ::waitpid(child, nullptr, 0);
  }
}

TEST_F(StoreTest, TwoStoresInOneProcessExcludeEachOther) {
  ASSERT_TRUE(store().identity());
  {
    // The lock is held here without any Store, so no mutex is involved and the lock file alone
    // must turn the put away. The block ends before the writers start, which releases it.
    auto dir = platform::Directory::open(dir_);
    auto held = platform::FileLock::open(*dir, kLockFileName);
    ASSERT_TRUE(held && held->try_lock().value_or(false));
    EXPECT_EQ(store().put(make_grant(1)).error().text(), kStoreBusy);
  }
  // Writers through separate Store values never lose each other's grants.
  std::vector<Status> results(8);
  {
    // The jthreads join when this block ends, so the results are complete before they are read.
    std::vector<std::jthread> writers;
    for (int i = 0; i < 8; ++i)
      writers.emplace_back([&, i] {
        Store s = store();
        // With eight writers queueing, one may run out of waiting time, so a busy answer is tried
        // again, up to 20 attempts. A success or another error ends the loop.
        for (int attempt = 0; attempt < 20; ++attempt) {
          results[i] = s.put(make_grant(100 + i));
          if (results[i] || results[i].error().text() != kStoreBusy) break;
        }
      });
  }
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().text();
  // Had two writers read the same document and each replaced it, one grant and one epoch step
  // would be missing from the 8.
  EXPECT_EQ(store().list()->size(), 8u);
  EXPECT_EQ(epoch(), 8u);
}

}  // namespace
}  // namespace cadrem::savedconnection
