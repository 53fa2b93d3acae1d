/*
 * Drives the link rules mostly through parse_command_line, so each case also checks which parser a
 * link is routed to. The helpers build a link with an escaped origin and parse it against one
 * fixed pair of accepted origins; tests about the origins themselves bring their own pair.
 * Refusals sit in tables of a link and its expected code. Because the parsers stop at the first
 * failed check, those codes also pin the order of the checks, and moving a check can break a row
 * whose link is still refused.
 */
#include "desktop/desktopcontrol/links.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop/desktopcontrol/errors.h"

namespace cadrem::desktopcontrol {
namespace {

// A built-in https origin without a port and a saved local http origin with one, so both ways of
// matching are reachable.
const LinkOrigins kOrigins{"https://cadrem.invalid", "http://127.0.0.1:5173"};
// Exactly 32 lowercase digits; kReq.substr(1) below is therefore one digit short.
const std::string kReq = "0123456789abcdef0123456789abcdef";

std::string esc(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_') {
      out += c;
    } else {
      // Holds "%", two digits and the terminating NUL. The cast below keeps a byte above 0x7F from
      // being sign-extended into more than two digits.
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(c));
      out += buf;
    }
  }
  return out;
}

Result<CommandLine> open(const std::string& link) {
  std::vector<std::string> args = {"--open", link};
  return parse_command_line(args, kOrigins);
}

TEST(CommandLine, RefusedShapes) {
  // One argument, three arguments, the option in the wrong case, and a link over 2,048 bytes. The
  // last also has an unknown key, yet the length is what it must be refused for.
  std::vector<std::vector<std::string>> cases = {
      {"--open"},
      {"--open", "cadrem://remote?origin=https%3A%2F%2Fcadrem.invalid", "x"},
      {"--OPEN", "cadrem://remote?origin=https%3A%2F%2Fcadrem.invalid"},
      {"--open", "cadrem://remote?origin=https%3A%2F%2Fcadrem.invalid&x=" + std::string(2049, 'a')},
  };
  for (const auto& args : cases) {
    auto r = parse_command_line(args, kOrigins);
    ASSERT_FALSE(r) << args.size();
    // Compares the whole text, not just the code, so these errors must carry no detail.
    EXPECT_EQ(r.error().text(), kArgumentsInvalid);
  }
  // Starting without arguments is a success that asks for nothing.
  auto none = parse_command_line({}, kOrigins);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->launch);
  EXPECT_FALSE(none->action);
}

TEST(CommandLine, RemoteLinks) {
  auto ok = open("cadrem://remote?origin=" + esc("https://cadrem.invalid"));
  ASSERT_TRUE(ok) << ok.error().text();
  ASSERT_TRUE(ok->action);
  EXPECT_EQ(std::get<RemoteAction>(*ok->action),
            (RemoteAction{"https://cadrem.invalid/connect", ""}));
  EXPECT_FALSE(ok->launch);

  // The request comes first here, since the order of the keys must not matter, and the origin is
  // the saved one.
  auto with_request =
      open("cadrem://remote?request=" + kReq + "&origin=" + esc("http://127.0.0.1:5173"));
  ASSERT_TRUE(with_request) << with_request.error().text();
  EXPECT_EQ(std::get<RemoteAction>(*with_request->action),
            (RemoteAction{"http://127.0.0.1:5173/connect", kReq}));

  struct Case {
    std::string link;
    std::string_view code;
  };
  // The request rows use "origin=x", which is no accepted origin: they expect the request error
  // because the request is checked first. The row with two origins fails on the number of pairs
  // before either value is judged. The last two rows expect the URL parser's code, which is passed
  // on unchanged.
  std::vector<Case> cases = {
      {"cadrem://remote?origin=" + esc("https://cadrem.invalid/"), kOriginInvalid},
      {"cadrem://remote?origin=" + esc("https://cadrem.invalid:443"), kOriginInvalid},
      {"cadrem://remote?origin=" + esc("https://evil.example"), kOriginInvalid},
      {"cadrem://remote?origin=" + esc("http://example.com"), kOriginInvalid},
      // Accepted by the page-origin rule, but no configured origin names that port.
      {"cadrem://remote?origin=" + esc("http://localhost:8000"), kOriginInvalid},
      {"cadrem://remote?origin=" + esc("http://127.0.0.1:9999"), kOriginInvalid},
      {"cadrem://remote?origin=" + esc("https://cadrem.invalid") + "&extra=1", kLinkInvalid},
      {"cadrem://remote?origin=a&origin=b", kLinkInvalid},
      {"cadrem://remote/path?origin=" + esc("https://cadrem.invalid"), kLinkInvalid},
      {"cadrem://remote?origin=" + esc("https://cadrem.invalid") + "#frag", kLinkInvalid},
      {"cadrem://user@remote?origin=" + esc("https://cadrem.invalid"), kLinkInvalid},
      {"https://remote?origin=" + esc("https://cadrem.invalid"), kLinkInvalid},
      {"cadrem://other?origin=" + esc("https://cadrem.invalid"), kLinkInvalid},
      {"cadrem://remote?request=" + kReq.substr(1) + "&origin=x", kRequestInvalid},
      {"cadrem://remote?request=0123456789ABCDEF0123456789abcdef&origin=x", kRequestInvalid},
      {"cadrem://remote?request=" + kReq + "&request=" + kReq + "&origin=x", kRequestInvalid},
      {"not a url", "URL_INVALID"},
      {"cadrem://remote?origin=%zz", "URL_INVALID"},
  };
  for (const auto& c : cases) {
    auto r = open(c.link);
    ASSERT_FALSE(r) << c.link;
    // Compares the code alone because an origin refusal may add detail after it.
    EXPECT_EQ(r.error().code(), c.code) << c.link;
  }
}

