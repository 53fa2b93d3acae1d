// cadrem-desktop: the desktop program, and the terminal account helper when su starts it as one.
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/random.h"
#include "core/steady_clock.h"
#include "desktop/desktopcontrol/bridge_action.h"
#include "desktop/desktopcontrol/bridge_local.h"
#include "desktop/desktopcontrol/browse.h"
#include "desktop/desktopcontrol/copy.h"
#include "desktop/desktopcontrol/entry.h"
#include "desktop/desktopcontrol/install.h"
#include "desktop/desktopcontrol/transport.h"
#include "desktop/desktopcontrol/video_route.h"
#include "desktop/indicator/indicator.h"
#include "desktop/shell/icons.h"
#include "desktop/shell/shell.h"
#include "desktop/shell/ui.h"
#include "screen/desktopdeps/prerequisites.h"
#include "terminal/sshterminal/account.h"

namespace {

// The indicator's GTK loop, started with the first indicator: browser mode has no window shell.
struct Indicators {
  explicit Indicators(bool w) : window(w) {}
  const bool window;  // the window shell's GTK loop runs: no loop of our own
  // Held for the whole of show(), so two leases arriving together cannot each start a GTK loop or
  // build an indicator.
  std::mutex mu;
  // Stays null in window mode. Otherwise it has to outlive the indicator, which runs its work
  // through this thread's invoker.
  std::unique_ptr<cadrem::indicator::GtkThread> gtk;
  std::unique_ptr<cadrem::indicator::Indicator> indicator;

