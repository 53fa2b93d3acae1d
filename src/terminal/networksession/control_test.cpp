// Two controls over one control stream of a real multiplexer on a socket pair.
#include "terminal/networksession/control.h"

#include <gtest/gtest.h>

#include <thread>

#include "terminal/networkconfig/errors.h"
#include "terminal/networksession/errors.h"
#include "terminal/yamux/testing/fd_conn.h"

namespace cadrem::networksession {
namespace {

using namespace std::chrono_literals;
using networkconfig::Request;
using networkconfig::Snapshot;

// Waits up to five seconds for what crossed the control stream to show on the joiner's side.
template <typename Pred>
bool joiner_sees(Pred pred) {
  // 500 waits of 10 ms make the five seconds; the condition is tested once more afterwards.
  for (int i = 0; i < 500 && !pred(); ++i) std::this_thread::sleep_for(10ms);
  return pred();
}

yamux::Config no_keepalive() {
  yamux::Config c;
  c.enable_keepalive = false;
  return c;
}

// A provider side and a joiner side of one multiplexer; the joiner opens control streams.
struct Mux {
  Mux() {
    auto [a, b] = yamux::testing::conn_pair();
    client = std::move(*yamux::Session::client(a, real_steady_clock(), no_keepalive()));
    server = std::move(*yamux::Session::server(b, real_steady_clock(), no_keepalive()));
  }
  // One stream: the joiner's end and the provider's.
  std::pair<std::shared_ptr<yamux::Stream>, std::shared_ptr<yamux::Stream>> stream() {
    // The joiner opens and the provider accepts, so the pair belongs to the same stream as long as
    // streams are made one at a time.
    auto j = client->open();
    auto p = server->accept();
    return {*j, *p};
  }
  std::unique_ptr<yamux::Session> client, server;
};

// Uses one number for both versions, which suits the tests' fresh configuration, where both are 1.
std::string request(std::string kind, uint64_t version, std::string id = "q1") {
  Request r;
  r.id = std::move(id);
  r.kind = networkconfig::request_kind(kind);
  r.version = version;
  r.grant_version = version;
  r.service.target = "127.0.0.1:1";
  return networkconfig::to_json(r);
}

TEST(NetworkControl, JoinerMirrorsTheProviderOverTheControlStream) {
  const std::vector<std::string> targets{"127.0.0.1:1", "127.0.0.1:2"};
  Monitor pm{system_clock(), real_steady_clock()}, jm{system_clock(), real_steady_clock()};
  Control provider(true, targets, &pm);
  Control joiner(false, {}, &jm);
  EXPECT_FALSE(joiner.snapshot().supported);
  // No stream is being served yet, so `send` has nowhere to write and the edit fails locally.
  EXPECT_EQ(joiner.command(request("edit", 1)).error().code(), kConfigUnsupported);

  Mux mux;
  auto [js, ps] = mux.stream();
  // The thread holds its own copy of the stream pointer. A jthread joins when destroyed, and these
  // are declared after the controls and the multiplexer, so they finish before those go away.
  std::jthread p([&, ps = ps] { provider.serve(ps); });
  std::jthread j([&, js = js] { joiner.serve(js); });
  ASSERT_TRUE(joiner_sees([&] { return joiner.snapshot().supported; }));
  EXPECT_EQ(joiner.snapshot().services.size(), 2u);

  // A refused remote request still comes back as a snapshot naming it.
  ASSERT_TRUE(joiner.command(request("edit", 1, "edit-1")));
  // The joiner's command succeeded because the line was written; the verdict arrives separately,
  // as the result of a snapshot. The edit is refused because the grant starts disabled.
  ASSERT_TRUE(joiner_sees([&] { return joiner.snapshot().result_id == "edit-1"; }));
  EXPECT_EQ(joiner.snapshot().result, networkconfig::kForbidden);
  // Asking for permission is allowed without a grant and waits in the pending list under its id.
  ASSERT_TRUE(joiner.command(request("permission", 1, "perm")));
  ASSERT_TRUE(joiner_sees([&] { return joiner.snapshot().pending.size() == 1; }));
  EXPECT_EQ(provider.snapshot().pending[0].id, "perm");

  // The provider's own user decides; the joiner sees the grant enabled.
  Request d;
  d.id = "d1";
  d.kind = networkconfig::RequestKind::kDecision;
  d.version = d.grant_version = 1;
  // Names the pending request that is being decided; `id` is the decision's own.
  d.request_id = "perm";
  d.approve = true;
  ASSERT_TRUE(provider.command(networkconfig::to_json(d)));
  ASSERT_TRUE(joiner_sees([&] { return joiner.snapshot().grant.enabled; }));
  // On the provider a local pause is not handled by `command` itself but reaches the authority,
  // which refuses it.
  EXPECT_EQ(provider.command(request("local-pause", 2, "lp")).error().code(),
            networkconfig::kOperationInvalid);
  EXPECT_EQ(provider.command("{").error().code(), kConfigInvalid);

  // A second control stream while one is served is closed at once.
  auto [js2, ps2] = mux.stream();
  // Runs on the test's own thread: it returns at once because the first stream is still
  // registered. That is certain by now, as the joiner has received snapshots over it.
  provider.serve(ps2);
  uint8_t b[1];
  auto r = js2->read(b);
  EXPECT_FALSE(r);

  // The joiner's user pauses locally, for any index up to 127.
  Request lp;
  lp.id = "x";
  lp.kind = networkconfig::RequestKind::kLocalPause;
  // Only two services exist; the local pause list does not depend on the configuration.
  lp.index = 5;
  lp.service.paused = true;
  ASSERT_TRUE(joiner.command(networkconfig::to_json(lp)));
  EXPECT_EQ(joiner.snapshot().local_paused, std::vector<int64_t>{5});
  EXPECT_FALSE(joiner.local_allowed(5));
  EXPECT_TRUE(joiner.local_allowed(0));
  lp.index = 128;
  EXPECT_EQ(joiner.command(networkconfig::to_json(lp)).error().code(), kTargetInvalid);
  // A grant is for the provider's user to change, so the joiner refuses it without sending
  // anything.
  EXPECT_EQ(joiner.command(request("grant", 2)).error().code(), kConfigForbidden);
  EXPECT_EQ(joiner.command("[]").error().code(), kConfigInvalid);

  // The configuration events and the local pause reached the monitors.
  auto kinds = [](Monitor& m) {
    std::vector<std::string> out;
    for (const auto& e : m.snapshot().events) out.push_back(e.kind);
    return out;
  };
  // The four entries are the refused edit, the permission request, the decision and the refused
  // local pause. The unreadable "{" left none, since it failed before `apply`.
  EXPECT_EQ(kinds(pm), (std::vector<std::string>{"config-rejected", "config-permission",
                                                 "config-decision", "config-rejected"}));
  // The pause at index 128 was refused before its event, so one entry remains.
  EXPECT_EQ(kinds(jm), std::vector<std::string>{"local-pause"});

  // Ending the stream leaves the joiner unsupported.
  js->reset();
  j.join();
  EXPECT_FALSE(joiner.snapshot().supported);
}

TEST(NetworkControl, JoinerEndsTheStreamOnABadSnapshot) {
  // A real authority's first snapshot, so each altered copy has a single fault.
  Snapshot good = networkconfig::Authority({"127.0.0.1:1"}).snapshot();
  auto with = [&](auto change) {
    Snapshot s = good;
    change(s);
    return networkconfig::to_json(s) + "\n";
  };
  struct Case {
    const char* name;
    std::string line;
  } cases[] = {
      {"protocol", with([](Snapshot& s) { s.protocol = "cadrem.network.config.v2"; })},
      {"unsupported", with([](Snapshot& s) { s.supported = false; })},
      {"129 services", with([](Snapshot& s) { s.services.resize(129); })},
      {"empty line", "\n"},
      {"not json", "{\n"},
      {"too long", std::string(70'000, ' ') + "\n"},
  };
  for (const auto& c : cases) {
    Control joiner(false, {}, nullptr);
    Mux mux;
    auto [js, ps] = mux.stream();
    std::jthread j([&, js = js] { joiner.serve(js); });
    // A good snapshot goes first, so that `supported` is seen to turn true and its later fall
    // means something. Its "\r\n" ending shows that the carriage return is dropped.
    ASSERT_TRUE(ps->write(as_bytes(networkconfig::to_json(good) + "\r\n"))) << c.name;
    ASSERT_TRUE(joiner_sees([&] { return joiner.snapshot().supported; })) << c.name;
    ASSERT_TRUE(ps->write(as_bytes(c.line))) << c.name;
    // Nothing here closes the stream, so the join returns only if the joiner gave up by itself.
    j.join();  // the stream ended
    EXPECT_FALSE(joiner.snapshot().supported) << c.name;
  }
}

TEST(NetworkControl, AdmissionFollowsPauseAndLimits) {
  Control provider(true, {"127.0.0.1:1", "127.0.0.1:2"}, nullptr);
  Request edit;
  edit.id = "e";
  edit.kind = networkconfig::RequestKind::kEdit;
  edit.version = edit.grant_version = 1;
  edit.index = 0;
  edit.service.target = "127.0.0.1:1";
  edit.service.max_connections = 2;
  edit.service.idle_seconds = 30;
  // The provider's own user needs no grant, so the edit applies at once.
  ASSERT_TRUE(provider.command(networkconfig::to_json(edit)));

  auto a = provider.admit(0);
  auto b = provider.admit(0);
  ASSERT_TRUE(a.admitted && b.admitted);
  EXPECT_EQ(a.idle, 30s);
  // The limit is 2 and `a` and `b` are still held; releasing `a` brings the count to 1 and makes
  // room for `c`.
  EXPECT_FALSE(provider.admit(0).admitted);
  a.release();
  auto c = provider.admit(0);
  EXPECT_TRUE(c.admitted);
  EXPECT_TRUE(provider.admit(1).admitted);
  EXPECT_TRUE(provider.admit(9).admitted);  // no such service: nothing to enforce

  edit.id = "p";
  // The first edit raised the version from 1 to 2, and a request names the version it builds on.
  edit.version = 2;
  edit.index = 1;
  edit.service.target = "127.0.0.1:2";
  edit.service.paused = true;
  ASSERT_TRUE(provider.command(networkconfig::to_json(edit)));
  // One stream of the two allowed is in use on this service, so the refusal comes from the pause
  // and not from the limit.
  EXPECT_FALSE(provider.admit(1).admitted);
}

TEST(NetworkControl, LinesAreBounded) {
  Mux mux;
  auto [js, ps] = mux.stream();
  const std::string exact(kMaxControlLine, 'a');
  // The first line is 65,536 bytes plus "\r" and passes once that is dropped; the second has
  // 65,537 bytes of text and fails.
  ASSERT_TRUE(ps->write(as_bytes(exact + "\r\n" + exact + "a\n")));
  LineReader lines(*js, kMaxControlLine);
  auto first = lines.next();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), kMaxControlLine);
  auto second = lines.next();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code(), kLineInvalid);
}

}  // namespace
}  // namespace cadrem::networksession
