/*
 * Checks the port inventory, the probe and the availability scan, partly against canned /proc/net
 * text and partly against real sockets. The parsing test needs no network; the others open
 * loopback listeners, mostly on ports the kernel picks, read the number back from the socket and
 * hand it to the code under test. A listener therefore has to stay open for as long as its port is
 * expected to look busy. The full range scan reruns this same executable in a fresh network
 * namespace, where it can hold a fixed port.
 */
#include "terminal/portcheck/portcheck.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "core/testing.h"
#include "platform/net/fd.h"

namespace cadrem::portcheck {
namespace {

using namespace std::chrono_literals;
using platform::UniqueFd;
using test_support::code_of;

const Environment kEnv{system_clock(), real_steady_clock()};

const char kTcpHeader[] =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// Builds one line in the layout of /proc/net/tcp. The inode is the tenth field, so the filler
// between state and inode has to keep its number of columns.
std::string row(const char* local, const char* remote, const char* state, int inode) {
  return std::string("   0: ") + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000  1000        0 " + std::to_string(inode) +
         " 1 0000000000000000 100 0 0 10 0\n";
}

TEST(Parse, ProcRows) {
  const std::string tcp = std::string(kTcpHeader) +
                          row("0100007F:1F90", "00000000:0000", "0A", 11) +
                          row("0100007F:1F90", "00000000:0000", "0A", 11) +  // the same again
                          row("0100007F:A6E7", "0100007F:01BB", "01", 12) +
                          row("0100000A:0016", "00000000:0000", "06", 13) + "   1: 0100007F:1F90\n";
  // No header here: the first line is expected back as a row, so the parser may not simply drop
  // line one.
  const std::string tcp6 = row("00000000000000000000000000000000:0050",
                               "00000000000000000000000000000000:0000", "0A", 14) +
                           row("00000000000000000000000001000000:1F90",
                               "00000000000000000000000000000000:0000", "0A", 15);
  const std::string udp = row("0100007F:076C", "00000000:0000", "07", 16);
  // Four full TCP rows less the repeated one, two from tcp6 and one from udp make the six
  // expected. The empty udp6 text adds nothing.
  auto rows = parse({{"tcp", tcp}, {"tcp6", tcp6}, {"udp", udp}, {"udp6", ""}});
  ASSERT_EQ(rows.size(), 6u);
  auto expect = [&](size_t i, const char* proto, const char* addr, uint16_t port, const char* state,
                    const char* scope, bool listening) {
    EXPECT_EQ(rows[i].protocol, proto) << i;
    EXPECT_EQ(rows[i].address, addr) << i;
    EXPECT_EQ(rows[i].port, port) << i;
    EXPECT_EQ(rows[i].state, state) << i;
    EXPECT_EQ(rows[i].scope, scope) << i;
    EXPECT_EQ(rows[i].listening, listening) << i;
  };
  expect(0, "TCP", "10.0.0.1", 22, "TIME_WAIT", "interface", false);
  expect(1, "TCP", "::", 80, "listening", "all", true);
  expect(2, "UDP", "127.0.0.1", 1900, "bound", "loopback", true);
  expect(3, "TCP", "127.0.0.1", 8080, "listening", "loopback", true);  // by port, then address
  expect(4, "TCP", "::1", 8080, "listening", "loopback", true);
  expect(5, "TCP", "127.0.0.1", 42727, "ESTABLISHED", "loopback", false);
  EXPECT_EQ(
      port_json(rows[3]),
      R"({"protocol":"TCP","address":"127.0.0.1","port":8080,"pid":0,"process":"","state":"listening","scope":"loopback","listening":true})");
  // Text without a single usable row gives an empty list and not an error.
  EXPECT_TRUE(parse({{"tcp", "garbage\n\n   0: zz:1 00:0 0A a b c d e f\n"}}).empty());
  Report empty;
  EXPECT_EQ(report_json(empty), R"({"capturedAt":"","ports":[],"external":"not_verified"})");
}

// Opens a loopback listener; port 0 lets the kernel choose a free one, which port_of() then reads
// back. On failure the result is an invalid descriptor, so callers can skip or fail, for instance
// where IPv6 is missing.
UniqueFd listener(int family, uint16_t port = 0) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(port);
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd.get(), 8) != 0) {
    return UniqueFd();
  }
  return fd;
}

uint16_t port_of(const UniqueFd& fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&ss), &len);
  return ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                       : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// Accepts connections and greets each with `greeting` (nothing when empty).
