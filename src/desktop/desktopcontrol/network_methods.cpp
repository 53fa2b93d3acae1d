// Network services and profiles of the page, and the selection check of a provider's start.
#include "desktop/desktopcontrol/network_methods.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>

#include "core/json.h"
#include "core/task_group.h"
#include "desktop/desktopcontrol/service.h"
#include "platform/net/fd.h"
#include "platform/net/tcp.h"
#include "terminal/networkprofiles/profiles.h"
#include "terminal/networksession/selection.h"

namespace cadrem::desktopcontrol {

std::vector<NetworkService> network_candidates(const std::vector<portcheck::Port>& rows) {
  std::vector<NetworkService> out;
  std::set<std::string> taken;
  for (const auto& row : rows) {
    if (row.protocol != "TCP" || !row.listening || row.port == 0) continue;
    std::string address = row.address;
    if (address == "0.0.0.0") address = "127.0.0.1";
    if (address == "::") address = "::1";
    std::string target = platform::join_host_port(address, row.port);
    // A target that fails validation drops only its own row; the rest of the list still stands.
    if (!networksession::validate({target})) continue;
    if (!taken.insert(target).second) continue;
    out.push_back({std::move(target), row.port, row.process, row.pid});
  }
  std::sort(out.begin(), out.end(), [](const NetworkService& a, const NetworkService& b) {
    return a.port != b.port ? a.port < b.port : a.target < b.target;
  });
  return out;
}

// Only the first line counts, and only if its newline arrives within the byte and time limits. A
// failed connection, an early close or a cancelled context gives false, so a caller cannot tell
// these from another protocol. Connecting and reading together take about 600 ms at worst (250 +
// 350).
bool ssh_banner(const Context& ctx, const SteadyClock& clock, const std::string& target) {
  auto conn = platform::dial_tcp(ctx, target, kBannerConnectLimit);
  if (!conn) return false;
  auto [read_ctx, cancel] = Context::with_timeout(ctx, kBannerReadLimit, clock);
  CancelOnExit end(cancel);
  platform::WakeFd ended;
  // Wakes the wait below as soon as the context ends, so a cancelled call does not sit out its
  // remaining time.
  AfterFunc hook = read_ctx.after_func([&ended] { ended.set(); });
  std::string line;
  bool complete = false;
  while (line.size() < kBannerMaxBytes && !read_ctx.done()) {
    auto left = read_ctx.time_left().value_or(kBannerReadLimit);
    // Rounded up and held to at least 1 ms: with 0.4 ms left, rounding down would give a wait of
    // 0, and a time already past could give a negative one.
    int ms = static_cast<int>(
        std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    // A wait that runs out has spent the time left, whatever the context's clock says.
    auto ready = platform::wait_fd(conn->get(), POLLIN, ended, ms);
    if (!ready || !*ready) break;
    char buf[kBannerMaxBytes];
    // The length shrinks by what is already held, so the line cannot pass kBannerMaxBytes.
    // MSG_DONTWAIT keeps a readiness report that proves empty from blocking past the limit; EAGAIN
    // then goes back to the timed wait.
    ssize_t n = ::recv(conn->get(), buf, kBannerMaxBytes - line.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
    if (size_t nl = line.find('\n'); nl != std::string::npos) {
      // Cuts the newline and whatever followed it. A '\r' before it stays, which does not matter
      // because only the start of the line is compared.
      line.resize(nl);
      complete = true;
    }
    if (complete) break;
  }
  // The callback refers to the local `ended`, so the hook is stopped before that goes out of
  // scope.
  hook.stop();
  return complete && line.starts_with("SSH-2.0-");
}

Result<std::vector<NetworkService>> network_services(const Context& ctx, const Clock& wall,
                                                     const SteadyClock& clock,
                                                     std::string_view feature) {
  if (feature != "ssh" && feature != "tunnel") return fail(kNetworkFeatureInvalid);
  CADREM_ASSIGN(auto report, portcheck::inventory(ctx, portcheck::Environment{wall, clock}));
  std::vector<NetworkService> candidates = network_candidates(report.ports);
  // A tunnel may carry any protocol, so its candidates are returned without a connection to any of
  // them.
  if (feature == "tunnel" || candidates.empty()) return candidates;

  // One char per candidate, not vector<bool>, whose packed bits would make writes to neighbouring
  // slots a data race.
  std::vector<char> keep(candidates.size(), 0);
  std::atomic<size_t> next{0};
  {
    TaskGroup probes;
    // With 30 candidates 12 tasks run, with 5 only 5. If all 30 used up both limits, that would be
    // three rounds, about 1.8 s.
    const int n = std::min<int>(kBannerProbeTasks, static_cast<int>(candidates.size()));
    for (int i = 0; i < n; ++i) {
      probes.spawn([&] {
        // The shared counter hands each index to exactly one task; a slow target holds up one task
        // while the others go on.
        for (size_t k = next.fetch_add(1); k < candidates.size(); k = next.fetch_add(1)) {
          keep[k] = ssh_banner(ctx, clock, candidates[k].target) ? 1 : 0;  // each task its slots
        }
      });
    }
    // The tasks write to `keep` and read `candidates` by reference, so all must have ended before
    // the results are read and the candidates moved.
    probes.join();
  }
  std::vector<NetworkService> out;
  for (size_t k = 0; k < candidates.size(); ++k) {
    if (keep[k]) out.push_back(std::move(candidates[k]));
  }
  return out;
}

Result<std::vector<NetworkService>> offered_network_services(NetworkContext& c,
                                                             std::string_view feature) {
  // Checked here as well as by the row's flag, because validate_network_selection also comes this
  // way without passing through the NetworkServices row.
  CADREM_TRY(c.gate.require_startup_access());
  return network_services(c.window.application_context(), c.cfg.wall, c.cfg.steady, feature);
}

// An ok for another action or another kind of endpoint means only that there was no selection to
// check. For a selection the services are listed afresh, so a listener that has stopped since the
// page showed it is noticed; for "ssh" this includes the banner probes and their time.
Status validate_network_selection(NetworkContext& c, std::string_view feature,
                                  std::string_view action, std::string_view endpoint) {
  if (action != "provide" || endpoint.size() <= 10 ||
      !endpoint.starts_with(networksession::kSelectionPrefix)) {
    return ok();
  }
  CADREM_ASSIGN(auto selection, networksession::parse_selection_with_duration(endpoint));
  CADREM_TRY(networksession::validate(selection.targets));
  CADREM_ASSIGN(auto offered, offered_network_services(c, feature));
  std::set<std::string> targets;
  for (const auto& o : offered) targets.insert(o.target);
  for (const auto& t : selection.targets) {
    // Targets are compared as text, in the form network_candidates builds, and a single missing
    // one refuses the whole selection.
    if (!targets.contains(t)) return fail(kNetworkServiceChanged);
  }
  return ok();
}

namespace {

// A reply type of its own, so that the row's encode finds the write_json below; an empty list is
// written as [].
struct ServiceList {
  std::vector<NetworkService> items;
};
void write_json(json::Writer& w, const ServiceList& l) {
  w.begin_array();
  for (const auto& s : l.items) {
    w.begin_object()
        .member("target", s.target)
        .member("port", s.port)
        .member("process", s.process)
        .member("pid", s.pid)
        .end_object();
  }
  w.end_array();
}

struct ProfileList {
  std::vector<networkprofiles::Profile> items;
};
void write_json(json::Writer& w, const ProfileList& l) {
  w.begin_array();
  for (const auto& p : l.items) networkprofiles::write_json(w, p);
  w.end_array();
}

// The profile arrives as JSON text inside a string argument, so it is parsed a second time here,
// after the method table has decoded the argument array.
Result<networkprofiles::Profile> decode_profile(std::string_view text) {
  networkprofiles::Profile p;
  CADREM_TRY(json::decode_strict(as_bytes(text), [&](json::Reader& r) {
    return json::read_object(
        r, {{"id", [&](json::Reader& x) { return json::read(x, p.id); }},
            {"name", [&](json::Reader& x) { return json::read(x, p.name); }},
            {"feature", [&](json::Reader& x) { return json::read(x, p.feature); }},
            {"role", [&](json::Reader& x) { return json::read(x, p.role); }},
            {"targets", [&](json::Reader& x) { return json::read(x, p.targets); }},
            {"ports", [&](json::Reader& x) { return json::read(x, p.ports); }}});
  }));
  return p;
}

std::string profiles_path(const NetworkContext& c) {
  return c.cfg.base + "/" + std::string(networkprofiles::kFileName);
}

// ---- bound methods ----

Result<ProfileList> NetworkProfiles(NetworkContext& c) {
  CADREM_ASSIGN(auto items, networkprofiles::list(profiles_path(c)));
  return ProfileList{std::move(items)};
}

// The text is decoded for a removal too, so `remove` also needs a readable profile. The reply is
// the list that save returns, in the same shape as NetworkProfiles.
Result<ProfileList> SaveNetworkProfile(NetworkContext& c, std::string raw, bool remove) {
  CADREM_ASSIGN(auto profile, decode_profile(raw));
  CADREM_ASSIGN(auto items, networkprofiles::save(profiles_path(c), profile, remove));
  return ProfileList{std::move(items)};
}

Result<ServiceList> NetworkServices(NetworkContext& c, std::string feature) {
  CADREM_ASSIGN(auto items, offered_network_services(c, feature));
  return ServiceList{std::move(items)};
}

}  // namespace

// The rows keep a pointer to `c`, which must therefore outlive the table.
void register_network_methods(MethodTable& t, NetworkContext& c) {
  t.add(method("NetworkProfiles", &NetworkProfiles, c, kRequiresAccess));
  t.add(method("NetworkServices", &NetworkServices, c, kRequiresAccess));
  t.add(method("SaveNetworkProfile", &SaveNetworkProfile, c, kRequiresAccess));
}

}  // namespace cadrem::desktopcontrol
