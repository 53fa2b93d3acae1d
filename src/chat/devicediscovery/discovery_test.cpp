/*
 * Tests LAN discovery at two levels. The plain tests call the address, target and bind checks
 * directly, while the fixture runs a responder in one network namespace and sends it real UDP
 * datagrams from the other. Set-up holds each fixture test back until the responder reports ready,
 * and tear-down cancels its context before joining its thread. The exchanges are judged only by
 * the datagrams or results that come back, so silence within a time window counts as a refusal.
 */
#include "chat/devicediscovery/discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/queue.h"
#include "platform/testing/netns.h"

namespace cadrem::devicediscovery {
namespace {

using platform::testing::NetnsPair;

// Returns host byte order, so callers apply htonl again before filling a sockaddr. Text that
// inet_pton refuses leaves `a` zeroed and gives 0.
uint32_t ip(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return ntohl(a.s_addr);
}

TEST(DeviceDiscovery, LocalAddresses) {
  for (const char* a :
       {"10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1", "127.0.0.1", "169.254.3.4"}) {
    EXPECT_TRUE(local(ip(a))) << a;
  }
  for (const char* a :
       {"8.8.8.8", "172.32.0.1", "172.15.255.255", "192.169.0.1", "203.0.113.7", "224.0.0.1"}) {
    EXPECT_FALSE(local(ip(a))) << a;
  }
}

TEST(DeviceDiscovery, BroadcastTargetsFollowTheInterfaceList) {
  // The fourth field is true here and false in `v6`, which sets the IPv4 entries apart.
  auto v4 = [](const char* name, const char* addr, int prefix, bool up = true, bool lo = false) {
    return InterfaceAddress{name, up, lo, true, ip(addr), prefix};
  };
  InterfaceAddress v6{"eth9", true, false, false, 0, 64};
  struct Case {
    std::string what;
    std::vector<InterfaceAddress> list;
    std::vector<std::string> targets;
  };
  for (const Case& c : std::vector<Case>{
           {"a /8", {v4("eth0", "10.1.2.3", 8)}, {"10.255.255.255:39177"}},
           {"a /24", {v4("eth0", "192.168.1.20", 24)}, {"192.168.1.255:39177"}},
           {"a /30", {v4("eth0", "172.16.5.9", 30)}, {"172.16.5.11:39177"}},
           {"a /31 and a /32", {v4("eth0", "10.0.0.1", 31), v4("eth1", "10.0.0.9", 32)}, {}},
           {"IPv6 only", {v6}, {}},
           {"down, loopback, public, /7",
            {v4("eth0", "10.0.0.1", 24, false), v4("lo", "127.0.0.1", 8, true, true),
             v4("eth1", "8.8.8.8", 24), v4("eth2", "10.0.0.1", 7)},
            {}},
           {"duplicates kept",
            {v4("eth0", "10.0.0.1", 24), v4("eth1", "10.0.0.2", 24)},
            {"10.0.0.255:39177", "10.0.0.255:39177"}},
       }) {
    EXPECT_EQ(broadcast_targets(c.list), c.targets) << c.what;
  }
  // Twenty usable entries give 16 targets, so the list is capped, and duplicates count towards the
  // cap.
  std::vector<InterfaceAddress> many(20, v4("eth0", "10.0.0.1", 24));
  EXPECT_EQ(broadcast_targets(many).size(), 16u);
  // No targets is a success with an empty list, not an error, which is why the result can be
  // dereferenced.
  EXPECT_TRUE(find_targets(Context(), {})->empty());
}

TEST(DeviceDiscovery, BindAddressRefusals) {
  // In turn: a multicast address, an IPv6 one, port 0 and unparsable text. The context never ends,
  // so these calls must return by themselves.
  for (const char* bind : {"224.0.0.1:39177", "[::1]:39177", "0.0.0.0:0", "nonsense"}) {
    auto r = serve_with_ready(Context(), bind, 39178, nullptr);
    ASSERT_FALSE(r) << bind;
    EXPECT_TRUE(r.error().is(kErrAddressInvalid)) << bind;
  }
  // The bind address is acceptable here; the zero control port alone causes the refusal.
  EXPECT_TRUE(
      serve_with_ready(Context(), "0.0.0.0:39177", 0, nullptr).error().is(kErrAddressInvalid));
}

class DiscoveryInNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip leaves SetUp early, but TearDown still runs: the default canceler then does nothing
    // and the thread is not joinable.
    if (!ns_.unavailable().empty()) GTEST_SKIP() << ns_.unavailable();
    auto [ctx, cancel] = Context::with_cancel(Context());
    ctx_ = ctx;
    cancel_ = cancel;
    // The responder thread reads `ctx_`, so it must be assigned before this starts.
    responder_ = ns_.start_in(0, [this] {
      (void)serve_with_ready(ctx_, "0.0.0.0:39177", 39178, [this] { ready_.set(); });
    });
    // UDP does not resend, so a probe sent before the responder is ready would be lost and the
    // test would fail at random.
    ASSERT_TRUE(ready_.wait_for(std::chrono::seconds(5)));
  }
  void TearDown() override {
    // Cancel before joining: the responder serves until its context ends, so the opposite order
    // would block.
    cancel_();
    if (responder_.joinable()) responder_.join();
  }