struct Greeter {
  // The thread uses both the descriptor and the greeting, so they are declared, and thereby built,
  // before it.
  UniqueFd fd;
  std::string greeting;
  std::thread thread;
  Greeter(int family, std::string g) : fd(listener(family)), greeting(std::move(g)) {
    if (!fd.valid()) return;
    thread = std::thread([this] {
      for (;;) {
        UniqueFd c(::accept(fd.get(), nullptr, nullptr));
        if (!c.valid()) return;
        if (!greeting.empty()) (void)!::write(c.get(), greeting.data(), greeting.size());
        // Holds the connection open for a while, so that the silent greeter looks like a service
        // that says nothing and not like one that hangs up.
        std::this_thread::sleep_for(400ms);
      }
    });
  }
  // The shutdown makes the blocked accept() fail, which ends the loop. The join has to come before
  // the members go, since the thread still reads them; without a valid listener there was no
  // thread to join.
  ~Greeter() {
    ::shutdown(fd.get(), SHUT_RDWR);
    if (thread.joinable()) thread.join();
  }
};

Port tcp_row(const std::string& address, uint16_t port) {
  Port p;
  p.protocol = "TCP";
  p.address = address;
  p.port = port;
  p.state = "listening";
  p.listening = true;
  return p;
}

TEST(Probe, ServicesAndRefusals) {
  Greeter ssh(AF_INET, "SSH-2.0-x\n"), old(AF_INET, "SSH-1.99-x\n"), silent(AF_INET, "");
  ASSERT_TRUE(ssh.fd.valid() && old.fd.valid() && silent.fd.valid());
  // Only the 2.0 banner counts as ssh. A 1.99 banner and silence both leave the port reachable but
  // plain tcp.
  for (auto [g, want] : {std::pair{&ssh, "ssh"}, {&old, "tcp"}, {&silent, "tcp"}}) {
    Port row = tcp_row("127.0.0.1", port_of(g->fd));
    auto r = probe(Context(), row, {row}, kEnv);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, "reachable");
    EXPECT_EQ(r->service, want) << g->greeting;
    EXPECT_EQ(r->address, "127.0.0.1:" + std::to_string(row.port));
    EXPECT_EQ(r->checked_at.size(), 20u) << r->checked_at;  // whole seconds, UTC
  }
  // The port is really open, but the list of current rows passed in is empty: the probe goes by
  // that list before it tries to connect.
  Port gone = tcp_row("127.0.0.1", port_of(ssh.fd));
  EXPECT_EQ(code_of(probe(Context(), gone, {}, kEnv)), kErrNoLongerListening);
  // UDP is refused even though the row is in the list.
  Port udp = gone;
  udp.protocol = "UDP";
  EXPECT_EQ(code_of(probe(Context(), udp, {udp}, kEnv)), kErrUdpProbe);

  Greeter v6(AF_INET6, "SSH-2.0-y\n");
  if (v6.fd.valid()) {
    // A wildcard address cannot be dialled as such, so the result has to name the loopback address
    // that was used instead.
    Port all = tcp_row("::", port_of(v6.fd));  // a synthetic row on every address
    auto r = probe(Context(), all, {all}, kEnv);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->address, "[::1]:" + std::to_string(all.port));
    EXPECT_EQ(r->service, "ssh");
  }

  // A port nobody listens on fails; a cancelled batch probes nothing.
  uint16_t free_port;
  {
    // The listener closes at the end of the block, which leaves a port number that was free a
    // moment ago.
    UniqueFd probe_fd = listener(AF_INET);
    free_port = port_of(probe_fd);
  }
  Port closed = tcp_row("127.0.0.1", free_port);
  auto failed = probe(Context(), closed, {closed}, kEnv);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "failed");
  EXPECT_FALSE(failed->detail.empty());
  auto [ctx, cancel] = Context::with_cancel(Context::background());
  cancel();
  // Three rows go in and two come out: the UDP row is left out, and the two TCP rows are reported
  // as cancelled with no check time.
  auto observed = probe_inventory(ctx, {closed, tcp_row("127.0.0.1", port_of(ssh.fd)), udp}, kEnv);
  ASSERT_EQ(observed.size(), 2u);
  for (const Observation& o : observed) {
    EXPECT_EQ(o.result.status, "cancelled");
    EXPECT_TRUE(o.result.checked_at.empty());
  }
  // The repeated row is probed once, so there are two observations for three inputs.
  observed =
      probe_inventory(Context(), {closed, closed, tcp_row("127.0.0.1", port_of(ssh.fd))}, kEnv);
  ASSERT_EQ(observed.size(), 2u);
  EXPECT_EQ(observed[0].result.status, "failed");
  EXPECT_EQ(observed[1].result.service, "ssh");
}

