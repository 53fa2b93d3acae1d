// The page's method list (web/src/api/methods.ts) against the service's method table, both ways:
// every method the page may call is a row taking as many arguments as the page passes, and every
// row is either on the page's list or named here as one no page view calls. The argument counts
// are read from the rows themselves: each probe ends in an argument no row decodes, so the table
// refuses it before any handler runs.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/steady_clock.h"
#include "desktop/desktopcontrol/service.h"
#include "platform/files/testing/home.h"
#include "terminal/sshterminal/testing/test_user.h"

namespace cadrem::desktopcontrol {
namespace {

// The rows that no page view calls: the launcher's, the checks' own and the forms the page has
// replaced. A new row is either called by the page (and listed there) or added here.
const std::set<std::string, std::less<>> kNotThePages = {
    "BuildMetadata",
    "ChatInvite",
    "ChatJoin",
    "ConnectionCommand",
    "ConnectionState",
    "FileTransferOffers",
    "FileTransferTransfers",
    "InputReleaseState",
    "InspectPortAvailability",
    "InspectPorts",
    "Launch",
    "OpenPermissionSettings",
    "PairingQR",
    "PickTerminalDirectory",
    "SavePairingQR",
    "StartConnection",
};

std::string page_source() {
  std::ifstream in(CADREM_PAGE_METHODS);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `  Name: row<[a: T, b: U[]], Reply>(),` gives {Name, 2}: the commas outside any bracket of the
// argument tuple, which ends at its own closing bracket.
std::map<std::string, int> page_methods(const std::string& all) {
  std::map<std::string, int> out;
  const size_t begin = all.find("export const serviceTable = {");
  const size_t end = all.find("\n};", begin);
  if (begin == std::string::npos || end == std::string::npos) return out;
  std::istringstream lines(all.substr(begin, end - begin));
  std::string line;
  const std::string marker = ": row<[";
  while (std::getline(lines, line)) {
    const size_t at = line.find(marker);
    if (at == std::string::npos) continue;
    const size_t name_at = line.find_first_not_of(' ');
    const std::string name = line.substr(name_at, at - name_at);
    int depth = 0;
    int count = 0;
    bool any = false;
    bool closed = false;
    for (size_t i = at + marker.size(); i < line.size() && !closed; ++i) {
      const char c = line[i];
      if (c == '[' || c == '(' || c == '{' || c == '<') {
        ++depth;
      } else if (c == ']' || c == ')' || c == '}' || c == '>') {
        if (depth == 0) closed = true;
        --depth;
      } else if (c == ',' && depth == 0) {
        ++count;
      } else if (c != ' ') {
        any = true;
      }
    }
    out[name] = closed ? (any ? count + 1 : 0) : -1;
  }
  return out;
}

// Candidates for one argument, one of each JSON kind the rows decode, and the ending no row takes.
const std::vector<std::string> kCandidates = {
    "\"\"", "0", "false", "[]",
    R"({"protocol":"tcp","address":"127.0.0.1","port":1,"pid":0,"process":"","state":"",)"
    R"("scope":"","listening":true})"};
constexpr const char* kRefused = "0.5";

std::string array_of(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out + "]";
}

// The row's argument count, or -1 with the reason in `why`.
int row_arity(DesktopService& s, std::string_view name, std::string& why) {
  std::vector<std::string> prefix;
  for (size_t p = 0; p < 16; ++p) {
    auto more = prefix;
    more.push_back(kRefused);
    auto r = s.call(name, array_of(more));
    if (r) {
      why = "decoded " + array_of(more);
      return -1;
    }
    if (r.error().text().find("too many arguments") != std::string::npos) {
      return static_cast<int>(p);
    }
    const std::string at = "argument " + std::to_string(p) + ":";
    if (r.error().text().find(at) == std::string::npos) {
      why = r.error().text();
      return -1;
    }
    bool found = false;
    for (const auto& c : kCandidates) {
      auto tried = prefix;
      tried.push_back(c);
      tried.push_back(kRefused);
      auto t = s.call(name, array_of(tried));
      if (t) {
        why = "decoded " + array_of(tried);
        return -1;
      }
      if (t.error().text().find(at) == std::string::npos) {
        prefix.push_back(c);
        found = true;
        break;
      }
    }
    if (!found) {
      why = "no candidate decodes argument " + std::to_string(p);
      return -1;
    }
  }
  why = "more than 16 arguments";
  return -1;
}

TEST(MethodNames, ThePagesListAndTheTableAgreeBothWaysWithTheirArgumentCounts) {
  CADREM_AS_ORDINARY_USER();
  platform::testing::TempHome home;
  ServiceConfig c{real_steady_clock(), system_clock(), system_entropy()};
  c.base = home.path("Cadrem/Desktop");
  c.values = service_values_from_environment();
  c.values.service_origin = "http://127.0.0.1:9";
  auto yes = [] { return true; };
  c.probes = Probes{yes, yes, yes, {}};
  c.monitor_interval = std::chrono::hours(100000);
  c.chat_listen = "127.0.0.1:0";
  c.chat_discovery = false;
  auto service = DesktopService::create(std::move(c));
  ASSERT_TRUE(service) << service.error().text();
  auto [app, cancel] = Context::with_cancel(Context::background());
  (*service)->on_startup(app);
  // Past the gate, every row decodes its arguments.
  auto gate = (*service)->call("CompleteStartupAccess", "[true]");
  ASSERT_TRUE(gate) << gate.error().text();

  const auto page = page_methods(page_source());
  ASSERT_GT(page.size(), 10u) << "the page's method list was not found";
  std::set<std::string, std::less<>> rows;
  for (auto name : (*service)->method_names()) rows.emplace(name);

  for (const auto& [name, count] : page) {
    EXPECT_FALSE(kNotThePages.contains(name)) << name << " is on both lists";
    if (!rows.contains(name)) {
      ADD_FAILURE() << "the page calls " << name << ", which is no row";
      continue;
    }
    ASSERT_GE(count, 0) << "the page's arguments of " << name << " were not read";
    std::string why;
    EXPECT_EQ(row_arity(**service, name, why), count) << name << " " << why;
  }
  for (const auto& name : rows) {
    EXPECT_TRUE(page.contains(name) || kNotThePages.contains(name))
        << "the row " << name << " is neither on the page's list nor among those it does not call";
  }
  for (const auto& name : kNotThePages) EXPECT_TRUE(rows.contains(name)) << name << " is no row";

  service->reset();
  cancel();
}

// The reader itself, on the shapes the list uses.
TEST(MethodNames, ArgumentCountsOfTheListsShapes) {
  const auto m = page_methods(
      "export const serviceTable = {\n"
      "  A: row<[], X>(),\n"
      "  B: row<[text: string]>(),\n"
      "  C: row<[texts: string[], p: { a: number; b: Map<string, number> }], R>(),\n"
      "  D: row<[a: string, b: boolean, c: number, d: string, e: string], S>(),\n"
      "};\n");
  EXPECT_EQ(m, (std::map<std::string, int>{{"A", 0}, {"B", 1}, {"C", 2}, {"D", 5}}));
}

}  // namespace
}  // namespace cadrem::desktopcontrol
