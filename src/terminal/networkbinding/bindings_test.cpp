#include "terminal/networkbinding/bindings.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

namespace cadrem::networkbinding {
namespace {

using namespace std::chrono_literals;

// A port nobody listens on right now, found at run time (tests run in parallel).
uint16_t free_port() {
  auto l = TcpListener::listen("127.0.0.1", 0, real_steady_clock());
  return l ? (*l)->port() : 0;
}

uint16_t port_of(const std::string& addr) {
  return static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

Result<std::unique_ptr<TcpConn>> dial(const std::string& addr) {
  return dial_tcp(Context(), addr, 2s, real_steady_clock());
}

// Reads until the end of the stream or an error; true when the peer closed without data.
bool closed_without_data(TcpConn& c) {
  c.set_read_deadline(std::chrono::steady_clock::now() + 5s);
  uint8_t b[16];
  auto n = c.read(b);
  return !n || *n == 0;
}

TEST(NetworkBindings, NewListensOnDistinctLoopbackPortsAndZerosKeepThem) {
  auto set = Set::create(3, real_steady_clock());
  ASSERT_TRUE(set) << set.error().text();
  auto slots = (*set)->listeners();
  ASSERT_EQ(slots.size(), 3u);
  std::set<uint16_t> ports;
  std::vector<std::string> addrs;
  for (auto& s : slots) {
    EXPECT_EQ(s->addr().rfind("127.0.0.1:", 0), 0u) << s->addr();
    ports.insert(port_of(s->addr()));
    addrs.push_back(s->addr());
  }
  EXPECT_EQ(ports.size(), 3u);
  auto again = (*set)->replace({0, 0, 0});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, addrs);

  // Each slot hands over what its own listener accepted.
  auto c = dial(slots[1]->addr());
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->write(as_bytes("x")));
  auto got = slots[1]->accept();
  ASSERT_TRUE(got);
  uint8_t b[1];
  ASSERT_EQ((*got)->read(b).value_or(0), 1u);
  EXPECT_EQ(b[0], 'x');
}

TEST(NetworkBindings, ReplaceMovesOneIndexUnderTheSameSlot) {
  auto set = Set::create(3, real_steady_clock());
  ASSERT_TRUE(set);
  auto before = (*set)->listeners();
  const std::string old0 = before[0]->addr();
  const std::string old1 = before[1]->addr();
  // Accepted by the old listener but never taken: closed when the listener is replaced.
  auto waiting = dial(old0);
  ASSERT_TRUE(waiting);

  const uint16_t p = free_port();
  auto addrs = (*set)->replace({p, 0, 0});
  ASSERT_TRUE(addrs) << addrs.error().text();
  EXPECT_EQ((*addrs)[0], "127.0.0.1:" + std::to_string(p));
  EXPECT_EQ((*addrs)[1], old1);
  auto after = (*set)->listeners();
  EXPECT_EQ(after[0], before[0]);
  EXPECT_EQ(after[0]->addr(), "127.0.0.1:" + std::to_string(p));
  EXPECT_TRUE(closed_without_data(**waiting));
  EXPECT_FALSE(dial(old0));

  // An accept loop started before the move keeps working on the new port.
  std::jthread client([&] {
    auto c = dial(after[0]->addr());
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->write(as_bytes("y")));
  });
  auto got = before[0]->accept();
  ASSERT_TRUE(got);
}

TEST(NetworkBindings, RefusedReplacementsChangeNothing) {
  auto set = Set::create(3, real_steady_clock());
  ASSERT_TRUE(set);
  std::vector<std::string> addrs;
  for (auto& s : (*set)->listeners()) addrs.push_back(s->addr());
  auto busy = TcpListener::listen("127.0.0.1", 0, real_steady_clock());  // another program's port
  ASSERT_TRUE(busy);
  const uint16_t p = free_port();
  const uint16_t q = free_port();
  const uint16_t taken = (*busy)->port();
  struct Case {
    std::vector<uint16_t> ports;
    std::string code;
    std::string detail;
  } cases[] = {
      {{p, 0}, "NETWORK_PORT_COUNT", ""},
      {{}, "NETWORK_PORT_COUNT", ""},
      {{p, p, 0}, "NETWORK_PORT_DUPLICATE", std::to_string(p)},
      {{q, 0, taken}, "NETWORK_PORT_UNAVAILABLE", "2:" + std::to_string(taken)},
      // Swapping two indices' ports needs both free at once.
      {{port_of(addrs[1]), port_of(addrs[0]), 0},
       "NETWORK_PORT_UNAVAILABLE",
       "0:" + std::to_string(port_of(addrs[1]))},
  };
  for (const auto& c : cases) {
    auto r = (*set)->replace(c.ports);
    ASSERT_FALSE(r) << c.code << " " << c.detail;
    EXPECT_EQ(r.error().code(), c.code);
    EXPECT_EQ(r.error().detail(), c.detail) << c.code;
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*set)->listeners()[i]->addr(), addrs[i]) << c.code;
  }
  // The listener that the failed call opened on q is closed again.
  EXPECT_TRUE(TcpListener::listen("127.0.0.1", q, real_steady_clock()));

  for (size_t n : {size_t{0}, size_t{129}}) {
    auto s = Set::create(n, real_steady_clock());
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "NETWORK_TARGET_COUNT");
  }
}

TEST(NetworkBindings, ClosingOneSlotClosesTheSet) {
  auto set = Set::create(2, real_steady_clock());
  ASSERT_TRUE(set);
  auto slots = (*set)->listeners();
  const std::string addr = slots[0]->addr();
  std::jthread waiter([&] {
    auto r = slots[1]->accept();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), kListenerClosed);
  });
  slots[0]->close();
  waiter.join();
  EXPECT_EQ(slots[0]->accept().error().code(), kListenerClosed);
  EXPECT_EQ((*set)->replace({0, 0}).error().code(), kBindingClosed);
  EXPECT_FALSE(dial(addr));
}

}  // namespace
}  // namespace cadrem::networkbinding

namespace cadrem::networkbinding {
namespace {

// A deadline is a time on the connection's clock: a read waits until that clock passes it.
TEST(NetworkTcp, DeadlinesFollowTheGivenClock) {
  ManualClock clock;
  auto listener = TcpListener::listen("127.0.0.1", 0, clock);
  ASSERT_TRUE(listener);
  auto dialled = dial_tcp(Context(), (*listener)->address(), 2s, clock);
  ASSERT_TRUE(dialled);
  auto accepted = (*listener)->accept();
  ASSERT_TRUE(accepted);
  for (TcpConn* c : {accepted->get(), dialled->get()}) {
    c->set_read_deadline(clock.now() + 1h);
    uint8_t b[4];
    auto read = std::async(std::launch::async, [&] { return c->read(b); });
    EXPECT_EQ(read.wait_for(300ms), std::future_status::timeout);  // real time does not count
    clock.advance(1h);
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
    auto r = read.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), kConnTimeout);
  }
}

}  // namespace
}  // namespace cadrem::networkbinding
