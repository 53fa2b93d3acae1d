/*
 * Turns a link's action into a function to run later, which starts either the local bridge or the
 * tunnel bridge and hands the outcome to report_desktop_error. The local bridge can also work from
 * a console; here it gets an input that is at its end and an output that drops everything, so
 * approval comes from the ask callback.
 */
#include "desktop/desktopcontrol/bridge_action.h"

#include "core/random.h"
#include "desktop/desktopcontrol/bridge_local.h"
#include "desktop/desktopcontrol/bridge_tunnel.h"
#include "desktop/desktopcontrol/copy.h"
#include "desktop/desktopcontrol/entry.h"
#include "desktop/desktopcontrol/errors.h"

namespace cadrem::desktopcontrol {

namespace {

class NoInput final : public ByteInput {
 public:
  // Zero bytes means end of input to the bridge, so a typed approval could not succeed here.
  Result<size_t> read(const Context&, std::span<uint8_t>) override { return size_t{0}; }
};

// The console texts carry the link and its token: the desktop shows none of them.
class Discard final : public ByteOutput {
 public:
  Status write(std::string_view) override { return ok(); }
};

}  // namespace

std::string local_link_with_launch(std::string_view link, std::string_view request) {
  if (request.empty()) return std::string(link);
  // The query has to come before the fragment: with request abc, /remote#local.1.t becomes
  // /remote?launch=abc#local.1.t. Without a # the substr takes the whole link.
  size_t hash = link.find('#');
  std::string out(link.substr(0, hash));
  out += "?launch=" + std::string(request);
  if (hash != std::string_view::npos) out += link.substr(hash);
  return out;
}

std::function<void(const Context&)> bridge_launch_action(LaunchAction action,
                                                         const ServiceConfig& config,
                                                         const MessageBox& box) {
  // The callbacks and the origin are copied into the action; the clocks and the entropy source are
  // only pointed at and must outlive it.
  auto open = config.open_browser;
  auto ask = config.ask;
  auto show = config.show_indicator;
  std::string web = config.values.invitation_origin;
  const SteadyClock* steady = &config.steady;
  const Clock* wall = &config.wall;
  EntropySource* entropy = &config.entropy;
  return [=](const Context& ctx) {
    if (const auto* remote = std::get_if<RemoteAction>(&action)) {
      LocalBridgeEnv env(*steady);
      env.web_origin = web;
      env.show_indicator = show;
      NoInput in;
      Discard out;
      std::string request = remote->request;
      auto opener = [&](std::string_view link) -> Status {
        if (!open) return fail(kBrowserOpenFailed, "no browser opener");
        return open(local_link_with_launch(link, request));
      };
      auto approve = [&](std::string_view origin) {
        // With no ask callback the answer is no.
        return ask && ask(format_text(desktop_local_text(kTextRemoteApproval), origin));
      };
      report_desktop_error(
          run_with_ui(ctx, {}, &in, &out, remote->connect_url, nullptr, opener, approve, env), box);
      return;
    }
    const auto& t = std::get<TunnelAction>(action);
    TunnelBridgeEnv env(*steady);
    env.show_indicator = show;
    env.ask = ask;
    env.open_browser = open;
    env.run_options.entropy = entropy;
    env.run_options.wall = wall;
    env.run_options.loops.clock = steady;
    env.run_options.loops.entropy = entropy;
    report_desktop_error(
        run_tunnel_desktop(ctx, t.origin, t.feature, t.action, t.endpoint, t.request, env), box);
  };
}

}  // namespace cadrem::desktopcontrol