TEST(Inventory, NamesOurOwnListener) {
  UniqueFd fd = listener(AF_INET);
  ASSERT_TRUE(fd.valid());
  auto report = inventory(Context(), kEnv);
  ASSERT_TRUE(report) << report.error().text();
  EXPECT_EQ(report->external, "not_verified");
  bool found = false;
  for (const Port& p : report->ports) {
    if (p.protocol == "TCP" && p.address == "127.0.0.1" && p.port == port_of(fd)) {
      found = true;
      EXPECT_EQ(p.pid, static_cast<uint32_t>(::getpid()));
      // The name belongs to this very process, so it has to follow the name of the test
      // executable.
      EXPECT_EQ(p.process, "portcheck_test");
      EXPECT_TRUE(p.listening);
    }
  }
  EXPECT_TRUE(found);
}

TEST(Availability, Candidates) {
  // The same valid port 65 times: the limit applies to the list as given, before repeats are
  // merged.
  std::vector<int> many(65, 1000);
  EXPECT_EQ(code_of(check_availability(Context(), many, kEnv)), kErrTooManyCandidates);
  // 0 and 65536 lie just outside the valid range of 1 to 65535.
  EXPECT_EQ(code_of(check_availability(Context(), {0}, kEnv)), kErrInvalidCandidate);
  EXPECT_EQ(code_of(check_availability(Context(), {65536}, kEnv)), kErrInvalidCandidate);
  EXPECT_TRUE(check_availability(Context(), {}, kEnv));
  UniqueFd held = listener(AF_INET);
  const int busy = port_of(held);
  uint16_t free_port;
  {
    UniqueFd probe_fd = listener(AF_INET);
    free_port = port_of(probe_fd);
  }
  // The busy port is given twice but answered once, and the answers keep the order of the input.
  auto r = check_availability(Context(), {busy, busy, free_port}, kEnv);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].status, "occupied");
  EXPECT_FALSE((*r)[0].detail.empty());
  EXPECT_EQ((*r)[1].status, "available");
  EXPECT_EQ((*r)[1].address, "127.0.0.1");

  // The results are stamped on the wall clock the caller gives.
  FakeClock wall(1'700'000'000);
  auto stamped = check_availability(Context(), {free_port}, {wall, real_steady_clock()});
  ASSERT_TRUE(stamped);
  EXPECT_EQ(stamped->at(0).checked_at, "2023-11-14T22:13:20Z");
}

// The whole range, in a network namespace of its own so that no parallel test loses a port.
TEST(Availability, FullScanInANamespaceOfItsOwn) {
  // The variable marks the inner run. Without it the test only starts itself again under unshare
  // and takes the exit status as its result; without the mark the inner run would start yet
  // another.
  if (std::getenv("PORTCHECK_OWN_NETNS") == nullptr) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
    char exe[4096];
    // readlink() does not terminate what it writes, so one byte is kept back for the zero.
    ssize_t len = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    ASSERT_GT(len, 0);
    exe[len] = '\0';
    const std::string command = "PORTCHECK_OWN_NETNS=1 unshare --net " + std::string(exe) +
                                " --gtest_filter=Availability.FullScanInANamespaceOfItsOwn";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return;
  }
  // A new namespace has only lo, and it is down.
  UniqueFd s(::socket(AF_INET, SOCK_DGRAM, 0));
  ifreq ifr{};
  std::strcpy(ifr.ifr_name, "lo");
  ASSERT_EQ(::ioctl(s.get(), SIOCGIFFLAGS, &ifr), 0);
  ifr.ifr_flags |= IFF_UP;
  ASSERT_EQ(::ioctl(s.get(), SIOCSIFFLAGS, &ifr), 0);
  UniqueFd held = listener(AF_INET, 4242);
  ASSERT_TRUE(held.valid());
  std::vector<int> counts;
  auto all = scan_availability(
      Context(), [&](int n) { counts.push_back(n); }, kEnv);
  ASSERT_EQ(all.size(), 65535u);
  // The results run from port 1 upwards, so port p sits at index p - 1 and 4242 at 4241.
  EXPECT_EQ(all[4241].status, "occupied");
  EXPECT_EQ(all[0].port, 1);
  EXPECT_EQ(all[65534].port, 65535);
  // Progress comes after every 128 ports and once more at the end: 511 full steps reach 65408, and
  // the 512th report covers the last 127 ports.
  ASSERT_EQ(counts.size(), 65535u / 128 + 1);
  for (size_t i = 0; i + 1 < counts.size(); ++i)
    EXPECT_EQ(counts[i], static_cast<int>((i + 1) * 128));
  EXPECT_EQ(counts.back(), 65535);
}

}  // namespace
}  // namespace cadrem::portcheck
