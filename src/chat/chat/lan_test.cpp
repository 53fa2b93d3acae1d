/*
 * Drives real Lan objects over real sockets in a pair of network namespaces. The fixture opens a
 * Lan from a store in a temporary home inside namespace 0 or 1, and the second namespace then
 * plays the other device, an openssl client or an idle host. Most waiting is done by polling a
 * condition, because search, responder and handshakes run beside the test thread. The tests rely
 * on the fixed ports 39178 and 39177 and on namespace 0 answering at 10.77.0.1.
 */
#include "chat/chat/lan.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>

#include "chat/chat/testing/engines.h"
#include "chat/devicediscovery/discovery.h"
#include "platform/testing/netns.h"

namespace cadrem::chat {
namespace {

using platform::testing::NetnsPair;
using testing::Device;
using testing::eventually;

int hold(int type, uint16_t port) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) std::abort();
  if (type == SOCK_STREAM) ::listen(fd, 1);
  return fd;
}

// Discovery needs both serve and find, so they are set here. A retry comes after 100 ms instead of
// 1 s and a new search after 300 ms instead of 10 s; the other limits keep their defaults, among
// them four handshake slots and one per source.
LanOptions quick() {
  LanOptions o(system_clock(), real_steady_clock());
  o.serve = devicediscovery::serve_with_ready;
  o.find = [](const Context& c) { return devicediscovery::find(c); };
  o.serve_retry = std::chrono::milliseconds(100);
  o.refresh = std::chrono::milliseconds(300);
  return o;
}

class ChatLan : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test touches ns_ on a machine
    // that cannot provide the namespaces.
    if (!ns_.unavailable().empty()) GTEST_SKIP() << ns_.unavailable();
  }
  // A socket belongs to the network namespace of the thread that creates it, so the open must
  // happen inside run_in. A failed ASSERT only leaves the lambda; the caller then gets a null
  // pointer.
  std::unique_ptr<Lan> open_in(int i, Store& store, LanOptions options = quick()) {
    std::unique_ptr<Lan> lan;
    ns_.run_in(i, [&] {
      auto l = Lan::open(Context(), store, kLanListenAddress, true, std::move(options));
      ASSERT_TRUE(l) << l.error().text();
      lan = std::move(*l);
    });
    return lan;
  }
  // openssl s_client from the second namespace against the first one's listener.
  std::string s_client(const std::string& args, int* status = nullptr) {
    const std::string out = home_.path("s_client.out");
    // With -ign_eof the client does not quit when /dev/null ends, so it runs until the listener
    // closes the connection or timeout kills it after 5 seconds.
    int rc = ns_.exec_in(1, "timeout 5 openssl s_client -connect 10.77.0.1:39178 -ign_eof " + args +
                                " < /dev/null > " + out + " 2>&1");
    if (status) *status = rc;
    return platform::testing::read_text(out);
  }

  NetnsPair ns_;
  platform::testing::TempHome home_;
  testing::LoopbackDial hook_;
};

TEST_F(ChatLan, TakenPortsFallBackAndShowInTheStatus) {
  auto store = Store::open(home_.path("a"), "a");
  ASSERT_TRUE(store);
  int tcp = -1, udp = -1;
  ns_.run_in(0, [&] {
    tcp = hold(SOCK_STREAM, 39178);
    udp = hold(SOCK_DGRAM, 39177);
  });
  auto lan = open_in(0, **store);
  ASSERT_TRUE(lan);
  EXPECT_NE(lan->port(), 39178);
  // The responder's failed bind may show in the status only after open has returned, hence the
  // polling.
  ASSERT_TRUE(eventually([&] { return !lan->status().discovery_error.empty(); }));
  LanStatus s = lan->status();
  EXPECT_EQ(s.listener, "listening");
  EXPECT_TRUE(s.listener_fallback);
  EXPECT_EQ(s.discovery_error, "CHAT_LAN_DISCOVERY_UNAVAILABLE");
  json::Writer w;
  write_json(w, s);
  // listener_error is empty here, so its key must be missing from the JSON.
  EXPECT_EQ(
      w.str(),
      R"({"listener":"listening","listenerFallback":true,"discoveryError":"CHAT_LAN_DISCOVERY_UNAVAILABLE"})");

  ::close(udp);  // a retry binds the port now
  ASSERT_TRUE(eventually([&] { return lan->status().discovery_error.empty(); }));
  // Answers carry the ephemeral port.
  Result<std::vector<std::string>> found = std::vector<std::string>{};
  ns_.run_in(1, [&] { found = devicediscovery::find(Context()); });
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::vector<std::string>{"10.77.0.1:" + std::to_string(lan->port())});
  lan->close();
  ::close(tcp);
}