TEST(CommandLine, SavedOriginMayBeHttpsOnlyOnTheBuiltInHost) {
  LinkOrigins origins{"https://cadrem.invalid", "http://localhost:8000"};
  std::vector<std::string> args = {"--open",
                                   "cadrem://remote?origin=" + esc("http://localhost:8000")};
  // Port 8000 is the saved origin. Port 8001 satisfies the page-origin rule, as the direct call
  // below shows, but a link may not name it.
  EXPECT_TRUE(parse_command_line(args, origins));
  args[1] = "cadrem://remote?origin=" + esc("http://localhost:8001");
  EXPECT_FALSE(parse_command_line(args, origins));
  EXPECT_TRUE(validate_page_origin("http://localhost:8001", "https://cadrem.invalid"));
  EXPECT_TRUE(validate_page_origin("http://127.0.0.1", "https://cadrem.invalid"));
  // One added part each: a path, a query, then user information. Even a lone "/" counts as a path.
  EXPECT_FALSE(validate_page_origin("http://127.0.0.1/", "https://cadrem.invalid"));
  EXPECT_FALSE(validate_page_origin("http://127.0.0.1?x", "https://cadrem.invalid"));
  EXPECT_FALSE(validate_page_origin("http://u@127.0.0.1", "https://cadrem.invalid"));
  // The local exception is for http only, and this https origin is not the built-in one.
  EXPECT_FALSE(validate_page_origin("https://localhost", "https://cadrem.invalid"));
}

// With a configured service origin that origin is the installation's own: its links are accepted
// and the built-in default no longer is.
TEST(CommandLine, TheConfiguredServiceOriginReplacesTheDefault) {
  // The configured origin takes the place of the built-in one, and nothing is saved.
  const LinkOrigins configured{"http://127.0.0.1:39180", std::nullopt};
  auto remote = [&](std::string_view origin) {
    std::vector<std::string> args = {"--open", "cadrem://remote?origin=" + esc(origin)};
    return parse_command_line(args, configured);
  };
  auto ok = remote("http://127.0.0.1:39180");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(std::get<RemoteAction>(*ok->action).connect_url, "http://127.0.0.1:39180/connect");
  // The former default, then the configured host with another scheme, then the same host with
  // another port.
  for (std::string_view other :
       {"https://cadrem.invalid", "https://127.0.0.1", "http://127.0.0.1:1"}) {
    auto r = remote(other);
    ASSERT_FALSE(r) << other;
    EXPECT_EQ(r.error().code(), kOriginInvalid) << other;
  }
  // A service origin elsewhere: exactly it, nothing else on that host.
  EXPECT_TRUE(validate_page_origin("https://svc.example:8443", "https://svc.example:8443"));
  // A missing port does not match 8443, though scheme and host are equal.
  EXPECT_FALSE(validate_page_origin("https://svc.example", "https://svc.example:8443"));
  // This address is outside the http exception for local hosts, so it passes only by equalling the
  // built-in origin in full; with port 1 it fails.
  EXPECT_TRUE(validate_page_origin("http://192.168.1.5:39180", "http://192.168.1.5:39180"));
  EXPECT_FALSE(validate_page_origin("http://192.168.1.5:1", "http://192.168.1.5:39180"));
  EXPECT_FALSE(validate_page_origin("https://127.0.0.1", "http://127.0.0.1:39180"));
}

