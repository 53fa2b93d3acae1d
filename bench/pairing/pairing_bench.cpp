// The set-up of a pairing on loopback through an in-process rendezvous and admission service:
// from the provider's start until both payload channels are open and handed over, by the link
// and by the words (with the page's approval and code entry answered at once), against the raw
// set-up of one direct link measured in the same run: 50 in a row, the median and the longest,
// which may take no more than 3 s. Then the two roads of remembered devices (a private X screen,
// a screen region shared, both devices with their stores and background responders): a
// reconnection of a remembered share until both sides run it, and the first remembered share
// after one device restarted (its manager made again over the same folder) until both
// connections wait for their approval; 50 of each, the first after a restart under the same
// bound, the reconnection printed against it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "core/random.h"
#include "loopback_link.h"
#include "orchestration/desktopconnection/consoles.h"
#include "orchestration/desktopconnection/manager.h"
#include "orchestration/desktoppairing/manager.h"
#include "pairing/savedconnection/store.h"
#include "peer/nativepairing/keys.h"
#include "peer/nativepairing/link.h"
#include "peer/nativepairing/origins.h"
#include "platform/display/testing/xvfb.h"
#include "screen/desktopdeps/capture_library.h"
#include "service.h"

using namespace cadrem;
using namespace cadrem::bench;
using namespace std::chrono_literals;