TEST_F(ChatLan, DialRefusesMembersOfNoLiveConversation) {
  auto store = Store::open(home_.path("a"), "a");
  ASSERT_TRUE(store);
  auto lan = open_in(0, **store);
  Identity stranger = testing::identity();
  auto r = lan->dial(Context(), stranger.member());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is("CHAT_ACCESS_DENIED"));
  // The same Lan must notice the new manifest, so membership is looked up at the time of the call
  // and not fixed at open.
  Manifest m = testing::manifest((*store)->identity(), {stranger.member()});
  ASSERT_TRUE((*store)->put_manifest(m));
  EXPECT_TRUE(lan->known(stranger.member().id));
  // One flag on the conversation is enough to end the relation, although the manifest still lists
  // both members.
  ASSERT_TRUE((*store)->set_flag(m.id, true, false));
  EXPECT_FALSE(lan->known(stranger.member().id));
}

TEST_F(ChatLan, EnginesReachEachOtherOnTheLanWithoutTheDialHook) {
  auto sa = Store::open(home_.path("a"), "a");
  auto sb = Store::open(home_.path("b"), "b");
  ASSERT_TRUE(sa && sb);
  Manifest m = testing::manifest((*sa)->identity(), {(*sb)->self()});
  // Both stores need the manifest, since each side refuses a peer with which it shares no live
  // conversation.
  ASSERT_TRUE((*sa)->put_manifest(m));
  ASSERT_TRUE((*sb)->put_manifest(m));
  // A search that began once both responders were up has ended when the engines start, so the
  // first dial finds its hint (a search lasts 1 s, then 300 ms pass until the next).
  auto la = open_in(0, **sa);
  auto lb = open_in(1, **sb);
  // Worst case: a search starts just before the second responder is up and ends at 1.0 s, the next
  // runs from 1.3 s to 2.3 s, which is still inside 2.6 s.
  std::this_thread::sleep_for(std::chrono::milliseconds(2600));
  Device a, b;
  // Only the owning pointer moves. The Store stays at its address, so the reference held by the
  // Lan opened above remains good.
  a.store = std::move(*sa);
  b.store = std::move(*sb);
  ns_.run_in(0, [&] {
    a.engine = Engine::create(Context(), *a.store, hook_.dial(), std::move(la), std::nullopt,
                              testing::fast_options());
  });
  ns_.run_in(1, [&] {
    b.engine = Engine::create(Context(), *b.store, hook_.dial(), std::move(lb), std::nullopt,
                              testing::fast_options());
  });
  ASSERT_TRUE(a.engine->send(m.id, "over the LAN"));
  ASSERT_TRUE(eventually([&] {
    auto page = a.store->messages(m.id, 0);
    return page && page->views.size() == 1 && page->views[0].delivered == 1;
  }));
  // The sender has counted the delivery by now, so the receiver's store is read without waiting.
  EXPECT_EQ(b.store->messages(m.id, 0)->views[0].message.body, "over the LAN");
  // No call through the hook proves that the message travelled over the LAN connection.
  EXPECT_EQ(hook_.calls(), 0);
}

TEST_F(ChatLan, TheListenerSpeaksOnlyChatTls13WithAClientCertificate) {
  auto store = Store::open(home_.path("a"), "a");
  ASSERT_TRUE(store);
  auto lan = open_in(0, **store);
  // s_client connects to this fixed port, so a fallback port would make every check below
  // meaningless.
  ASSERT_EQ(lan->port(), 39178);
  const std::string dir = home_.path("");
  const std::string key = dir + "/leaf.key", cert = dir + "/leaf.pem";
  const std::string ca_key = dir + "/ca.key", ca = dir + "/ca.pem";
  const std::string chained_key = dir + "/chained.key", chained = dir + "/chained.pem";
  auto sh = [](const std::string& c) { return std::system((c + " >/dev/null 2>&1").c_str()); };
  ASSERT_EQ(sh("openssl genpkey -algorithm ed25519 -out " + key +
               " && openssl req -x509 -new -key " + key + " -subj /CN=x -days 1 -out " + cert),
            0);
  // This leaf is signed by a separate CA instead of by itself, which gives the client a chain of
  // two certificates to present.
  ASSERT_EQ(sh("openssl genpkey -algorithm ed25519 -out " + ca_key +
               " && openssl req -x509 -new -key " + ca_key + " -subj /CN=ca -days 1 -out " + ca +
               " && openssl genpkey -algorithm ed25519 -out " + chained_key +
               " && openssl req -new -key " + chained_key + " -subj /CN=leaf -out " + dir +
               "/leaf.csr && openssl x509 -req -in " + dir + "/leaf.csr -CA " + ca + " -CAkey " +
               ca_key + " -CAcreateserial -days 1 -out " + chained),
            0);
  const std::string mine = "-cert " + cert + " -key " + key;

  std::string out = s_client("-tls1_2 " + mine + " -alpn cadrem-chat/1");
  EXPECT_NE(out.find("alert protocol version"), std::string::npos) << out;

  out = s_client("-alpn cadrem-chat/1");  // no client certificate
  EXPECT_NE(out.find("certificate required"), std::string::npos) << out;

  // Covers a foreign protocol name and no ALPN extension at all.
  for (const std::string& alpn : {std::string("-alpn h2"), std::string()}) {
    out = s_client(mine + " " + alpn);
    EXPECT_EQ(out.find("ALPN protocol: cadrem-chat/1"), std::string::npos) << out;
  }

  int status = 0;
  out = s_client(mine + " -alpn cadrem-chat/1", &status);
  EXPECT_NE(out.find("ALPN protocol: cadrem-chat/1"), std::string::npos) << out;
  EXPECT_NE(out.find("TLSv1.3"), std::string::npos) << out;
  EXPECT_EQ(out.find("New Session Ticket"), std::string::npos) << out;
  // timeout exits with 124, and a wait status carries the exit code in its second byte, so a
  // killed client would show 124 << 8 = 31744.
  EXPECT_NE(status, 124 << 8) << "the listener kept an unknown peer open";

  out = s_client("-cert " + chained + " -key " + chained_key + " -cert_chain " + ca +
                 " -alpn cadrem-chat/1");
  EXPECT_NE(out.find("alert handshake failure"), std::string::npos) << out;
}

