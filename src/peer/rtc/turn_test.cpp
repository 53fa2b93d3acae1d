// A relayed pair through a coturn server that the test starts on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "core/queue.h"
#include "peer/rtc/engine.h"
#include "peer/rtc/testing/turn_server.h"

namespace cadrem::rtc {
namespace {

using namespace std::chrono_literals;

void relayed_pair_carries_a_message(const std::string& url) {
  EngineConfig ec(real_steady_clock());
  ec.loopback_only = true;
  auto e1 = make_engine(ec);
  auto e2 = make_engine(ec);
  ASSERT_TRUE(e1 && e2);
  PeerConnectionConfig cfg;
  cfg.ice_transport_policy = IceTransportPolicy::kRelay;
  cfg.ice_servers.push_back({{url}, "cadrem", "secret"});
  auto pa = (*e1)->create_peer_connection(cfg);
  auto pb = (*e2)->create_peer_connection(cfg);
  ASSERT_TRUE(pa && pb);
  Event ga, gb, ca, cb;
  Queue<std::shared_ptr<DataChannel>> incoming(4);
  (*pa)->set_callbacks({nullptr, [&] { ga.set(); },
                        [&](PeerConnectionState s) {
                          if (s == PeerConnectionState::kConnected) ca.set();
                        },
                        nullptr, nullptr, nullptr});
  (*pb)->set_callbacks({nullptr, [&] { gb.set(); },
                        [&](PeerConnectionState s) {
                          if (s == PeerConnectionState::kConnected) cb.set();
                        },
                        nullptr, [&](std::shared_ptr<DataChannel> c) { incoming.try_push(c); },
                        nullptr});
  auto ch = (*pa)->create_data_channel("relayed");
  ASSERT_TRUE(ch);
  Event opened;
  (*ch)->set_callbacks({[&] { opened.set(); }, nullptr, nullptr, nullptr, nullptr});
  auto offer = (*pa)->create_offer();
  ASSERT_TRUE((*pa)->set_local_description(*offer));
  ASSERT_TRUE(ga.wait_for(15s));
  ASSERT_TRUE((*pb)->set_remote_description(*(*pa)->local_description()));
  auto answer = (*pb)->create_answer();
  ASSERT_TRUE((*pb)->set_local_description(*answer));
  ASSERT_TRUE(gb.wait_for(15s));
  ASSERT_TRUE((*pa)->set_remote_description(*(*pb)->local_description()));
  ASSERT_TRUE(ca.wait_for(15s));
  ASSERT_TRUE(cb.wait_for(15s));
  ASSERT_TRUE(opened.wait_for(10s));
  auto pair = (*pa)->selected_candidate_pair();
  ASSERT_TRUE(pair);
  EXPECT_EQ(pair->local.type, "relay");
  EXPECT_EQ(pair->local.address, "127.0.0.1");
  auto theirs = incoming.pop_for(10s);
  ASSERT_TRUE(theirs);
  Queue<Message> got(4);
  (*theirs)->set_callbacks(
      {nullptr, [&](Message m) { got.try_push(std::move(m)); }, nullptr, nullptr, nullptr});
  ASSERT_TRUE((*ch)->send(to_bytes("through the relay")));
  auto m = got.pop_for(10s);
  ASSERT_TRUE(m);
  EXPECT_EQ(cadrem::to_string(m->data), "through the relay");
  (void)(*pa)->close();
  (void)(*pb)->close();
  // The engines join their event threads before the events above go.
  pa->reset();
  pb->reset();
  e1->reset();
  e2->reset();
}

TEST(RtcTurn, RelayOnlyPairsOverEveryServerTransport) {
  if (!testing::TurnServer::available()) GTEST_SKIP() << "coturn is not installed";
  testing::TurnServer turn({"cadrem", "secret", "cadrem", true});
  ASSERT_TRUE(turn.start());
  const std::string host = "127.0.0.1:";
  struct Case {
    const char* name;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"udp", "turn:" + host + std::to_string(turn.port()) + "?transport=udp"},
      {"tcp", "turn:" + host + std::to_string(turn.port()) + "?transport=tcp"},
      {"tls", "turns:" + host + std::to_string(turn.tls_port()) + "?transport=tcp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    relayed_pair_carries_a_message(c.url);
    if (::testing::Test::HasFatalFailure()) return;
  }
  // The stream clients came to the plain and to the TLS port. coturn logs a connection's end
  // when it gets to it, which on a loaded machine may be a while after ours closed.
  for (uint16_t port : {turn.port(), turn.tls_port()}) {
    const std::string local = "local 127.0.0.1:" + std::to_string(port) + ",";
    bool seen = false;
    for (int i = 0; i < 200 && !seen; ++i) {
      if (i > 0) std::this_thread::sleep_for(50ms);
      std::istringstream lines(turn.log());
      for (std::string line; std::getline(lines, line);)
        seen = seen || (line.find(local) != std::string::npos &&
                        line.find("TCP connection closed") != std::string::npos);
    }
    EXPECT_TRUE(seen) << "no stream session on port " << port;
  }
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// libnice reports a relayed candidate from the thread that read the server's answer, and the end
// of gathering from its own: a candidate held up on its way there is still in the description
// that the end of gathering completes, and once only.
TEST(RtcTurn, ACandidateHeldOnItsWayIsInTheCompleteDescription) {
  if (!testing::TurnServer::available()) GTEST_SKIP() << "coturn is not installed";
  testing::TurnServer turn({"cadrem", "secret", "cadrem", false});
  ASSERT_TRUE(turn.start());
  EngineConfig ec(real_steady_clock());
  ec.loopback_only = true;
  auto e = make_engine(ec);
  ASSERT_TRUE(e);
  PeerConnectionConfig cfg;
  cfg.ice_transport_policy = IceTransportPolicy::kRelay;
  cfg.ice_servers.push_back(
      {{"turn:127.0.0.1:" + std::to_string(turn.port()) + "?transport=udp"}, "cadrem", "secret"});
  // Declared before the connection, which may still call the hold while it closes.
  Event release, passed, gathered;
  std::atomic<int> held{0};
  auto pc = (*e)->create_peer_connection(cfg);
  ASSERT_TRUE(pc);
  ASSERT_TRUE(detail::hold_local_candidates_for_testing(**pc, [&] {
    ++held;
    (void)release.wait_for(5s);
    passed.set();
  }));
  (*pc)->set_callbacks({nullptr, [&] { gathered.set(); }, nullptr, nullptr, nullptr, nullptr});
  ASSERT_TRUE((*pc)->create_data_channel("held"));
  auto offer = (*pc)->create_offer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE((*pc)->set_local_description(*offer));
  const bool complete = gathered.wait_for(15s);
  const auto at_end = (*pc)->local_description();
  release.set();
  ASSERT_TRUE(complete);
  ASSERT_TRUE(at_end);
  // The relayed candidate alone (relay-only gathers no other), before the end of candidates.
  EXPECT_EQ(count(at_end->sdp, "a=candidate:"), 1u) << at_end->sdp;
  EXPECT_EQ(count(at_end->sdp, " typ relay"), 1u) << at_end->sdp;
  EXPECT_LT(at_end->sdp.find(" typ relay"), at_end->sdp.find("a=end-of-candidates"));
  EXPECT_GE(held.load(), 1);
  // The held report, once it goes on, adds nothing.
  ASSERT_TRUE(passed.wait_for(10s));
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(25ms);
    ASSERT_EQ(count((*pc)->local_description()->sdp, "a=candidate:"), 1u);
  }
  (void)(*pc)->close();
  pc->reset();
  e->reset();
}

}  // namespace
}  // namespace cadrem::rtc