namespace {

constexpr int kRounds = 50;
// Any loopback target: the tunnel is never approved, so nothing dials it.
constexpr std::string_view kTarget = "127.0.0.1:9";

// A small region of the private screen, as a remembered screen grant names it.
constexpr std::string_view kRegion =
    R"(screen.v2:{"source":"region:0:0:64:64","options":{"compression":"direct","fps":30}})";

struct Device {
  // With a folder, the device remembers its peers there and runs its background responder, as
  // the application does once its startup access is granted.
  Device(const std::string& origin, const rendezvous::IssuerKeys& keys,
         const std::string& folder = "")
      : config(loopback_config(origin, keys)) {
    config.invitation_origin = std::string(nativepairing::kWebOrigin);
    config.diagnostics = true;
    connections = desktopconnection::Manager::new_with_custody(
        Context(), nullptr,
        desktopconnection::Environment{
            real_steady_clock(), system_entropy(), system_clock(),
            desktopconnection::make_console_runner(
                {config.peer_base, "", real_steady_clock(), system_clock(), system_entropy()})});
    pairing = desktoppairing::Manager::create(
        Context(), connections, config,
        desktoppairing::Environment{real_steady_clock(), system_clock(), system_entropy(), {}});
    if (folder.empty()) return;
    auto opened = savedconnection::Store::open(folder, system_clock());
    if (!opened) die("store: " + opened.error().text());
    store.emplace(std::move(*opened));
    pairing->configure_saved(*store);
    auto [ctx, cancel] = Context::with_cancel(Context());
    stop_responder = cancel;
    pairing->start_saved_responder(ctx, nullptr, nullptr);
  }
  ~Device() {
    if (stop_responder) (*stop_responder)();
    pairing.reset();
    connections.reset();
  }
  desktopconnection::Phase connection_phase(const std::string& id) {
    auto s = connections->state(id);
    return s ? s->phase : desktopconnection::Phase::kFailed;
  }
  // The live session of a grant, if any, and its connection's phase.
  std::optional<desktopconnection::Phase> session_phase(const std::string& grant) {
    for (auto& s : pairing->snapshots())
      if (s.saved_id == grant && !desktopconnection::phase_final(s.connection.phase) &&
          !s.pairing.phase.is(desktoppairing::PairingPhase::kFailed))
        return s.connection.phase;
    return std::nullopt;
  }
  std::string phase(const std::string& id) {
    auto s = pairing->state(id);
    return s ? desktoppairing::phase_text(s->pairing.phase) : "gone";
  }
  nativepairing::Config config;
  std::shared_ptr<desktopconnection::Manager> connections;
  std::shared_ptr<desktoppairing::Manager> pairing;
  std::optional<savedconnection::Store> store;
  std::optional<Canceler> stop_responder;
};

double ms_since(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

// Both channels are open once each side's route has handed its channel to the courier relay
// ("confirming"), which waits there for the tunnel's approval.
bool handed_over(Device& d, const std::string& id) { return d.phase(id) == "confirming"; }

double pair_once(const std::string& origin, const rendezvous::IssuerKeys& keys, bool words) {
  Device provider(origin, keys), joiner(origin, keys);
  const auto t0 = Steady::now();
  auto p = provider.pairing->start("tunnel", "provide", kTarget, "");
  if (!p) die("provider: " + p.error().text());
  auto j = joiner.pairing->start("tunnel", "join", "127.0.0.1:40999",
                                 words ? p->pairing.words : p->pairing.link);
  if (!j) die("joiner: " + j.error().text());
  const std::string pid = p->connection.id, jid = j->connection.id;
  bool approved = false, entered = false;
  while (!(handed_over(provider, pid) && handed_over(joiner, jid))) {
    if (ms_since(t0) > 60'000)
      die("no hand-over: " + provider.phase(pid) + " / " + joiner.phase(jid));
    if (words && !approved && provider.phase(pid) == "words-approval")
      approved = bool(provider.pairing->confirm(pid, ""));
    if (words && !entered && joiner.phase(jid) == "words-verification") {
      auto s = provider.pairing->state(pid);
      if (s && !s->pairing.code.empty())
        entered = bool(joiner.pairing->confirm(jid, s->pairing.code));
    }
    std::this_thread::sleep_for(200us);
  }
  const double ms = ms_since(t0);
  (void)provider.pairing->stop(pid);
  (void)joiner.pairing->stop(jid);
  return ms;
}

double raw_link_once(const std::string& origin, const rendezvous::IssuerKeys& keys) {
  auto ctx = Context::with_timeout(Context::background(), 60s, real_steady_clock()).first;
  const auto ca = loopback_config(origin, keys), cb = loopback_config(origin, keys);
  SecretBytes secret = random_secret(32);
  const auto t0 = Steady::now();
  auto j = std::async(std::launch::async, [&] {
    return nativepairing::connect_persistent(ctx, cb, secret.view(), false);
  });
  auto a = nativepairing::connect_persistent(ctx, ca, secret.view(), true);
  auto b = j.get();
  const double ms = ms_since(t0);
  if (!a || !b) die("link: " + (a ? b.error().text() : a.error().text()));
  return ms;
}

void wait_for(const std::function<bool()>& done, const std::string& what) {
  const auto t0 = Steady::now();
  while (!done()) {
    if (ms_since(t0) > 60'000) die(what);
    std::this_thread::sleep_for(200us);
  }
}

bool waits_for_approval(desktopconnection::Phase p) {
  using desktopconnection::Phase;
  return p == Phase::kApproval || p == Phase::kConnecting || p == Phase::kActive;
}

// A remembered screen share by link, from the provider's start until both connections have
// their payload channel (the grant enrolled on both sides) and wait for their approval; both
// are stopped then, and the grant's id returned through `grant`.
double remembered_share(Device& provider, Device& joiner, std::string* grant) {
  const auto t0 = Steady::now();
  auto p = provider.pairing->start_remembered("screen", "provide", kRegion, "", "permanent");
  if (!p) die("remembered provider: " + p.error().text());
  auto j = joiner.pairing->start_remembered("screen", "join", kRegion, p->pairing.link, "");
  if (!j) die("remembered joiner: " + j.error().text());
  const std::string pid = p->connection.id, jid = j->connection.id;
  wait_for(
      [&] {
        return waits_for_approval(provider.connection_phase(pid)) &&
               waits_for_approval(joiner.connection_phase(jid));
      },
      "no remembered share: " + provider.phase(pid) + " / " + joiner.phase(jid));
  const double ms = ms_since(t0);
  auto s = provider.pairing->state(pid);
  *grant = s ? s->saved_id : "";
  if (grant->size() != 32) die("no grant enrolled");
  (void)provider.pairing->stop(pid);
  (void)joiner.pairing->stop(jid);
  return ms;
}

// A reconnection of the grant from `asking`: until the sessions on both sides are active, the
// other side's started and approved by its responder. Each session runs a second, as a
// person's would, and both end before the next is asked for.
double reconnect_once(Device& asking, Device& other, const std::string& grant) {
  using desktopconnection::Phase;
  const auto t0 = Steady::now();
  auto r = asking.pairing->resume(grant);
  if (!r) die("resume: " + r.error().text());
  const std::string id = r->connection.id;
  wait_for(
      [&] {
        return asking.connection_phase(id) == Phase::kActive &&
               other.session_phase(grant) == Phase::kActive;
      },
      "no reconnection: " + asking.phase(id));
  const double ms = ms_since(t0);
  std::this_thread::sleep_for(1s);
  (void)asking.pairing->stop(id);
  wait_for([&] { return !asking.session_phase(grant) && !other.session_phase(grant); },
           "a reconnected session did not end");
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::string dir = (std::filesystem::temp_directory_path() / "pairing-bench-XXXXXX").string();
  if (!::mkdtemp(dir.data())) die("temporary folder");
  auto service = start_loopback_service(dir);
  const std::string origin = "http://127.0.0.1:" + std::to_string(service->port());
  auto keys = nativepairing::load_keys(Context(), origin);
  if (!keys) die(keys.error().text());

  std::vector<double> raw, link, words;
  for (int i = 0; i < kRounds; ++i) {
    raw.push_back(raw_link_once(origin, *keys));
    link.push_back(pair_once(origin, *keys, false));
    words.push_back(pair_once(origin, *keys, true));
  }

  // The remembered devices share a region of a private screen; their folders hold their
  // stores, and the sealing key goes under the run's own folder.
  auto x = platform::testing::Xvfb::start(320, 240);
  if (!x) die(x.error().text());
  if (!desktopdeps::capture_library()) die("capture module");
  ::setenv("LOCALAPPDATA", (dir + "/data").c_str(), 1);
  const std::string folder_a = dir + "/a", folder_b = dir + "/b";
  std::vector<double> reconnect, restarted;
  {
    auto a = std::make_unique<Device>(origin, *keys, folder_a);
    auto b = std::make_unique<Device>(origin, *keys, folder_b);
    std::string grant;
    (void)remembered_share(*a, *b, &grant);
    wait_for([&] { return !a->session_phase(grant) && !b->session_phase(grant); },
             "the first remembered session did not end");
    // Either side asks in turn.
    for (int i = 0; i < kRounds; ++i)
      reconnect.push_back(i % 2 ? reconnect_once(*a, *b, grant) : reconnect_once(*b, *a, grant));
    // One device restarts (each in turn), and its first share is a remembered one; the grant
    // it made is revoked on both sides before the next, while the first grant's background
    // link comes back beside it.
    for (int i = 0; i < kRounds; ++i) {
      auto& again = i % 2 ? a : b;
      again.reset();
      again = std::make_unique<Device>(origin, *keys, i % 2 ? folder_a : folder_b);
      std::string made;
      restarted.push_back(remembered_share(*a, *b, &made));
      for (auto* d : {a.get(), b.get()}) (void)d->store->set_state(made, "revoke");
    }
  }
  x->reset();
  service->stop();
  std::filesystem::remove_all(dir);

  const double r = median(raw), l = median(link), w = median(words);
  const double c = median(reconnect), f = median(restarted);
  auto longest = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  const double lmax = longest(link), wmax = longest(words);
  const double cmax = longest(reconnect), fmax = longest(restarted);
  std::printf("%-52s %10s %10s\n", "set-up on loopback (50 in a row)", "median ms", "max ms");
  std::printf("%-52s %10.1f %10.1f\n", "raw direct link", r, longest(raw));
  std::printf("%-52s %10.1f %10.1f\n", "pairing by link, both channels open", l, lmax);
  std::printf("%-52s %10.1f %10.1f\n", "pairing by words, both channels open", w, wmax);
  std::printf("%-52s %10.1f %10.1f\n", "remembered share reconnected, both sides active", c, cmax);
  std::printf("%-52s %10.1f %10.1f\n", "first remembered share after a restart, approval", f, fmax);
  std::printf("link route / raw link:           %.2f (longest %.2f)\n", l / r, lmax / r);
  std::printf("words route / raw link:          %.2f (longest %.2f)\n", w / r, wmax / r);
  std::printf("reconnection / raw link:         %.2f (longest %.2f)\n", c / r, cmax / r);
  std::printf("share after restart / raw link:  %.2f (longest %.2f)\n", f / r, fmax / r);
  // A reconnection asked for right after a session ended waits out the responders' back-off
  // (a second once an attempt was ready, doubled after each failed one), which the 3-s bound of a
  // pairing does not cover; it is printed against that bound beside the others.
  const double worst = std::max({lmax, wmax, fmax});
  std::printf("longest pairing / 3 s:           %.2f\n", worst / 3000.0);
  std::printf("longest reconnection / 3 s:      %.2f (after a stop: the responders' back-off)\n",
              cmax / 3000.0);
  if (worst > 3000.0) {
    std::fprintf(stderr, "bench: a pairing took over 3 s\n");
    return 1;
  }
  return 0;
}