// Idle connections from one host, as many as there are handshake slots, hold one slot: the rest
// are closed at once and a member from another address still gets in.
TEST_F(ChatLan, IdleConnectionsFromOneHostKeepNoMemberOut) {
  auto sa = Store::open(home_.path("a"), "a");
  auto sb = Store::open(home_.path("b"), "b");
  ASSERT_TRUE(sa && sb);
  Manifest m = testing::manifest((*sa)->identity(), {(*sb)->self()});
  ASSERT_TRUE((*sa)->put_manifest(m));
  ASSERT_TRUE((*sb)->put_manifest(m));
  // The side with the smaller identifier waits for the other: it listens in the first namespace.
  Store* waits = sa->get();
  Store* calls = sb->get();
  // Keys are random, so either store may have the smaller identifier; the roles are assigned by
  // comparison.
  if (!(waits->self().id < calls->self().id)) std::swap(waits, calls);
  LanOptions patient = quick();
  patient.handshake_timeout = std::chrono::seconds(30);  // an idle one holds its slot throughout
  // The waiting dial gets 20 s so that it outlasts the caller's 10 s of retries below.
  patient.dial_timeout = std::chrono::seconds(20);
  auto lw = open_in(0, *waits, patient);
  auto lc = open_in(1, *calls);
  ASSERT_TRUE(lw && lc);

  // The idle host: another address of the second namespace.
  ASSERT_EQ(ns_.exec_in(1, "ip addr add 10.77.0.3/32 dev c1"), 0);
  std::vector<int> idle;
  ns_.run_in(1, [&] {
    for (size_t i = 0; i < quick().handshake_slots; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in from{};
      from.sin_family = AF_INET;
      ::inet_pton(AF_INET, "10.77.0.3", &from.sin_addr);
      sockaddr_in to{};
      to.sin_family = AF_INET;
      to.sin_port = htons(39178);
      ::inet_pton(AF_INET, "10.77.0.1", &to.sin_addr);
      ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
      // The kernel completes the TCP connection before the listener judges it, so even the refused
      // ones connect; refusal shows later as end of file.
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
      idle.push_back(fd);
    }
  });
  int closed = 0;
  for (int fd : idle) {
    pollfd p{fd, POLLIN, 0};
    char c;
    // A read of 0 bytes means the listener closed it. The connection holding the slot stays silent
    // and runs into the 2 s poll limit.
    if (::poll(&p, 1, 2000) == 1 && ::read(fd, &c, 1) == 0) ++closed;
  }
  // With four connections and one slot per source, three must be closed.
  EXPECT_EQ(closed, static_cast<int>(idle.size()) - 1);

  // This dial blocks until the other side connects, so it needs its own thread. It runs outside
  // run_in because it waits for a connection from the listener already open in namespace 0.
  auto waiting = std::async(std::launch::async, [&] { return lw->dial(Context(), calls->self()); });
  // Starts as a failure so that the loop makes at least one attempt.
  Result<Stream> out = fail("NOT_TRIED");
  // The caller's hints come from a search that may have begun before the other side answered.
  for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
       !out && std::chrono::steady_clock::now() < until;) {
    ns_.run_in(1, [&] { out = lc->dial(Context(), waits->self()); });
    if (!out) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ASSERT_TRUE(out) << out.error().text();
  auto in = waiting.get();
  ASSERT_TRUE(in) << in.error().text();
  (*out)->close();
  (*in)->close();
  for (int fd : idle) ::close(fd);
}

}  // namespace
}  // namespace cadrem::chat
