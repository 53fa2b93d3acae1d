// The set-up of a pairing on loopback through an in-process rendezvous and admission service:
// from the provider's start until both payload channels are open and handed over, by the link
// and by the words (with the page's approval and code entry answered at once), against the raw
// set-up of one direct link measured in the same run: 50 in a row, the median and the longest,
// which may take no more than 3 s.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_util.h"
#include "core/random.h"
#include "loopback_link.h"
#include "orchestration/desktopconnection/consoles.h"
#include "orchestration/desktopconnection/manager.h"
#include "orchestration/desktoppairing/manager.h"
#include "peer/nativepairing/keys.h"
#include "peer/nativepairing/link.h"
#include "peer/nativepairing/origins.h"
#include "service.h"

using namespace cadrem;
using namespace cadrem::bench;
using namespace std::chrono_literals;

namespace {

constexpr int kRounds = 50;
// Any loopback target: the tunnel is never approved, so nothing dials it.
constexpr std::string_view kTarget = "127.0.0.1:9";

struct Device {
  Device(const std::string& origin, const rendezvous::IssuerKeys& keys)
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
  }
  ~Device() {
    pairing.reset();
    connections.reset();
  }
  std::string phase(const std::string& id) {
    auto s = pairing->state(id);
    return s ? desktoppairing::phase_text(s->pairing.phase) : "gone";
  }
  nativepairing::Config config;
  std::shared_ptr<desktopconnection::Manager> connections;
  std::shared_ptr<desktoppairing::Manager> pairing;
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
  service->stop();
  std::filesystem::remove_all(dir);

  const double r = median(raw), l = median(link), w = median(words);
  auto longest = [](const std::vector<double>& v) { return *std::max_element(v.begin(), v.end()); };
  const double lmax = longest(link), wmax = longest(words);
  std::printf("%-44s %10s %10s\n", "set-up on loopback (50 in a row)", "median ms", "max ms");
  std::printf("%-44s %10.1f %10.1f\n", "raw direct link", r, longest(raw));
  std::printf("%-44s %10.1f %10.1f\n", "pairing by link, both channels open", l, lmax);
  std::printf("%-44s %10.1f %10.1f\n", "pairing by words, both channels open", w, wmax);
  std::printf("link route / raw link:  %.2f (longest %.2f)\n", l / r, lmax / r);
  std::printf("words route / raw link: %.2f (longest %.2f)\n", w / r, wmax / r);
  std::printf("longest pairing / 3 s:  %.2f\n", std::max(lmax, wmax) / 3000.0);
  if (std::max(lmax, wmax) > 3000.0) {
    std::fprintf(stderr, "bench: a pairing took over 3 s\n");
    return 1;
  }
  return 0;
}