  // Sends datagrams from the second namespace (bound to `source` when given) and collects the
  // answers that come back within `wait`.
  std::vector<std::vector<uint8_t>> probe(
      const std::vector<std::vector<uint8_t>>& datagrams, const char* source = nullptr,
      std::chrono::milliseconds wait = std::chrono::milliseconds(300)) {
    std::vector<std::vector<uint8_t>> answers;
    ns_.run_in(1, [&] {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      // Without a source the zeroed address lets the kernel choose; the port is left to the kernel
      // in both cases.
      if (source) from.sin_addr.s_addr = htonl(ip(source));
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = htonl(ip("10.77.0.1"));
      to.sin_port = htons(39177);
      for (const auto& d : datagrams) {
        ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
      }
      // The end is fixed once, so each poll gets only the time left and a stream of answers cannot
      // prolong the wait.
      const auto until = std::chrono::steady_clock::now() + wait;
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        // Larger than the 49-byte answer expected, so an overlong answer shows up as a mismatch
        // instead of being cut to fit.
        std::vector<uint8_t> buf(100);
        ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
        if (n >= 0) answers.emplace_back(buf.begin(), buf.begin() + n);
      }
      ::close(fd);
    });
    return answers;
  }
  // Layout: 15 bytes of prefix, 32 of `fill` (offsets 15 to 46), then two zero bytes where the
  // answer carries the port.
  static std::vector<uint8_t> valid_probe(uint8_t fill = 0x42) {
    std::vector<uint8_t> d(49, fill);
    std::memcpy(d.data(), "cadrem-find-v1:", 15);
    d[47] = d[48] = 0;
    return d;
  }

  NetnsPair ns_;
  Context ctx_;
  Canceler cancel_;
  Event ready_;
  std::thread responder_;
};

TEST_F(DiscoveryInNamespaces, AProbeIsAnsweredWithTheControlPort) {
  auto answers = probe({valid_probe()});
  ASSERT_EQ(answers.size(), 1u);
  std::vector<uint8_t> expected = valid_probe();
  // 39178 is 0x990A, sent high byte first; everything else in the probe is echoed unchanged.
  expected[47] = 0x99;
  expected[48] = 0x0A;
  EXPECT_EQ(answers[0], expected);
}

TEST_F(DiscoveryInNamespaces, MalformedOrForeignProbesGetNoAnswer) {
  // Each variant breaks one rule only: 48 bytes, 50 bytes, a prefix in the wrong case, or a port
  // field that is not zero.
  auto shorter = valid_probe();
  shorter.pop_back();
  auto longer = valid_probe();
  longer.push_back(0);
  auto prefix = valid_probe();
  prefix[0] = 'C';
  auto nonzero = valid_probe();
  nonzero[48] = 1;
  for (const auto& d : {shorter, longer, prefix, nonzero}) {
    EXPECT_TRUE(probe({d}).empty()) << d.size();
  }
  // From a public source address (added for this test on the second namespace's link).
  ASSERT_EQ(ns_.exec_in(1, "ip addr add 203.0.113.7/32 dev c1"), 0);
  EXPECT_TRUE(probe({valid_probe()}, "203.0.113.7").empty());
}

TEST_F(DiscoveryInNamespaces, AnswersAreRateLimited) {
  std::vector<std::vector<uint8_t>> six(6, valid_probe());
  // Four of six back-to-back probes are answered. The collection window of 300 ms and the sleep of
  // 500 ms then leave enough time for at least one more answer.
  EXPECT_EQ(probe(six).size(), 4u);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(probe({valid_probe()}).size(), 1u);
}

TEST_F(DiscoveryInNamespaces, FindBroadcastsOnTheLocalNetworks) {
  Result<std::vector<std::string>> found = std::vector<std::string>{};
  ns_.run_in(1, [&] { found = find(Context()); });
  ASSERT_TRUE(found) << found.error().text();
  // The port is the control port taken from the answer, not 39177, where the probe was sent.
  EXPECT_EQ(*found, std::vector<std::string>{"10.77.0.1:39178"});
}

}  // namespace
}  // namespace cadrem::devicediscovery
