// Port inspection methods.
#include "desktop/desktopcontrol/port_methods.h"

#include <utility>

#include "core/json.h"
#include "desktop/desktopcontrol/method_arguments.h"
#include "desktop/desktopcontrol/service.h"

namespace cadrem::desktopcontrol {

// Answers the port tool's calls: bound functions take decoded arguments, get their data from
// portcheck and wrap it in reply types whose write_json overloads produce the JSON. The long
// probes go through PortProbes::run, which blocks until its report is ready and meanwhile keeps
// one shared record under mu_. Cancel and progress calls reach the running probe through that
// record, by id. A new run replaces the record before it cancels the old one, and a per-run token
// tells the two apart.
Status check_port_candidates(const std::vector<int64_t>& ports) {
  if (ports.empty() || ports.size() > portcheck::kMaxCandidates)
    return fail(kPortCandidatesInvalid);
  // Ranges are checked while the values are still 64-bit, before InspectPortAvailability narrows
  // them to int: 4294967376 (2^32 + 80) is refused here and cannot arrive as port 80. Duplicates
  // pass.
  for (int64_t p : ports) {
    if (p < 1 || p > 65535) return fail(portcheck::kErrInvalidCandidate);
  }
  return ok();
}

Result<portcheck::Report> PortProbes::run(const Context& parent, std::string_view id,
                                          PortProbeMode mode, const std::vector<int>& candidates) {
  if (id.empty() || id.size() > kMaxPortCheckId) return fail(kPortCheckIdInvalid);
  // The limit covers the inventory as well as the probing, since both use the same ctx.
  auto limit = mode == PortProbeMode::kFullScan ? kPortScanLimit : kPortProbeLimit;
  auto [ctx, cancel] = Context::with_timeout(parent, limit, clock_);
  // Each run's own token: a later probe may carry the same id.
  auto token = std::make_shared<int>(0);
  Canceler previous;
  {
    MutexLock lock(mu_);
    previous = std::exchange(cancel_, cancel);
    id_ = std::string(id);
    completed_ = 0;
    token_ = token;
  }
  // Called after the lock is released and the new record is in place. The older run is not waited
  // for; when it unwinds, it finds a foreign token and leaves this record alone.
  previous();
  // Clears on every return, including the early ones inside CADREM_ASSIGN. Declared after cancel
  // and token, so it is destroyed while its references are still valid. If two runs both use id
  // "p", the first to end still keeps its hands off the second's record, because tokens are
  // compared, not ids.
  struct Clear {
    PortProbes& self;
    const Canceler& cancel;
    const std::shared_ptr<int>& token;
    ~Clear() {
      cancel();
      MutexLock lock(self.mu_);
      if (self.token_ == token) {
        self.cancel_ = Canceler();
        self.id_.clear();
        self.token_.reset();
      }
    }
  } clear{*this, cancel, token};

  const portcheck::Environment env{wall_, clock_};
  CADREM_ASSIGN(portcheck::Report report, portcheck::inventory(ctx, env));
  switch (mode) {
    case PortProbeMode::kConnectivity:
      report.observations = portcheck::probe_inventory(ctx, report.ports, env);
      break;
    case PortProbeMode::kCandidates: {
      CADREM_ASSIGN(report.availability, portcheck::check_availability(ctx, candidates, env));
      break;
    }
    case PortProbeMode::kFullScan:
      report.availability = portcheck::scan_availability(
          ctx,
          [&](int count) {
            MutexLock lock(mu_);
            // A superseded scan may still report counts; without the token check they would
            // overwrite the newer run's progress.
            if (token_ == token) completed_ = count;
          },
          env);
      break;
  }
  return report;
}

void PortProbes::cancel(std::string_view id) {
  MutexLock lock(mu_);
  // An idle record has an empty id_, so the emptiness test keeps an empty id from matching it.
  if (!id_.empty() && id_ == id) cancel_();
}

int64_t PortProbes::progress(std::string_view id) {
  MutexLock lock(mu_);
  // Reads 0 for the other modes too, as only the full scan updates completed_.
  return !id_.empty() && id_ == id ? completed_ : 0;
}

void PortProbes::cancel_any() {
  MutexLock lock(mu_);
  cancel_();
}

namespace {

portcheck::Environment port_environment(const PortContext& c) {
  return portcheck::Environment{c.config.wall, c.config.steady};
}

struct ReportReply {
  portcheck::Report report;
};
void write_json(json::Writer& w, const ReportReply& r) { w.raw(portcheck::report_json(r.report)); }
struct ProbeReply {
  portcheck::ProbeResult result;
};
void write_json(json::Writer& w, const ProbeReply& r) { portcheck::write_json(w, r.result); }
struct AvailabilityReply {
  portcheck::Availability row;
};
void write_json(json::Writer& w, const AvailabilityReply& r) { portcheck::write_json(w, r.row); }
struct Count {
  int64_t n = 0;
};
void write_json(json::Writer& w, const Count& c) { w.number(c.n); }

Result<portcheck::Report> probe(PortContext& c, std::string_view id, PortProbeMode mode,
                                const std::vector<int>& candidates = {}) {
  // Access is checked before run, so a refused call does not cancel the probe already running.
  CADREM_TRY(c.gate.require_startup_access());
  return c.probes.run(c.window.application_context(), id, mode, candidates);
}

// ---- bound methods ----

Result<ReportReply> InspectPorts(PortContext& c) {
  CADREM_ASSIGN(auto report,
                portcheck::inventory(c.window.application_context(), port_environment(c)));
  return ReportReply{std::move(report)};
}

Result<ProbeReply> CheckLocalPort(PortContext& c, PortRow row) {
  Context ctx = c.window.application_context();
  // Takes a fresh inventory on each call, so the row is probed against current listeners and not
  // the page's older list.
  CADREM_ASSIGN(auto report, portcheck::inventory(ctx, port_environment(c)));
  CADREM_ASSIGN(auto result, portcheck::probe(ctx, row.port, report.ports, port_environment(c)));
  return ProbeReply{std::move(result)};
}

Result<ReportReply> InspectPortConnectivity(PortContext& c, std::string id) {
  CADREM_ASSIGN(auto report, probe(c, id, PortProbeMode::kConnectivity));
  return ReportReply{std::move(report)};
}

Result<ReportReply> InspectPortAvailability(PortContext& c, std::string id, PortList list) {
  // A bad list fails before run is reached, leaving any running probe undisturbed.
  CADREM_TRY(check_port_candidates(list.ports));
  std::vector<int> ports(list.ports.begin(), list.ports.end());
  CADREM_ASSIGN(auto report, probe(c, id, PortProbeMode::kCandidates, ports));
  return ReportReply{std::move(report)};
}

Result<ReportReply> InspectAllPortAvailability(PortContext& c, std::string id) {
  CADREM_ASSIGN(auto report, probe(c, id, PortProbeMode::kFullScan));
  return ReportReply{std::move(report)};
}

Status CancelPortConnectivity(PortContext& c, std::string id) {
  // An id that matches nothing is still answered with success, so cancelling a finished probe is
  // harmless.
  c.probes.cancel(id);
  return ok();
}

Result<Count> PortScanProgress(PortContext& c, std::string id) {
  return Count{c.probes.progress(id)};
}

Result<AvailabilityReply> CheckPortAvailability(PortContext& c, int64_t port) {
  CADREM_TRY(c.gate.require_startup_access());
  auto [ctx, cancel] = Context::with_timeout(c.window.application_context(), kPortAvailabilityLimit,
                                             c.config.steady);
  CancelOnExit end(cancel);
  // Out of range stays out of range when narrowed: the check refuses it.
  int narrowed = port < 0 || port > 65535 ? -1 : static_cast<int>(port);
  CADREM_ASSIGN(auto rows, portcheck::check_availability(ctx, {narrowed}, port_environment(c)));
  // Guards the front() below, which is undefined on an empty vector.
  if (rows.empty()) return fail(portcheck::kErrInvalidCandidate);
  return AvailabilityReply{std::move(rows.front())};
}

}  // namespace

// Methods without kRequiresAccess that inspect ports check the gate in their own bodies; cancel
// and progress only touch the probe record.
void register_port_methods(MethodTable& t, PortContext& c) {
  t.add(method("CancelPortConnectivity", &CancelPortConnectivity, c));
  t.add(method("CheckLocalPort", &CheckLocalPort, c, kRequiresAccess));
  t.add(method("CheckPortAvailability", &CheckPortAvailability, c));
  t.add(method("InspectAllPortAvailability", &InspectAllPortAvailability, c));
  t.add(method("InspectPortAvailability", &InspectPortAvailability, c));
  t.add(method("InspectPortConnectivity", &InspectPortConnectivity, c));
  t.add(method("InspectPorts", &InspectPorts, c, kRequiresAccess));
  t.add(method("PortScanProgress", &PortScanProgress, c));
}

}  // namespace cadrem::desktopcontrol
