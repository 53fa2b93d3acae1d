/*
 * Drives `list` and `save` against real files in a temporary home. One test takes profiles through
 * adding, replacing and removing and pins the exact bytes and modes on disk. Another hands `save`
 * profiles that break a rule, and the last puts bad files in place and checks that both calls
 * refuse them and leave their bytes alone.
 */
#include "terminal/networkprofiles/profiles.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/files/testing/home.h"

namespace cadrem::networkprofiles {
namespace {

// A valid profile without an id, so each save of it adds a new one. The padded name shows
// trimming, and the ports pair "any" with a fixed one.
Profile web() {
  return {"", "  web  ", "tunnel", "join", {"127.0.0.1:8080", "192.168.1.10:445"}, {0, 9000}};
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is closed at the end of its statement, so the text is on disk before the
// mode is set to the 0600 a saved file has.
void put(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), 0600);
}

// Directory order is unspecified; comparing with a fixed list works here because one entry is
// expected.
std::vector<std::string> folder_entries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  return out;
}

TEST(NetworkProfiles, SavedReplacedAndRemovedInOneCompactFile) {
  platform::testing::TempHome home;
  const std::string path = home.path("app/cadrem/network-profiles.json");
  // Neither the file nor its folder exists yet, and that reads as an empty list.
  auto none = list(path);
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_TRUE(none->empty());

  auto first = save(path, web(), false);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_EQ(first->size(), 1u);
  // Refers into `first`, which stays unchanged: later saves return lists of their own.
  const Profile& stored = (*first)[0];
  EXPECT_EQ(stored.id.size(), 32u);
  EXPECT_EQ(stored.id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(stored.name, "web");
  // Pins the key order and the compact form, with the generated id spliced in.
  EXPECT_EQ(slurp(path), R"({"version":1,"profiles":[{"id":")" + stored.id +
                             R"(","name":"web","feature":"tunnel","role":"join","targets":)"
                             R"(["127.0.0.1:8080","192.168.1.10:445"],"ports":[0,9000]}]})");
  // The save made both the folder and the file, so their modes come from the code under test.
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(home.path("app/cadrem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(folder_entries(home.path("app/cadrem")),
            std::vector<std::string>{"network-profiles.json"});  // no temporary file left

  // Has no ports at all, the other permitted form beside one per target.
  Profile ssh{"", "ssh", "ssh", "provide", {"127.0.0.1:22"}, {}};
  ASSERT_TRUE(save(path, ssh, false));
  Profile renamed = stored;
  renamed.name = "intranet";
  // Two zeros are no duplicate.
  renamed.ports = {0, 0};
  auto replaced = save(path, renamed, false);
  ASSERT_TRUE(replaced);
  ASSERT_EQ(replaced->size(), 2u);
  EXPECT_EQ((*replaced)[0], renamed);  // in its place, with its id
  // A fresh read gives the same list that the save returned.
  EXPECT_EQ(list(path).value(), *replaced);

  auto removed = save(path, renamed, true);
  ASSERT_TRUE(removed);
  ASSERT_EQ(removed->size(), 1u);
  EXPECT_EQ((*removed)[0].name, "ssh");
  // The id is gone after the first removal, so a second one has nothing to take out.
  EXPECT_EQ(save(path, renamed, true).error().code(), kProfileMissing);
}

