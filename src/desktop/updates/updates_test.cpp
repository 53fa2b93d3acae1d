/*
 * Exercises the update check end to end against a small HTTP server on the loopback address, and
 * version parsing and ordering directly. Feed answers from its own task with whatever status and
 * body the test set last, release() builds the JSON, and run() performs one check against it.
 * Tests call answer() before each run(), and since check() returns only after the exchange is
 * over, the cases of a table can share one server.
 */
#include "desktop/updates/updates.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "core/task_group.h"

namespace cadrem::updates {
namespace {

// A release feed on 127.0.0.1 over plain http: every request gets `status` and `body`.
class Feed {
 public:
  // Port 0 lets the kernel pick a free port, and getsockname() reads it back for the URL. The
  // socket already listens when the task starts, so a client can connect before serve() reaches
  // accept4().
  Feed() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(fd_, 8) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      std::abort();
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/releases/latest";
    tasks_.spawn([this] { serve(); });
  }
  // Shutting the socket down wakes a blocked accept4(), which ends serve(). The descriptor is
  // closed only after the join, so the task never uses a number that may have been reused.
  ~Feed() {
    ::shutdown(fd_, SHUT_RDWR);
    tasks_.join();
    ::close(fd_);
  }
  void answer(int status, std::string body) {
    std::lock_guard lock(m_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string last_request() {
    std::lock_guard lock(m_);
    return request_;
  }
  const std::string& url() const { return url_; }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // Reads up to the blank line that ends the headers; the GET under test has no body to wait
      // for.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      std::string out;
      {
        std::lock_guard lock(m_);
        // Stored before the answer is sent, so once a check has its response, last_request()
        // returns that check's request.
        request_ = req;
        out = "HTTP/1.1 " + std::to_string(status_) +
              " X\r\nContent-Length: " + std::to_string(body_.size()) +
              "\r\nConnection: close\r\n\r\n" + body_;
      }
      size_t sent = 0;
      // send() may take only part of a large answer, hence the loop. MSG_NOSIGNAL turns a client
      // that hangs up early, as with an oversized body, into an error return where SIGPIPE would
      // kill the test program.
      while (sent < out.size()) {
        ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  std::string url_;
  // Guards status_, body_ and request_, which the test thread and the serving task share. fd_ and
  // url_ need no lock because they are set before the task starts.
  std::mutex m_;
  int status_ = 404;
  std::string body_;
  std::string request_;
  TaskGroup tasks_;
};

// Both inserts are raw JSON: `extra` follows the closed array and must begin with a comma, while
// `asset` may hold several objects separated by commas.
std::string release(std::string_view tag, std::string_view extra = "",
                    std::string_view asset = R"({"name":"cadrem-desktop","size":1000})") {
  return R"({"tag_name":")" + std::string(tag) + R"(","assets":[)" + std::string(asset) + "]" +
         std::string(extra) + "}";
}

struct Outcome {
  CheckResult result;
  std::optional<Error> error;
};

// Uses a new context and client for each check, so nothing carries over between cases. Loopback
// http is on by default because Feed speaks only plain http.
Outcome run(Feed& feed, std::string_view current, bool loopback = true) {
  Context ctx;
  Client client;
  client.allow_loopback_http = loopback;
  auto [r, e] = check(&ctx, &client, feed.url(), current);
  return {r, e};
}

TEST(UpdateCheck, ReleasesAgainstTheRunningVersion) {
  Feed feed;
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string current;
    UpdateStatus want;
    std::string latest;
  };
  // The last field is the tag exactly as published, and it is empty wherever the release is not
  // usable. The "running dev" case differs: the release is fine, only the running version cannot
  // be ranked, so the tag is still reported.
  const std::vector<Case> cases = {
      {"nothing published", 404, "", "1.0.0", UpdateStatus::kUnavailable, ""},
      {"newer, tag without v", 200, release("9.0.0"), "1.0.0", UpdateStatus::kAvailable, "9.0.0"},
      {"equal, running with v", 200, release("9.0.0"), "v9.0.0", UpdateStatus::kCurrent, "9.0.0"},
      {"older release", 200, release("v0.9"), "1.0.0", UpdateStatus::kCurrent, "v0.9"},
      {"build suffix ignored", 200, release("v1.0.0+abc"), "1.0.0", UpdateStatus::kCurrent,
       "v1.0.0+abc"},
      {"running pre-release", 200, release("1.0.0"), "1.0.0-rc.1", UpdateStatus::kAvailable,
       "1.0.0"},
      {"pre-release tag", 200, release("9.0.0-beta"), "1.0.0", UpdateStatus::kUnavailable, ""},
      {"marked pre-release", 200, release("9.0.0", R"(,"prerelease":true)"), "1.0.0",
       UpdateStatus::kUnavailable, ""},
      {"draft", 200, release("9.0.0", R"(,"draft":true)"), "1.0.0", UpdateStatus::kUnavailable, ""},
      {"empty asset", 200, release("9.0.0", "", R"({"name":"cadrem-desktop","size":0})"), "1.0.0",
       UpdateStatus::kUnavailable, ""},
      {"asset in other case", 200, release("9.0.0", "", R"({"name":"Cadrem-Desktop","size":10})"),
       "1.0.0", UpdateStatus::kUnavailable, ""},
      {"second asset counts", 200,
       release("9.0.0", "", R"({"name":"notes","size":5},{"name":"cadrem-desktop","size":9})"),
       "1.0.0", UpdateStatus::kAvailable, "9.0.0"},
      {"tag not a version", 200, release("latest"), "1.0.0", UpdateStatus::kUnavailable, ""},
      {"running dev", 200, release("9.0.0"), "dev", UpdateStatus::kUnavailable, "9.0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    feed.answer(c.status, c.body);
    auto o = run(feed, c.current);
    // Even the "unavailable" rows must come without an error, which separates them from the
    // failures in the next test.
    EXPECT_FALSE(o.error) << o.error->text();
    EXPECT_EQ(o.result.status, c.want);
    EXPECT_EQ(o.result.latest, c.latest);
    EXPECT_EQ(o.result.current, c.current);
  }
  std::string req = feed.last_request();
  // The line breaks on both sides pin the whole header line, so a longer value would not match.
  EXPECT_NE(req.find("\r\nAccept: application/vnd.github+json\r\n"), std::string::npos) << req;
  EXPECT_NE(req.find("\r\nUser-Agent: Cadrem-Desktop\r\n"), std::string::npos) << req;
}

TEST(UpdateCheck, FailuresCarryTheirCodesAndTheCurrentVersion) {
  Feed feed;
  std::string exact = release("9.0.0");
  // Pads to exactly 1048576 bytes, the largest body accepted; the first case below adds one byte
  // and must fail.
  exact.resize(kMaxBody, ' ');  // white space after the document is still JSON
  feed.answer(200, exact);
  auto o = run(feed, "1.0.0");
  EXPECT_FALSE(o.error);
  EXPECT_EQ(o.result.status, UpdateStatus::kAvailable);

  struct Case {
    int status;
    std::string body;
    std::string_view code;
  };
  // The 500 row carries a valid release to show that the status is judged before the body, and the
  // 302 row shows that redirects are not followed.
  const std::vector<Case> cases = {
      {200, exact + " ", kErrResponseInvalid},
      {200, "not json", kErrResponseInvalid},
      {200, R"({"tag_name":9})", kErrResponseInvalid},
      {200, R"({"tag_name":"1.0.0","assets":{}})", kErrResponseInvalid},
      {500, release("9.0.0"), kErrCheckFailed},
      {302, "", kErrCheckFailed},
  };
  for (const auto& c : cases) {
    feed.answer(c.status, c.body);
    auto f = run(feed, "1.0.0");
    ASSERT_TRUE(f.error) << c.status << " " << c.body.substr(0, 40);
    EXPECT_EQ(f.error->code(), c.code);
    EXPECT_EQ(f.result.status, UpdateStatus::kUnavailable);
    EXPECT_EQ(f.result.current, "1.0.0");
    EXPECT_EQ(f.result.latest, "");
  }

  // Without the test allowance plain http is refused before any request.
  feed.answer(200, release("9.0.0"));
  // The feed would answer with a newer release here, so the network error can only come from the
  // scheme check.
  auto plain = run(feed, "1.0.0", false);
  ASSERT_TRUE(plain.error);
  EXPECT_EQ(plain.error->code(), kErrNetwork);

  Context ctx;
  Client client;
  // This client does not allow loopback http either, yet the context code is expected, because the
  // null checks come before the URL is looked at.
  EXPECT_EQ(check(nullptr, &client, feed.url(), "1.0.0").second->code(), kErrContextInvalid);
  EXPECT_EQ(check(&ctx, nullptr, feed.url(), "1.0.0").second->code(), kErrContextInvalid);
  // Nothing listens on port 1 of the loopback address.
  client.allow_loopback_http = true;
  EXPECT_EQ(check(&ctx, &client, "http://127.0.0.1:1/", "1.0.0").second->code(), kErrNetwork);
  // Loopback http is only 127.0.0.1 itself.
  EXPECT_EQ(check(&ctx, &client, "http://127.0.0.1.example/", "1.0.0").second->code(), kErrNetwork);
}

TEST(SemVer, ParseAndPrecedence) {
  // Less obvious entries: "v1.2-pre" puts a pre-release on a shortened form, "v1.0.0-01" has a
  // numeric identifier with a leading zero, and "v-1.0.0" leaves nothing in front of the hyphen.
  for (const char* bad : {"1.0.0", "v", "v01.0.0", "v1.0.0.0", "v1.2-pre", "v1.0.0-", "v1.0.0-01",
                          "v1.0.0+", "v1..0", "v1.0.0-a..b", "v-1.0.0"}) {
    EXPECT_FALSE(parse_semver(bad)) << bad;
  }
  // Each is lower than the next.
  const std::vector<std::string> order = {"v1.0.0-alpha",
                                          "v1.0.0-alpha.1",
                                          "v1.0.0-alpha.beta",
                                          "v1.0.0-beta",
                                          "v1.0.0-beta.2",
                                          "v1.0.0-beta.11",
                                          "v1.0.0-rc.1",
                                          "v1.0.0",
                                          "v1.2",
                                          "v1.10.0",
                                          "v2",
                                          "v100000000000000000000.0.0"};
  // Compares neighbours in both directions, so a comparison that ignores the order of its
  // arguments would fail.
  for (size_t i = 0; i + 1 < order.size(); ++i) {
    auto a = parse_semver(order[i]);
    auto b = parse_semver(order[i + 1]);
    ASSERT_TRUE(a && b) << order[i] << " " << order[i + 1];
    EXPECT_LT(compare(*a, *b), 0) << order[i] << " < " << order[i + 1];
    EXPECT_GT(compare(*b, *a), 0);
  }
  // The build part is ignored and "v1" fills up to 1.0.0, so the two rank equal.
  EXPECT_EQ(compare(*parse_semver("v1.0.0+x"), *parse_semver("v1")), 0);
  EXPECT_EQ(normalize_tag("v1.2.3"), "v1.2.3");
  EXPECT_EQ(normalize_tag("1.2.3"), "v1.2.3");
  EXPECT_EQ(normalize_tag("vv1"), "vv1");
}

// No feed configured: the result says so and nothing is sent anywhere.
TEST(UpdateCheck, WithoutAFeedNothingIsAsked) {
  Context ctx;
  Client client;
  client.allow_loopback_http = true;
  // Loopback http is allowed, so the expected code has to come from the empty URL and not from the
  // scheme check.
  auto [result, error] = check(&ctx, &client, "", "1.2.3");
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), kErrFeedNotConfigured);
  EXPECT_EQ(result.status, UpdateStatus::kUnavailable);
  EXPECT_EQ(result.current, "1.2.3");
  EXPECT_EQ(result.latest, "");
}

}  // namespace
}  // namespace cadrem::updates
