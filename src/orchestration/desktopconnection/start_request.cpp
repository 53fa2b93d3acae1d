/*
 * Turns a feature, an action and an endpoint into a StartRequest, or returns the first error met.
 * parse_start_request picks one of four helpers by feature and endpoint prefix; the helper takes
 * over the half-filled request, reads its role through provider() and stores its own struct in
 * parsed. run() goes by that choice alone: it casts the variant's index to RunKind, so the
 * alternatives and the enumerators must stay in the same order.
 */
#include "orchestration/desktopconnection/start_request.h"

#include <utility>

#include "core/secret_bytes.h"
#include "orchestration/desktopconnection/errors.h"
#include "screen/desktopcapture/sources.h"
#include "terminal/tunnel/options.h"

namespace cadrem::desktopconnection {
namespace {

Result<StartRequest> screen_start(StartRequest out, std::string_view endpoint) {
  CADREM_ASSIGN(screenvideo::Request request, screenvideo::parse_request(endpoint));
  // A joiner's source is not checked here; its endpoint only has to parse.
  if (out.provider() && !desktopcapture::valid_source(request.source))
    return fail(kErrScreenSourceInvalid);
  out.parsed = ScreenStart{std::move(request)};
  return out;
}

Result<StartRequest> terminal_start(StartRequest out, std::string_view endpoint) {
  // The caller has already matched the prefix; substr would throw on an endpoint shorter than it.
  const std::string_view rest = endpoint.substr(terminalsession::kEndpointPrefix.size());
  TerminalStart t;
  if (out.provider()) {
    CADREM_ASSIGN(t.options, terminalsession::parse_options(rest));
    t.shell = t.options.shell;
  }
  // A joiner can't name a shell: after the prefix, "auto" passes and "bash" fails, while a
  // provider's parsed shell is held to the reverse.
  const bool shell_ok =
      out.provider() ? (t.shell == "bash" || t.shell == "sh") : rest == kAutoShell;
  if (!shell_ok) return fail(kErrTerminalModeInvalid);
  if (!out.provider()) t.shell = std::string(kAutoShell);
  out.parsed = std::move(t);
  return out;
}

Result<StartRequest> network_start(StartRequest out, std::string_view endpoint) {
  NetworkStart n;
  if (out.provider()) {
    CADREM_ASSIGN(n.selection, networksession::parse_selection_with_duration(endpoint));
    // A parsed 0 becomes 60; other values are kept as the parser returned them.
    if (n.selection.minutes == 0) n.selection.minutes = kNetworkDefaultMinutes;
  }
  out.parsed = std::move(n);
  return out;
}

// The console's arguments, checked as the console will read them.
Result<StartRequest> console_start(StartRequest out, std::string_view endpoint) {
  ConsoleStart c;
  c.capability = out.feature == Feature::kSsh ? tunnel::kFeatureSsh : tunnel::kFeatureTcp;
  const std::string ep(endpoint);
  if (out.feature == Feature::kCollaboration) {
    c.args = out.provider() ? std::vector<std::string>{"--v2"}
                            : std::vector<std::string>{"join", "--v2"};
  } else if (out.provider()) {
    // Parsed just for its errors: the result is dropped and the console gets the same arguments as
    // text.
    CADREM_TRY(tunnel::parse_provide_options({"--target", ep}, c.capability));
    c.args = {"provide", "--target", ep};
  } else {
    CADREM_TRY(tunnel::parse_join_options({"--listen", ep}));
    c.args = {"join", "--listen", ep};
  }
  out.parsed = std::move(c);
  return out;
}

}  // namespace

// Runs for copies and moved-from objects too, so each wipes the credential it still holds, also
// when terminal_start returns an error.
TerminalStart::~TerminalStart() { secure_wipe(options.credential); }

Result<StartKind> parse_start_kind(std::string_view feature, std::string_view action) {
  const std::optional<Feature> f = parse_feature(feature);
  if (!f) return fail(kErrFeatureInvalid);
  const std::optional<Action> a = parse_action(action);
  if (!a) return fail(kErrActionInvalid);
  return StartKind{*f, *a};
}

Result<StartRequest> parse_start_request(Feature feature, Action action,
                                         std::string_view endpoint) {
  StartRequest out;
  out.feature = feature;
  out.action = action;
  if (screen_feature(feature)) return screen_start(std::move(out), endpoint);
  // This prefix counts for SSH alone; a tunnel endpoint is not tested for it.
  if (feature == Feature::kSsh && endpoint.starts_with(terminalsession::kEndpointPrefix))
    return terminal_start(std::move(out), endpoint);
  if ((feature == Feature::kSsh || feature == Feature::kTunnel) &&
      endpoint.starts_with(networksession::kSelectionPrefix))
    return network_start(std::move(out), endpoint);
  return console_start(std::move(out), endpoint);
}

Result<StartRequest> parse_start_request(std::string_view feature, std::string_view action,
                                         std::string_view endpoint) {
  auto kind = parse_start_kind(feature, action);
  if (!kind) {
    const std::optional<Feature> f = parse_feature(feature);
    // With a valid feature, the failure above can only be the action's. An unknown feature skips
    // this step, and its error is returned without reading the endpoint.
    if (f && screen_feature(*f)) CADREM_TRY(screenvideo::parse_request(endpoint));
    return fail(kind.error());
  }
  return parse_start_request(kind->feature, kind->action, endpoint);
}

}  // namespace cadrem::desktopconnection
