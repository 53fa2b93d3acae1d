// Connection measurement: while a route's feature runs, the link's peer answers the other
// side's probes, and the page may measure latency or throughput over it. Probe traffic in both
// directions is allowed only while the connection is active.
#include <memory>
#include <utility>

#include "core/ignore.h"
#include "orchestration/desktoppairing/entry.h"
#include "orchestration/desktoppairing/errors.h"
#include "orchestration/desktoppairing/manager.h"

namespace cadrem::desktoppairing {

connectionprobe::Authorize Manager::probe_authorize(std::string id) {
  return [this, id = std::move(id)]() -> Status {
    if (!connections_) return fail(kErrConnectionUnavailable);
    CADREM_ASSIGN(desktopconnection::Snapshot s, connections_->state(id));
    if (s.phase != desktopconnection::Phase::kActive) return fail(connectionprobe::kErrNotActive);
    return check_saved(id);
  };
}

std::function<void()> Manager::attach_connection_probe(const Context& ctx, const std::string& id,
                                                       const std::shared_ptr<Entry>& e,
                                                       std::shared_ptr<webrtcpeer::Peer> peer) {
  auto [serve_ctx, serve_cancel] = Context::with_cancel(ctx);
  e->set_peer(peer);
  auto served = std::make_shared<Event>();
  tasks_.spawn([this, serve_ctx = serve_ctx, peer, served, authorize = probe_authorize(id)] {
    // Serving ends with the feature; a failure to serve only means no measurements.
    if (!peer) {
      served->set();
      return;
    }
    ignore_result(connectionprobe::serve(serve_ctx, peer, authorize, wall_, clock_),
                  "the serving side has no caller to tell; the measuring side reports");
    served->set();
  });
  return [e, peer, served, serve_cancel = serve_cancel] {
    serve_cancel();
    if (auto probe = e->probe()) ignore_result(probe->cancel(), "nothing is left to measure");
    served->wait();
    e->clear_peer(peer);
  };
}

Result<connectionprobe::Result> Manager::measure_connection(std::string_view id,
                                                            std::string_view kind) {
  return measure_connection(ctx_, id, kind);
}

Result<connectionprobe::Result> Manager::measure_connection(const Context& ctx, std::string_view id,
                                                            std::string_view kind) {
  auto e = find(id);
  if (!e) return fail(kErrNotFound);
  auto [peer, probe] = e->probe_session(wall_, clock_);
  if (!peer) return fail(kErrProbeNotReady);
  // Outside every lock of the manager: the authorization reads the connection registry.
  return probe->measure(ctx, peer, kind, probe_authorize(std::string(id)));
}

Status Manager::cancel_connection_measurement(std::string_view id) {
  auto e = find(id);
  if (!e) return fail(kErrNotFound);
  auto probe = e->probe();
  if (!probe) return ok();
  return probe->cancel();
}

}  // namespace cadrem::desktoppairing