TEST(CommandLine, SshLaunchLinks) {
  const std::string origin = "origin=" + esc("https://cadrem.invalid");
  // Supplies two keys, "client" and "origin"; each query below must add at least two more to reach
  // the minimum of four.
  auto ssh = [&](const std::string& q) {
    return open("cadrem://ssh?client=desktop&" + origin + q);
  };

  auto join = ssh("&action=join&input=abc");
  ASSERT_TRUE(join) << join.error().text();
  ASSERT_TRUE(join->launch);
  EXPECT_FALSE(join->action);
  EXPECT_EQ(*join->launch, (DesktopLaunch{"terminal", "ssh", "join", "abc"}));

  // "mode" is the fourth key here, so the link is complete without "input".
  auto service = ssh("&action=provide&mode=service");
  ASSERT_TRUE(service);
  EXPECT_EQ(*service->launch, (DesktopLaunch{"service", "ssh", "provide", ""}));
  // An empty "mode" still counts as a key, which brings the link to four, and its value then falls
  // back to the default.
  auto empty_mode = ssh("&action=provide&mode=");
  ASSERT_TRUE(empty_mode);
  EXPECT_EQ(empty_mode->launch->mode, "terminal");

  struct Case {
    std::string query;
    std::string_view code;
  };
  // An input of 513 bytes is one over the limit. The "watch" row adds an empty input only to reach
  // four keys, so that the action itself is judged. "other=1" makes five keys, an allowed count,
  // and fails on its name; the doubled input still groups to four keys and fails on its two
  // values.
  std::vector<Case> cases = {
      {"&action=provide&input=x", kActionInvalid},
      {"&action=join&input=" + std::string(513, 'a'), kActionInvalid},
      {"&action=watch&input=", kActionInvalid},
      {"&action=join", kLinkInvalid},  // three keys are too few
      {"&action=join&input=a&other=1", kLinkInvalid},
      {"&action=join&input=a&input=b", kLinkInvalid},
      {"&action=join&mode=shell", kSshModeInvalid},
  };
  for (const auto& c : cases) {
    auto r = ssh(c.query);
    ASSERT_FALSE(r) << c.query;
    EXPECT_EQ(r.error().code(), c.code) << c.query;
  }
  // The keys are complete and valid, so only the origin can be the reason.
  auto foreign = open("cadrem://ssh?client=desktop&origin=" + esc("https://x.example") +
                      "&action=join&input=a");
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().code(), kOriginInvalid);
}

TEST(CommandLine, TunnelLinks) {
  const std::string origin = "origin=" + esc("https://cadrem.invalid");
  auto t =
      open("cadrem://tunnel?" + origin + "&action=provide&endpoint=127.0.0.1%3A80&request=" + kReq);
  ASSERT_TRUE(t) << t.error().text();
  // The endpoint is expected decoded, with "%3A" turned back into ":".
  EXPECT_EQ(std::get<TunnelAction>(*t->action),
            (TunnelAction{"https://cadrem.invalid", "tunnel", "provide", "127.0.0.1:80", kReq}));

  // An SSH link whose client is not the desktop is a bridge link.
  auto s = open("cadrem://ssh?" + origin + "&action=join&endpoint=&request=" + kReq);
  ASSERT_TRUE(s) << s.error().text();
  auto bridge = std::get<TunnelAction>(*s->action);
  EXPECT_EQ(bridge.feature, "ssh");
  // "endpoint=" satisfies the rule that the key is present; its value may be empty.
  EXPECT_EQ(bridge.endpoint, "");

  struct Case {
    std::string link;
    std::string_view code;
  };
  std::vector<Case> cases = {
      {"cadrem://tunnel?" + origin + "&action=provide&request=" + kReq, kLinkInvalid},
      {"cadrem://tunnel?" + origin + "&action=provide&endpoint=a&endpoint=b&request=" + kReq,
       kLinkInvalid},
      {"cadrem://tunnel?" + origin + "&action=stop&endpoint=a&request=" + kReq, kActionInvalid},
      {"cadrem://tunnel?" + origin + "&action=join&endpoint=a&request=abc", kRequestInvalid},
      {"cadrem://tunnel?origin=" + esc("http://localhost:1") +
           "&action=join&endpoint=a&request=" + kReq,
       kOriginInvalid},
      {"cadrem://ssh?client=web&" + origin + "&action=join", kLinkInvalid},
      // Four keys, but one is not "endpoint": refused here, not after the gate at the bridge.
      {"cadrem://ssh?client=web&" + origin + "&action=join&request=" + kReq, kLinkInvalid},
      {"cadrem://tunnel?" + origin + "&action=join&request=" + kReq + "&x=1", kLinkInvalid},
      {"cadrem://tunnel?x=1&action=join&endpoint=a&request=" + kReq, kLinkInvalid},
  };
  for (const auto& c : cases) {
    auto r = open(c.link);
    ASSERT_FALSE(r) << c.link;
    EXPECT_EQ(r.error().code(), c.code) << c.link;
  }
}

}  // namespace
}  // namespace cadrem::desktopcontrol