  // The first call builds the indicator and later calls reuse it. If the GTK thread fails to
  // start, both pointers stay null, so the next call tries again.
  cadrem::Status show(const cadrem::Context& lease, std::function<void()> stop) {
    using namespace cadrem;
    std::lock_guard lock(mu);
    if (!indicator && window) {
      indicator = std::make_unique<indicator::Indicator>(
          [](std::function<void()> fn) { indicator::invoke_on_gtk_loop(std::move(fn)); });
    } else if (!indicator) {
      auto g = indicator::GtkThread::start();
      // The joined error keeps both facts: that no stop control can be shown, and why GTK did not
      // start.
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
  // Comes before the texts, the signal mask and the display, so a process started as the account
  // helper ends here without touching them.
  if (sshterminal::handle_account_helper(args, real_steady_clock())) return 0;
  // Checked up front because the indicator's labels are taken from these texts later.
  if (const auto& copy = desktop_copy(); !copy) {
    std::cerr << "cadrem-desktop: desktop texts: " << copy.error().text() << "\n";
    return 1;
  }

  // Every thread inherits the mask, so the signals wait for sigwait below (or for the window's
  // own handler).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Has to run before anything below starts a thread: one created earlier would keep the signals
  // unblocked and could take a SIGTERM by its default action, ending the process without the
  // shutdown steps.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  // A write to a connection the peer has closed then fails with EPIPE instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  // The window when a display opens, else browser mode (also when asked for).
  shell::Ui ui;
  const char* browser_env = std::getenv("CADREM_DESKTOP_BROWSER");
  // Only the exact value "1" forces browser mode, and the display is then not even tried. With "0"
  // or an empty value the window is still attempted.
  const bool window =
      !(browser_env && std::string_view(browser_env) == "1") && shell::open_display(ui);

  // Like ui, this is a local of main that the step callbacks hold by reference, so it has to
  // outlive run_desktop.
  Indicators indicators(window);
  StartupSteps steps;
  if (window) {
    steps.prepare = [](const Context& ctx) {
      return desktopdeps::prepare(ctx, shell::detect_webview, system_clock(), real_steady_clock());
    };
  } else {
    // Browser mode needs no web view: the machine checks alone.
    steps.prepare = [](const Context&) { return desktopdeps::check_platform(); };
  }
  steps.register_protocol = [](const std::string& base) {
    std::vector<DesktopIcon> icons;
    for (auto& [size, png] : shell::icon_pngs()) icons.push_back({size, std::move(png)});
    return register_desktop_protocol(base, icons);
  };
  steps.config = [&ui, &indicators, window](const std::string& base) {
    ServiceConfig c(real_steady_clock(), system_clock(), system_entropy());
    c.base = base;
    c.values = service_values_from_environment();
    c.open_browser = open_browser;
    // Browser mode has no window to hold a dialog: the page draws it.
    if (!window) c.page_dialogs = std::make_shared<PageDialogs>(real_steady_clock());
    // Makes the three file pickers from one body. The shared pointer is captured by value because
    // c is returned from this function, and a reference into it would dangle. A null pointer
    // selects the shell's own dialog.
    auto file = [&ui, dialogs = c.page_dialogs](shell::FileDialog kind, DialogKind page_kind) {
      return [&ui, kind, page_kind, dialogs](const Context& ctx,
                                             const FileDialog& d) -> Result<std::string> {
        if (dialogs) {
          // A scripted answer wins over the page, so no dialog is put up when one is set.
          if (auto scripted = ui.scripted_answer(kind)) return *scripted;
          return dialogs->choose(ctx, page_kind, d);
        }
        shell::DialogRequest r{kind, d.title, "", d.default_name, {}};
        // Without a pattern the request carries no filter at all, rather than an empty one.
        if (!d.filter_pattern.empty()) {
          r.filters.push_back({d.filter_name, filter_patterns(d.filter_pattern)});
        }
        return ui.choose(ctx, r);
      };
    };
    c.pick_folder = file(shell::FileDialog::kFolder, DialogKind::kFolder);
    c.save_file = file(shell::FileDialog::kSave, DialogKind::kSave);
    c.open_file = file(shell::FileDialog::kOpen, DialogKind::kOpen);
    c.ask = [&ui](std::string_view text) { return ui.message(text, true); };
    c.health.webview_version = shell::detect_webview;
    // False both when the probe itself fails and when it runs but reports a decoder that is not
    // ok.
    c.health.decoder_ready = [] {
      auto probe = shell::decoder_probe();
      return probe && probe->ok();
    };
    c.health.browser_mode = !window;
    c.show_indicator = [&indicators](const Context& lease, std::function<void()> stop) {
      return indicators.show(lease, std::move(stop));
    };
    return c;
  };
  steps.launch_action = bridge_launch_action;
  // With a display every box is the shell's dialog; without one the text goes to standard error.
  if (window) steps.message = [&ui](std::string_view text, bool q) { return ui.message(text, q); };
  // Runs the program until it is told to stop. The window path hands signals and shutdown to
  // run_window; the browser path does the same work step by step below.
  steps.shell = [&](const Context& ctx, DesktopService& service) -> Status {
    VideoHook video = [&service](const PageRequest& r) { return serve_video(service, r); };
    if (window) {
      service.set_page_origin(std::string(shell::kPageOrigin));
      shell::WindowOptions o;
      o.base = service.base();
      o.ui = &ui;
      o.open_browser = open_browser;
      o.stop_on_signals = true;
      o.video = video;
      return shell::run_window(ctx, service, o);
    }
    auto [application, close_window] = Context::with_cancel(ctx);
    TransportOptions o;
    o.base = service.base();
    o.video = video;
    CADREM_ASSIGN(auto transport, LoopbackTransport::start(service, system_entropy(), o));
    // The origin comes from the started transport, so it can be set only now, and it is set before
    // on_startup and before the URL is printed.
    service.set_page_origin(transport->page_origin());
    service.on_startup(application);
    // The flush matters: a parent reading through a pipe needs the address now, as the next step
    // blocks until a signal.
    std::cout << transport->page_url() << std::endl;
    int sig = 0;
    // Relies on both signals being blocked since the start of main. Which of the two arrived makes
    // no difference.
    sigwait(&stop_signals, &sig);
    // Cancels the context given to on_startup first, so work bound to it can wind down. The
    // transport stops next, and the service shuts down last, once requests no longer reach it
    // through the transport.
    close_window();
    transport->stop();
    service.on_shutdown();
    return ok();
  };
  // In browser mode steps.message is empty, which leaves standard error for the report.
  report_desktop_error(run_desktop(Context::background(), args, steps), steps.message);
  return 0;
}