TEST(NetworkProfiles, RefusesProfilesOutOfRule) {
  platform::testing::TempHome home;
  const std::string path = home.path("network-profiles.json");
  // Starts each case from a valid profile and changes one thing, so the expected code can be
  // traced to that change.
  auto with = [](auto change) {
    Profile p = web();
    change(p);
    return p;
  };
  struct Case {
    const char* name;
    Profile p;
    std::string_view code;
  } cases[] = {
      {"blank name", with([](Profile& p) { p.name = "   "; }), kProfileInvalid},
      {"long name", with([](Profile& p) { p.name.assign(121, 'n'); }), kProfileInvalid},
      {"feature", with([](Profile& p) { p.feature = "screen"; }), kProfileInvalid},
      {"role", with([](Profile& p) { p.role = "view"; }), kProfileInvalid},
      {"public target", with([](Profile& p) {
         // The ports are cleared as well; two ports for one target would be refused on their own
         // and hide the reason under test.
         p.targets = {"8.8.8.8:53"};
         p.ports = {};
       }),
       kProfileInvalid},
      {"port count", with([](Profile& p) {
         // Three ports for the two targets of `web`.
         p.ports = {1, 2, 3};
       }),
       kProfileInvalid},
      {"duplicate ports", with([](Profile& p) {
         // The count fits the two targets, so the check gets as far as comparing the ports.
         p.ports = {8080, 8080};
       }),
       kPortDuplicate},
      {"unknown id", with([](Profile& p) { p.id = "00112233445566778899aabbccddeeff"; }),
       kProfileLimit},
  };
  for (const auto& c : cases) {
    auto r = save(path, c.p, false);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), c.code) << c.name;
  }
  // Every refusal came before the write, so no file was created.
  EXPECT_FALSE(std::filesystem::exists(path));

  // Identical profiles are all accepted: names need not be unique, and each gets its own id. The
  // next one would be the 65th.
  for (size_t i = 0; i < kMaxProfiles; ++i) ASSERT_TRUE(save(path, web(), false)) << i;
  EXPECT_EQ(save(path, web(), false).error().code(), kProfileLimit);
  EXPECT_EQ(list(path)->size(), kMaxProfiles);
}

TEST(NetworkProfiles, AFileThatFailsToReadIsNeverOverwritten) {
  platform::testing::TempHome home;
  const std::string path = home.path("network-profiles.json");
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"version 2", R"({"version":2,"profiles":[]})"},
      {"not json", "{"},
      {"trailing", R"({"version":1} {})"},
      {"duplicate key", R"({"version":1,"version":1})"},
      {"port out of range", R"({"profiles":[{"ports":[70000]}]})"},
      // Edited by hand or by another program: profiles that a save would refuse.
      {"target out of rule",
       R"({"profiles":[{"id":"0123456789abcdef0123456789abcdef","name":"web","feature":"tunnel",)"
       R"("role":"join","targets":["127.0.0.1:8080","=192.168.1.10:445"],"ports":[0,9000]}]})"},
      {"no feature", R"({"profiles":[{"id":"0123456789abcdef0123456789abcdef","name":"n",)"
                     R"("role":"join","targets":["127.0.0.1:22"]}]})"},
      {"id not 32 hex", R"({"profiles":[{"id":"a","name":"n","feature":"ssh","role":"join",)"
                        R"("targets":["127.0.0.1:22"]}]})"},
      {"port twice", R"({"profiles":[{"id":"0123456789abcdef0123456789abcdef","name":"n",)"
                     R"("feature":"ssh","role":"join","targets":["127.0.0.1:22","127.0.0.1:23"],)"
                     R"("ports":[2222,2222]}]})"},
      {"too large", R"({"version":1,"pad":")" + std::string(kMaxFileBytes, 'x') + "\"}"},
      {"65 profiles",
       [] {
         // Joins 65 empty objects with commas, one more than the limit of 64.
         std::string s = R"({"profiles":[)";
         for (int i = 0; i < 65; ++i) s += std::string(i ? "," : "") + "{}";
         return s + "]}";
       }()},
  };
  for (const auto& c : cases) {
    put(path, c.text);
    auto l = list(path);
    ASSERT_FALSE(l) << c.name;
    EXPECT_EQ(l.error().code(), kProfilesInvalid) << c.name;
    // The profile itself is valid, so the refusal can only come from reading the file.
    auto s = save(path, web(), false);
    ASSERT_FALSE(s) << c.name;
    EXPECT_EQ(s.error().code(), kProfilesInvalid) << c.name;
    // The failed save left the bad file byte for byte as it was.
    EXPECT_EQ(slurp(path), c.text) << c.name;
  }
  // Unknown keys are ignored; a missing version is 1 and missing profiles are none.
  put(path, R"({"note":"x","profiles":[{"id":"0123456789abcdef0123456789abcdef","extra":true,)"
            R"("name":"n","feature":"ssh","role":"join","targets":["127.0.0.1:22"]}]})");
  auto l = list(path);
  ASSERT_TRUE(l) << l.error().text();
  ASSERT_EQ(l->size(), 1u);
  EXPECT_EQ((*l)[0].name, "n");
  put(path, "{}");
  EXPECT_TRUE(list(path)->empty());
}

}  // namespace
}  // namespace cadrem::networkprofiles
