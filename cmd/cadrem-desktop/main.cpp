// cadrem-desktop: the desktop program, and the terminal account helper when su starts it as one.
#include <signal.h>

#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/random.h"
#include "core/steady_clock.h"
#include "desktop/desktopcontrol/bridge_action.h"
#include "desktop/desktopcontrol/bridge_local.h"
#include "desktop/desktopcontrol/copy.h"
#include "desktop/desktopcontrol/entry.h"
#include "desktop/desktopcontrol/install.h"
#include "desktop/desktopcontrol/transport.h"
#include "desktop/indicator/indicator.h"
#include "screen/desktopdeps/prerequisites.h"
#include "terminal/sshterminal/account.h"

namespace {

// The indicator's GTK loop, started with the first indicator: browser mode has no window shell.
struct Indicators {
  std::mutex mu;
  std::unique_ptr<cadrem::indicator::GtkThread> gtk;
  std::unique_ptr<cadrem::indicator::Indicator> indicator;

  cadrem::Status show(const cadrem::Context& lease, std::function<void()> stop) {
    using namespace cadrem;
    std::lock_guard lock(mu);
    if (!indicator) {
      auto g = indicator::GtkThread::start();
      if (!g) return fail(Error::join({Error(indicator::kErrStopUnavailable), g.error()}));
      gtk = std::move(*g);
      indicator = std::make_unique<indicator::Indicator>(gtk->invoker());
    }
    indicator::IndicatorTexts texts{
        "Cadrem \u2014 " + desktopcontrol::desktop_local_text(desktopcontrol::kTextLocalConnection),
        desktopcontrol::desktop_local_text(desktopcontrol::kTextStopConnection) + "\n" +
            std::string(indicator::kStopKeys)};
    return indicator->show(lease, std::move(stop), texts);
  }
  ~Indicators() {
    indicator.reset();  // its watchers use the GTK loop
    gtk.reset();
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace cadrem;
  using namespace cadrem::desktopcontrol;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (sshterminal::handle_account_helper(args)) return 0;
  if (const auto& copy = desktop_copy(); !copy) {
    std::cerr << "cadrem-desktop: desktop texts: " << copy.error().text() << "\n";
    return 1;
  }

  // Every thread inherits the mask, so the signals wait for sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Indicators indicators;
  StartupSteps steps;
  // Browser mode needs no web view: the machine checks alone. The window shell brings the
  // runtime check with its web view.
  steps.prepare = [](const Context&) { return desktopdeps::check_platform(); };
  steps.register_protocol = register_desktop_protocol;
  steps.config = [&indicators](const std::string& base) {
    ServiceConfig c(real_steady_clock(), system_clock());
    c.base = base;
    c.values = service_values_from_environment();
    c.open_browser = open_browser;
    c.ask = [](std::string_view text) { return message(text, true); };
    c.show_indicator = [&indicators](const Context& lease, std::function<void()> stop) {
      return indicators.show(lease, std::move(stop));
    };
    return c;
  };
  steps.launch_action = bridge_launch_action;
  steps.shell = [&](const Context& ctx, DesktopService& service) -> Status {
    auto [application, close_window] = Context::with_cancel(ctx);
    CADREM_ASSIGN(auto transport, LoopbackTransport::start(service, system_entropy()));
    service.on_startup(application);
    std::cout << transport->page_url() << std::endl;
    int sig = 0;
    sigwait(&stop_signals, &sig);
    close_window();
    transport->stop();
    service.on_shutdown();
    return ok();
  };
  report_desktop_error(run_desktop(Context::background(), args, steps));
  return 0;
}
