/*
 * Runs one console over the caller's byte streams and picks it by the request's feature:
 * collaboration goes to the share console, every other feature to the tunnel console. Both get the
 * same clocks, entropy and peer base, and the console's status is handed back to the caller. An
 * observer is optional; without one the console gets an empty event callback.
 */
#include "orchestration/desktopconnection/consoles.h"

#include <string>
#include <utility>

#include "session/share/console.h"
#include "session/share/entry.h"
#include "session/share/options.h"
#include "terminal/tunnel/session.h"

namespace cadrem::desktopconnection {
namespace {

class Consoles final : public ConsoleRunner {
 public:
  // The default page is filled in once here, so run() can use the address as it stands.
  explicit Consoles(ConsoleOptions o) : o_(std::move(o)) {
    if (o_.connect_url.empty()) o_.connect_url = share::default_connect_url();
  }

  Status run(const Context& ctx, const ConsoleRequest& request, ByteInput& input,
             ByteOutput& output) override {
    ConsoleObserver* observer = request.observer;
    if (request.feature == Feature::kCollaboration) {
      // The typed entry: its side from the role, its events in its own kinds.
      CADREM_ASSIGN(share::Options options, share::parse_options({"--v2"}, o_.connect_url));
      share::Params params;
      // Any action other than a join takes the initiator's side.
      params.side =
          request.action == Action::kJoin ? share::Side::kJoiner : share::Side::kInitiator;
      params.options = std::move(options);
      params.peer_base = o_.peer_base;
      params.input = &input;
      params.output = &output;
      share::EventSink events;
      // The callback keeps the bare pointer, so the observer must outlive the console's run.
      if (observer) {
        events = [observer](const share::ShareEvent& e) {
          observer->share_event(e.kind, e.value, e.data);
        };
      }
      return share::run(ctx, share::Environment{o_.steady, o_.wall, o_.entropy}, std::move(params),
                        std::move(events));
    }
    tunnel::Observer events;
    if (observer) {
      events = [observer](const tunnel::Event& e) { observer->tunnel_event(e.kind, e.value); };
    }
    tunnel::RunOptions run;
    // Each call hands out a copy of the base options, captured by value.
    run.peer_options = [base = o_.peer_base]() -> Result<webrtcpeer::Options> { return base; };
    run.entropy = &o_.entropy;
    run.wall = &o_.wall;
    run.loops.clock = &o_.steady;
    run.loops.entropy = &o_.entropy;
    return tunnel::run_with_events(ctx, request.args, &input, &output, request.capability, events,
                                   run);
  }

 private:
  ConsoleOptions o_;
};

}  // namespace

std::shared_ptr<ConsoleRunner> make_console_runner(ConsoleOptions options) {
  return std::make_shared<Consoles>(std::move(options));
}

}  // namespace cadrem::desktopconnection
