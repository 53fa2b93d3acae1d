#include "orchestration/desktopconnection/consoles.h"

#include <string>
#include <utility>

#include "session/share/console.h"
#include "session/share/options.h"
#include "terminal/tunnel/session.h"

namespace cadrem::desktopconnection {
namespace {

class Consoles final : public ConsoleRunner {
 public:
  explicit Consoles(ConsoleOptions o) : o_(std::move(o)) {
    if (o_.connect_url.empty()) o_.connect_url = share::default_connect_url();
  }

  Status run(const Context& ctx, const ConsoleRequest& request, ByteInput& input,
             ByteOutput& output) override {
    ConsoleObserver* observer = request.observer;
    if (request.feature == Feature::kCollaboration) {
      share::Observer events;
      if (observer) {
        events = [observer](const share::Event& e) {
          observer->share_event(e.kind, e.value, e.data);
        };
      }
      return share::run_with_events(ctx, share::Environment{o_.steady, o_.wall, o_.entropy},
                                    request.args, &input, &output, o_.connect_url,
                                    std::move(events), o_.peer_base);
    }
    tunnel::Observer events;
    if (observer) {
      events = [observer](const tunnel::Event& e) {
        observer->tunnel_event(static_cast<int>(e.kind), e.value);
      };
    }
    tunnel::RunOptions run;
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
