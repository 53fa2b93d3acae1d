#include "terminal/networksession/selection.h"

#include <gtest/gtest.h>

#include "terminal/networksession/errors.h"

namespace cadrem::networksession {
namespace {

TEST(NetworkSelection, ListAndObjectForms) {
  auto list = parse_selection_with_duration(R"(network.v1:["127.0.0.1:22"])");
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(list->targets, std::vector<std::string>{"127.0.0.1:22"});
  EXPECT_FALSE(list->allow_remote);
  EXPECT_EQ(list->minutes, 0);

  auto obj = parse_selection_with_duration(
      R"(network.v1:{"targets":["192.168.1.10:445","[::1]:8080"],"allowRemote":true,)"
      R"("networkMinutes":1440,"unknown":{"x":1}})");
  ASSERT_TRUE(obj) << obj.error().text();
  EXPECT_EQ(obj->targets.size(), 2u);
  EXPECT_TRUE(obj->allow_remote);
  EXPECT_EQ(obj->minutes, 1440);

  struct Case {
    std::string text;
    std::string_view code;
  } cases[] = {
      {R"(network.v1:{"targets":["127.0.0.1:22"],"minutes":60,"networkMinutes":1440})",
       kDurationInvalid},
      {R"(network.v1:{"targets":["127.0.0.1:22"],"minutes":30})", kDurationInvalid},
      {"network.v1:null", kTargetCount},
      {"network.v1:[]", kTargetCount},
      {R"(network.v1:{"allowRemote":true})", kTargetCount},
      {R"(network.v2:["127.0.0.1:22"])", kTargetInvalid},
      {R"(network.v1:["127.0.0.1:22"] x)", kTargetInvalid},
      {R"(network.v1:[22])", kTargetInvalid},
      {R"(network.v1:{"targets":["127.0.0.1:22"],"minutes":1.5})", kTargetInvalid},
      {"network.v1:[\"127.0.0.1:22\"" + std::string(12'000, ' ') + "]", kTargetInvalid},
  };
  for (const auto& c : cases) {
    auto r = parse_selection_with_duration(c.text);
    ASSERT_FALSE(r) << c.text.substr(0, 80);
    EXPECT_EQ(r.error().code(), c.code) << c.text.substr(0, 80);
  }
  // -1 is no limit; both members may be given when they agree.
  auto forever = parse_selection_with_duration(
      R"(network.v1:{"targets":["10.0.0.1:80"],"minutes":-1,"networkMinutes":-1})");
  ASSERT_TRUE(forever);
  EXPECT_EQ(forever->minutes, -1);
}

TEST(NetworkSelection, TargetsAreNumericLoopbackOrPrivate) {
  for (const char* good :
       {"127.0.0.1:22", "[::1]:8080", "192.168.1.10:445", "10.1.2.3:1", "172.16.0.1:80",
        "172.31.255.255:80", "[fd00::5]:53", "127.9.9.9:65535"}) {
    EXPECT_TRUE(validate({good})) << good;
  }
  for (const char* bad :
       {"0.0.0.0:80", "8.8.8.8:53", "127.0.0.1:0", "localhost:22", "224.0.0.1:5000", "[::]:80",
        "[ff02::1]:80", "172.32.0.1:80", "[2001:db8::1]:80", "::1:80", "127.0.0.1",
        "127.0.0.1:65536", "127.0.0.1:+22", "[::ffff:127.0.0.1]:22", "127.0.0.1:22 "}) {
    auto r = validate({bad});
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().code(), kTargetInvalid) << bad;
  }
  EXPECT_EQ(validate({"127.0.0.1:22", "127.0.0.1:22"}).error().code(), kTargetInvalid);
  EXPECT_EQ(validate(std::vector<std::string>(129, "127.0.0.1:22")).error().code(), kTargetCount);
}

}  // namespace
}  // namespace cadrem::networksession
