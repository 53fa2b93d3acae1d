// The page may call only methods the service's table has: every name of the page's method list
// (web/src/api/methods.ts) must be a row.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "core/clock.h"
#include "core/steady_clock.h"
#include "desktop/desktopcontrol/service.h"

namespace cadrem::desktopcontrol {
namespace {

std::vector<std::string> page_method_names() {
  std::ifstream in(CADREM_PAGE_METHODS);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  const size_t begin = all.find("export const serviceMethods = [");
  const size_t end = all.find("] as const;", begin);
  if (begin == std::string::npos || end == std::string::npos) return {};
  const std::string list = all.substr(begin, end - begin);
  std::vector<std::string> names;
  const std::regex quoted("\"([A-Za-z]+)\"");
  for (auto it = std::sregex_iterator(list.begin(), list.end(), quoted);
       it != std::sregex_iterator(); ++it) {
    names.push_back((*it)[1]);
  }
  return names;
}

TEST(MethodNames, EveryMethodThePageCallsIsInTheTable) {
  ServiceConfig c{real_steady_clock(), system_clock(), system_entropy()};
  auto service = DesktopService::create(std::move(c));
  ASSERT_TRUE(service) << service.error().text();
  std::set<std::string, std::less<>> rows;
  for (auto name : (*service)->method_names()) rows.emplace(name);

  const auto names = page_method_names();
  ASSERT_GT(names.size(), 10u) << "the page's method list was not found";
  for (const auto& name : names) EXPECT_TRUE(rows.contains(name)) << name;
}

}  // namespace
}  // namespace cadrem::desktopcontrol
