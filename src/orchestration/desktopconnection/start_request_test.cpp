/*
 * Checks how parse_start_request sorts a feature, an action and an endpoint into one of four runs
 * or an error code. The first test is a table: each row's outcome, run name or code, is reduced to
 * one string and compared with the wanted one. The second opens the parsed part of successful
 * requests and checks the defaults and console arguments filled in there.
 */
#include "orchestration/desktopconnection/start_request.h"

#include <gtest/gtest.h>

#include <string>

#include "core/testing.h"
#include "orchestration/desktopconnection/errors.h"

namespace cadrem::desktopconnection {
namespace {

using test_support::code_of;

TEST(StartRequest, TheFeatureAndTheEndpointChooseTheRunAndTheErrorsKeepTheirOrder) {
  struct Case {
    const char *feature, *action, *endpoint;
    std::string want;  // the run's name, or the error code
  };
  const Case cases[] = {
      {"screen", "provide", "primary", "screen"},
      {"remote", "join", "", "screen"},
      {"ssh", "provide", R"(terminal.v1:{"shell":"sh"})", "terminal"},
      {"ssh", "join", "terminal.v1:auto", "terminal"},
      {"ssh", "join", "network.v1:auto", "network"},
      {"tunnel", "provide", R"(network.v1:["127.0.0.1:80"])", "network"},
      {"ssh", "provide", "127.0.0.1:22", "console"},
      {"tunnel", "join", "127.0.0.1:9000", "console"},
      {"collaboration", "join", "", "console"},
      // A terminal is an "ssh" one only; a "tunnel" endpoint of that form is the console's.
      {"tunnel", "join", "terminal.v1:auto", "TUNNEL_ARGUMENTS_INVALID"},
      {"ssh", "join", "terminal.v1:bash", std::string(kErrTerminalModeInvalid)},
      {"ssh", "provide", R"(terminal.v1:{"shell":"zsh"})", "TERMINAL_OPTIONS_INVALID"},
      {"screen", "provide", "", std::string(kErrScreenSourceInvalid)},
      {"chat", "provide", "", std::string(kErrFeatureInvalid)},
      {"chat", "watch", "", std::string(kErrFeatureInvalid)},
      {"tunnel", "watch", "127.0.0.1:9000", std::string(kErrActionInvalid)},
      {"ssh", "watch", "terminal.v1:auto", std::string(kErrActionInvalid)},
      // The screen run reads its endpoint before its role.
      {"screen", "watch", "primary", std::string(kErrActionInvalid)},
      {"screen", "watch", "screen.v2:{", "JSON_SYNTAX_INVALID"},
  };
  // Indexed by the numeric value of run(), so the order here must follow that enum. A value above
  // 3 would read past the array.
  const char* const names[] = {"screen", "network", "terminal", "console"};
  for (const auto& c : cases) {
    auto r = parse_start_request(c.feature, c.action, c.endpoint);
    // For ssh, join and "terminal.v1:auto" the run has the value 2, which picks "terminal"; a
    // failed parse gives its code instead.
    const std::string got = r ? names[static_cast<int>(r->run())] : code_of(r);
    EXPECT_EQ(got, c.want) << c.feature << " " << c.action << " " << c.endpoint;
  }
}

TEST(StartRequest, TheProvidersPartsAreParsedWithTheirDefaults) {
  auto net = parse_start_request("tunnel", "provide", R"(network.v1:["127.0.0.1:80"])");
  // The assertion stops the test before a failed result is dereferenced, and std::get throws if
  // another kind of start was parsed.
  ASSERT_TRUE(net) << code_of(net);
  EXPECT_EQ(std::get<NetworkStart>(net->parsed).selection.minutes, kNetworkDefaultMinutes);
  auto joiner = parse_start_request(Feature::kSsh, Action::kJoin, "terminal.v1:auto");
  ASSERT_TRUE(joiner) << code_of(joiner);
  EXPECT_EQ(std::get<TerminalStart>(joiner->parsed).shell, kAutoShell);
  auto console = parse_start_request("ssh", "provide", "127.0.0.1:22");
  ASSERT_TRUE(console) << code_of(console);
  // The bare address becomes the value of --target, after the action as the first argument.
  EXPECT_EQ(std::get<ConsoleStart>(console->parsed).args,
            (std::vector<std::string>{"provide", "--target", "127.0.0.1:22"}));
}

}  // namespace
}  // namespace cadrem::desktopconnection
